/*
 * Linux socket helpers for tests: a truncated SHA-256 in hex, a sendmsg wrapper that can pass
 * descriptors with SCM_RIGHTS, and a loopback TCP pair with a full send queue on one end and a
 * close on that end that lingers. The functions share no state.
 */
#include "tests/support/sockets.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace test_support {

std::string Sha256Hex20(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Only 20 of the 32 digest bytes are printed, at two hex digits each, which gives 40 characters.
  for (int i = 0; i < 20; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

ssize_t SendRecord(int socket, const void* data, size_t size, const std::vector<int>& fds, int flags) {
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The buffer has room for at least one int so it is never empty, but it is attached to the
  // message only when descriptors are passed.
  std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // With MSG_NOSIGNAL, a send to a closed peer fails with EPIPE instead of raising SIGPIPE.
  return sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
}

bool LingeringSocket(int* tcp, int* peer, int lingerSeconds) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port is left at 0, so bind picks one and getsockname writes it back into in for connect.
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int small = 4096;
  // The small receive buffer is set on the listener so that the accepted peer socket starts with
  // it, and the peer's queue fills after little data.
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  socklen_t inLen = sizeof in;
  if (bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&in), &inLen) != 0 || listen(listener, 1) != 0) {
    close(listener);
    return false;
  }
  *tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(*tcp, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);  // full after a few sends
  if (connect(*tcp, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(listener);
    return false;
  }
  *peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (*peer < 0) return false;
  static char junk[1 << 16];
  // Non-blocking sends go on until the kernel refuses one, which leaves the queues on both sides
  // full.
  while (send(*tcp, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  // With linger on, close blocks for up to lingerSeconds while unsent data remains.
  linger lg{1, lingerSeconds};
  return setsockopt(*tcp, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0;
}

}  // namespace test_support

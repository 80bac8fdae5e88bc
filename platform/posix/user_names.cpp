// Shared names as abstract sockets, listed with their makers through sock_diag.
#include "platform/posix/internal/user_names.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace platform::posix {

namespace {

bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
  if (name.empty() || 1 + name.size() > sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += platform::HexDigit(bytes[i] >> 4);
    out += platform::HexDigit(bytes[i]);
  }
  return out;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

NameToken& NameToken::operator=(NameToken&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void NameToken::Release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool BindName(const std::string& name, NameToken* token) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(name, &addr, &len)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // A stream socket that never listens: a connect to it is refused, so nobody can queue anything
  // to it or pass it a descriptor, nor move it out of the closed state that the listing asks for
  // (a datagram socket that somebody connects to turns "established" and drops out of it).
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  token->Release();
  token->fd_ = fd;
  return true;
}

namespace {

// One dump of the kernel's table; *parts: how many parts it came in.
bool DumpNames(const std::string& prefix, std::vector<NameEntry>* out, int* parts) {
  out->clear();
  *parts = 0;
  Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return false;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  // Bound datagram sockets that nobody connected are in the closed state: the others need not
  // travel at all.
  query.request.udiag_states = 1u << TCP_CLOSE;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  // The kernel hands the dump out in parts of up to 32 KiB.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n;
    do {
      n = recv(nl.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) {
      errno = EPROTO;
      return false;
    }
    ++*parts;
    int left = static_cast<int>(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        errno = h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? -e->error : EPROTO;
        return false;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const unix_diag_msg* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      const char* name = nullptr;
      size_t nameLength = 0;
      bool haveUid = false;
      uint32_t uid = 0;
      for (const rtattr* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
        if (a->rta_type == UNIX_DIAG_NAME) {
          name = static_cast<const char*>(RTA_DATA(a));
          nameLength = RTA_PAYLOAD(a);
        } else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof uid) {
          std::memcpy(&uid, RTA_DATA(a), sizeof uid);
          haveUid = true;
        }
      }
      // Abstract names only: a NUL, then the name.
      if (!name || !haveUid || nameLength < 1 + prefix.size() || name[0] != '\0') continue;
      if (std::memcmp(name + 1, prefix.data(), prefix.size()) != 0) continue;
      out->push_back(NameEntry{uid, std::string(name + 1, nameLength - 1)});
    }
  }
}

}  // namespace

bool ListNames(const std::string& prefix, std::vector<NameEntry>* out) {
  int parts = 0;
  if (!DumpNames(prefix, out, &parts)) return false;
  if (parts <= 1) return true;
  // Between two parts the kernel resumes at a position within a slot of its table, so a socket
  // that went away there meanwhile makes the next part skip one that stays: a second dump, merged
  // in, misses that one only if the same happens again.
  std::vector<NameEntry> again;
  if (!DumpNames(prefix, &again, &parts)) return false;
  for (NameEntry& e : again) {
    bool seen = false;
    for (const NameEntry& f : *out) seen = seen || (f.uid == e.uid && f.name == e.name);
    if (!seen) out->push_back(std::move(e));
  }
  return true;
}

std::string RandomHex() {
  unsigned char bytes[8];
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No getrandom: the kernel's pool through its device.
      Fd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      const ssize_t got = urandom.get() >= 0 ? read(urandom.get(), bytes + done, sizeof bytes - done) : -1;
      if (got <= 0) abort();  // a name others could guess is worse than none
      done += static_cast<size_t>(got);
    }
  }
  return Hex(bytes, sizeof bytes);
}

std::string HashHex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Fetched once: the implicit fetch behind EVP_sha256() costs a provider lookup per call.
  static const EVP_MD* const sha256 = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
  }();
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, sha256, nullptr) != 1 || n < 20) return std::string();
  return Hex(digest, 20);
}

}  // namespace platform::posix

// Names that the processes of one user share, in the kernel's abstract socket namespace: what
// named objects and file sharing stand on.
//
// A name is a stream socket bound to "\0<name>" that never listens. It exists exactly while its
// socket is open (also after kill -9: the kernel closes it), it is no file anywhere, so nobody can
// plant, link, replace or remove it, and it takes room in no file system that others could fill.
// Nobody can connect to it either, which would change what the kernel lists it as. Anybody can
// bind any free name, but the kernel tells who made each socket (sock_diag), and a name counts
// only for the user that made it: another user's socket under a name of ours is simply not ours.
// The names that carry state end in fresh random digits, so nobody can take one first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::posix {

// A bound name; the name is freed when the token goes.
class NameToken {
 public:
  NameToken() = default;
  ~NameToken() { Release(); }
  NameToken(NameToken&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NameToken& operator=(NameToken&& other) noexcept;
  NameToken(const NameToken&) = delete;
  NameToken& operator=(const NameToken&) = delete;

  bool Bound() const { return fd_ >= 0; }
  void Release();

 private:
  friend bool BindName(const std::string& name, NameToken* token);
  int fd_ = -1;
};

// Binds name (at most 107 bytes); false with errno set (EADDRINUSE when it is taken). Nobody can
// connect to the socket, so it queues nothing for anyone.
bool BindName(const std::string& name, NameToken* token);

struct NameEntry {
  uint32_t uid;      // the user whose process made the socket
  std::string name;  // without the leading NUL
};

// Every bound name that begins with prefix, with its maker. False with errno set when the
// kernel cannot tell.
bool ListNames(const std::string& prefix, std::vector<NameEntry>* out);

// 16 hex digits of fresh randomness: the end of a name nobody else can guess.
std::string RandomHex();
// The first 20 bytes of the SHA-256 of bytes, in 40 lowercase hex digits.
std::string HashHex(const std::string& bytes);

}  // namespace platform::posix

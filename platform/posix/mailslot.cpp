// Mailslots on Unix-domain datagram sockets.
//
// Every mailslot of the machine is a socket in one directory shared by all local users,
// /tmp/.vessik-mailslots (sticky and world-writable like /tmp itself; /run is not writable by
// ordinary users). The directory's owner (the first user to create a mailslot, unless root made
// it) could remove entries; other users cannot. The socket's file name is a hash of the case-folded mailslot name, so any
// name maps to a fixed-length name inside that directory and nothing in a name can reach
// outside it. Beside each socket lies "<hash>.lock": the creator holds an flock on it for the
// mailslot's life, which tells a live mailslot (another creator fails with 183) from a socket
// file left behind by a crashed process (the kernel dropped its lock; a new creator replaces it).
//
// One write is one datagram. A datagram queue holds little, so messages above 64 KiB travel as
// a sealed memfd passed with SCM_RIGHTS next to a 16-byte descriptor datagram; the reader sees
// one message of the full size either way. Writers wait a bounded time for room in the queue.
#include "platform/api/mailslot.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/internal/object.h"
#include "platform/posix/io_completion.h"

namespace platform::posix {

namespace {

constexpr char kMailslotDir[] = "/tmp/.vessik-mailslots";
constexpr size_t kInlineMax = 64 * 1024;
constexpr int kWriteWaitMs = 5000;  // how long a writer waits for room before it gives up
constexpr uint32_t kMemfdMagic = 0x4D534C56u;  // "VLSM"

struct MemfdDescriptor {
  uint32_t magic;
  uint32_t reserved;
  uint64_t length;
};
static_assert(sizeof(MemfdDescriptor) == 16);

// ---- Names.

wchar_t FoldCase(wchar_t c) {
  if (c >= L'a' && c <= L'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;   // Latin-1
  if (c >= 0x430 && c <= 0x44F) return c - 32;                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;  // Greek
  return c;
}

void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The socket's file name for a mailslot path: 40 hex digits, or an error for a name that is not
// a local mailslot or that has "." or ".." components (Win32 would resolve those out of the
// mailslot namespace).
DWORD MailslotFileName(const std::wstring &path, std::string *out) {
  static const wchar_t kPrefix[] = L"\\\\.\\MAILSLOT\\";
  const size_t prefixLen = std::size(kPrefix) - 1;
  if (path.size() <= prefixLen) return ERROR_INVALID_NAME;
  std::wstring folded;
  folded.reserve(path.size());
  for (wchar_t c : path) folded += c == L'/' ? L'\\' : FoldCase(c);
  if (folded.compare(0, prefixLen, kPrefix) != 0) return ERROR_INVALID_NAME;
  std::wstring rest = folded.substr(prefixLen);
  size_t start = 0;
  for (;;) {
    size_t end = rest.find(L'\\', start);
    std::wstring part = rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part == L"." || part == L"..") return ERROR_INVALID_NAME;
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  std::string utf8;
  for (wchar_t c : rest) {
    if (c == 0) return ERROR_INVALID_NAME;
    AppendUtf8(utf8, static_cast<uint32_t>(c));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: the implicit fetch behind EVP_sha256() costs a provider lookup per name.
  static const EVP_MD *const sha256 = [] {
    const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
  }();
  if (EVP_Digest(utf8.data(), utf8.size(), digest, &len, sha256, nullptr) != 1) return ERROR_GEN_FAILURE;
  static const char kHex[] = "0123456789abcdef";
  out->clear();
  for (int i = 0; i < 20; ++i) {
    *out += kHex[digest[i] >> 4];
    *out += kHex[digest[i] & 15];
  }
  return 0;
}

std::string SocketPath(const std::string &file) { return std::string(kMailslotDir) + "/" + file; }

DWORD EnsureDirectory() {
  if (mkdir(kMailslotDir, 01777) == 0) {
    chmod(kMailslotDir, 01777);  // mkdir's mode went through the umask
  } else if (errno != EEXIST) {
    return ErrnoToWin32(errno);
  }
  struct stat st;
  if (lstat(kMailslotDir, &st) != 0) return ErrnoToWin32(errno);
  // Whoever runs first creates the directory, so another user may own it; what matters is that
  // no other user can remove or replace our entries: it must be sticky when others may write.
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  if ((st.st_mode & (S_IWOTH | S_IWGRP)) && !(st.st_mode & S_ISVTX)) return ERROR_ACCESS_DENIED;
  if (st.st_uid != 0 && st.st_uid != geteuid() && (st.st_mode & 01777) != 01777) return ERROR_ACCESS_DENIED;
  return 0;
}

// Takes the creator's lock; ERROR_ALREADY_EXISTS when a live mailslot holds it.
DWORD AcquireCreatorLock(const std::string &lockPath, int *lockFd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd >= 0) fchmod(fd, 0644);  // every user must be able to open it to take the lock
    }
    if (fd < 0) return ErrnoToWin32(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      close(fd);
      return err == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : ErrnoToWin32(err);
    }
    // The previous owner unlinks the file before it lets go; make sure ours is still the one there.
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(lockPath.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
        held.st_dev == now.st_dev) {
      *lockFd = fd;
      return 0;
    }
    close(fd);
  }
  return ERROR_SHARING_VIOLATION;
}

// Removes the leftovers of mailslots whose creators are gone (crashed, or ended without closing
// them), a bounded number per call. Same protocol as a creator: only under the lock, and the
// socket goes before its lock file.
void SweepStale() {
  DIR *d = opendir(kMailslotDir);
  if (!d) return;
  std::vector<std::string> locks;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() == 45 && n.ends_with(".lock")) locks.push_back(n);
  }
  closedir(d);
  int removed = 0;
  for (const std::string &n : locks) {
    if (removed >= 32) break;
    const std::string lockPath = SocketPath(n);
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat held, now;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && stat(lockPath.c_str(), &now) == 0 &&
        held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
      unlink(SocketPath(n.substr(0, 40)).c_str());
      unlink(lockPath.c_str());
      ++removed;
    }
    close(fd);
  }
}

bool MakeAddress(const std::string &path, sockaddr_un *addr, socklen_t *len) {
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// ---- Datagrams.

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct NextMessage {
  bool present = false;
  size_t size = 0;
  Fd memfd;  // the carried memory file for a large message
};

void CloseRights(msghdr &msg) {
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int *fds = reinterpret_cast<int *>(CMSG_DATA(c));
    for (size_t i = 0; i < n; ++i) close(fds[i]);
  }
}

// Drops the datagram at the head of the queue, closing anything it carried.
void DiscardHead(int fd) {
  char control[CMSG_SPACE(sizeof(int) * 8)];
  char byte;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) >= 0) CloseRights(msg);
}

bool ValidMemfd(int fd, uint64_t length) {
  int seals = fcntl(fd, F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & needed) != needed) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == length;
}

// Looks at the next message without taking it. Datagrams that carry descriptors but are not a
// well-formed large message (nothing of ours sends those), and messages above the mailslot's
// maximum size (a writer on Windows could not have sent them), are dropped on the way.
DWORD PeekNext(int fd, NextMessage *next, DWORD maxSize) {
  for (;;) {
    next->present = false;
    next->memfd.reset();
    MemfdDescriptor desc{};
    char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec iov{&desc, sizeof desc};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == EINTR) continue;
      return ErrnoToWin32(errno);
    }
    std::vector<int> fds;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      int *p = reinterpret_cast<int *>(CMSG_DATA(c));
      fds.insert(fds.end(), p, p + count);
    }
    const uint64_t limit = maxSize ? maxSize : 0xFFFFFFFFull;
    if (fds.empty() && !(msg.msg_flags & MSG_CTRUNC)) {
      if (static_cast<uint64_t>(n) > limit) {
        DiscardHead(fd);
        continue;
      }
      next->present = true;
      next->size = static_cast<size_t>(n);
      return 0;
    }
    bool ok = fds.size() == 1 && !(msg.msg_flags & MSG_CTRUNC) && n == sizeof desc &&
              desc.magic == kMemfdMagic && desc.length <= limit && ValidMemfd(fds[0], desc.length);
    if (ok) {
      next->present = true;
      next->size = static_cast<size_t>(desc.length);
      next->memfd.reset(fds[0]);
      return 0;
    }
    for (int f : fds) close(f);
    DiscardHead(fd);
  }
}

// Takes the peeked message into buffer; 122 (and the message stays) when it does not fit.
DWORD TakeNext(int fd, NextMessage &next, void *buffer, DWORD capacity, DWORD *got) {
  if (next.size > capacity) return ERROR_INSUFFICIENT_BUFFER;
  if (next.memfd.get() < 0) {
    ssize_t n;
    do {
      n = recv(fd, buffer, next.size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoToWin32(errno);
    *got = static_cast<DWORD>(n);
    return 0;
  }
  size_t done = 0;
  while (done < next.size) {
    ssize_t n = pread(next.memfd.get(), static_cast<char *>(buffer) + done, next.size - done,
                      static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  DiscardHead(fd);
  next.memfd.reset();
  if (done != next.size) return ERROR_READ_FAULT;
  *got = static_cast<DWORD>(done);
  return 0;
}

// ---- The reading side.

struct PendingRead {
  OVERLAPPED *overlapped;
  void *buffer;
  DWORD capacity;
};

class MailslotServer final : public Object, public OverlappedCapable, public ReadyTarget {
 public:
  MailslotServer(int fd, int lockFd, std::string lockPath, DWORD maxSize, DWORD timeout)
      : fd_(fd), lockFd_(lockFd), lockPath_(std::move(lockPath)), maxSize_(maxSize), readTimeout_(timeout) {}

  ~MailslotServer() override {
    {
      std::lock_guard lk(ioLock_);
      FinishAllLocked(ERROR_OPERATION_ABORTED);
    }
    UnwatchReadable(fd_, watchToken_);
    close(fd_);
    {
      std::lock_guard lk(pathLock_);
      if (!path_.empty()) unlink(path_.c_str());
    }
    // Unlinked while still locked, so a creator never takes a lock on a file that is going away.
    unlink(lockPath_.c_str());
    close(lockFd_);
  }

  void SetPath(std::string path) {
    std::lock_guard lk(pathLock_);
    path_ = std::move(path);
  }

  BOOL Read(void *buffer, DWORD size, DWORD *read, OVERLAPPED *overlapped) override {
    if (read) *read = 0;
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    return overlapped ? ReadOverlapped(buffer, size, read, overlapped) : ReadBlocking(buffer, size, read);
  }

  BOOL Write(const void *, DWORD, DWORD *written, OVERLAPPED *) override {
    if (written) *written = 0;
    return Fail(ERROR_ACCESS_DENIED);
  }

  DWORD BindCompletion(std::shared_ptr<IoCompletionSink> sink) override {
    std::lock_guard lk(ioLock_);
    if (sink_) return ERROR_INVALID_PARAMETER;
    sink_ = std::move(sink);
    return 0;
  }

  void SetCompletionModes(UCHAR flags) override {
    std::lock_guard lk(ioLock_);
    modes_ = flags;
  }

  size_t CancelPending(const OVERLAPPED *overlapped) override {
    std::lock_guard lk(ioLock_);
    size_t n = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!overlapped || it->overlapped == overlapped) {
        OVERLAPPED *ov = it->overlapped;
        it = pending_.erase(it);
        FinishLocked(ov, ERROR_OPERATION_ABORTED, 0);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  BOOL Info(LPDWORD maxSize, LPDWORD nextSize, LPDWORD count, LPDWORD timeout) {
    std::lock_guard lk(ioLock_);
    NextMessage next;
    if (DWORD err = PeekNext(fd_, &next, maxSize_)) return Fail(err);
    if (maxSize) *maxSize = maxSize_;
    if (nextSize) *nextSize = next.present ? static_cast<DWORD>(next.size) : MAILSLOT_NO_MESSAGE;
    if (count) *count = next.present ? 1 : 0;
    if (timeout) *timeout = readTimeout_.load();
    return TRUE;
  }

  void SetReadTimeout(DWORD timeout) { readTimeout_ = timeout; }

  // A pool thread saw datagrams arrive.
  void OnReady() override {
    std::lock_guard lk(ioLock_);
    while (!pending_.empty()) {
      NextMessage next;
      DWORD err = PeekNext(fd_, &next, maxSize_);
      if (!err && !next.present) break;
      PendingRead r = pending_.front();
      pending_.pop_front();
      DWORD got = 0;
      if (!err) err = TakeNext(fd_, next, r.buffer, r.capacity, &got);
      FinishLocked(r.overlapped, err, got);
    }
  }

 protected:
  DWORD OnDaclChanged(const SecurityDescriptorModel &sd) override {
    // Connecting to a socket needs write permission on its file: that is the "write" right.
    mode_t mode = 0600;
    if (DaclGrantsOthers(sd, FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) mode |= 0022;
    std::lock_guard lk(pathLock_);
    if (!path_.empty() && chmod(path_.c_str(), mode) != 0) return ErrnoToWin32(errno);
    return 0;
  }

 private:
  BOOL ReadBlocking(void *buffer, DWORD size, DWORD *read) {
    const DWORD timeout = readTimeout_.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      {
        std::lock_guard lk(ioLock_);
        if (pending_.empty()) {
          NextMessage next;
          DWORD err = PeekNext(fd_, &next, maxSize_);
          if (err) return Fail(err);
          if (next.present) {
            DWORD got = 0;
            if ((err = TakeNext(fd_, next, buffer, size, &got))) return Fail(err);
            if (read) *read = got;
            return TRUE;
          }
        }
      }
      int wait = -1;
      if (timeout != MAILSLOT_WAIT_FOREVER) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Fail(ERROR_SEM_TIMEOUT);
        wait = static_cast<int>(left.count());
      }
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, wait);
    }
  }

  BOOL ReadOverlapped(void *buffer, DWORD size, DWORD *read, OVERLAPPED *ov) {
    std::lock_guard lk(ioLock_);
    HANDLE event = EventOf(ov);
    if (event) ResetEvent(event);
    if (pending_.empty()) {
      NextMessage next;
      DWORD err = PeekNext(fd_, &next, maxSize_);
      DWORD got = 0;
      if (!err && next.present) err = TakeNext(fd_, next, buffer, size, &got);
      if (err) return Fail(err);  // failed at once: no completion is queued
      if (next.present) {
        if (read) *read = got;
        CompleteOverlapped(ov, 0, got);
        if (event) SetEvent(event);
        if (sink_ && !(modes_ & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) && !SkipsPort(ov)) sink_->Post(ov, 0, got);
        return TRUE;
      }
    }
    // Watched from the first pending read to the end: arrivals with no read pending cost a
    // wasted wake-up, but a read costs no registration. An arrival between the peek above and
    // this point is not lost: its OnReady waits for the lock and finds this read.
    if (!watchToken_) {
      watchToken_ = WatchReadable(fd_, std::static_pointer_cast<MailslotServer>(shared_from_this()));
      if (!watchToken_) return Fail(ERROR_NO_SYSTEM_RESOURCES);
    }
    MarkOverlappedPending(ov);
    pending_.push_back({ov, buffer, size});
    return Fail(ERROR_IO_PENDING);
  }

  // An event handle with its low bit set asks for no completion-port notice.
  static HANDLE EventOf(OVERLAPPED *ov) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t{1});
  }
  static bool SkipsPort(OVERLAPPED *ov) { return reinterpret_cast<uintptr_t>(ov->hEvent) & 1; }

  void FinishLocked(OVERLAPPED *ov, DWORD err, DWORD bytes) {
    CompleteOverlapped(ov, err, bytes);
    if (HANDLE event = EventOf(ov)) SetEvent(event);
    if (sink_ && !SkipsPort(ov)) sink_->Post(ov, err, bytes);
  }

  void FinishAllLocked(DWORD err) {
    while (!pending_.empty()) {
      OVERLAPPED *ov = pending_.front().overlapped;
      pending_.pop_front();
      FinishLocked(ov, err, 0);
    }
  }

  const int fd_;
  const int lockFd_;
  const std::string lockPath_;
  const DWORD maxSize_;
  std::atomic<DWORD> readTimeout_;

  std::mutex pathLock_;
  std::string path_;

  std::mutex ioLock_;  // the queue's reader side, the pending reads and the completion binding
  std::deque<PendingRead> pending_;
  std::shared_ptr<IoCompletionSink> sink_;
  UCHAR modes_ = 0;
  uint64_t watchToken_ = 0;  // set once, under ioLock_
};

// ---- The writing side.

// Sockets of closed client handles, kept for later opens: a datagram socket can be connected
// again, so an open costs one connect (which still finds a missing or dead mailslot) and a close
// costs nothing. A socket is charged for what it sent until the reader takes it; one that may
// owe much is checked, so that a reader that hangs never slows writes meant for another.
class SpareSockets {
 public:
  static SpareSockets &Get() {
    static SpareSockets *s = new SpareSockets;  // used by handles closed during exit
    return *s;
  }

  // A socket and an estimate of what it may owe.
  int Take(size_t *owed) {
    {
      std::lock_guard lk(m_);
      if (!spare_.empty()) {
        *owed = spare_.back().owed;
        int fd = spare_.back().fd;
        spare_.pop_back();
        return fd;
      }
    }
    *owed = 0;
    return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }

  void Give(int fd, size_t owed) {
    if (owed > kCheckAbove) {
      int queued = 0;
      if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued > static_cast<int>(kKeepBelow)) {
        close(fd);
        return;
      }
      owed = static_cast<size_t>(queued);
    }
    std::unique_lock lk(m_);
    if (spare_.size() >= kMaxSpare) {
      lk.unlock();
      close(fd);
      return;
    }
    spare_.push_back({fd, owed});
  }

 private:
  static constexpr size_t kMaxSpare = 8;
  static constexpr size_t kCheckAbove = 32 * 1024;
  static constexpr size_t kKeepBelow = 64 * 1024;  // the send buffer keeps room for a whole datagram

  struct Spare {
    int fd;
    size_t owed;
  };

  SpareSockets() {
    // A forked child shares the sockets with its parent: it must not connect them elsewhere.
    pthread_atfork([] { Get().m_.lock(); }, [] { Get().m_.unlock(); },
                   [] {
                     SpareSockets &s = Get();
                     for (const Spare &sp : s.spare_) close(sp.fd);
                     s.spare_.clear();
                     s.m_.unlock();
                   });
  }

  std::mutex m_;
  std::vector<Spare> spare_;
};

class MailslotClient final : public Object {
 public:
  MailslotClient(int fd, DWORD access, size_t owed) : fd_(fd), access_(access), owed_(owed) {}
  ~MailslotClient() override { SpareSockets::Get().Give(fd_, owed_.load()); }

  BOOL Read(void *, DWORD, DWORD *read, OVERLAPPED *) override {
    if (read) *read = 0;
    return Fail(ERROR_ACCESS_DENIED);
  }

  BOOL Write(const void *buffer, DWORD size, DWORD *written, OVERLAPPED *overlapped) override {
    if (written) *written = 0;
    if (!(access_ & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    DWORD err = size <= kInlineMax ? Send(buffer, size, -1) : SendLarge(buffer, size);
    if (err) {
      if (overlapped) CompleteOverlapped(overlapped, err, 0);
      return Fail(err);
    }
    if (written) *written = size;
    if (overlapped) CompleteOverlapped(overlapped, 0, size);
    // Payload plus what the kernel adds per datagram.
    owed_ += (size <= kInlineMax ? size : sizeof(MemfdDescriptor)) + 1024;
    return TRUE;
  }

 private:
  DWORD Send(const void *data, size_t size, int passFd) {
    iovec iov{const_cast<void *>(data), size};
    char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (passFd >= 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    for (;;) {
      if (sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
      int err = errno;
      if (err == EINTR) continue;
      if (err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET) return ERROR_BROKEN_PIPE;
      if (err == EMSGSIZE) return ERROR_INVALID_PARAMETER;
      if (err == ENOBUFS || err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
      if (err != EAGAIN && err != EWOULDBLOCK) return ErrnoToWin32(err);
      // The reader's queue is full: wait for room, but never without bound.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ERROR_SEM_TIMEOUT;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left.count() < 50 ? left.count() : 50));
    }
  }

  DWORD SendLarge(const void *data, size_t size) {
    Fd mem(memfd_create("vessik-mailslot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (mem.get() < 0) return ErrnoToWin32(errno);
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(mem.get(), static_cast<const char *>(data) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? ErrnoToWin32(errno) : ERROR_WRITE_FAULT;
      done += static_cast<size_t>(n);
    }
    if (fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
      return ErrnoToWin32(errno);
    MemfdDescriptor desc{kMemfdMagic, 0, size};
    return Send(&desc, sizeof desc, mem.get());
  }

  const int fd_;
  const DWORD access_;
  std::atomic<size_t> owed_;
};

std::shared_ptr<MailslotServer> ServerOf(HANDLE h) { return LookupHandleAs<MailslotServer>(h); }

}  // namespace

HANDLE OpenMailslotClient(const std::wstring &name, DWORD access, DWORD share, DWORD flagsAndAttributes) {
  std::string file;
  if (DWORD err = MailslotFileName(name, &file)) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  // The server holds the mailslot open for reading.
  if (!(share & FILE_SHARE_READ)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(SocketPath(file), &addr, &len)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  size_t owed = 0;
  int raw = SpareSockets::Get().Take(&owed);
  if (raw < 0) {
    FailErrno();
    return INVALID_HANDLE_VALUE;
  }
  Fd fd(raw);
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    int err = errno;
    // No socket file, or one left behind with nobody reading: no such mailslot.
    SetLastError(err == ENOENT || err == ECONNREFUSED || err == ENOTDIR ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(err));
    SpareSockets::Get().Give(fd.release(), owed);  // a failed connect leaves the socket as it was
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<MailslotClient> client;
  try {
    client = std::make_shared<MailslotClient>(fd.get(), access, owed);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  fd.release();
  return InsertHandle(std::move(client));
}

}  // namespace platform::posix

using namespace platform::posix;

HANDLE WINAPI CreateMailslotW(LPCWSTR lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  auto failWith = [](DWORD err) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  };
  if (!lpName) return failWith(ERROR_INVALID_PARAMETER);
  std::string file;
  if (DWORD err = MailslotFileName(lpName, &file)) return failWith(err);
  if (DWORD err = EnsureDirectory()) return failWith(err);
  SweepStale();

  const std::string finalPath = SocketPath(file);
  const std::string lockPath = finalPath + ".lock";
  int lockFd = -1;
  if (DWORD err = AcquireCreatorLock(lockPath, &lockFd)) return failWith(err);
  auto dropLock = [&] {
    unlink(lockPath.c_str());
    close(lockFd);
  };

  // Bind in a private directory, set the permissions, then move the socket into place, so that
  // nobody can connect before the mailslot's DACL applies.
  std::string tmpDir = std::string(kMailslotDir) + "/.tmp-XXXXXX";
  if (!mkdtemp(tmpDir.data())) {
    DWORD err = ErrnoToWin32(errno);
    dropLock();
    return failWith(err);
  }
  const std::string tmpPath = tmpDir + "/s";
  auto dropTmp = [&] {
    unlink(tmpPath.c_str());
    rmdir(tmpDir.c_str());
  };
  sockaddr_un addr;
  socklen_t len;
  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0 || !MakeAddress(tmpPath, &addr, &len) ||
      bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    DWORD err = ErrnoToWin32(errno);
    dropTmp();
    dropLock();
    return failWith(err ? err : ERROR_GEN_FAILURE);
  }

  std::shared_ptr<MailslotServer> server;
  try {
    server = std::make_shared<MailslotServer>(fd.get(), lockFd, lockPath, nMaxMessageSize, lReadTimeout);
  } catch (...) {
    dropTmp();
    dropLock();
    return failWith(ERROR_NOT_ENOUGH_MEMORY);
  }
  fd.release();  // the server owns the socket and the lock from here; its destructor cleans up
  server->SetPath(tmpPath);
  if (DWORD err = server->InitSecurity(lpSecurityAttributes)) {
    server.reset();
    rmdir(tmpDir.c_str());
    return failWith(err);
  }
  // Holding the lock, whatever lies at the final path is a leftover of a dead creator.
  if (rename(tmpPath.c_str(), finalPath.c_str()) != 0) {
    DWORD err = ErrnoToWin32(errno);
    server.reset();
    rmdir(tmpDir.c_str());
    return failWith(err);
  }
  server->SetPath(finalPath);
  rmdir(tmpDir.c_str());
  return InsertHandle(std::move(server));
}

BOOL WINAPI GetMailslotInfo(HANDLE hMailslot, LPDWORD lpMaxMessageSize, LPDWORD lpNextSize,
                            LPDWORD lpMessageCount, LPDWORD lpReadTimeout) {
  std::shared_ptr<MailslotServer> server = ServerOf(hMailslot);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  return server->Info(lpMaxMessageSize, lpNextSize, lpMessageCount, lpReadTimeout);
}

BOOL WINAPI SetMailslotInfo(HANDLE hMailslot, DWORD lReadTimeout) {
  std::shared_ptr<MailslotServer> server = ServerOf(hMailslot);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  server->SetReadTimeout(lReadTimeout);
  return TRUE;
}

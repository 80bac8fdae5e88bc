// Mailslots on Unix-domain datagram sockets in the abstract namespace.
//
// A mailslot's socket is bound to "\0vessik-mailslot/<hash>", the hash of the case-folded name.
// The abstract namespace has no file system object that another user could plant, replace, link
// or delete; the kernel frees a name when its socket closes, also when the creator is killed, and
// a bind to a live name fails, which is the mailslot's ERROR_ALREADY_EXISTS.
//
// Anyone can send to an abstract socket, so the reader enforces the mailslot's DACL itself: the
// kernel attaches the sender's credentials to every datagram (SO_PASSCRED), and a datagram whose
// sender may not write is dropped unread. Owner and root may always write; a DACL that grants
// write to INTERACTIVE admits the users of the creator's parent process (the session that started
// it); a grant to Everyone or to a user's SID admits those.
//
// The kernel's datagram queue is a few messages deep, so the reader drains it eagerly into a
// queue of its own (a pool thread waits on the socket), bounded in bytes. Over the bound it stops
// taking and connects its socket to a private one, which makes every other sender fail at once
// (EPERM) until the queue is below half again. A write that finds the socket full leaves its
// datagram in the writing process's outbox (internal/mailslot_outbox.h), which hands it on in
// order as the reader takes messages; a write to a reader stuck for a while fails at once.
//
// Messages above 64 KiB travel as a sealed memfd passed with SCM_RIGHTS next to a 16-byte
// descriptor datagram; the reader copies it into its queue and closes it at once.
#include "platform/api/mailslot.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/internal/mailslot_outbox.h"
#include "platform/posix/internal/object.h"
#include "platform/posix/io_completion.h"
#include "platform/text.h"

namespace platform::posix {

namespace {

constexpr char kAddressPrefix[] = "vessik-mailslot/";
constexpr size_t kInlineMax = 64 * 1024;
constexpr uint64_t kMessageMax = uint64_t{64} << 20;   // the largest message the transport carries
constexpr size_t kQueueBytesMax = size_t{128} << 20;   // what a reader queues before writers fail
constexpr size_t kQueueBytesResume = kQueueBytesMax / 2;
constexpr size_t kMessageOverhead = 256;               // charged per queued message besides its bytes
constexpr uint32_t kMemfdMagic = 0x4D534C56u;  // "VLSM"
constexpr size_t kMaxPassedFds = 8;
constexpr size_t kReceiveBatch = 4;  // datagrams one receive call may take
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL;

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

// The socket's name for a mailslot path: 40 hex digits, or an error for a name that is not a
// local mailslot or that has "." or ".." components (Win32 would resolve those out of the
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
  // Text that is no Unicode would alias other names once encoded.
  std::string utf8;
  if (rest.find(L'\0') != std::wstring::npos || !platform::ToUtf8Strict(rest, utf8)) return ERROR_INVALID_NAME;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: the implicit fetch behind EVP_sha256() costs a provider lookup per name.
  static const EVP_MD *const sha256 = [] {
    const EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md ? md : EVP_sha256();
  }();
  if (EVP_Digest(utf8.data(), utf8.size(), digest, &len, sha256, nullptr) != 1) return ERROR_GEN_FAILURE;
  out->clear();
  for (int i = 0; i < 20; ++i) {
    *out += platform::HexDigit(digest[i] >> 4);
    *out += platform::HexDigit(digest[i]);
  }
  return 0;
}


bool MakeAddress(const std::string &hash, sockaddr_un *addr, socklen_t *len) {
  const size_t n = std::strlen(kAddressPrefix) + hash.size();
  if (1 + n > sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path + 1, kAddressPrefix, std::strlen(kAddressPrefix));
  std::memcpy(addr->sun_path + 1 + std::strlen(kAddressPrefix), hash.data(), hash.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return true;
}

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

bool ValidMemfd(int fd, uint64_t length) {
  // Without these seals the sender could still change, grow or shrink the file under the reader.
  int seals = fcntl(fd, F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & needed) != needed) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == length;
}

// The real and effective user of a process, from /proc.
std::vector<uid_t> ProcessUids(pid_t pid) {
  std::vector<uid_t> uids;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE *f = std::fopen(path, "re");
  if (!f) return uids;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      uids.push_back(static_cast<uid_t>(real));
      if (effective != real) uids.push_back(static_cast<uid_t>(effective));
      break;
    }
  }
  std::fclose(f);
  return uids;
}

// Who may write to a mailslot, from its DACL, decided per sender.
class WritePolicy {
 public:
  explicit WritePolicy(uid_t owner) : owner_(owner) {}

  void Apply(const SecurityDescriptorModel &sd) {
    std::vector<BYTE> interactive = {1, 1, 0, 0, 0, 0, 0, 5, SECURITY_INTERACTIVE_RID, 0, 0, 0};
    const bool grantsSession = (DaclGrantedAccess(sd, interactive.data()) & kWriteRights) != 0;
    std::lock_guard lk(m_);
    sd_ = sd;
    grantsSession_ = grantsSession;
    verdicts_.clear();
  }

  bool Allows(uid_t uid) {
    if (uid == owner_ || uid == 0) return true;
    std::lock_guard lk(m_);
    auto it = verdicts_.find(uid);
    if (it != verdicts_.end()) return it->second;
    bool allowed = (DaclGrantedAccess(sd_, UserSid(uid).data()) & kWriteRights) != 0;
    // The session is looked up when its user first writes, so that a parent that changed its
    // user after starting us is seen as it is now.
    if (!allowed && grantsSession_) {
      std::vector<uid_t> session = ProcessUids(getppid());
      allowed = std::find(session.begin(), session.end(), uid) != session.end();
    }
    if (verdicts_.size() >= 256) verdicts_.clear();
    verdicts_.emplace(uid, allowed);
    return allowed;
  }

 private:
  const uid_t owner_;
  std::mutex m_;
  SecurityDescriptorModel sd_;  // until the first Apply: nobody but owner and root
  bool grantsSession_ = false;
  std::unordered_map<uid_t, bool> verdicts_;
};

// ---- The reading side.

struct PendingRead {
  OVERLAPPED *overlapped;
  void *buffer;
  DWORD capacity;
};

struct Queued {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};

class MailslotServer final : public Object, public OverlappedCapable, public ReadyTarget {
 public:
  MailslotServer(int fd, DWORD maxSize, DWORD timeout)
      : fd_(fd), maxSize_(maxSize), readTimeout_(timeout), policy_(geteuid()) {}

  ~MailslotServer() override { Shut(); }

  // The name is free and writers fail as soon as the handle is closed, even while a pool thread
  // still holds this object for a readiness it saw.
  void OnHandleClosed() override { Shut(); }

  // From creation on a pool thread takes what arrives, whether or not anyone reads.
  DWORD StartDraining() {
    watchToken_ = WatchReadable(fd_, std::static_pointer_cast<MailslotServer>(shared_from_this()));
    if (!watchToken_) return ERROR_NO_SYSTEM_RESOURCES;
    OnReady();  // what came between bind and watch
    return 0;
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
    DrainLocked();
    if (maxSize) *maxSize = maxSize_;
    if (nextSize) *nextSize = queue_.empty() ? MAILSLOT_NO_MESSAGE : static_cast<DWORD>(queue_.front().size);
    if (count) *count = static_cast<DWORD>(queue_.size());
    if (timeout) *timeout = readTimeout_.load();
    return TRUE;
  }

  void SetReadTimeout(DWORD timeout) { readTimeout_ = timeout; }

  void Discards(ULONGLONG *refused, ULONGLONG *malformed) {
    std::lock_guard lk(ioLock_);
    if (refused) *refused = refused_;
    if (malformed) *malformed = malformed_;
  }

  // A pool thread saw datagrams arrive.
  void OnReady() override {
    std::lock_guard lk(ioLock_);
    t_foundEmpty = DrainLocked() && InReadyDispatch() ? this : nullptr;
  }

 protected:
  DWORD OnDaclChanged(const SecurityDescriptorModel &sd) override {
    policy_.Apply(sd);
    return 0;
  }

 private:
  void Shut() {
    if (watchToken_) {
      UnwatchReadable(fd_, watchToken_);  // fd_ changes only below, on this thread
      watchToken_ = 0;
    }
    std::lock_guard lk(ioLock_);
    FinishAllLocked(ERROR_OPERATION_ABORTED);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (private_ >= 0) close(private_);
    private_ = -1;
    arrived_.notify_all();
  }

  // Moves what waits in the socket into the queue, up to the bound. With ioLock_ held. True
  // when it stopped because the socket was empty.
  bool DrainLocked() {
    for (;;) {
      if (queuedBytes_ >= kQueueBytesMax) {
        leftInSocket_ = true;
        PauseLocked();
        return false;
      }
      const size_t wanted = BatchLocked();
      if (ReceiveLocked(wanted) < wanted) break;
    }
    leftInSocket_ = false;
    // The socket is empty and, while paused, nobody else can send: no datagram is lost when
    // the connection to the private socket goes.
    if (paused_ && queuedBytes_ < kQueueBytesResume) ResumeLocked();
    return true;
  }

  // How many datagrams one receive may take: as many as fit under the bound even if each were
  // as large as this mailslot takes, so that a batch never holds more than one receive would.
  size_t BatchLocked() const {
    const size_t room = kQueueBytesMax - queuedBytes_;
    const size_t largest = static_cast<size_t>(LimitOfMessages()) + kMessageOverhead;
    return std::min(kReceiveBatch, 1 + (room - 1) / largest);
  }

  uint64_t LimitOfMessages() const { return maxSize_ ? std::min<uint64_t>(maxSize_, kMessageMax) : kMessageMax; }

  // Takes up to `wanted` datagrams off the socket in one call, each kept or dropped with its
  // reason counted. Fewer than wanted: the socket had no more (an empty socket is found by the
  // same call that takes the last datagram, not by one more that returns nothing).
  size_t ReceiveLocked(size_t wanted) {
    if (fd_ < 0) return 0;
    if (!scratch_) {
      scratch_.reset(new (std::nothrow) uint8_t[kInlineMax * kReceiveBatch]);
      if (!scratch_) return 0;
    }
    mmsghdr msgs[kReceiveBatch];
    iovec iovs[kReceiveBatch];
    ControlSpace controls[kReceiveBatch];
    std::memset(msgs, 0, sizeof msgs);
    for (size_t i = 0; i < wanted; ++i) {
      iovs[i] = iovec{scratch_.get() + i * kInlineMax, kInlineMax};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int got;
    do {
      got = recvmmsg(fd_, msgs, static_cast<unsigned>(wanted), MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;
    for (int i = 0; i < got; ++i) HandleDatagramLocked(msgs[i].msg_hdr, msgs[i].msg_len);
    return static_cast<size_t>(got);
  }

  struct ControlSpace {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  };

  // One datagram as received: its passed descriptors are closed here whatever becomes of it.
  void HandleDatagramLocked(msghdr &msg, size_t n) {
    const uint8_t *data = static_cast<const uint8_t *>(msg.msg_iov[0].iov_base);
    bool haveCred = false;
    ucred cred{};
    Fd fds[kMaxPassedFds];
    size_t fdCount = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        haveCred = true;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          if (fdCount < kMaxPassedFds)
            fds[fdCount++].reset(passed);
          else
            close(passed);
        }
      }
    }
    // A datagram the kernel gave no sender for cannot be judged.
    if (!haveCred || cred.pid == 0 || !policy_.Allows(cred.uid)) {
      ++refused_;
      return;
    }
    const uint64_t limit = LimitOfMessages();
    if (fdCount == 0 && !(msg.msg_flags & MSG_CTRUNC)) {
      // Longer inline datagrams are nothing a writer of ours sends.
      if ((msg.msg_flags & MSG_TRUNC) || n > limit) {
        ++malformed_;
        return;
      }
      DeliverLocked(data, n, nullptr);
      return;
    }
    MemfdDescriptor desc{};
    if (n == sizeof desc) std::memcpy(&desc, data, sizeof desc);
    if (fdCount != 1 || (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) || n != sizeof desc || desc.magic != kMemfdMagic ||
        desc.reserved != 0 || desc.length > limit || !ValidMemfd(fds[0].get(), desc.length)) {
      ++malformed_;
      return;
    }
    const size_t size = static_cast<size_t>(desc.length);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!bytes) {
      ++malformed_;
      return;
    }
    size_t done = 0;
    while (done < size) {
      ssize_t got = pread(fds[0].get(), bytes.get() + done, size - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    if (done != size) {
      ++malformed_;
      return;
    }
    const uint8_t *copied = bytes.get();  // before the move: argument order is unspecified
    DeliverLocked(copied, size, std::move(bytes));
  }

  // Hands a message to the oldest pending read when nothing is queued before it, else queues it.
  void DeliverLocked(const uint8_t *data, size_t size, std::unique_ptr<uint8_t[]> owned) {
    if (queue_.empty() && !pending_.empty() && size <= pending_.front().capacity) {
      PendingRead r = pending_.front();
      pending_.pop_front();
      if (size) std::memcpy(r.buffer, data, size);
      FinishLocked(r.overlapped, 0, static_cast<DWORD>(size));
      return;
    }
    if (!owned) {
      owned.reset(new (std::nothrow) uint8_t[size ? size : 1]);
      if (!owned) {
        ++malformed_;
        return;
      }
      if (size) std::memcpy(owned.get(), data, size);
    }
    queue_.push_back(Queued{std::move(owned), size});
    queuedBytes_ += size + kMessageOverhead;
    arrived_.notify_all();
    ServePendingLocked();
  }

  // Pending reads take queued messages in order; one that does not fit ends with
  // ERROR_INSUFFICIENT_BUFFER and the message stays, as on Windows.
  void ServePendingLocked() {
    while (!pending_.empty() && !queue_.empty()) {
      PendingRead r = pending_.front();
      pending_.pop_front();
      DWORD got = 0;
      DWORD err = TakeLocked(r.buffer, r.capacity, &got, false);
      FinishLocked(r.overlapped, err, got);
    }
  }

  DWORD TakeLocked(void *buffer, DWORD capacity, DWORD *got, bool refill = true) {
    Queued &m = queue_.front();
    if (m.size > capacity) return ERROR_INSUFFICIENT_BUFFER;
    if (m.size) std::memcpy(buffer, m.bytes.get(), m.size);
    *got = static_cast<DWORD>(m.size);
    queuedBytes_ -= m.size + kMessageOverhead;
    queue_.pop_front();
    if (refill && leftInSocket_ && queuedBytes_ < kQueueBytesResume) DrainLocked();
    return 0;
  }

  // Connected to a socket of our own, this one refuses every other sender (EPERM) at once.
  void PauseLocked() {
    if (paused_ || fd_ < 0) return;
    if (private_ < 0) {
      Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      privateLen_ = sizeof privateAddr_;
      if (s.get() < 0 || bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof(sa_family_t)) != 0 ||
          getsockname(s.get(), reinterpret_cast<sockaddr *>(&privateAddr_), &privateLen_) != 0)
        return;  // writers then find the kernel queue full and give up after a while
      private_ = s.release();
    }
    if (connect(fd_, reinterpret_cast<sockaddr *>(&privateAddr_), privateLen_) == 0) paused_ = true;
  }

  void ResumeLocked() {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    if (connect(fd_, &unspec, sizeof unspec) == 0) paused_ = false;
  }

  BOOL ReadBlocking(void *buffer, DWORD size, DWORD *read) {
    const DWORD timeout = readTimeout_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    std::unique_lock lk(ioLock_);
    for (;;) {
      if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
      if (pending_.empty()) {
        // What was written before this read must be found, even before a pool thread took it.
        DrainLocked();
        if (!queue_.empty()) {
          DWORD got = 0;
          if (DWORD err = TakeLocked(buffer, size, &got)) return Fail(err);
          if (read) *read = got;
          return TRUE;
        }
      }
      auto now = std::chrono::steady_clock::now();
      if (timeout != MAILSLOT_WAIT_FOREVER && now >= deadline) return Fail(ERROR_SEM_TIMEOUT);
      // The pool drains and wakes us; the slice only guards against a missed wake-up.
      auto until = now + std::chrono::milliseconds(100);
      if (timeout != MAILSLOT_WAIT_FOREVER && deadline < until) until = deadline;
      arrived_.wait_until(lk, until);
    }
  }

  BOOL ReadOverlapped(void *buffer, DWORD size, DWORD *read, OVERLAPPED *ov) {
    std::lock_guard lk(ioLock_);
    if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
    HANDLE event = EventOf(ov);
    if (event) ResetEvent(event);
    // A read that this thread posts again right after finding the socket empty need not look
    // once more: a datagram that came since is announced to a watching pool thread, whose drain
    // completes this read.
    const bool justFoundEmpty = t_foundEmpty == this && InReadyDispatch();
    t_foundEmpty = nullptr;
    // What was written before this read completes it at once, as on Windows.
    if (pending_.empty()) {
      if (!justFoundEmpty) DrainLocked();
      if (!queue_.empty()) {
        DWORD got = 0;
        if (DWORD err = TakeLocked(buffer, size, &got)) return Fail(err);  // no completion is queued
        if (read) *read = got;
        CompleteOverlapped(ov, 0, got);
        if (event) SetEvent(event);
        if (sink_ && !(modes_ & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) && !SkipsPort(ov)) sink_->Post(ov, 0, got);
        return TRUE;
      }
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

  // The server whose socket this thread's last drain left empty, until this thread reads from it.
  static thread_local const MailslotServer *t_foundEmpty;

  int fd_;  // -1 once shut; changed under ioLock_
  const DWORD maxSize_;
  std::atomic<DWORD> readTimeout_;
  WritePolicy policy_;
  uint64_t watchToken_ = 0;  // set before the handle is published, cleared when shut

  std::mutex ioLock_;  // everything below
  std::condition_variable arrived_;
  std::deque<PendingRead> pending_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  std::unique_ptr<uint8_t[]> scratch_;
  std::shared_ptr<IoCompletionSink> sink_;
  UCHAR modes_ = 0;
  bool paused_ = false;
  bool leftInSocket_ = false;  // the bound stopped a drain: no arrival will announce what waits
  int private_ = -1;
  sockaddr_un privateAddr_{};
  socklen_t privateLen_ = 0;
  ULONGLONG refused_ = 0;
  ULONGLONG malformed_ = 0;
};

thread_local const MailslotServer *MailslotServer::t_foundEmpty = nullptr;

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

DWORD SendErrorToWin32(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ENOTCONN:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;  // the reader is gone
    case EPERM:
      return ERROR_NO_SYSTEM_RESOURCES;  // the reader holds as much as it queues
    case EMSGSIZE:
      return ERROR_INVALID_PARAMETER;
    case ENOBUFS:
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ErrnoToWin32(err);
  }
}

class MailslotClient final : public Object {
 public:
  MailslotClient(int fd, DWORD access, size_t owed, std::string key, const sockaddr_un &addr, socklen_t len,
                 bool connected)
      : fd_(fd), access_(access), owed_(owed), key_(std::move(key)), addr_(addr), addrLen_(len),
        connected_(connected) {}
  ~MailslotClient() override { SpareSockets::Get().Give(fd_, owed_.load()); }

  BOOL Read(void *, DWORD, DWORD *read, OVERLAPPED *) override {
    if (read) *read = 0;
    return Fail(ERROR_ACCESS_DENIED);
  }

  BOOL Write(const void *buffer, DWORD size, DWORD *written, OVERLAPPED *overlapped) override {
    if (written) *written = 0;
    if (!(access_ & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    DWORD err = 0;
    if (size > kMessageMax)
      err = ERROR_INVALID_PARAMETER;
    else if (!connected_.load() && connect(fd_, reinterpret_cast<const sockaddr *>(&addr_), addrLen_) != 0)
      err = SendErrorToWin32(errno);
    else
      connected_.store(true);
    if (!err) err = size <= kInlineMax ? Send(buffer, size, -1, size) : SendLarge(buffer, size);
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
  DWORD Send(const void *data, size_t size, int passFd, size_t weight) {
    // Behind messages of ours that wait for this reader already: after them, in order.
    DWORD queued = 0;
    if (OutboxBusy() && OutboxAppendIfWaiting(addr_, addrLen_, data, size, passFd, weight, &queued)) return queued;
    for (;;) {
      if (SendDatagram(fd_, data, size, passFd) >= 0) return 0;
      if (errno != EINTR) break;
    }
    // The reader's socket is full: the message waits in this process, as it would in a Windows
    // mailslot's queue, instead of tying up the writer.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return OutboxAppend(addr_, addrLen_, data, size, passFd, weight);
    return SendErrorToWin32(errno);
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
    return Send(&desc, sizeof desc, mem.get(), size);
  }

  const int fd_;
  const DWORD access_;
  std::atomic<size_t> owed_;
  const std::string key_;
  const sockaddr_un addr_;
  const socklen_t addrLen_;
  std::atomic<bool> connected_;
};

std::shared_ptr<MailslotServer> ServerOf(HANDLE h) { return LookupHandleAs<MailslotServer>(h); }

}  // namespace

HANDLE OpenMailslotClient(const std::wstring &name, DWORD access, DWORD share, DWORD flagsAndAttributes) {
  std::string hash;
  if (DWORD err = MailslotFileName(name, &hash)) {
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
  if (!MakeAddress(hash, &addr, &len)) {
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
  bool connected = true;
  if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    int err = errno;
    if (err == EPERM) {
      // A reader over its bound: the mailslot exists, its writes fail until it catches up.
      connected = false;
    } else {
      SetLastError(err == ECONNREFUSED || err == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(err));
      SpareSockets::Get().Give(fd.release(), owed);  // a failed connect leaves the socket as it was
      return INVALID_HANDLE_VALUE;
    }
  }
  std::shared_ptr<MailslotClient> client;
  try {
    client = std::make_shared<MailslotClient>(fd.get(), access, owed, hash, addr, len, connected);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  fd.release();
  return InsertHandle(std::move(client));
}

namespace {
const bool g_clientOpenerInstalled = (SetMailslotClientOpener(&OpenMailslotClient), true);
}  // namespace

}  // namespace platform::posix

// Named by the platform_bus link options, so that every program linking the mailslots gets this
// file, and with it the opener above, even when it calls no mailslot function itself.
extern "C" const char ostrik_platform_mailslots = 0;

using namespace platform::posix;

HANDLE WINAPI CreateMailslotW(LPCWSTR lpName, DWORD nMaxMessageSize, DWORD lReadTimeout,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  auto failWith = [](DWORD err) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  };
  if (!lpName) return failWith(ERROR_INVALID_PARAMETER);
  std::string hash;
  if (DWORD err = MailslotFileName(lpName, &hash)) return failWith(err);
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(hash, &addr, &len)) return failWith(ERROR_FILENAME_EXCED_RANGE);

  Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failWith(ErrnoToWin32(errno));
  // Before the bind: no datagram may arrive without its sender's credentials.
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return failWith(ErrnoToWin32(errno));
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0)
    return failWith(errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ErrnoToWin32(errno));

  std::shared_ptr<MailslotServer> server;
  try {
    server = std::make_shared<MailslotServer>(fd.get(), nMaxMessageSize, lReadTimeout);
  } catch (...) {
    return failWith(ERROR_NOT_ENOUGH_MEMORY);
  }
  fd.release();  // the server owns the socket from here
  if (DWORD err = server->InitSecurity(lpSecurityAttributes)) return failWith(err);
  if (DWORD err = server->StartDraining()) return failWith(err);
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

BOOL WINAPI GetMailslotDiscards(HANDLE hMailslot, PULONGLONG lpRefused, PULONGLONG lpMalformed) {
  std::shared_ptr<MailslotServer> server = ServerOf(hMailslot);
  if (!server) return Fail(ERROR_INVALID_HANDLE);
  server->Discards(lpRefused, lpMalformed);
  return TRUE;
}

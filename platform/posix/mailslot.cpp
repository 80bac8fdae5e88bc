// Mailslots on Unix-domain SOCK_SEQPACKET sockets in the abstract namespace.
//
// A mailslot's listening socket is bound to "\0vessik-mailslot/<hash>", the hash of the
// case-folded name. The abstract namespace has no file system object that another user could
// plant, replace, link or delete; the kernel frees a name when its socket closes, also when the
// creator is killed, and a bind to a live name fails, which is the mailslot's
// ERROR_ALREADY_EXISTS.
//
// A writer's handle is a connection, and each write one record on it. The kernel keeps what was
// written in the reader's side until it is read, passed memory files included, also after the
// writer has exited: nothing a write accepted waits in the writer's process.
//
// Anyone can connect to an abstract socket, so the reader enforces the mailslot's DACL itself:
// each connection's credentials are read once, when it is accepted (SO_PEERCRED), and a
// connection whose user may not write is closed before anything of it is read. Owner and root
// may always write; a DACL that grants write to INTERACTIVE admits the users of the process that
// started the creator; a grant to Everyone or to a user's SID admits those.
//
// The reader drains its connections eagerly into a queue of its own, bounded in bytes; over the
// bound it leaves records in the kernel, and writers then find their connections full. A writer
// whose connection is full moves on to a fresh connection to the same reader and keeps the full
// one until the reader has emptied it, within a bound per reader; the reader empties a writer's
// older connections before its newer ones, so one process's messages keep their order.
//
// Messages above 64 KiB travel as a sealed memfd passed with SCM_RIGHTS in a 16-byte descriptor
// record; the reader copies it into its queue and closes it at once.
#include "platform/api/mailslot.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/internal/object.h"
#include "platform/posix/internal/process.h"
#include "platform/posix/io_completion.h"
#include "platform/text.h"

namespace platform::posix {

namespace {

constexpr char kAddressPrefix[] = "vessik-mailslot/";
constexpr size_t kInlineMax = 64 * 1024;
constexpr uint64_t kMessageMax = uint64_t{64} << 20;  // the largest message the transport carries
constexpr size_t kQueueBytesMax = size_t{128} << 20;  // what a reader takes in before it stops
constexpr size_t kQueueBytesResume = kQueueBytesMax / 2;
constexpr size_t kMessageOverhead = 256;       // charged per queued message besides its bytes
constexpr uint32_t kMemfdMagic = 0x4D534C56u;  // "VLSM"
constexpr size_t kMaxPassedFds = 8;
constexpr size_t kReceiveBatch = 4;  // records one receive call may take
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL;
// Reader: connections it accepts per turn before it reads again, and that it holds at most.
constexpr int kAcceptBatch = 64;
// Turns one call of the reader's own takes at most, so that a flood cannot keep it there.
constexpr int kReaderRounds = 8;
constexpr size_t kConnectionsMax = 4096;
// Writer, per reader: connections the reader has not emptied yet, and memory files in flight.
constexpr size_t kLinkConnectionsMax = 64;
constexpr uint64_t kLinkFileBytesMax = 2 * kMessageMax;
// Memory files one connection carries before the writer moves on to a fresh one.
constexpr uint64_t kMoveOnFileBytes = uint64_t{16} << 20;
// How long a connect waits while the reader's backlog is full.
constexpr int kConnectWaitMs = 100;
// Links without handles that the process keeps for its next open, and for how long.
constexpr size_t kIdleLinksMax = 16;
constexpr uint64_t kIdleLinkMs = 10000;
// Refused connections waiting for the closer thread before the reader stops accepting.
constexpr size_t kCloserHeldMax = 256;

struct MemfdDescriptor {
  uint32_t magic;
  uint32_t reserved;
  uint64_t length;
};
static_assert(sizeof(MemfdDescriptor) == 16);

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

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

// Who may write to a mailslot, from its DACL, decided per connection.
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
    // The session is the user of the process that started this one, as it was then: a process
    // that adopts us after our parent ended (a subreaper) is nobody we were started for.
    if (!allowed && grantsSession_) {
      const std::vector<unsigned> &session = GetStartupParent().uids;
      allowed = std::find(session.begin(), session.end(), static_cast<unsigned>(uid)) != session.end();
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

// Descriptors still queued in a socket that can receive no more, from its fdinfo: 0, their
// count, or -1 when the kernel does not say.
int PassedFilesPending(int fd) {
  // A directory descriptor per process: /proc/self names the process that opened it.
  static std::atomic<int> dir{-1};
  static std::atomic<pid_t> dirOwner{0};
  const pid_t self = getpid();
  int d = dir.load(std::memory_order_acquire);
  if (d < 0 || dirOwner.load(std::memory_order_acquire) != self) {
    int fresh = open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fresh < 0) return -1;
    // Kept for good; a racing opener's copy or a forked parent's one is left open, once.
    dirOwner.store(self, std::memory_order_release);
    dir.store(fresh, std::memory_order_release);
    d = fresh;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%d", fd);
  int info = openat(d, name, O_RDONLY | O_CLOEXEC);
  if (info < 0) return -1;
  char text[512];
  ssize_t n = read(info, text, sizeof text - 1);
  close(info);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *at = std::strstr(text, "scm_fds:");
  if (!at) return -1;
  return std::atoi(at + 8);
}

class MailslotServer;

// Closes descriptors whose last close may block: a socket another process passed us can linger
// (SO_LINGER with unsent data and a peer that never reads) and blocks the thread that drops the
// last reference for the linger time, which may be hours. One thread of the process takes that
// wait, so no reader and no lock of ours does. A reader stops accepting while too many
// connections it let go wait here (a sender of passed descriptors can then hold up new
// connections, never those established); the descriptors a writer that may write passed along
// with its records do not count, so that they never keep what it writes next from being read.
class Closer {
 public:
  static Closer &Get() {
    static Closer *c = new Closer;  // used by handles closed during exit
    return *c;
  }

  // connection: a connection let go, counted against the room readers look at.
  void Add(int fd, bool connection = false) {
    std::lock_guard lk(m_);
    if (!started_) {
      try {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      } catch (...) {
        // No thread: the wait falls on this one, which is still better than a leak.
      }
    }
    if (!started_) {
      close(fd);
      return;
    }
    queue_.push_back({fd, connection});
    connections_ += connection;
    cv_.notify_one();
  }

  bool HasRoom() {
    std::lock_guard lk(m_);
    return connections_ < kCloserHeldMax;
  }

  // A reader that stopped accepting for want of room is told when there is room again.
  void WakeWhenRoom(std::function<void()> wake) {
    std::lock_guard lk(m_);
    waiting_.push_back(std::move(wake));
  }

 private:
  Closer() {
    // A forked child has no closing thread; what it inherited is its parent's to close.
    pthread_atfork([] { Get().m_.lock(); }, [] { Get().m_.unlock(); },
                   [] {
                     Closer &c = Get();
                     c.queue_.clear();
                     c.waiting_.clear();
                     c.connections_ = 0;
                     c.started_ = false;
                     c.m_.unlock();
                   });
  }

  void Loop() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      const auto [fd, connection] = queue_.front();
      queue_.pop_front();
      lk.unlock();
      close(fd);
      lk.lock();
      connections_ -= connection;  // counted until it is closed
      if (!waiting_.empty() && connections_ < kCloserHeldMax / 2) {
        std::vector<std::function<void()>> wake;
        wake.swap(waiting_);
        lk.unlock();
        for (auto &w : wake) w();
        lk.lock();
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<int, bool>> queue_;  // a descriptor, and whether it is a connection
  std::vector<std::function<void()>> waiting_;
  size_t connections_ = 0;  // connections queued or being closed
  bool started_ = false;
};

// Lets go of a connection that nobody reads any more: it takes no more records; what it still
// holds goes at once unless passed descriptors are among it.
void DisposeConnection(int fd) {
  shutdown(fd, SHUT_RDWR);
  if (PassedFilesPending(fd) == 0)
    close(fd);
  else
    Closer::Get().Add(fd, true);
}

// One non-blocking record on a connected socket, with passFd (or -1) sent along: sendmsg's
// result, errno set on failure.
ssize_t SendRecord(int socket, const void *data, size_t size, int passFd) {
  iovec iov{const_cast<void *>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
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
  ssize_t n;
  do {
    n = sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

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

// A descriptor of the reader that a pool thread watches: its readiness is handed to the reader.
struct Watched final : ReadyTarget {
  enum class Kind { kListener, kWake, kConnection };
  Watched(std::weak_ptr<MailslotServer> server, Kind kind, int fd) : server(std::move(server)), kind(kind), fd(fd) {}
  void OnReady() override;

  const std::weak_ptr<MailslotServer> server;
  const Kind kind;
  const int fd;
  uint64_t token = 0;
  std::atomic<bool> ready{true};  // something may wait there; set before the watch can say so
  // For connections, under the reader's lock: when it was accepted, by whom, its state.
  uint64_t seq = 0;
  pid_t pid = 0;
  bool retired = false;  // emptied once its writer had moved on to a newer connection
  bool closed = false;
};

class MailslotServer final : public Object, public OverlappedCapable {
 public:
  MailslotServer(int fd, DWORD maxSize, DWORD timeout)
      : maxSize_(maxSize), readTimeout_(timeout), policy_(geteuid()), fd_(fd) {}

  ~MailslotServer() override {
    Shut();
    if (wakeFd_ >= 0) close(wakeFd_);
  }

  // The name is free and writers fail as soon as the handle is closed, even while a pool thread
  // still holds this object for a readiness it saw.
  void OnHandleClosed() override { Shut(); }

  // From creation on, pool threads take what arrives, whether or not anyone reads.
  DWORD StartDraining() {
    std::weak_ptr<MailslotServer> self = std::static_pointer_cast<MailslotServer>(shared_from_this());
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return ErrnoToWin32(errno);
    wakeFd_ = wake;
    std::lock_guard lk(ioLock_);
    listener_ = std::make_shared<Watched>(self, Watched::Kind::kListener, fd_);
    wake_ = std::make_shared<Watched>(self, Watched::Kind::kWake, wake);
    listener_->token = WatchReadable(fd_, listener_);
    wake_->token = WatchReadable(wake, wake_);
    if (!listener_->token || !wake_->token) return ERROR_NO_SYSTEM_RESOURCES;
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
    Locked lk(*this);
    if (sink_) return ERROR_INVALID_PARAMETER;
    sink_ = std::move(sink);
    return 0;
  }

  void SetCompletionModes(UCHAR flags) override {
    Locked lk(*this);
    modes_ = flags;
  }

  size_t CancelPending(const OVERLAPPED *overlapped) override {
    Locked lk(*this);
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
    Locked lk(*this);
    // The next message is the oldest queued one, whatever waits behind it: only the count, or an
    // empty queue, needs what is still in the kernel.
    if (count || queue_.empty()) DrainLocked();
    if (maxSize) *maxSize = maxSize_;
    if (nextSize) *nextSize = queue_.empty() ? MAILSLOT_NO_MESSAGE : static_cast<DWORD>(queue_.front().size);
    if (count) *count = static_cast<DWORD>(queue_.size());
    if (timeout) *timeout = readTimeout_.load();
    return TRUE;
  }

  void SetReadTimeout(DWORD timeout) { readTimeout_ = timeout; }

  void Discards(ULONGLONG *refused, ULONGLONG *malformed) {
    Locked lk(*this);
    if (refused) *refused = refused_;
    if (malformed) *malformed = malformed_;
  }

  // Something may wait: whoever holds the reader takes it, now or before it lets go. No thread
  // ever waits here for another that drains, and none stays for more than a turn: a pool thread
  // must go on to handle what its turn took.
  void Pump() {
    pumpWanted_.store(true, std::memory_order_seq_cst);
    // A caller that waits for the lock pumps once it lets go: pool threads that came for every
    // arrival of a flood would otherwise take the lock before it, turn after turn.
    if (lockWaiters_.load(std::memory_order_seq_cst) != 0) return;
    {
      std::unique_lock lk(ioLock_, std::try_to_lock);
      if (!lk.owns_lock()) return;  // the holder looks once it has let go
      pumpWanted_.store(false, std::memory_order_seq_cst);
      const bool emptied = DrainLocked(false);
      t_foundEmpty = emptied && InReadyDispatch() ? this : nullptr;
    }
    // Asked for while this turn ran: a pool thread comes back for it.
    if (pumpWanted_.load(std::memory_order_seq_cst)) Kick();
  }

  // Brings a pool thread to the reader. The descriptor lives as long as the reader object.
  void Kick() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
  }

 protected:
  DWORD OnDaclChanged(const SecurityDescriptorModel &sd) override {
    policy_.Apply(sd);
    return 0;
  }

 private:
  // The reader's lock, for every holder but Pump: a pump that found it held is run on release.
  class Locked {
   public:
    explicit Locked(MailslotServer &s) : s_(s), lk_(s.ioLock_, std::defer_lock) {
      s.lockWaiters_.fetch_add(1, std::memory_order_seq_cst);
      lk_.lock();
      s.lockWaiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
    ~Locked() {
      lk_.unlock();
      if (s_.pumpWanted_.load(std::memory_order_seq_cst)) s_.Pump();
    }
    std::unique_lock<std::mutex> &lock() { return lk_; }

   private:
    MailslotServer &s_;
    std::unique_lock<std::mutex> lk_;
  };

  void Shut() {
    std::unique_lock lk(ioLock_);
    if (fd_ < 0) return;
    FinishAllLocked(ERROR_OPERATION_ABORTED);
    if (listener_) UnwatchReadable(fd_, listener_->token);
    // No connect succeeds from here on; those already made are let go like the others.
    shutdown(fd_, SHUT_RD);
    for (;;) {
      int s = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s < 0) {
        if (errno == EINTR) continue;
        break;
      }
      DisposeConnection(s);
    }
    close(fd_);
    fd_ = -1;
    if (wake_) UnwatchReadable(wake_->fd, wake_->token);
    for (auto &[seq, c] : conns_) {
      UnwatchReadable(c->fd, c->token);
      if (!c->closed) DisposeConnection(c->fd);
    }
    conns_.clear();
    queue_.clear();
    queuedBytes_ = 0;
    arrived_.notify_all();
  }

  // Takes in what waits, up to the bound: new connections and their records, the older
  // connections of a writer before its newer ones. With ioLock_ held. True when nothing was left
  // behind. Pool threads take one turn of what their watches announced and come back for more
  // (the wake descriptor brings them), so that what a turn took is handled in between, also
  // while another user floods the listener. The reader's own calls look at every connection and
  // take the whole backlog, so that what was written before the call is found even before a
  // pool thread has seen it; with oneTurn they look everywhere but take one turn's share.
  bool DrainLocked(bool everywhere = true, bool oneTurn = false) {
    if (fd_ < 0) return true;
    const bool whole = everywhere && !oneTurn;
    if (everywhere) {
      listener_->ready.store(true);
      for (auto &[seq, c] : conns_) c->ready.store(true);
    }
    bool complete = true;
    for (int round = 0;; ++round) {
      if (wake_->ready.exchange(false)) {
        uint64_t count;
        (void)!read(wake_->fd, &count, sizeof count);
      }
      // Writers that are in first, then newcomers: a flood of connections delays no record of
      // a connection already taken in, and new ones are read in the same turn.
      bool moved = ReadReadyLocked(&complete);
      if (complete && listener_->ready.load() && AcceptLocked(whole ? SOMAXCONN : kAcceptBatch))
        moved = ReadReadyLocked(&complete) || true;
      SweepLocked();
      if (!complete || !moved) break;
      if (round + 1 >= (whole ? kReaderRounds : 1)) {
        if (MoreAnnouncedLocked()) Kick();
        break;
      }
    }
    leftInKernel_ = !complete;
    return complete;
  }

  // Reads the connections that announced records; *complete false when the bound stopped it.
  // True when there were any.
  bool ReadReadyLocked(bool *complete) {
    bool any = false;
    for (auto &[seq, c] : conns_) {
      if (c->closed || !c->ready.load()) continue;
      any = true;
      if (ReadOlderLocked(*c) == Drained::kBound || ReadLocked(*c) == Drained::kBound) {
        *complete = false;
        break;
      }
    }
    return any;
  }

  bool MoreAnnouncedLocked() const {
    // A listener that waits for room is brought back by what makes room, not by spinning.
    if (listener_->ready.load() && !acceptPaused_) return true;
    for (const auto &[seq, c] : conns_)
      if (!c->closed && c->ready.load()) return true;
    return false;
  }

  // Accepts up to budget connections, refusing those whose user may not write before anything
  // of them is read. True when it accepted any.
  bool AcceptLocked(int budget) {
    bool any = false;
    for (int n = 0; n < budget; ++n) {
      acceptPaused_ = true;
      if (conns_.size() >= kConnectionsMax) return any;  // the next close makes room
      if (!Closer::Get().HasRoom()) {
        if (!waitingForRoom_.exchange(true)) {
          std::weak_ptr<MailslotServer> self = std::static_pointer_cast<MailslotServer>(shared_from_this());
          Closer::Get().WakeWhenRoom([self] {
            if (auto s = self.lock()) {
              s->waitingForRoom_.store(false);
              s->Kick();
            }
          });
        }
        return any;
      }
      acceptPaused_ = false;
      listener_->ready.store(false);
      int s = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          listener_->ready.store(true);
          continue;
        }
        // EAGAIN: none left, and the next connect says so. Out of descriptors: what waits
        // stays in the backlog until the next connect or close.
        return any;
      }
      listener_->ready.store(true);
      any = true;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !policy_.Allows(cred.uid)) {
        ++refused_;
        DisposeConnection(s);
        continue;
      }
      // Each record then carries credentials, so that an empty one is told from the end.
      int on = 1;
      setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
      std::shared_ptr<Watched> c;
      try {
        c = std::make_shared<Watched>(listener_->server, Watched::Kind::kConnection, s);
      } catch (...) {
        DisposeConnection(s);
        continue;
      }
      c->seq = ++lastSeq_;
      c->pid = cred.pid;
      c->token = WatchReadable(s, c);
      if (!c->token) {
        DisposeConnection(s);
        continue;
      }
      conns_.emplace(c->seq, std::move(c));
    }
    return any;
  }

  enum class Drained { kEmpty, kBound, kClosed };

  // A writer moves on to a new connection only when its last one is full, so what its older
  // connections hold was written first.
  Drained ReadOlderLocked(Watched &c) {
    for (auto &[seq, o] : conns_) {
      if (seq >= c.seq) break;
      if (o->closed || o->retired || o->pid != c.pid) continue;
      Drained d = ReadLocked(*o);
      if (d == Drained::kBound) return d;
      if (d == Drained::kEmpty) o->retired = true;
    }
    return Drained::kEmpty;
  }

  // Takes c's records until it is empty, ends or the bound is reached.
  Drained ReadLocked(Watched &c) {
    c.ready.store(false);  // an arrival from now on sets it again
    for (;;) {
      if (queuedBytes_ >= kQueueBytesMax) {
        c.ready.store(true);
        return Drained::kBound;
      }
      const size_t wanted = BatchLocked();
      size_t got = 0;
      const Drained d = ReceiveLocked(c, wanted, &got);
      if (d != Drained::kEmpty || got < wanted) return d;
    }
  }

  void CloseConnectionLocked(Watched &c) {
    UnwatchReadable(c.fd, c.token);
    close(c.fd);  // it has ended and holds nothing
    c.closed = true;
  }

  void SweepLocked() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->closed)
        it = conns_.erase(it);
      else
        ++it;
    }
  }

  // How many records one receive may take: as many as fit under the bound even if each were as
  // large as this mailslot takes, so that a batch never holds more than one receive would.
  size_t BatchLocked() const {
    const size_t room = kQueueBytesMax - queuedBytes_;
    const size_t largest = static_cast<size_t>(LimitOfMessages()) + kMessageOverhead;
    return std::min(kReceiveBatch, 1 + (room - 1) / largest);
  }

  uint64_t LimitOfMessages() const { return maxSize_ ? std::min<uint64_t>(maxSize_, kMessageMax) : kMessageMax; }

  struct ControlSpace {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  };

  // Up to `wanted` records of c in one call, each kept or dropped with its reason counted.
  // *got below wanted: c had no more.
  Drained ReceiveLocked(Watched &c, size_t wanted, size_t *got) {
    *got = 0;
    if (!scratch_) {
      scratch_.reset(new (std::nothrow) uint8_t[kInlineMax * kReceiveBatch]);
      if (!scratch_) {
        c.ready.store(true);
        return Drained::kBound;  // tried again when a read makes room
      }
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
    int n;
    do {
      n = recvmmsg(c.fd, msgs, static_cast<unsigned>(wanted), MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Drained::kEmpty;
      CloseConnectionLocked(c);  // reset by the writer
      return Drained::kClosed;
    }
    for (int i = 0; i < n; ++i) {
      // Every record carries credentials: none means the writer has gone and all was read.
      if (msgs[i].msg_len == 0 && msgs[i].msg_hdr.msg_controllen == 0) {
        CloseConnectionLocked(c);
        return Drained::kClosed;
      }
      HandleRecordLocked(msgs[i].msg_hdr, msgs[i].msg_len);
    }
    *got = static_cast<size_t>(n);
    return Drained::kEmpty;
  }

  // One record as received: the descriptors it passed are closed whatever becomes of it, those
  // that are not the message's memory file where their close can wait.
  void HandleRecordLocked(msghdr &msg, size_t n) {
    const uint8_t *data = static_cast<const uint8_t *>(msg.msg_iov[0].iov_base);
    int fds[kMaxPassedFds];
    size_t fdCount = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count && fdCount < kMaxPassedFds; ++i)
        std::memcpy(&fds[fdCount++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
    }
    int memfd = -1;
    TakeRecordLocked(msg, data, n, fds, fdCount, &memfd);
    for (size_t i = 0; i < fdCount; ++i) {
      if (fds[i] == memfd)
        close(fds[i]);  // a sealed memory file: its last close never waits
      else
        Closer::Get().Add(fds[i]);
    }
  }

  // *memfd: the passed descriptor that was the message's memory file, if any.
  void TakeRecordLocked(const msghdr &msg, const uint8_t *data, size_t n, const int *fds, size_t fdCount, int *memfd) {
    const uint64_t limit = LimitOfMessages();
    if (fdCount == 0 && !(msg.msg_flags & MSG_CTRUNC)) {
      // Longer inline records are nothing a writer of ours sends.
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
        desc.reserved != 0 || desc.length > limit || !ValidMemfd(fds[0], desc.length)) {
      ++malformed_;
      return;
    }
    *memfd = fds[0];
    const size_t size = static_cast<size_t>(desc.length);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!bytes) {
      ++malformed_;
      return;
    }
    size_t done = 0;
    while (done < size) {
      ssize_t got = pread(fds[0], bytes.get() + done, size - done, static_cast<off_t>(done));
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
    if (refill && leftInKernel_ && queuedBytes_ < kQueueBytesResume) DrainLocked(false);
    return 0;
  }

  BOOL ReadBlocking(void *buffer, DWORD size, DWORD *read) {
    const DWORD timeout = readTimeout_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    Locked held(*this);
    std::unique_lock<std::mutex> &lk = held.lock();
    for (;;) {
      if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
      if (pending_.empty()) {
        // What was written before this read must be found, even before a pool thread took it.
        pumpWanted_.store(false, std::memory_order_seq_cst);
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
    Locked held(*this);
    if (fd_ < 0) return Fail(ERROR_INVALID_HANDLE);
    HANDLE event = EventOf(ov);
    if (event) ResetEvent(event);
    // A read that this thread posts again right after finding the reader empty need not look
    // once more: a record that came since is announced to a watching pool thread, whose drain
    // completes this read.
    const bool justFoundEmpty = t_foundEmpty == this && InReadyDispatch();
    t_foundEmpty = nullptr;
    // What was written before this read completes it at once, as on Windows. A read whose
    // completion goes to the pool looks everywhere but takes one bounded turn: pool threads
    // take the rest, and the thread that posts it is often about to handle the message it has
    // just read, which a whole backlog of another user's connections would hold up.
    if (pending_.empty()) {
      if (!justFoundEmpty) DrainLocked(true, sink_ != nullptr);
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

  // The server whose records this thread's last drain left empty, until this thread reads from it.
  static thread_local const MailslotServer *t_foundEmpty;

  const DWORD maxSize_;
  std::atomic<DWORD> readTimeout_;
  WritePolicy policy_;
  std::atomic<bool> pumpWanted_{false};
  std::atomic<int> lockWaiters_{0};  // Locked callers on their way to the lock
  int wakeFd_ = -1;                  // set before the handle is published, closed with the object

  std::mutex ioLock_;  // everything below
  int fd_;             // the listener; -1 once shut
  std::shared_ptr<Watched> listener_;
  std::shared_ptr<Watched> wake_;
  std::map<uint64_t, std::shared_ptr<Watched>> conns_;  // by acceptance, oldest first
  uint64_t lastSeq_ = 0;
  std::condition_variable arrived_;
  std::deque<PendingRead> pending_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  std::unique_ptr<uint8_t[]> scratch_;
  std::shared_ptr<IoCompletionSink> sink_;
  UCHAR modes_ = 0;
  bool leftInKernel_ = false;  // the bound stopped a drain: no arrival will announce what waits
  bool acceptPaused_ = false;  // too many connections held, here or waiting to be closed
  std::atomic<bool> waitingForRoom_{false};
  ULONGLONG refused_ = 0;
  ULONGLONG malformed_ = 0;
};

thread_local const MailslotServer *MailslotServer::t_foundEmpty = nullptr;

void Watched::OnReady() {
  ready.store(true, std::memory_order_seq_cst);
  if (auto s = server.lock()) s->Pump();
}

// ---- The writing side.

// A connection to the reader at addr, made within the wait for a full backlog: 0, or 2 when
// nobody listens there, ERROR_PIPE_BUSY when its backlog stayed full, another error.
DWORD ConnectTo(const sockaddr_un &addr, socklen_t len, int *out, ucred *peer) {
  Fd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return ErrnoToWin32(errno);
  // A blocking connect sleeps until the reader accepts: under another user's flood of connects
  // it gets the next free place far sooner than one that tries again now and then.
  timeval wait{0, kConnectWaitMs * 1000};
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  for (;;) {
    if (connect(s.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0) break;
    switch (errno) {
      case EINTR: continue;
      case ECONNREFUSED:
      case ENOENT: return ERROR_FILE_NOT_FOUND;
      case EAGAIN: return ERROR_PIPE_BUSY;
      default: return ErrnoToWin32(errno);
    }
  }
  socklen_t credLen = sizeof *peer;
  if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, peer, &credLen) != 0) return ErrnoToWin32(errno);
  *out = s.release();
  return 0;
}

int QueuedOut(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// This process's connections to one reader, shared by every handle open to it and kept a while
// after the last one closes: all writes to a reader go the same way, so they keep their order
// across handles, and an open finds the connection made. The last connection is written to; the
// earlier ones were full when it was made and are closed once the reader has emptied them.
class Link {
 public:
  Link(std::string key, const sockaddr_un &addr, socklen_t len, int fd, const ucred &owner)
      : key_(std::move(key)), addr_(addr), len_(len), owner_(owner), current_(fd) {
    conns_.push_back({fd, 0});
  }
  ~Link() {
    for (const Conn &c : conns_) close(c.fd);  // what they hold stays queued for the reader
  }

  const std::string &Key() const { return key_; }
  const ucred &Owner() const { return owner_; }
  void Forget() { dead_.store(true); }
  bool Dead() const { return dead_.load(); }

  // Whether the reader still has this connection open. Without the lock, which a write may
  // hold while it connects anew.
  bool Alive() {
    if (dead_.load()) return false;
    const int fd = current_.load();
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) < 0) return true;  // the next write tells
    // A write moved on meanwhile (and the descriptor may be another's now): the reader took a
    // connection a moment ago.
    if (current_.load() != fd) return true;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      dead_.store(true);
      return false;
    }
    return true;
  }

  // All it sent has been read.
  bool Emptied() {
    std::lock_guard lk(m_);
    ReapLocked();
    return conns_.size() == 1 && QueuedOut(conns_.back().fd) == 0;
  }

  // One record, never waiting for the reader: 0 or the write's error.
  DWORD Send(const void *data, size_t size, int passFd, uint64_t fileBytes) {
    std::lock_guard lk(m_);
    if (dead_.load()) return ERROR_BROKEN_PIPE;
    if (fileBytes && FileBytesLocked() + fileBytes > kLinkFileBytesMax) {
      ReleaseReadFilesLocked();
      if (FileBytesLocked() + fileBytes > kLinkFileBytesMax) return ERROR_NO_SYSTEM_RESOURCES;
    }
    if (moveOn_) {
      if (DWORD err = MoveOnLocked()) return err;
    }
    for (;;) {
      Conn &current = conns_.back();
      if (SendRecord(current.fd, data, size, passFd) >= 0) {
        current.fileBytes += fileBytes;
        // Its files count until the reader has emptied this connection: past a few, later
        // writes go to a fresh one, so that this one empties while writes go on.
        if (current.fileBytes >= kMoveOnFileBytes) moveOn_ = true;
        return 0;
      }
      switch (errno) {
        case EAGAIN:
          // The reader is behind: this connection keeps what it holds, the next one takes more.
          if (DWORD err = MoveOnLocked()) return err;
          continue;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED: dead_.store(true); return ERROR_BROKEN_PIPE;  // the reader is gone
        case EMSGSIZE: return ERROR_INVALID_PARAMETER;
        case ETOOMANYREFS: return ERROR_NO_SYSTEM_RESOURCES;  // the files this user has in flight
        case ENOBUFS:
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ErrnoToWin32(errno);
      }
    }
  }

 private:
  struct Conn {
    int fd;
    uint64_t fileBytes;  // memory files sent on it, counted until the reader has emptied it
  };

  uint64_t FileBytesLocked() const {
    uint64_t sum = 0;
    for (const Conn &c : conns_) sum += c.fileBytes;
    return sum;
  }

  void ReleaseReadFilesLocked() {
    ReapLocked();
    for (Conn &c : conns_)
      if (c.fileBytes && QueuedOut(c.fd) == 0) c.fileBytes = 0;
  }

  // Closes the earlier connections the reader has emptied.
  void ReapLocked() {
    for (auto it = conns_.begin(); it + 1 < conns_.end();) {
      if (QueuedOut(it->fd) == 0) {
        close(it->fd);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A fresh connection to the same reader becomes the one written to: 0 or the write's error.
  DWORD MoveOnLocked() {
    ReapLocked();
    if (conns_.size() >= kLinkConnectionsMax) return ERROR_NO_SYSTEM_RESOURCES;
    int fd = -1;
    ucred peer{};
    DWORD err = ConnectTo(addr_, len_, &fd, &peer);
    if (err == ERROR_FILE_NOT_FOUND) {
      dead_.store(true);
      return ERROR_BROKEN_PIPE;
    }
    if (err == ERROR_PIPE_BUSY) return ERROR_NO_SYSTEM_RESOURCES;  // it takes no connections now
    if (err) return err;
    if (peer.pid != owner_.pid || peer.uid != owner_.uid) {
      // Another reader has the name now: this handle's mailslot is gone.
      close(fd);
      dead_.store(true);
      return ERROR_BROKEN_PIPE;
    }
    try {
      conns_.push_back({fd, 0});
    } catch (...) {
      close(fd);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    current_.store(fd);
    moveOn_ = false;
    return 0;
  }

  const std::string key_;
  const sockaddr_un addr_;
  const socklen_t len_;
  const ucred owner_;  // the listener's, from the first connection
  std::atomic<bool> dead_{false};
  std::atomic<int> current_;  // conns_.back().fd, for Alive
  std::mutex m_;
  std::vector<Conn> conns_;  // oldest first; never empty
  bool moveOn_ = false;
};

class Links {
 public:
  static Links &Get() {
    static Links *l = new Links;  // used by handles closed during exit
    return *l;
  }

  // A link to the reader at key, made when there is no live one: 0 or the open's error.
  DWORD Open(const std::string &key, const sockaddr_un &addr, socklen_t len, std::shared_ptr<Link> *out) {
    std::vector<std::shared_ptr<Link>> dropped;  // closed outside the lock
    {
      std::lock_guard lk(m_);
      SweepLocked(&dropped);
      auto it = links_.find(key);
      if (it != links_.end()) {
        if (it->second.link->Alive()) {
          ++it->second.handles;
          *out = it->second.link;
          return 0;
        }
        dropped.push_back(std::move(it->second.link));
        links_.erase(it);
      }
    }
    int fd = -1;
    ucred owner{};
    if (DWORD err = ConnectTo(addr, len, &fd, &owner)) return err;
    std::shared_ptr<Link> link;
    try {
      link = std::make_shared<Link>(key, addr, len, fd, owner);
    } catch (...) {
      close(fd);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::lock_guard lk(m_);
    auto [it, fresh] = links_.try_emplace(key);
    if (!fresh && it->second.link->Alive()) {
      dropped.push_back(std::move(link));  // another thread made one first: one way per reader
    } else {
      if (!fresh) dropped.push_back(std::move(it->second.link));
      it->second.link = std::move(link);
      it->second.handles = 0;
    }
    ++it->second.handles;
    *out = it->second.link;
    return 0;
  }

  void Release(const std::shared_ptr<Link> &link) {
    std::lock_guard lk(m_);
    auto it = links_.find(link->Key());
    if (it == links_.end() || it->second.link != link) return;
    --it->second.handles;
    it->second.lastUsed = NowMs();
  }

 private:
  struct Entry {
    std::shared_ptr<Link> link;
    size_t handles = 0;
    uint64_t lastUsed = 0;
  };

  Links() {
    // A forked child shares the connections with its parent: it must not write on them.
    pthread_atfork([] { Get().m_.lock(); }, [] { Get().m_.unlock(); },
                   [] {
                     Links &l = Get();
                     for (auto &[key, e] : l.links_) e.link->Forget();
                     l.links_.clear();
                     l.m_.unlock();
                   });
  }

  // Lets go of links without handles whose reader is gone, or that were unused a while and owe
  // the reader nothing; a link whose reader still has to read what it sent is kept, so that
  // what one process may leave with a reader stays bounded.
  void SweepLocked(std::vector<std::shared_ptr<Link>> *dropped) {
    const uint64_t now = NowMs();
    size_t idle = 0;
    for (auto it = links_.begin(); it != links_.end();) {
      Entry &e = it->second;
      if (e.handles == 0 && (e.link->Dead() || (now - e.lastUsed > kIdleLinkMs && e.link->Emptied()))) {
        dropped->push_back(std::move(e.link));
        it = links_.erase(it);
        continue;
      }
      if (e.handles == 0) ++idle;
      ++it;
    }
    while (idle > kIdleLinksMax) {
      auto oldest = links_.end();
      for (auto it = links_.begin(); it != links_.end(); ++it)
        if (it->second.handles == 0 && it->second.link->Emptied() &&
            (oldest == links_.end() || it->second.lastUsed < oldest->second.lastUsed))
          oldest = it;
      if (oldest == links_.end()) break;
      dropped->push_back(std::move(oldest->second.link));
      links_.erase(oldest);
      --idle;
    }
  }

  std::mutex m_;
  std::unordered_map<std::string, Entry> links_;
};

DWORD MakeMemoryFile(const void *data, size_t size, Fd *out) {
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
  *out = std::move(mem);
  return 0;
}

class MailslotClient final : public Object {
 public:
  MailslotClient(std::shared_ptr<Link> link, DWORD access) : link_(std::move(link)), access_(access) {}
  ~MailslotClient() override { Links::Get().Release(link_); }

  BOOL Read(void *, DWORD, DWORD *read, OVERLAPPED *) override {
    if (read) *read = 0;
    return Fail(ERROR_ACCESS_DENIED);
  }

  BOOL Write(const void *buffer, DWORD size, DWORD *written, OVERLAPPED *overlapped) override {
    if (written) *written = 0;
    if (!(access_ & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL))) return Fail(ERROR_ACCESS_DENIED);
    if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
    DWORD err = 0;
    if (size > kMessageMax) {
      err = ERROR_INVALID_PARAMETER;
    } else if (size <= kInlineMax) {
      err = link_->Send(buffer, size, -1, 0);
    } else {
      Fd mem;
      err = MakeMemoryFile(buffer, size, &mem);
      MemfdDescriptor desc{kMemfdMagic, 0, size};
      if (!err) err = link_->Send(&desc, sizeof desc, mem.get(), size);
    }
    if (err) {
      if (overlapped) CompleteOverlapped(overlapped, err, 0);
      return Fail(err);
    }
    if (written) *written = size;
    if (overlapped) CompleteOverlapped(overlapped, 0, size);
    return TRUE;
  }

 private:
  const std::shared_ptr<Link> link_;
  const DWORD access_;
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
  std::shared_ptr<Link> link;
  if (DWORD err = Links::Get().Open(hash, addr, len, &link)) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<MailslotClient> client;
  try {
    client = std::make_shared<MailslotClient>(link, access);
  } catch (...) {
    Links::Get().Release(link);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // The handle's owner is the reader's user, as the listening socket's credentials give it.
  client->AdoptSecurity(SecurityDescriptorModel{AccountSid(link->Owner().uid), false, {}});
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

  Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return failWith(ErrnoToWin32(errno));
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0)
    return failWith(errno == EADDRINUSE ? ERROR_ALREADY_EXISTS : ErrnoToWin32(errno));
  if (listen(fd.get(), SOMAXCONN) != 0) return failWith(ErrnoToWin32(errno));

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

#include "platform/posix/internal/mailslot_outbox.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/posix/internal/process.h"

namespace platform::posix {

namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct Message {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  size_t charge = 0;
  int fd = -1;  // owned
};

struct Reader {
  sockaddr_un addr{};
  socklen_t len = 0;
  int socket = -1;  // our own, connected to the reader once its first message is handed on
  std::deque<Message> messages;
  size_t bytes = 0;
  uint64_t lastProgress = 0;  // when the oldest message became the oldest
  uint64_t refusedUntil = 0;  // a reader that refused is asked again from then on
  bool overBound = false;     // it refused for holding its maximum
};

class Outbox {
 public:
  static Outbox &Get() {
    static Outbox *o = new Outbox;  // used by writes and at exit, after statics may have gone
    return *o;
  }

  bool Busy() const { return waiting_.load(std::memory_order_acquire) != 0; }
  size_t Waiting() const { return waiting_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

  bool AppendIfWaiting(const sockaddr_un &addr, socklen_t len, const void *data, size_t size, int passFd,
                       size_t weight, DWORD *result) {
    std::unique_lock lk(m_);
    const std::string key = Key(addr, len);
    auto it = readers_.find(key);
    if (it == readers_.end()) return false;
    *result = AppendLocked(lk, key, data, size, passFd, weight);
    return *result != kNoneWaiting;
  }

  DWORD Append(const sockaddr_un &addr, socklen_t len, const void *data, size_t size, int passFd, size_t weight) {
    std::unique_lock lk(m_);
    const std::string key = Key(addr, len);
    for (;;) {
      auto [it, fresh] = readers_.try_emplace(key);
      if (fresh) {
        it->second.addr = addr;
        it->second.len = len;
        StartLocked();
        Wake();
      }
      // None waiting any more: all went while this writer waited for room.
      DWORD result = AppendLocked(lk, key, data, size, passFd, weight);
      if (result != kNoneWaiting) return result;
    }
  }

  bool Flush(uint64_t timeoutMs) {
    std::unique_lock lk(m_);
    const uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
      if (readers_.empty()) return true;
      const uint64_t now = NowMs();
      if (now >= deadline) return false;
      // A reader that still takes messages gets them all, however slowly it goes: what a write
      // accepted is not lost. Only when none has taken any for the stuck time does it end.
      bool moving = false;
      for (const auto &[key, r] : readers_) moving = moving || now - r.lastProgress < kOutboxStuckAfterMs;
      if (!moving) return false;
      drained_.wait_for(lk, std::chrono::milliseconds(std::min<uint64_t>(kLookEveryMs, deadline - now)));
    }
  }

 private:
  Outbox() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A forked child has no sending thread and must not send its parent's messages twice.
    pthread_atfork([] { Get().m_.lock(); }, [] { Get().m_.unlock(); },
                   [] {
                     Outbox &o = Get();
                     for (auto &[key, r] : o.readers_) o.ReleaseLocked(r);
                     o.readers_.clear();
                     o.waiting_.store(0);
                     o.total_ = 0;
                     o.started_ = false;
                     o.m_.unlock();
                   });
  }

  static std::string Key(const sockaddr_un &addr, socklen_t len) {
    return std::string(reinterpret_cast<const char *>(&addr), len);
  }

  // Queues behind what waits for the reader at key: 0 or the write's error. A writer whose
  // reader's share is full waits for room while the reader takes messages (only bulk writers
  // get there); kNoneWaiting when nothing waits for that reader (any more).
  DWORD AppendLocked(std::unique_lock<std::mutex> &lk, const std::string &key, const void *data, size_t size,
                     int passFd, size_t weight) {
    const size_t charge = std::max(size, weight) + kOutboxMessageOverhead;
    if (charge > kOutboxBytesPerReader) return ERROR_NO_SYSTEM_RESOURCES;
    for (;;) {
      auto it = readers_.find(key);
      if (it == readers_.end()) return kNoneWaiting;
      Reader &r = it->second;
      const uint64_t now = NowMs();
      if (!r.messages.empty()) {
        if (r.overBound) return ERROR_NO_SYSTEM_RESOURCES;  // as the reader itself would answer
        if (now - r.lastProgress >= kOutboxStuckAfterMs) return ERROR_SEM_TIMEOUT;
      }
      if (total_ + charge > kOutboxBytesMax) return ERROR_NO_SYSTEM_RESOURCES;
      if (r.bytes + charge <= kOutboxBytesPerReader) break;
      room_.wait_for(lk, std::chrono::milliseconds(kLookEveryMs));
    }
    Reader &r = readers_.find(key)->second;
    Message m;
    m.size = size;
    m.charge = charge;
    m.bytes.reset(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!m.bytes) return ERROR_NOT_ENOUGH_MEMORY;
    if (size) std::memcpy(m.bytes.get(), data, size);
    if (passFd >= 0) {
      m.fd = fcntl(passFd, F_DUPFD_CLOEXEC, 0);
      if (m.fd < 0) return ERROR_NO_SYSTEM_RESOURCES;
    }
    if (r.messages.empty()) r.lastProgress = NowMs();
    r.messages.push_back(std::move(m));
    r.bytes += charge;
    total_ += charge;
    waiting_.fetch_add(1, std::memory_order_release);
    return 0;
  }

  void PopLocked(Reader &r, bool sent) {
    Message &m = r.messages.front();
    if (m.fd >= 0) close(m.fd);
    r.bytes -= m.charge;
    total_ -= m.charge;
    r.messages.pop_front();
    // Released only once the message is in the reader's socket: a writer that then finds nothing
    // waiting and sends directly cannot overtake it.
    waiting_.fetch_sub(1, std::memory_order_release);
    if (!sent) dropped_.fetch_add(1);
  }

  void ReleaseLocked(Reader &r) {
    while (!r.messages.empty()) PopLocked(r, false);
    if (r.socket >= 0) close(r.socket);
    r.socket = -1;
  }

  void StartLocked() {
    if (started_) return;
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      return;  // tried again with the next reader; until then the messages wait
    }
    if (!exitHooked_) {
      exitHooked_ = true;
      std::atexit([] { Get().Flush(kOutboxExitFlushMs); });
      AtExitProcess([] { Get().Flush(kOutboxExitFlushMs); });
    }
    started_ = true;
  }

  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  enum class Pumped { kEmpty, kFull, kRefused, kGone };

  // Hands on what the reader takes now. With m_ held: the sends never block.
  Pumped PumpLocked(Reader &r, uint64_t now) {
    if (now < r.refusedUntil) return Pumped::kRefused;
    if (r.socket < 0) {
      int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) {
        r.refusedUntil = now + kRetryMs;
        return Pumped::kRefused;
      }
      if (connect(s, reinterpret_cast<const sockaddr *>(&r.addr), r.len) != 0) {
        const int err = errno;
        close(s);
        if (err == EPERM || err == EAGAIN || err == ENOBUFS || err == ENOMEM) {
          r.overBound = err == EPERM;
          r.refusedUntil = now + kRetryMs;
          return Pumped::kRefused;
        }
        return Pumped::kGone;
      }
      r.socket = s;
    }
    while (!r.messages.empty()) {
      Message &m = r.messages.front();
      if (SendDatagram(r.socket, m.bytes.get(), m.size, m.fd) >= 0) {
        PopLocked(r, true);
        r.lastProgress = now;
        r.overBound = false;
        room_.notify_all();
        continue;
      }
      switch (errno) {
        case EINTR:
          continue;
        case EAGAIN:
          return Pumped::kFull;
        case EPERM:  // over its bound; it says so until it has caught up
          r.overBound = true;
          r.refusedUntil = now + kRetryMs;
          return Pumped::kRefused;
        case ENOBUFS:
        case ENOMEM:
          r.refusedUntil = now + kRetryMs;
          return Pumped::kRefused;
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
          return Pumped::kGone;  // what waited for it is lost with it, as in its own queue
        default:
          PopLocked(r, false);  // this message cannot be sent; the next may
          continue;
      }
    }
    return Pumped::kEmpty;
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::unique_lock lk(m_);
    for (;;) {
      const uint64_t now = NowMs();
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      bool retry = false;
      for (auto it = readers_.begin(); it != readers_.end();) {
        Reader &r = it->second;
        switch (PumpLocked(r, now)) {
          case Pumped::kFull:
            fds.push_back({r.socket, POLLOUT, 0});
            ++it;
            continue;
          case Pumped::kRefused:
            retry = true;
            ++it;
            continue;
          case Pumped::kEmpty:
          case Pumped::kGone:
            ReleaseLocked(r);
            it = readers_.erase(it);
            room_.notify_all();
            continue;
        }
      }
      if (readers_.empty()) drained_.notify_all();
      lk.unlock();
      // The periodic look also catches a reader that takes messages without waking us.
      poll(fds.data(), fds.size(), retry ? static_cast<int>(kRetryMs) : static_cast<int>(kLookEveryMs));
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(wake_, &count, sizeof count);
      }
      lk.lock();
    }
  }

  static constexpr DWORD kNoneWaiting = 0xFFFFFFFFu;
  static constexpr uint64_t kRetryMs = 20;
  static constexpr uint64_t kLookEveryMs = 200;

  std::mutex m_;  // everything below
  std::condition_variable drained_;
  std::condition_variable room_;
  std::unordered_map<std::string, Reader> readers_;  // only readers with messages waiting
  size_t total_ = 0;
  bool started_ = false;
  bool exitHooked_ = false;
  int wake_ = -1;
  std::atomic<size_t> waiting_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace

ssize_t SendDatagram(int socket, const void *data, size_t size, int passFd) {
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
  return sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool OutboxBusy() { return Outbox::Get().Busy(); }

bool OutboxAppendIfWaiting(const sockaddr_un &addr, socklen_t len, const void *data, size_t size, int passFd,
                           size_t weight, DWORD *result) {
  return Outbox::Get().AppendIfWaiting(addr, len, data, size, passFd, weight, result);
}

DWORD OutboxAppend(const sockaddr_un &addr, socklen_t len, const void *data, size_t size, int passFd,
                   size_t weight) {
  return Outbox::Get().Append(addr, len, data, size, passFd, weight);
}

bool OutboxFlush(uint64_t timeoutMs) { return Outbox::Get().Flush(timeoutMs); }

size_t OutboxWaiting() { return Outbox::Get().Waiting(); }

uint64_t OutboxDropped() { return Outbox::Get().Dropped(); }

}  // namespace platform::posix

/*
 * Pools open mailslot client handles by path under one SRW lock. Take marks an idle entry as taken
 * and hands it out, Keep returns a taken handle or adds a newly opened one stamped with the tick
 * count, and Forget drops a taken entry. Take also prunes entries idle longer than kMaxIdleMs.
 * Every CloseHandle runs after the lock is released, so closing a handle never holds up other
 * callers.
 */
#include "bus/connections.h"

#include "bus/lock.h"

ObConnections::ObConnections() { InitializeSRWLock(&lock); }

ObConnections::~ObConnections() { CloseAll(); }

HANDLE ObConnections::Take(const wchar_t* path) {
  std::vector<HANDLE> stale;
  HANDLE found = nullptr;
  {
    ObExclusiveLock hold(lock);
    const uint64_t now = GetTickCount64();
    // Walks backward so that erasing index i leaves the indices still to visit unchanged; pruning
    // goes on even after a match is found.
    for (size_t i = entries.size(); i-- > 0;) {
      Entry& e = entries[i];
      if (e.taken) continue;
      if (now - e.keptAt > kMaxIdleMs) {
        stale.push_back(e.handle);
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (!found && e.path == path) {
        e.taken = true;
        found = e.handle;
      }
    }
  }
  for (HANDLE h : stale) CloseHandle(h);
  return found;
}

void ObConnections::Keep(const wchar_t* path, HANDLE handle) {
  HANDLE dropped = nullptr;
  {
    ObExclusiveLock hold(lock);
    for (Entry& e : entries) {
      // A handle already listed as taken just goes back to idle with a fresh time; no second entry
      // is added for it.
      if (e.taken && e.handle == handle) {
        e.taken = false;
        e.keptAt = GetTickCount64();
        return;
      }
    }
    if (entries.size() >= kMaxKept) {
      // The one unused longest makes room; when all are in use, this one is not kept.
      size_t oldest = entries.size();
      for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].taken && (oldest == entries.size() || entries[i].keptAt < entries[oldest].keptAt)) oldest = i;
      // With kMaxKept 0 the list stays empty, so nothing is found and the handle itself is closed:
      // every send then opens and closes its own handle.
      if (oldest == entries.size()) {
        dropped = handle;
      } else {
        dropped = entries[oldest].handle;
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(oldest));
      }
    }
    if (dropped != handle) entries.push_back(Entry{path, handle, GetTickCount64(), false});
  }
  if (dropped) CloseHandle(dropped);
}

void ObConnections::Forget(HANDLE handle) {
  {
    ObExclusiveLock hold(lock);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].taken && entries[i].handle == handle) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  // Closed even when no taken entry matched, so a newly opened handle that was never kept is
  // closed as well.
  CloseHandle(handle);
}

void ObConnections::CloseAll() {
  std::vector<Entry> kept;
  {
    ObExclusiveLock hold(lock);
    // Handles in use stay with their senders, who give them back through Keep or Forget.
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].taken) continue;
      kept.push_back(entries[i]);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const Entry& e : kept) CloseHandle(e.handle);
}

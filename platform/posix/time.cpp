// Tick counts, performance counters and wall-clock time.
#include <time.h>

#include "platform/posix/internal/object.h"

using namespace platform::posix;

namespace {

constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns

// Reads the clock as one 64-bit nanosecond count, seconds times 10^9 plus the nanosecond part; the
// unsigned range holds this for centuries.
uint64_t Nanos(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Counts days from 1970-01-01 to a Gregorian date, negative before it, with years starting in
// March so the leap day falls last; an era is 400 years of 146097 days. For 1970-01-01 it gives
// y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: floor division by eras makes negative counts work, then the year
// of the era, the day of the year and the month follow, and day 0 yields 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A FILETIME as one 64-bit tick count, high word over low word; FromU64 splits it back.
uint64_t ToU64(const FILETIME* ft) { return (uint64_t(ft->dwHighDateTime) << 32) | ft->dwLowDateTime; }
void FromU64(uint64_t v, FILETIME* ft) {
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

// The wall-clock time as 100 ns ticks since 1601, dropping the nanoseconds below 100.
uint64_t NowFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(int64_t(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 + kEpochDiff);
}

}  // namespace

// Milliseconds since boot; CLOCK_BOOTTIME keeps counting while the system is suspended.
ULONGLONG GetTickCount64(void) { return Nanos(CLOCK_BOOTTIME) / 1000000ull; }
// Keeps only the low 32 bits, so the value wraps after about 49.7 days.
DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

// Counts 100 ns ticks, which is the constant 10000000 per second that QueryPerformanceFrequency
// reports.
BOOL QueryPerformanceCounter(LARGE_INTEGER* c) {
  if (!c) return Fail(ERROR_NOACCESS);
  c->QuadPart = static_cast<LONGLONG>(Nanos(CLOCK_MONOTONIC) / 100);  // 10 MHz, like current Windows
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* f) {
  if (!f) return Fail(ERROR_NOACCESS);
  f->QuadPart = 10000000;
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME ft) { FromU64(NowFileTime(), ft); }

void GetSystemTime(LPSYSTEMTIME st) {
  FILETIME ft;
  FromU64(NowFileTime(), &ft);
  FileTimeToSystemTime(&ft, st);
}

void GetLocalTime(LPSYSTEMTIME st) {
  FILETIME ft, local;
  FromU64(NowFileTime(), &ft);
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, st);
}

// Counts at or above 2^63 are rejected so the signed cast is exact. Floor division then splits the
// count: -1 ticks give secs -1 and rem100 9999999, which is 1969-12-31 23:59:59.999.
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return Fail(ERROR_INVALID_PARAMETER);
  uint64_t v = ToU64(ft);
  if (v >= 0x8000000000000000ull) return Fail(ERROR_INVALID_PARAMETER);
  int64_t unix100 = static_cast<int64_t>(v) - kEpochDiff;
  int64_t secs = unix100 >= 0 ? unix100 / 10000000 : -((-unix100 + 9999999) / 10000000);
  int64_t rem100 = unix100 - secs * 10000000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Later years fall outside what SystemTimeToFileTime accepts.
  if (y > 30827) return Fail(ERROR_INVALID_PARAMETER);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // days % 7 lies in -6..6, so adding 11 keeps it positive: day -1 gives 10 % 7 = 3, a Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
  st->wHour = static_cast<WORD>(sod / 3600);
  st->wMinute = static_cast<WORD>(sod / 60 % 60);
  st->wSecond = static_cast<WORD>(sod % 60);
  st->wMilliseconds = static_cast<WORD>(rem100 / 10000);
  return TRUE;
}

// Checks every field, allowing February 29 only in leap years and ignoring wDayOfWeek. It then
// counts 100 ns ticks from 1970 and shifts them to 1601, so 1970-01-01 00:00:00.000 gives exactly
// kEpochDiff.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft) return Fail(ERROR_INVALID_PARAMETER);
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > kDays[st->wMonth - 1] + (st->wMonth == 2 && leap) || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999)
    return Fail(ERROR_INVALID_PARAMETER);
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
  int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
  FromU64(static_cast<uint64_t>(secs * 10000000LL + st->wMilliseconds * 10000LL + kEpochDiff), ft);
  return TRUE;
}

// Adds the offset that localtime_r reports for that instant, in seconds east of UTC, so daylight
// saving follows the given time rather than the present.
BOOL FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) return Fail(ERROR_INVALID_PARAMETER);
  int64_t v = static_cast<int64_t>(ToU64(ft));
  time_t t = static_cast<time_t>((v - kEpochDiff) / 10000000);
  struct tm tmv;
  if (!localtime_r(&t, &tmv)) return Fail(ERROR_INVALID_PARAMETER);
  FromU64(static_cast<uint64_t>(v + int64_t(tmv.tm_gmtoff) * 10000000LL), local);
  return TRUE;
}

// Orders the two times as unsigned 64-bit counts, returning -1, 0 or 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  uint64_t x = ToU64(a), y = ToU64(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

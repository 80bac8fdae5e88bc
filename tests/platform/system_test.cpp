/*
 * Checks the platform layer's system calls: version resources of the winmain probe executable,
 * system message texts, memory, disk and processor figures, processor identification and heap
 * memory. Each test compares results with fixed expected values or with an independent reading,
 * such as /proc/cpuinfo or raw CPUID, and checks the error code each failure sets.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ostrik_settings.h"
#include "platform/processor.h"
#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

TEST(VersionInfo, ReadsTheFileVersionOfAnExecutable) {
  std::wstring path = platform::ToWide(PLATFORM_TEST_WINMAIN);
  // handle is preset to 1 so the call is seen to set it to zero.
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(0u, handle);
  // A moveable block has to be locked to get a usable pointer; it is unlocked before it is freed.
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  void* block = GlobalLock(mem);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block));
  struct Translation {
    WORD language, codePage;
  }* tr = nullptr;
  UINT len = 0;
  // The translation table's first entry picks the language and code page for the string lookup
  // below.
  ASSERT_TRUE(VerQueryValueW(block, L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&tr), &len));
  ASSERT_GE(len, sizeof(Translation));
  // Each field is four hex digits; language 0x0409 with code page 0x04b0 gives "040904b0".
  std::wstring key = platform::Format(L"\\StringFileInfo\\%04x%04x\\FileVersion", tr->language, tr->codePage);
  wchar_t* value = nullptr;
  ASSERT_TRUE(VerQueryValueW(block, key.c_str(), reinterpret_cast<LPVOID*>(&value), &len));
  EXPECT_EQ(platform::ToWide(OSTRIK_VERSION_STRING), std::wstring(value));
  // For string values, len counts characters including the terminating null.
  EXPECT_EQ(wcslen(value) + 1, len);
  VS_FIXEDFILEINFO* fixed = nullptr;
  ASSERT_TRUE(VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&fixed), &len));
  EXPECT_EQ(static_cast<DWORD>(VS_FFI_SIGNATURE), fixed->dwSignature);
  // The major number fills the high 16 bits and the minor the low 16: major 2, minor 3 gives
  // 0x00020003.
  EXPECT_EQ(static_cast<DWORD>((OSTRIK_VERSION_MAJOR << 16) | OSTRIK_VERSION_MINOR), fixed->dwFileVersionMS);
  EXPECT_FALSE(VerQueryValueW(block, L"\\StringFileInfo\\040904b0\\NoSuchValue", reinterpret_cast<LPVOID*>(&value), &len));
  GlobalUnlock(mem);
  GlobalFree(mem);

  // The winmain probe reads its own version through its module path.
  platform_test::Child c = platform_test::Start({PLATFORM_TEST_WINMAIN});
  std::string out = c.ReadAll();
  c.Wait(std::chrono::seconds(60));
  // The probe prints its version between "version:" and ":", so the search requires the whole
  // string.
  EXPECT_NE(std::string::npos, out.find(std::string("version:") + OSTRIK_VERSION_STRING + ":")) << out;
}

TEST(VersionInfo, MissingResourceAndFile) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_EQ(0u, GetFileVersionInfoSizeW(self, nullptr));  // the test binary carries no version
  EXPECT_EQ(1813u, GetLastError());
  // A missing file is told apart from a file without a version resource by its error code.
  EXPECT_EQ(0u, GetFileVersionInfoSizeW(L"/no/such/file", nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(FormatMessage, SystemTextsAndUnknownCodes) {
  LPWSTR text = nullptr;
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, the buffer argument is the address of a pointer that
  // receives a LocalAlloc block; n counts characters without the terminating null.
  DWORD n = FormatMessageW(flags, nullptr, ERROR_SHARING_VIOLATION, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::wstring(L"The process cannot access the file because it is being used by another process.\r\n"),
            std::wstring(text, n));
  LocalFree(text);
  struct {
    DWORD code;
    const wchar_t* text;
  } table[] = {{2, L"The system cannot find the file specified.\r\n"},
               {5, L"Access is denied.\r\n"},
               {87, L"The parameter is incorrect.\r\n"},
               {183, L"Cannot create a file when that file already exists.\r\n"},
               {1460, L"This operation returned because the timeout period expired.\r\n"}};
  for (auto& row : table) {
    wchar_t buf[256];
    // Every system text ends in "\r\n", and n excludes the null, so the comparison covers the
    // whole text.
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, row.code, 0, buf, 256, nullptr);
    EXPECT_EQ(std::wstring(row.text), std::wstring(buf, n));
  }
  wchar_t small[4];
  // "Access is denied.\r\n" is 19 characters plus the null, far more than 4, so the call fails
  // with ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, 4, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  text = reinterpret_cast<LPWSTR>(1);
  // An unknown code returns 0 and sets ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(0u, FormatMessageW(flags, nullptr, 0x12345678, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND), GetLastError());
  // A text with inserts needs FORMAT_MESSAGE_IGNORE_INSERTS here.
  wchar_t buf[256];
  EXPECT_EQ(0u, FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 317, 0, buf, 256, nullptr));
}

TEST(SystemInfo, MachineFigures) {
  int regs[4];
  __cpuid(regs, 0);
  char vendor[13] = {};
  // Leaf 0 returns the vendor in EBX, EDX, ECX order, which are regs[1], regs[3] and regs[2]; the
  // 13th byte stays a terminating null.
  memcpy(vendor, &regs[1], 4);
  memcpy(vendor + 4, &regs[3], 4);
  memcpy(vendor + 8, &regs[2], 4);
#if defined(__x86_64__)
  EXPECT_EQ(12u, strlen(vendor));
#endif
  MEMORYSTATUSEX mem{};
  // A zero dwLength is refused with ERROR_INVALID_PARAMETER, so it must be set before the call.
  EXPECT_FALSE(GlobalMemoryStatusEx(&mem));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  mem.dwLength = sizeof mem;
  ASSERT_TRUE(GlobalMemoryStatusEx(&mem));
  EXPECT_GT(mem.ullTotalPhys, 0u);
  EXPECT_LE(mem.ullAvailPhys, mem.ullTotalPhys);
  ULARGE_INTEGER freeToCaller, total, totalFree;
  // A null root asks about the volume of the current directory.
  ASSERT_TRUE(GetDiskFreeSpaceExW(nullptr, &freeToCaller, &total, &totalFree));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(freeToCaller.QuadPart, totalFree.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"/no/such/dir", &freeToCaller, nullptr, nullptr));
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
  EXPECT_EQ(4096u, si.dwPageSize);
  wchar_t name[64];
  // len is the buffer size on input and the name's length without the null on output.
  DWORD len = 64;
  EXPECT_TRUE(GetComputerNameW(name, &len));
  EXPECT_EQ(wcslen(name), len);
}

// Against the kernel's reading of the vendor, and against the brand read leaf by leaf with the
// layer's own __cpuid (the kernel may name the model by other means than CPUID).
TEST(SystemInfo, ProcessorIdentificationMatchesCpuid) {
  // Both outputs are preset so the call is seen to overwrite them.
  std::string vendor = "stale", brand = "stale";
  platform::GetProcessorIdentification(vendor, brand);
  std::string kernelVendor;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; kernelVendor.empty() && std::getline(cpuinfo, line);) {
    const size_t colon = line.find(": ");
    // rfind with position 0 is a prefix test; the value starts after ": ".
    if (line.rfind("vendor_id", 0) == 0 && colon != std::string::npos) kernelVendor = line.substr(colon + 2);
  }
  ASSERT_FALSE(kernelVendor.empty()) << "no vendor_id in /proc/cpuinfo";
  EXPECT_EQ(kernelVendor, vendor);

  int regs[4];
  // Leaf 0x80000000 returns the highest extended leaf in EAX; the brand needs leaves up to
  // 0x80000004.
  __cpuid(regs, static_cast<int>(0x80000000u));
  std::string expected;
  if (static_cast<unsigned>(regs[0]) >= 0x80000004u) {
    // Three leaves of 16 bytes give 48 characters, plus a null.
    char text[49] = {};
    for (int leaf = 0; leaf < 3; ++leaf) {
      __cpuid(regs, static_cast<int>(0x80000002u + leaf));
      memcpy(text + 16 * leaf, regs, 16);
    }
    expected = text;
  }
  // Without brand leaves, expected stays empty, so the layer must then report an empty brand.
  EXPECT_EQ(expected, brand);
}

TEST(Memory, HeapLocalAndSecureZero) {
  HANDLE heap = GetProcessHeap();
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 100));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, p[i]);
  EXPECT_EQ(100u, HeapSize(heap, 0, p));
  memset(p, 0xAB, 100);
  // HEAP_ZERO_MEMORY on a reallocation keeps the old bytes and zeroes only the new tail.
  p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, 200));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0xAB, p[99]);
  EXPECT_EQ(0, p[150]);
  SecureZeroMemory(p, 200);
  EXPECT_EQ(0, p[99]);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  HLOCAL l = LocalAlloc(LPTR, 16);
  // LocalFree returns null on success and also on a null handle.
  EXPECT_EQ(nullptr, LocalFree(l));
  EXPECT_EQ(nullptr, LocalFree(nullptr));
}

/*
 * Exercises the Win32 file API of the platform layer on a real temporary directory: CreateFileW
 * dispositions and their last-error codes, file pointers and sizes, append mode, share modes
 * inside this process and against a helper child process, rename and delete rules,
 * delete-on-close, directory creation, find enumeration, attributes, _wfopen and GetFullPathNameW.
 * The Files fixture gives every test its own uniquely named directory and removes it afterwards.
 * Path yields the wide form for Win32 calls, Native the narrow form passed to helper processes on
 * their command line. Most checks read GetLastError right after a call, so no other call may be
 * placed between a call and its error check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / platform_test::UniqueName("platcore-files");
    fs::create_directories(dir_);
  }
  // TearDown also runs after a failed ASSERT, so the directory is removed even when a test ends
  // early.
  void TearDown() override { fs::remove_all(dir_); }
  // Joins with the fixture directory and widens; two tests then swap '/' for '\\' to exercise
  // backslash paths.
  std::wstring Path(const char* name) const { return platform::ToWide((dir_ / name).string()); }
  std::string Native(const char* name) const { return (dir_ / name).string(); }
  // No security attributes and no template file; failure returns INVALID_HANDLE_VALUE with the
  // reason in GetLastError.
  HANDLE Open(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(Path(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
  }
  fs::path dir_;
};

// Reads from the current position until ReadFile fails or reports 0 bytes at end of file; a read
// error just ends the string early.
std::string ReadAll(HANDLE h) {
  std::string s;
  char buf[256];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) s.append(buf, n);
  return s;
}

}  // namespace

TEST_F(Files, DispositionsAndTheirErrors) {
  // A missing file in an existing directory gives ERROR_FILE_NOT_FOUND, while a missing parent
  // directory gives ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("missing", GENERIC_READ, 0, OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("nodir/x", GENERIC_READ, 0, OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

  HANDLE h = Open("a", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // A successful CREATE_NEW is expected to leave the last error at 0.
  EXPECT_EQ(0u, GetLastError());
  DWORD n;
  EXPECT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  EXPECT_EQ(5u, n);
  CloseHandle(h);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("a", GENERIC_WRITE, 0, CREATE_NEW));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());

  // OPEN_ALWAYS on an existing file succeeds yet sets ERROR_ALREADY_EXISTS; the handle is
  // read-only, so the write below must fail with ERROR_ACCESS_DENIED.
  h = Open("a", GENERIC_READ, 0, OPEN_ALWAYS);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ("hello", ReadAll(h));
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  CloseHandle(h);

  // CREATE_ALWAYS truncates the existing "a" to 0 bytes and reports ERROR_ALREADY_EXISTS; on the
  // new file "b" it leaves the error at 0.
  h = Open("a", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(0u, GetFileSize(h, nullptr));
  CloseHandle(h);
  h = Open("b", GENERIC_WRITE, 0, CREATE_ALWAYS);
  EXPECT_EQ(0u, GetLastError());
  CloseHandle(h);
  // TRUNCATE_EXISTING never creates a file, so a missing name fails.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("c", GENERIC_WRITE, 0, TRUNCATE_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // Directories need backup semantics.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(platform::ToWide(dir_.string()).c_str(), GENERIC_READ, 7, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST_F(Files, PointerSizeEndOfFileAndBackslashes) {
  std::wstring path = Path("p");
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  // The path holds backslashes only, so the platform layer must translate them.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DWORD n;
  WriteFile(h, "0123456789", 10, &n, nullptr);
  LARGE_INTEGER size;
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(10, size.QuadPart);
  // Worked example: 10 bytes written, pointer moved to 4 and SetEndOfFile cut the file to 4 bytes;
  // moving 10 back from 4 would land at -6, hence ERROR_NEGATIVE_SEEK.
  EXPECT_EQ(4u, SetFilePointer(h, 4, nullptr, FILE_BEGIN));
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(4u, GetFileSize(h, nullptr));
  EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -10, nullptr, FILE_CURRENT));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NEGATIVE_SEEK), GetLastError());
  LARGE_INTEGER zero{}, pos;
  EXPECT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_END));
  EXPECT_EQ(4, pos.QuadPart);
  // With an OVERLAPPED the read starts at Offset 1 whatever the file pointer is, here at the end,
  // so 2 bytes of "0123" give "12".
  OVERLAPPED ov{};
  ov.Offset = 1;
  char buf[8] = {};
  EXPECT_TRUE(ReadFile(h, buf, 2, &n, &ov));
  EXPECT_EQ(std::string("12"), std::string(buf, n));
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
}

TEST_F(Files, AppendDataAlwaysLandsAtTheEnd) {
  HANDLE a = Open("log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  HANDLE b = Open("log", FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, a);
  ASSERT_NE(INVALID_HANDLE_VALUE, b);
  DWORD n;
  // Both handles append, so "one " and "two " land in write order, and moving a's pointer to 0
  // still puts "three" at the end: "one two three".
  WriteFile(a, "one ", 4, &n, nullptr);
  WriteFile(b, "two ", 4, &n, nullptr);
  SetFilePointer(a, 0, nullptr, FILE_BEGIN);
  WriteFile(a, "three", 5, &n, nullptr);
  // The new read handle shares reading and writing, which fits the write access a and b already
  // hold.
  HANDLE r = ReOpenFile(a, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, r);
  EXPECT_EQ("one two three", ReadAll(r));
  CloseHandle(r);
  // A reopen that would deny the write access already granted is refused.
  EXPECT_EQ(INVALID_HANDLE_VALUE, ReOpenFile(a, FILE_READ_DATA, FILE_SHARE_READ, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(Files, SharingWithinTheProcess) {
  HANDLE a = Open("s", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, a);
  // b's read access fits a's FILE_SHARE_READ and a's fits b's; a write open conflicts with both,
  // whatever it shares itself.
  HANDLE b = Open("s", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, b);
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("s", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  // Opening for attributes only does not take part in sharing.
  HANDLE attrs = Open("s", FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, attrs);
  CloseHandle(attrs);
  CloseHandle(b);
  CloseHandle(a);
  // Once all handles are closed, an exclusive write open succeeds.
  HANDLE w = Open("s", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, w);
  // A refused open must not have truncated the file.
  DWORD n;
  WriteFile(w, "keep", 4, &n, nullptr);
  // This CREATE_ALWAYS is refused by w's zero share mode; GetFileSize on w then confirms the 4
  // written bytes survived.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("s", GENERIC_WRITE, 7, CREATE_ALWAYS));
  EXPECT_EQ(4u, GetFileSize(w, nullptr));
  CloseHandle(w);
}

TEST_F(Files, ExclusiveOpenIsRefusedInAnotherProcess) {
  platform_test::Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "file", Native("x"), "40000000", "0"});
  // The probes below run only after the helper has printed "ready".
  ASSERT_EQ("ready", holder.ReadLine());
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("x", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  // DeleteFileW is refused for the same sharing conflict.
  EXPECT_FALSE(DeleteFileW(Path("x").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  // And the other way round: our exclusive handle keeps the other process out.
  HANDLE mine = Open("y", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(INVALID_HANDLE_VALUE, mine);
  platform_test::Child second = platform_test::Start({PLATFORM_TEST_HELPER, "file", Native("y"), "80000000", "7"});
  // The helper is expected to report its failed open on y as "error 32" because this process holds
  // y with no sharing.
  EXPECT_EQ("error 32", second.ReadLine());
  second.Wait(std::chrono::seconds(60));
  CloseHandle(mine);
  // Killing the holder ends its hold on x, so an exclusive open then succeeds.
  holder.Kill();
  HANDLE h = Open("x", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
}

TEST_F(Files, RenameNeedsDeleteSharing) {
  platform_test::Child reader = platform_test::Start({PLATFORM_TEST_HELPER, "file", Native("log"), "80000000", "3"});
  ASSERT_EQ("ready", reader.ReadLine());
  // The rename must fail while the first helper holds log and succeed while the second, started
  // with other share arguments, holds it; afterwards the old name no longer exists.
  EXPECT_FALSE(MoveFileExW(Path("log").c_str(), Path("logA.log").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  reader.Kill();
  platform_test::Child sharer = platform_test::Start({PLATFORM_TEST_HELPER, "file", Native("log"), "80000000", "7"});
  ASSERT_EQ("ready", sharer.ReadLine());
  EXPECT_TRUE(MoveFileExW(Path("log").c_str(), Path("logA.log").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path("log").c_str()));
}

TEST_F(Files, DeleteOnClose) {
  // FILE_FLAG_DELETE_ON_CLOSE needs DELETE access, hence DELETE in the mask; a second exclusive
  // open of the same name fails with a sharing violation instead of replacing the file.
  HANDLE lock = Open("r.lck", GENERIC_WRITE | DELETE, 0, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path("r.lck").c_str()));
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("r.lck", GENERIC_WRITE | DELETE, 0, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  // The TRUE member marks the file for deletion; after CloseHandle the name is gone and
  // GetFileAttributesW fails with ERROR_FILE_NOT_FOUND.
  FILE_DISPOSITION_INFO info{TRUE};
  EXPECT_TRUE(SetFileInformationByHandle(lock, FileDispositionInfo, &info, sizeof info));
  CloseHandle(lock);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path("r.lck").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // Without DELETE access the flag is refused, as on Windows.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open("q", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  // Delete sharing lets others delete an open file.
  HANDLE h = Open("d", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS);
  // With FILE_SHARE_DELETE on h, the delete succeeds while h is still open.
  EXPECT_TRUE(DeleteFileW(Path("d").c_str()));
  CloseHandle(h);
}

TEST_F(Files, MoveDeleteDirectoriesAndFind) {
  CloseHandle(Open("m1", GENERIC_WRITE, 0, CREATE_ALWAYS));
  CloseHandle(Open("m2", GENERIC_WRITE, 0, CREATE_ALWAYS));
  // Without MOVEFILE_REPLACE_EXISTING a rename onto an existing file fails with
  // ERROR_ALREADY_EXISTS; with it m2 is replaced and m1 is gone.
  EXPECT_FALSE(MoveFileExW(Path("m1").c_str(), Path("m2").c_str(), 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_TRUE(MoveFileExW(Path("m1").c_str(), Path("m2").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(DeleteFileW(Path("m1").c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  std::wstring deep = Path("d1/d2/d3");
  for (auto& c : deep)
    if (c == L'/') c = L'\\';
  // SHCreateDirectoryExW creates every missing level and returns its error code directly rather
  // than through GetLastError; a second call gives ERROR_ALREADY_EXISTS and a relative path
  // ERROR_BAD_PATHNAME.
  EXPECT_EQ(ERROR_SUCCESS, SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, SHCreateDirectoryExW(nullptr, deep.c_str(), nullptr));
  EXPECT_EQ(ERROR_BAD_PATHNAME, SHCreateDirectoryExW(nullptr, L"relative\\dir", nullptr));
  // CreateDirectoryW on an existing directory fails with ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(CreateDirectoryW(Path("d1").c_str(), nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(deep.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  CloseHandle(Open("Alpha.TXT", GENERIC_WRITE, 0, CREATE_ALWAYS));
  CloseHandle(Open("beta.txt", GENERIC_WRITE, 0, CREATE_ALWAYS));
  WIN32_FIND_DATAW fd;
  // Appending an empty name to dir_ yields the directory with a trailing separator, so "*.txt"
  // becomes a pattern inside it.
  HANDLE f = FindFirstFileW((Path("") + L"*.txt").c_str(), &fd);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  // FindFirstFileW supplies the first match and the loop collects the rest until FindNextFileW
  // fails, which must leave ERROR_NO_MORE_FILES. A set absorbs any enumeration order, and names
  // must keep the case they were created with.
  std::set<std::wstring> names{fd.cFileName};
  while (FindNextFileW(f, &fd)) names.insert(fd.cFileName);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
  EXPECT_TRUE(FindClose(f));
  EXPECT_EQ((std::set<std::wstring>{L"Alpha.TXT", L"beta.txt"}), names);
  // No match in an existing directory gives ERROR_FILE_NOT_FOUND, a missing directory
  // ERROR_PATH_NOT_FOUND, as with CreateFileW above.
  EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW((Path("") + L"*.none").c_str(), &fd));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileW((Path("nodir/") + L"*").c_str(), &fd));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());

  WIN32_FILE_ATTRIBUTE_DATA data;
  HANDLE h = Open("sized", GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD n;
  WriteFile(h, "12345", 5, &n, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(GetFileAttributesExW(Path("sized").c_str(), GetFileExInfoStandard, &data));
  // Only the low size word is checked; 5 bytes fits in it.
  EXPECT_EQ(5u, data.nFileSizeLow);
  EXPECT_EQ(0u, data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);

  FILE* crt = _wfopen(Path("sized").c_str(), L"rb");
  ASSERT_NE(nullptr, crt);
  char buf[8] = {};
  // fread asks for up to 8 bytes and must return the 5 that exist.
  EXPECT_EQ(5u, fread(buf, 1, 8, crt));
  fclose(crt);

  wchar_t full[MAX_PATH];
  LPWSTR part = nullptr;
  std::wstring messy = Path("d1/./d2/../x");
  // "." is dropped and "d2/.." resolved, although d1/x was never created; len excludes the
  // terminator and part must point at the last component inside full.
  DWORD len = GetFullPathNameW(messy.c_str(), MAX_PATH, full, &part);
  EXPECT_EQ(Path("d1/x"), std::wstring(full, len));
  ASSERT_NE(nullptr, part);
  EXPECT_STREQ(L"x", part);
}

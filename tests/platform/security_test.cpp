#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

namespace {

std::wstring MutexName(const char* base) {
  return L"Global\\" + platform::ToWide(platform_test::UniqueName(base));
}

// The directory of this user's names: the one of its prefix that the user owns.
std::string NameDirectory() {
  const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string prefix = "ostrik-objects." + std::to_string(geteuid()) + ".";
  std::string best;
  DIR* d = opendir(base.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    struct stat st;
    if (name.rfind(prefix, 0) != 0 || lstat((base + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (best.empty() || name < best)) best = name;
  }
  if (d) closedir(d);
  return base + "/" + best;
}

// The lock file behind a name, as the layer lays it out (no escapes needed for these names).
std::string MutexFile(const std::wstring& name) { return NameDirectory() + "/mutex." + platform::ToUtf8(name.substr(7)); }

PSID NewSid(BYTE authority, DWORD rid) {
  SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&a, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid));
  return sid;
}

ACCESS_ALLOWED_ACE* Ace(PACL acl, DWORD i) {
  LPVOID p = nullptr;
  EXPECT_TRUE(GetAce(acl, i, &p));
  return static_cast<ACCESS_ALLOWED_ACE*>(p);
}

}  // namespace

TEST(NamedMutex, ExistsAcrossProcessesUntilTheHolderDies) {
  std::wstring name = MutexName("Ostrik.Test.Running");
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  platform_test::Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", platform::ToUtf8(name)});
  ASSERT_EQ("ready 0", holder.ReadLine());
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(nullptr, opened);
  HANDLE created = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_NE(nullptr, created);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(opened);
  CloseHandle(created);
  // Still held by the helper.
  HANDLE again = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(nullptr, again);
  CloseHandle(again);

  holder.Kill();
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(NamedMutex, LastCloseRemovesTheName) {
  std::wstring name = MutexName("Ostrik.Test.Close");
  HANDLE a = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0u, GetLastError());
  platform_test::Child other = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", platform::ToUtf8(name)});
  EXPECT_EQ("ready 183", other.ReadLine());
  other.Kill();
  HANDLE b = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(a);
  HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());  // b still holds the name
  EXPECT_NE(nullptr, c);
  CloseHandle(c);
  CloseHandle(b);
  struct stat st;
  EXPECT_NE(0, stat(MutexFile(name).c_str(), &st));
}

TEST(NamedMutex, NamesStayInTheirNamespace) {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Global\\..\\..\\..\\tmp\\escape");
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  std::wstring dots = L"Global\\..";
  h = CreateMutexW(nullptr, FALSE, dots.c_str());
  ASSERT_NE(nullptr, h);  // ".." is just a name here
  struct stat st;
  EXPECT_EQ(0, stat((NameDirectory() + "/mutex...").c_str(), &st));
  CloseHandle(h);
  std::wstring slash = L"Global\\a/b";
  h = CreateMutexW(nullptr, FALSE, slash.c_str());
  ASSERT_NE(nullptr, h);
  HANDLE o = OpenMutexW(SYNCHRONIZE, FALSE, slash.c_str());
  EXPECT_NE(nullptr, o);
  // Escaped with upper-case digits: the file name is what another process looks the mutex up by.
  EXPECT_EQ(0, stat((NameDirectory() + "/mutex.a%2Fb").c_str(), &st));
  CloseHandle(o);
  CloseHandle(h);
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\a"));
}

TEST(Security, EveryoneMutexDescriptorBecomesReadableLockFile) {
  PSID everyone = NewSid(1, SECURITY_WORLD_RID);
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL dacl = nullptr;
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, nullptr, &dacl));
  PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, dacl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

  std::wstring open = MutexName("Ostrik.Test.Everyone");
  HANDLE m = CreateMutexW(&sa, FALSE, open.c_str());
  ASSERT_NE(nullptr, m);
  std::wstring closed = MutexName("Ostrik.Test.Default");
  HANDLE d = CreateMutexW(nullptr, FALSE, closed.c_str());
  ASSERT_NE(nullptr, d);
  struct stat st;
  ASSERT_EQ(0, stat(MutexFile(open).c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(MutexFile(closed).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  PACL got = nullptr;
  PSECURITY_DESCRIPTOR gotSd = nullptr;
  ASSERT_EQ(0u, GetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got, nullptr, &gotSd));
  ASSERT_NE(nullptr, got);
  ASSERT_EQ(1, got->AceCount);
  EXPECT_TRUE(EqualSid(everyone, &Ace(got, 0)->SidStart));
  EXPECT_EQ(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, Ace(got, 0)->Mask);
  LocalFree(gotSd);

  // Taking Everyone out again closes the file to other users.
  PACL ownerOnly = nullptr;
  ea.grfAccessMode = REVOKE_ACCESS;
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, dacl, &ownerOnly));
  EXPECT_EQ(0, ownerOnly->AceCount);
  EXPECT_EQ(0u, SetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, ownerOnly, nullptr));
  ASSERT_EQ(0, stat(MutexFile(open).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  CloseHandle(m);
  CloseHandle(d);
  LocalFree(ownerOnly);
  LocalFree(dacl);
  LocalFree(sd);
  FreeSid(everyone);
}

TEST(Security, SetEntriesInAclReplacesAllowEntriesAndKeepsDenials) {
  PSID interactive = NewSid(5, SECURITY_INTERACTIVE_RID);
  PSID everyone = NewSid(1, 0);
  BYTE buffer[256];
  PACL acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, FILE_WRITE_EA, interactive));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ, interactive));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, everyone));
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = 0x0012019E;
  ea.grfAccessMode = SET_ACCESS;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(interactive);
  PACL out = nullptr;
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, acl, &out));
  ASSERT_EQ(3, out->AceCount);
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, Ace(out, 0)->Header.AceType);
  EXPECT_TRUE(EqualSid(interactive, &Ace(out, 0)->SidStart));
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, Ace(out, 1)->Header.AceType);
  EXPECT_EQ(0x0012019Eu, Ace(out, 1)->Mask);
  EXPECT_TRUE(EqualSid(interactive, &Ace(out, 1)->SidStart));
  EXPECT_TRUE(EqualSid(everyone, &Ace(out, 2)->SidStart));
  EXPECT_TRUE(DeleteAce(out, 0));
  EXPECT_EQ(2, out->AceCount);
  EXPECT_EQ(0x0012019Eu, Ace(out, 0)->Mask);
  ACL_SIZE_INFORMATION info;
  EXPECT_TRUE(GetAclInformation(out, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(2u, info.AceCount);
  LocalFree(out);

  ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  ea.Trustee.ptstrName = const_cast<LPWSTR>(L"NoSuchAccount");
  EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), SetEntriesInAclW(1, &ea, nullptr, &out));
  FreeSid(interactive);
  FreeSid(everyone);
}

TEST(Security, SidsAndDescriptors) {
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = 4;
  EXPECT_FALSE(CreateWellKnownSid(WinWorldSid, nullptr, world, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(12u, size);
  size = sizeof world;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, world, &size));
  PSID everyone = NewSid(1, 0);
  EXPECT_TRUE(EqualSid(world, everyone));
  EXPECT_EQ(12u, GetLengthSid(everyone));
  EXPECT_TRUE(IsValidSid(everyone));
  BYTE inter[SECURITY_MAX_SID_SIZE];
  size = sizeof inter;
  ASSERT_TRUE(CreateWellKnownSid(WinInteractiveSid, nullptr, inter, &size));
  EXPECT_FALSE(EqualSid(inter, everyone));
  EXPECT_EQ(0u, GetLastError());
  FreeSid(everyone);

  SECURITY_DESCRIPTOR sd;
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  BOOL present = TRUE, defaulted = TRUE;
  PACL dacl = reinterpret_cast<PACL>(1);
  EXPECT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);

  // Objects without a descriptor and junk handles.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PSECURITY_DESCRIPTOR out = nullptr;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            GetSecurityInfo(e, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &out));
  CloseHandle(e);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            GetSecurityInfo(nullptr, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &out));
}

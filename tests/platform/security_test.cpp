/*
 * Exercises named mutexes and security descriptors through the Win32 calls. The mutex tests follow
 * how a name is created, shared and removed between this process and a helper child started with
 * platform_test::Start; the helper reports what it saw as one output line that the test reads. The
 * security tests build SIDs, ACLs and descriptors, apply them to a mutex, read them back and edit
 * them. Each test passes its own base name to MutexName and frees every SID, ACL and descriptor it
 * allocates before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/text.h"
#include "platform/win32.h"
#include "test_util.h"

namespace {

// Puts the name in the Global namespace, so the helper process looks it up under the same full
// name.
std::wstring MutexName(const char* base) { return L"Global\\" + platform::ToWide(platform_test::UniqueName(base)); }

// Builds a SID with exactly one subauthority; the caller frees it with FreeSid. If allocation
// fails, the EXPECT reports it and the returned pointer stays null.
PSID NewSid(BYTE authority, DWORD rid) {
  // The authority is a six-byte big-endian value, so a small authority such as 1 or 5 goes in the
  // last byte.
  SID_IDENTIFIER_AUTHORITY a = {{0, 0, 0, 0, 0, authority}};
  PSID sid = nullptr;
  EXPECT_TRUE(AllocateAndInitializeSid(&a, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid));
  return sid;
}

// Returns a pointer into the ACL itself, so it is valid only while the ACL is; on failure it
// returns null after the EXPECT has reported it.
ACCESS_ALLOWED_ACE* Ace(PACL acl, DWORD i) {
  LPVOID p = nullptr;
  EXPECT_TRUE(GetAce(acl, i, &p));
  return static_cast<ACCESS_ALLOWED_ACE*>(p);
}

}  // namespace

TEST(NamedMutex, ExistsAcrossProcessesUntilTheHolderDies) {
  std::wstring name = MutexName("Ostrik.Test.Running");
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  // A lookup of a name no one holds fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

  platform_test::Child holder = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", platform::ToUtf8(name)});
  // A 0 in the helper's line means it created the mutex fresh, because no one held the name before
  // it.
  ASSERT_EQ("ready 0", holder.ReadLine());
  HANDLE opened = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(nullptr, opened);
  HANDLE created = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_NE(nullptr, created);
  // CreateMutexW on an existing name returns a new handle to the same object and sets
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(opened);
  CloseHandle(created);
  // Still held by the helper.
  HANDLE again = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(nullptr, again);
  CloseHandle(again);

  holder.Kill();
  // Killing the helper closes its last handle, so the name must vanish at once.
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(NamedMutex, LastCloseRemovesTheName) {
  std::wstring name = MutexName("Ostrik.Test.Close");
  HANDLE a = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0u, GetLastError());
  platform_test::Child other = platform_test::Start({PLATFORM_TEST_HELPER, "mutex", platform::ToUtf8(name)});
  // 183 is ERROR_ALREADY_EXISTS, because this process created the name before the helper did.
  EXPECT_EQ("ready 183", other.ReadLine());
  other.Kill();
  // b is opened while a is still held; without it, the name would lapse when a closes.
  HANDLE b = CreateMutexW(nullptr, FALSE, name.c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(a);
  HANDLE c = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());  // b still holds the name
  EXPECT_NE(nullptr, c);
  CloseHandle(c);
  CloseHandle(b);
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(NamedMutex, NamesStayInTheirNamespace) {
  // Dot-dot components cannot climb out of the namespace; the name is refused instead of being
  // resolved elsewhere.
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Global\\..\\..\\..\\tmp\\escape");
  EXPECT_EQ(nullptr, h);
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  h = CreateMutexW(nullptr, FALSE, L"Global\\..");
  ASSERT_NE(nullptr, h);  // ".." is just a name here
  EXPECT_EQ(0u, GetLastError());
  CloseHandle(h);
  std::wstring slash = MutexName("a/b");
  h = CreateMutexW(nullptr, FALSE, slash.c_str());
  ASSERT_NE(nullptr, h);
  HANDLE o = OpenMutexW(SYNCHRONIZE, FALSE, slash.c_str());
  EXPECT_NE(nullptr, o);
  CloseHandle(o);
  // A slash is no separator here: the part of the name before the slash names no mutex.
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, slash.substr(0, slash.find(L'/')).c_str()));
  CloseHandle(h);
}

// Any name Windows takes, however long: names that differ only in their last character, or in
// the namespace prefix alone, and names past the object manager's limit.
TEST(NamedMutex, LongNamesWorkAndStayApart) {
  // 5000 extra characters is far past a single path component, and the test expects such names to
  // be accepted.
  const std::wstring base = MutexName("Ostrik.Test.Long") + std::wstring(5000, L'x');
  HANDLE a = CreateMutexW(nullptr, FALSE, (base + L"a").c_str());
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(0u, GetLastError());
  HANDLE b = CreateMutexW(nullptr, FALSE, (base + L"b").c_str());
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0u, GetLastError()) << "a name of its own";
  platform_test::Child other = platform_test::Start({PLATFORM_TEST_HELPER, "open", platform::ToUtf8(base + L"a")});
  EXPECT_EQ("open 0", other.ReadLine()) << "seen by another process";
  // substr(7) drops "Global\\", which is seven characters, so the same name is asked for under the
  // Local prefix.
  HANDLE local = CreateMutexW(nullptr, FALSE, (L"Local\\" + base.substr(7) + L"a").c_str());
  EXPECT_NE(nullptr, local);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError()) << "one namespace for Global and Local";
  CloseHandle(local);
  // The helper's handle would keep the name alive, so the check after closing a waits for the
  // helper to end first.
  other.Wait(std::chrono::seconds(10));  // its handle keeps the name alive until it has ended
  CloseHandle(a);
  EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, (base + L"a").c_str()));
  CloseHandle(b);
  // Past 32767 characters of name the call must fail with ERROR_FILENAME_EXCED_RANGE.
  EXPECT_EQ(nullptr, CreateMutexW(nullptr, FALSE, (L"Global\\" + std::wstring(32767, L'y')).c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), GetLastError());
}

TEST(Security, NamedMutexKeepsItsDescriptor) {
  PSID everyone = NewSid(1, SECURITY_WORLD_RID);
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL dacl = nullptr;
  // SetEntriesInAclW returns its error code directly (0 on success) and allocates dacl, which is
  // freed with LocalFree at the end.
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, nullptr, &dacl));
  PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  ASSERT_TRUE(InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION));
  // The DACL is marked present and not defaulted, so the mutex gets exactly this one entry.
  ASSERT_TRUE(SetSecurityDescriptorDacl(sd, TRUE, dacl, FALSE));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};

  std::wstring open = MutexName("Ostrik.Test.Everyone");
  HANDLE m = CreateMutexW(&sa, FALSE, open.c_str());
  ASSERT_NE(nullptr, m);
  PACL got = nullptr;
  PSECURITY_DESCRIPTOR gotSd = nullptr;
  // got points inside gotSd, so freeing gotSd also releases got; got is never freed on its own.
  ASSERT_EQ(0u, GetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got, nullptr, &gotSd));
  ASSERT_NE(nullptr, got);
  ASSERT_EQ(1, got->AceCount);
  EXPECT_TRUE(EqualSid(everyone, &Ace(got, 0)->SidStart));
  EXPECT_EQ(SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL, Ace(got, 0)->Mask);
  LocalFree(gotSd);

  PACL ownerOnly = nullptr;
  ea.grfAccessMode = REVOKE_ACCESS;
  // REVOKE_ACCESS removes every entry of the trustee from dacl, so the result is an empty ACL, not
  // a null one.
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, dacl, &ownerOnly));
  EXPECT_EQ(0, ownerOnly->AceCount);
  EXPECT_EQ(0u, SetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, ownerOnly, nullptr));
  ASSERT_EQ(0u,
            GetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &got, nullptr, &gotSd));
  EXPECT_EQ(0, got->AceCount);
  LocalFree(gotSd);
  // Changing the descriptor never lets the name lapse.
  platform_test::Child other = platform_test::Start({PLATFORM_TEST_HELPER, "open", platform::ToUtf8(open)});
  EXPECT_EQ("open 0", other.ReadLine());

  CloseHandle(m);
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
  // The three ACEs take 20 bytes each (8-byte header and mask plus a 12-byte one-subauthority
  // SID); with the 8-byte ACL header that is 68 bytes, well within 256.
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
  // SET_ACCESS replaces the trustee's allow entry but keeps its deny entry and leaves other
  // trustees' entries alone.
  ASSERT_EQ(0u, SetEntriesInAclW(1, &ea, acl, &out));
  ASSERT_EQ(3, out->AceCount);
  // The denial stays first and the replaced allow entry keeps second place, so ordering is
  // preserved.
  EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, Ace(out, 0)->Header.AceType);
  EXPECT_TRUE(EqualSid(interactive, &Ace(out, 0)->SidStart));
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, Ace(out, 1)->Header.AceType);
  EXPECT_EQ(0x0012019Eu, Ace(out, 1)->Mask);
  EXPECT_TRUE(EqualSid(interactive, &Ace(out, 1)->SidStart));
  EXPECT_TRUE(EqualSid(everyone, &Ace(out, 2)->SidStart));
  // Deleting index 0 shifts the remaining entries down, so the replaced allow entry becomes index
  // 0.
  EXPECT_TRUE(DeleteAce(out, 0));
  EXPECT_EQ(2, out->AceCount);
  EXPECT_EQ(0x0012019Eu, Ace(out, 0)->Mask);
  ACL_SIZE_INFORMATION info;
  // The size query must agree with the AceCount in the header after the deletion.
  EXPECT_TRUE(GetAclInformation(out, &info, sizeof info, AclSizeInformation));
  EXPECT_EQ(2u, info.AceCount);
  LocalFree(out);

  ea.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  ea.Trustee.ptstrName = const_cast<LPWSTR>(L"NoSuchAccount");
  // A trustee given by name that no account matches fails the whole call with ERROR_NONE_MAPPED.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), SetEntriesInAclW(1, &ea, nullptr, &out));
  FreeSid(interactive);
  FreeSid(everyone);
}

TEST(Security, SidsAndDescriptors) {
  BYTE world[SECURITY_MAX_SID_SIZE];
  // Four bytes is too small; the call fails and writes the needed size, 12 bytes: 8 bytes of
  // revision, count and authority plus one 4-byte subauthority.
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
  // Only SECURITY_DESCRIPTOR_REVISION is accepted; revision 2 is refused.
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  BOOL present = TRUE, defaulted = TRUE;
  // present and dacl are preset to non-default values so the call is seen to overwrite present
  // with FALSE for a fresh descriptor.
  PACL dacl = reinterpret_cast<PACL>(1);
  EXPECT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &dacl, &defaulted));
  EXPECT_FALSE(present);

  // Objects without a descriptor and junk handles.
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PSECURITY_DESCRIPTOR out = nullptr;
  // GetSecurityInfo returns its error code instead of setting the last error.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            GetSecurityInfo(e, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &out));
  CloseHandle(e);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE),
            GetSecurityInfo(nullptr, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &out));
}

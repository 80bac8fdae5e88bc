// Helper process for the platform tests. Modes:
//   mutex NAME              create the named mutex, print "ready", wait to be killed
//   mutex-everyone NAME     the same with a DACL that lets Everyone synchronise
//   open NAME               open the named mutex, print "open N" with the error code, exit
//   file PATH ACCESS SHARE  open (OPEN_ALWAYS) with hex access/share, print "ready" or "error N", wait
//   exit CODE               exit with CODE
//   sleep                   wait to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "platform/win32.h"

int main(int argc, char** argv) {
  if (argc >= 3 && (std::strcmp(argv[1], "mutex") == 0 || std::strcmp(argv[1], "mutex-everyone") == 0)) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (std::strcmp(argv[1], "mutex-everyone") == 0) {
      static BYTE everyone[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof everyone;
      CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size);
      EXPLICIT_ACCESS_W ea{};
      ea.grfAccessPermissions = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
      ea.grfAccessMode = SET_ACCESS;
      ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
      ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
      PACL dacl = nullptr;
      SetEntriesInAclW(1, &ea, nullptr, &dacl);
      PSECURITY_DESCRIPTOR sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
      InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(sd, TRUE, dacl, FALSE);
      sa.lpSecurityDescriptor = sd;
    }
    HANDLE h = CreateMutexW(&sa, FALSE, platform::ToWide(argv[2]).c_str());
    if (!h) {
      std::printf("error %u\n", GetLastError());
      return 1;
    }
    std::printf("ready %u\n", GetLastError());
  } else if (argc >= 3 && std::strcmp(argv[1], "open") == 0) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, platform::ToWide(argv[2]).c_str());
    std::printf("open %u\n", h ? 0u : GetLastError());
    return 0;
  } else if (argc >= 5 && std::strcmp(argv[1], "file") == 0) {
    HANDLE h = CreateFileW(platform::ToWide(argv[2]).c_str(), std::strtoul(argv[3], nullptr, 16),
                           std::strtoul(argv[4], nullptr, 16), nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::printf("error %u\n", GetLastError());
      std::fflush(stdout);
      return 1;
    }
    std::printf("ready\n");
  } else if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) {
    return std::atoi(argv[2]);
  } else if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    std::printf("ready\n");
  } else {
    return 2;
  }
  std::fflush(stdout);
  for (;;) pause();
}

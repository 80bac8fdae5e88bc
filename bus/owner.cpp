#include "bus/owner.h"

#include <cstring>

#include "bus/lock.h"
#include "bus/trace.h"
#include "platform/text.h"

namespace {

struct TrustedOwners {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<ObSid> owners;
  ObOwnerRefusedCallback refused = nullptr;
};

TrustedOwners& Trusted() {
  static TrustedOwners* trusted = new TrustedOwners;  // read by sends during exit
  return *trusted;
}

ObSid CopyOf(PSID sid) {
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return ObSid(bytes, bytes + GetLengthSid(sid));
}

// The owner of a kernel object, or an empty SID when it cannot be read.
ObSid OwnerOf(HANDLE object, SE_OBJECT_TYPE type) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ObSid sid;
  if (GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor) ==
          ERROR_SUCCESS &&
      owner && IsValidSid(owner))
    sid = CopyOf(owner);
  if (descriptor) LocalFree(descriptor);
  return sid;
}

}  // namespace

void ObSetTrustedOwners(std::vector<ObSid> owners, ObOwnerRefusedCallback refused) {
  TrustedOwners& t = Trusted();
  ObExclusiveLock hold(t.lock);
  t.owners = std::move(owners);
  t.refused = refused;
}

std::vector<ObSid> ObOwnSystemAndProcessOwners(DWORD processId) {
  std::vector<ObSid> owners;
  // A process's owner is the default owner of what it creates, its mailslots among them.
  if (ObSid own = OwnerOf(GetCurrentProcess(), SE_KERNEL_OBJECT); !own.empty()) owners.push_back(std::move(own));
  uint8_t system[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof system;
  if (CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size)) owners.push_back(CopyOf(system));
  if (processId) {
    if (HANDLE process = OpenProcess(READ_CONTROL | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId)) {
      if (ObSid other = OwnerOf(process, SE_KERNEL_OBJECT); !other.empty()) owners.push_back(std::move(other));
      CloseHandle(process);
    }
  }
  return owners;
}

DWORD ObCheckEndpointOwner(const wchar_t* path, HANDLE handle) {
  TrustedOwners& t = Trusted();
  std::wstring text = L"(unknown)";
  ObOwnerRefusedCallback refused = nullptr;
  {
    ObSharedLock hold(t.lock);
    if (t.owners.empty()) return 0;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
    // Where the system keeps no owner for a mailslot (an emulation such as Wine may answer so;
    // Windows and the Linux layer always tell one), there is nothing to check and the send goes
    // ahead: refusing would stop every result there, while a name squatted on such a system is no
    // worse off than before. Any other failure refuses.
    const bool unknown = error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
                         error == ERROR_CALL_NOT_IMPLEMENTED || (error == ERROR_SUCCESS && !owner);
    bool trusted = unknown;
    if (error == ERROR_SUCCESS && owner && IsValidSid(owner)) {
      text = ObSidText(owner);
      for (const ObSid& sid : t.owners)
        if (sid.size() == GetLengthSid(owner) && std::memcmp(sid.data(), owner, sid.size()) == 0) trusted = true;
    }
    if (descriptor) LocalFree(descriptor);
    if (trusted) return 0;
    refused = t.refused;
  }
  // Told without the lock: the callback may log, or set the list anew.
  if (TraceEnabled()) Trace("Vessik", 0, L"Owner( \"%s\" ) = %s: not trusted\n", path, text.c_str());
  if (refused) refused(path, text.c_str());
  return ERROR_ACCESS_DENIED;
}

std::wstring ObSidText(PSID sid) {
  if (!sid || !IsValidSid(sid)) return L"(invalid)";
  const auto* bytes = static_cast<const uint8_t*>(sid);
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::wstring text = L"S-" + std::to_wstring(bytes[0]) + L"-" + std::to_wstring(authority);
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  for (DWORD i = 0; i < count; ++i) text += L"-" + std::to_wstring(*GetSidSubAuthority(sid, i));
  return text;
}

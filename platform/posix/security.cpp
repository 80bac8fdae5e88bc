// SIDs, ACLs, security descriptors and the security of the layer's objects.
#include <unistd.h>
#include <wctype.h>

#include <cstring>

#include "platform/posix/internal/object.h"

using namespace platform::posix;

namespace {

constexpr DWORD kErrorUnknownRevision = 1305;
constexpr DWORD kErrorAllottedSpaceExceeded = 1344;

// Eight header bytes (revision, count, six authority bytes), then four per sub-authority. Two
// sub-authorities give 16 bytes.
size_t SidSize(const void* sid) { return 8 + 4 * size_t(static_cast<const BYTE*>(sid)[1]); }

bool ValidSid(const void* sid) {
  if (!sid) return false;
  const BYTE* b = static_cast<const BYTE*>(sid);
  // Only the revision and count are checked, not whether the memory really holds that many bytes.
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES;
}

std::vector<BYTE> MakeSid(BYTE authority, std::initializer_list<DWORD> subs) {
  // Only the last of the six authority bytes is set. Sub-authorities are copied in host byte
  // order.
  std::vector<BYTE> s{SID_REVISION, static_cast<BYTE>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (DWORD v : subs) {
    BYTE b[4];
    std::memcpy(b, &v, 4);
    s.insert(s.end(), b, b + 4);
  }
  return s;
}

// Returns false for any type not listed. Callers turn that into ERROR_INVALID_PARAMETER or FALSE.
bool WellKnown(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>* out) {
  switch (type) {
    case WinNullSid: *out = MakeSid(0, {0}); return true;
    case WinWorldSid: *out = MakeSid(1, {SECURITY_WORLD_RID}); return true;
    case WinLocalSid: *out = MakeSid(2, {0}); return true;
    case WinCreatorOwnerSid: *out = MakeSid(3, {0}); return true;
    case WinCreatorGroupSid: *out = MakeSid(3, {1}); return true;
    case WinCreatorOwnerServerSid: *out = MakeSid(3, {2}); return true;
    case WinCreatorGroupServerSid: *out = MakeSid(3, {3}); return true;
    case WinNtAuthoritySid: *out = MakeSid(5, {}); return true;
    case WinDialupSid: *out = MakeSid(5, {1}); return true;
    case WinNetworkSid: *out = MakeSid(5, {2}); return true;
    case WinBatchSid: *out = MakeSid(5, {3}); return true;
    case WinInteractiveSid: *out = MakeSid(5, {SECURITY_INTERACTIVE_RID}); return true;
    case WinServiceSid: *out = MakeSid(5, {6}); return true;
    case WinAnonymousSid: *out = MakeSid(5, {7}); return true;
    case WinProxySid: *out = MakeSid(5, {8}); return true;
    case WinEnterpriseControllersSid: *out = MakeSid(5, {9}); return true;
    case WinSelfSid: *out = MakeSid(5, {10}); return true;
    case WinAuthenticatedUserSid: *out = MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID}); return true;
    case WinRestrictedCodeSid: *out = MakeSid(5, {12}); return true;
    case WinTerminalServerSid: *out = MakeSid(5, {13}); return true;
    case WinLocalSystemSid: *out = MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID}); return true;
    case WinLocalServiceSid: *out = MakeSid(5, {19}); return true;
    case WinNetworkServiceSid: *out = MakeSid(5, {20}); return true;
    case WinBuiltinDomainSid: *out = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID}); return true;
    case WinBuiltinAdministratorsSid: *out = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}); return true;
    case WinBuiltinUsersSid: *out = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}); return true;
    default: return false;
  }
}

bool NameToSid(const wchar_t* name, std::vector<BYTE>* out) {
  if (!name) return false;
  std::wstring n;
  // Matching is case-insensitive through towupper. Any other name fails, which SetEntriesInAclW
  // reports as ERROR_NONE_MAPPED.
  for (const wchar_t* p = name; *p; ++p) n.push_back(static_cast<wchar_t>(towupper(static_cast<wint_t>(*p))));
  if (n == L"EVERYONE") return WellKnown(WinWorldSid, out);
  if (n == L"INTERACTIVE" || n == L"NT AUTHORITY\\INTERACTIVE") return WellKnown(WinInteractiveSid, out);
  if (n == L"SYSTEM" || n == L"NT AUTHORITY\\SYSTEM") return WellKnown(WinLocalSystemSid, out);
  if (n == L"ADMINISTRATORS" || n == L"BUILTIN\\ADMINISTRATORS") return WellKnown(WinBuiltinAdministratorsSid, out);
  if (n == L"CURRENT_USER") {
    *out = CurrentUserSid();
    return true;
  }
  return false;
}

// Exactly one of sid or raw is filled. raw keeps the whole entry including its header, so BuildAcl
// writes it back byte for byte.
struct Ace {
  BYTE type, flags;
  ACCESS_MASK mask;
  std::vector<BYTE> sid;   // for allow/deny entries
  std::vector<BYTE> raw;   // other entry types, kept as they are
};

// Each entry is a 4-byte header, a mask at +4 and, for allow and deny entries, a SID at +8. Every
// read is checked against AclSize, and any overrun fails the whole parse.
bool ParseAcl(const ACL* acl, std::vector<Ace>* out) {
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    if (h.AceSize < sizeof(ACE_HEADER) || at + h.AceSize > acl->AclSize) return false;
    Ace a{h.AceType, h.AceFlags, 0, {}, {}};
    // 16 bytes is the least that holds the header, the mask and a SID's fixed 8 bytes.
    if ((h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE) && h.AceSize >= 16) {
      std::memcpy(&a.mask, base + at + 4, 4);
      const BYTE* sid = base + at + 8;
      if (8 + SidSize(sid) > h.AceSize) return false;
      // Only the SID itself is kept, so bytes after it in a larger entry are dropped when the
      // entry is rebuilt.
      a.sid.assign(sid, sid + SidSize(sid));
    } else {
      a.raw.assign(base + at, base + at + h.AceSize);
    }
    out->push_back(std::move(a));
    at += h.AceSize;
  }
  return true;
}

// The ACL header is written last, since the total size and count are known only after all entries
// are appended. AclSize equals the bytes used, so the result has no free space.
std::vector<BYTE> BuildAcl(const std::vector<Ace>& aces) {
  std::vector<BYTE> acl(sizeof(ACL));
  for (const Ace& a : aces) {
    if (!a.raw.empty()) {
      acl.insert(acl.end(), a.raw.begin(), a.raw.end());
      continue;
    }
    ACE_HEADER h{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    size_t at = acl.size();
    acl.resize(at + h.AceSize);
    std::memcpy(&acl[at], &h, sizeof h);
    std::memcpy(&acl[at + 4], &a.mask, 4);
    std::memcpy(&acl[at + 8], a.sid.data(), a.sid.size());
  }
  ACL header{ACL_REVISION, 0, static_cast<WORD>(acl.size()), static_cast<WORD>(aces.size()), 0};
  std::memcpy(acl.data(), &header, sizeof header);
  return acl;
}

// Returns the offset just past the last entry; AclSize minus this is the free space.
size_t AclUsed(const ACL* acl) {
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    at += h.AceSize;
  }
  return at;
}

// The new entry goes right after the last one, with zero flags. For example, a SID with two
// sub-authorities makes a 24-byte entry.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid) {
  if (!acl || !IsValidAcl(acl)) return Fail(ERROR_INVALID_ACL);
  if (!ValidSid(sid)) return Fail(ERROR_INVALID_SID);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(kErrorUnknownRevision);
  size_t used = AclUsed(acl);
  size_t size = 8 + SidSize(sid);
  // The test is against AclSize, not the caller's true buffer length.
  if (used + size > acl->AclSize) return Fail(kErrorAllottedSpaceExceeded);
  BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
  ACE_HEADER h{type, 0, static_cast<WORD>(size)};
  std::memcpy(at, &h, sizeof h);
  std::memcpy(at + 4, &mask, 4);
  std::memcpy(at + 8, sid, SidSize(sid));
  ++acl->AceCount;
  return TRUE;
}

PVOID LocalCopy(const void* data, size_t size) {
  void* p = LocalAlloc(LMEM_FIXED, size);
  // A zero size still allocates; only the copy is skipped.
  if (p && size) std::memcpy(p, data, size);
  return p;
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                              DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* pSid) {
  // Between 1 and 8 sub-authorities; those beyond count are ignored. The block comes zeroed from
  // LPTR and is released with FreeSid.
  if (!auth || !pSid || count == 0 || count > 8) return Fail(ERROR_INVALID_PARAMETER);
  DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  size_t size = 8 + 4 * size_t(count);
  BYTE* sid = static_cast<BYTE*>(LocalAlloc(LPTR, size));
  if (!sid) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  sid[0] = SID_REVISION;
  sid[1] = count;
  // The six authority bytes are copied as the caller gave them.
  std::memcpy(sid + 2, auth->Value, 6);
  std::memcpy(sid + 8, subs, 4 * size_t(count));
  *pSid = sid;
  return TRUE;
}

PVOID FreeSid(PSID pSid) {
  LocalFree(pSid);
  return nullptr;
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID pSid, DWORD* cbSid) {
  std::vector<BYTE> sid;
  if (!cbSid || !WellKnown(type, &sid)) return Fail(ERROR_INVALID_PARAMETER);
  // With no buffer or one too small, the required size is written back and the call fails, so
  // callers can query the size first. The domain SID argument is ignored.
  if (!pSid || *cbSid < sid.size()) {
    *cbSid = static_cast<DWORD>(sid.size());
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(pSid, sid.data(), sid.size());
  *cbSid = static_cast<DWORD>(sid.size());
  return TRUE;
}

BOOL IsWellKnownSid(PSID pSid, WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid;
  if (!ValidSid(pSid) || !WellKnown(type, &sid)) return FALSE;
  return SidSize(pSid) == sid.size() && std::memcmp(pSid, sid.data(), sid.size()) == 0;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!ValidSid(a) || !ValidSid(b)) return Fail(ERROR_INVALID_SID);
  // Cleared last error lets a caller tell a FALSE that means "not equal" from a failure.
  SetLastError(ERROR_SUCCESS);
  return SidSize(a) == SidSize(b) && std::memcmp(a, b, SidSize(a)) == 0;
}

DWORD GetLengthSid(PSID pSid) { return ValidSid(pSid) ? static_cast<DWORD>(SidSize(pSid)) : 0; }
BOOL IsValidSid(PSID pSid) { return ValidSid(pSid) ? TRUE : FALSE; }

BOOL CopySid(DWORD length, PSID dest, PSID src) {
  if (!ValidSid(src)) return Fail(ERROR_INVALID_SID);
  if (length < SidSize(src)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dest, src, SidSize(src));
  return TRUE;
}

PDWORD GetSidSubAuthority(PSID pSid, DWORD n) {
  SetLastError(ERROR_SUCCESS);
  // Points at sub-authority n, at offset 8 + 4n; the caller must keep n below the count.
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(pSid) + 8 + 4 * size_t(n));
}

PUCHAR GetSidSubAuthorityCount(PSID pSid) {
  SetLastError(ERROR_SUCCESS);
  return static_cast<PUCHAR>(pSid) + 1;
}

BOOL InitializeAcl(PACL pAcl, DWORD length, DWORD revision) {
  if (!pAcl) return Fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return Fail(ERROR_INVALID_PARAMETER);
  pAcl->AclRevision = static_cast<BYTE>(revision);
  pAcl->Sbz1 = 0;
  // The size is rounded down to a multiple of 4: 30 becomes 28.
  pAcl->AclSize = static_cast<WORD>(length & ~3u);
  pAcl->AceCount = 0;
  pAcl->Sbz2 = 0;
  return TRUE;
}

BOOL IsValidAcl(PACL pAcl) {
  if (!pAcl || pAcl->AclSize < sizeof(ACL)) return FALSE;
  // Revisions 2 to 4 pass; then every entry is walked for bounds through ParseAcl.
  if (pAcl->AclRevision < 2 || pAcl->AclRevision > 4) return FALSE;
  std::vector<Ace> aces;
  return ParseAcl(pAcl, &aces) ? TRUE : FALSE;
}

BOOL GetAce(PACL pAcl, DWORD index, LPVOID* pAce) {
  if (!pAcl || !pAce || index >= pAcl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
  BYTE* at = reinterpret_cast<BYTE*>(pAcl) + sizeof(ACL);
  // Steps by each header's AceSize; the result points into the ACL itself.
  for (DWORD i = 0; i < index; ++i) at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
  *pAce = at;
  return TRUE;
}

BOOL DeleteAce(PACL pAcl, DWORD index) {
  if (!pAcl || index >= pAcl->AceCount) return Fail(ERROR_INVALID_PARAMETER);
  LPVOID ace;
  GetAce(pAcl, index, &ace);
  BYTE* at = static_cast<BYTE*>(ace);
  WORD size = reinterpret_cast<ACE_HEADER*>(at)->AceSize;
  BYTE* end = reinterpret_cast<BYTE*>(pAcl) + AclUsed(pAcl);
  // The entries after the deleted one move down over it.
  std::memmove(at, at + size, static_cast<size_t>(end - at - size));
  // The freed tail is zeroed. AclSize stays the same, so the space becomes free.
  std::memset(end - size, 0, size);
  --pAcl->AceCount;
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD rev, DWORD mask, PSID sid) {
  return AddAce(pAcl, rev, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}
BOOL AddAccessDeniedAce(PACL pAcl, DWORD rev, DWORD mask, PSID sid) {
  return AddAce(pAcl, rev, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

BOOL GetAclInformation(PACL pAcl, LPVOID info, DWORD length, ACL_INFORMATION_CLASS cls) {
  if (!pAcl || !info) return Fail(ERROR_INVALID_PARAMETER);
  if (cls == AclSizeInformation) {
    if (length < sizeof(ACL_SIZE_INFORMATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* s = static_cast<ACL_SIZE_INFORMATION*>(info);
    s->AceCount = pAcl->AceCount;
    s->AclBytesInUse = static_cast<DWORD>(AclUsed(pAcl));
    // AclSize is the allotted size, so free bytes are what remains after the entries in use.
    s->AclBytesFree = pAcl->AclSize - s->AclBytesInUse;
    return TRUE;
  }
  if (cls == AclRevisionInformation) {
    if (length < sizeof(DWORD)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    *static_cast<DWORD*>(info) = pAcl->AclRevision;
    return TRUE;
  }
  return Fail(ERROR_INVALID_PARAMETER);
}

void BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W ea, LPWSTR name, DWORD permissions, ACCESS_MODE mode,
                                  DWORD inheritance) {
  ea->grfAccessPermissions = permissions;
  ea->grfAccessMode = mode;
  ea->grfInheritance = inheritance;
  ea->Trustee.pMultipleTrustee = nullptr;
  ea->Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  ea->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  ea->Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  // The name pointer is stored, not copied, so it must stay alive while ea is used.
  ea->Trustee.ptstrName = name;
}

DWORD SetEntriesInAclW(ULONG count, PEXPLICIT_ACCESS_W entries, PACL oldAcl, PACL* newAcl) {
  // Errors are returned, not put in last error. newAcl is cleared first, so it is null on every
  // failure.
  if (!newAcl || (count && !entries)) return ERROR_INVALID_PARAMETER;
  *newAcl = nullptr;
  std::vector<Ace> old;
  if (oldAcl) {
    if (!IsValidAcl(oldAcl) || !ParseAcl(oldAcl, &old)) return ERROR_INVALID_ACL;
  }
  std::vector<Ace> newDeny, newAllow;
  // Only parsed allow and deny entries are compared, by their SID bytes; raw entries never match.
  auto sameTrustee = [](const Ace& a, const std::vector<BYTE>& sid) { return a.raw.empty() && a.sid == sid; };
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESS_W& e = entries[i];
    std::vector<BYTE> sid;
    if (e.Trustee.TrusteeForm == TRUSTEE_IS_SID) {
      if (!ValidSid(e.Trustee.ptstrName)) return ERROR_INVALID_SID;
      const BYTE* p = reinterpret_cast<const BYTE*>(e.Trustee.ptstrName);
      sid.assign(p, p + SidSize(p));
    } else if (e.Trustee.TrusteeForm == TRUSTEE_IS_NAME) {
      if (!NameToSid(e.Trustee.ptstrName, &sid)) return ERROR_NONE_MAPPED;
    } else {
      return ERROR_INVALID_PARAMETER;
    }
    // Only the inheritance bits are kept, so INHERITED_ACE can never be set from an entry here.
    BYTE flags = static_cast<BYTE>(e.grfInheritance & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE |
                                                        NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE));
    auto dropOld = [&](BYTE type) {
      std::erase_if(old, [&](const Ace& a) { return a.type == type && !(a.flags & INHERITED_ACE) && sameTrustee(a, sid); });
    };
    switch (e.grfAccessMode) {
      case NOT_USED_ACCESS:
        break;
      case GRANT_ACCESS: {
        ACCESS_MASK mask = e.grfAccessPermissions;
        // Old explicit allows for the same trustee with identical flags are merged into one new
        // entry. An old mask 0x1 plus a grant of 0x2 gives one allow of 0x3.
        for (const Ace& a : old)
          if (a.type == ACCESS_ALLOWED_ACE_TYPE && !(a.flags & INHERITED_ACE) && sameTrustee(a, sid) && a.flags == flags)
            mask |= a.mask;
        std::erase_if(old, [&](const Ace& a) {
          return a.type == ACCESS_ALLOWED_ACE_TYPE && !(a.flags & INHERITED_ACE) && sameTrustee(a, sid) && a.flags == flags;
        });
        newAllow.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid, {}});
        break;
      }
      case SET_ACCESS:
        // Replaces what the trustee was allowed; entries that deny it stay.
        dropOld(ACCESS_ALLOWED_ACE_TYPE);
        // Allows added earlier in this call for the same SID are replaced too.
        std::erase_if(newAllow, [&](const Ace& a) { return a.sid == sid; });
        newAllow.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid, {}});
        break;
      case DENY_ACCESS:
        // Old denies are kept, so a trustee may end up with two deny entries.
        newDeny.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid, {}});
        break;
      case REVOKE_ACCESS:
        // Revoking removes allows, both old ones and those added earlier in this call; denies
        // stay.
        dropOld(ACCESS_ALLOWED_ACE_TYPE);
        std::erase_if(newAllow, [&](const Ace& a) { return a.sid == sid; });
        break;
      default:  // audit entries belong to SACLs
        return ERROR_INVALID_PARAMETER;
    }
  }
  // Canonical order: explicit denies, explicit allows, then inherited entries as they were.
  std::vector<Ace> result;
  // Raw entries are skipped here; they go at the end together with inherited entries.
  auto explicitOf = [&](BYTE type) {
    for (const Ace& a : old)
      if (a.raw.empty() && a.type == type && !(a.flags & INHERITED_ACE)) result.push_back(a);
  };
  result.insert(result.end(), newDeny.begin(), newDeny.end());
  explicitOf(ACCESS_DENIED_ACE_TYPE);
  result.insert(result.end(), newAllow.begin(), newAllow.end());
  explicitOf(ACCESS_ALLOWED_ACE_TYPE);
  for (const Ace& a : old)
    if (!a.raw.empty() || (a.flags & INHERITED_ACE)) result.push_back(a);
  std::vector<BYTE> bytes = BuildAcl(result);
  // AclSize is a WORD, so a larger ACL cannot be described.
  if (bytes.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  *newAcl = static_cast<PACL>(LocalCopy(bytes.data(), bytes.size()));
  return *newAcl ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kErrorUnknownRevision);
  // The absolute form ends up with no owner, control 0, and no DACL present.
  std::memset(sd, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<SECURITY_DESCRIPTOR*>(sd)->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  if (!sd) return FALSE;
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return FALSE;
  if (d->Owner && !ValidSid(d->Owner)) return FALSE;
  // A present DACL with a null pointer is accepted.
  if ((d->Control & SE_DACL_PRESENT) && d->Dacl && !IsValidAcl(d->Dacl)) return FALSE;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kErrorUnknownRevision);
  // A self-relative descriptor holds offsets rather than pointers, so it cannot take a pointer.
  if (d->Control & SE_SELF_RELATIVE) return Fail(ERROR_INVALID_SECURITY_DESCR);
  if (present) {
    d->Control |= SE_DACL_PRESENT;
    // The pointer is stored, not the ACL, so the ACL must outlive the descriptor.
    d->Dacl = dacl;
    if (defaulted)
      d->Control |= SE_DACL_DEFAULTED;
    else
      d->Control &= ~SE_DACL_DEFAULTED;
  } else {
    d->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    d->Dacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (!sd || !present || !dacl) return Fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kErrorUnknownRevision);
  *present = (d->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  // When no DACL is present, *dacl and *defaulted are left as they were.
  if (*present) {
    *dacl = d->Dacl;
    if (defaulted) *defaulted = (d->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  }
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted) {
  if (!sd) return Fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(kErrorUnknownRevision);
  d->Owner = owner;
  if (defaulted)
    d->Control |= SE_OWNER_DEFAULTED;
  else
    d->Control &= ~SE_OWNER_DEFAULTED;
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  if (!sd || !owner || !defaulted) return Fail(ERROR_INVALID_PARAMETER);
  auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
  *owner = d->Owner;
  *defaulted = (d->Control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* ppsidOwner,
                      PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl, PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (type != SE_KERNEL_OBJECT && type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  if ((info & OWNER_SECURITY_INFORMATION) && !ppsidOwner && !ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  if ((info & DACL_SECURITY_INFORMATION) && !ppDacl && !ppSecurityDescriptor) return ERROR_INVALID_PARAMETER;
  SecurityDescriptorModel model;
  // The current-process pseudo handle has no table object, so its owner is taken from the
  // effective uid.
  if (handle == GetCurrentProcess()) {
    model.owner = AccountSid(static_cast<unsigned>(geteuid()));
  } else {
    auto object = LookupHandle(handle);
    if (!object) return ERROR_INVALID_HANDLE;
    if (DWORD err = object->GetSecurity(&model)) return err;
  }
  // One block: the descriptor, then the owner, then the DACL.
  bool wantOwner = (info & OWNER_SECURITY_INFORMATION) != 0;
  bool wantDacl = (info & DACL_SECURITY_INFORMATION) != 0;
  size_t ownerAt = sizeof(SECURITY_DESCRIPTOR);
  size_t ownerSize = wantOwner ? model.owner.size() : 0;
  // The DACL offset is rounded up to 8. An owner ending at 52 puts the DACL at 56.
  size_t daclAt = (ownerAt + ownerSize + 7) & ~size_t(7);
  // A present DACL with no bytes becomes SE_DACL_PRESENT with a null Dacl pointer.
  size_t daclSize = wantDacl && model.daclPresent ? model.dacl.size() : 0;
  BYTE* block = static_cast<BYTE*>(LocalAlloc(LPTR, daclAt + daclSize));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  if (ownerSize) {
    std::memcpy(block + ownerAt, model.owner.data(), ownerSize);
    sd->Owner = block + ownerAt;
  }
  if (wantDacl && model.daclPresent) {
    sd->Control |= SE_DACL_PRESENT;
    if (daclSize) {
      std::memcpy(block + daclAt, model.dacl.data(), daclSize);
      sd->Dacl = reinterpret_cast<PACL>(block + daclAt);
    }
  }
  // Every pointer handed out points into the single block. Group and SACL are always reported as
  // null.
  if (ppsidOwner) *ppsidOwner = wantOwner ? sd->Owner : nullptr;
  if (ppsidGroup) *ppsidGroup = nullptr;
  if (ppDacl) *ppDacl = wantDacl ? sd->Dacl : nullptr;
  if (ppSacl) *ppSacl = nullptr;
  if (ppSecurityDescriptor)
    *ppSecurityDescriptor = sd;
  else
    LocalFree(block);  // the caller asked for nothing that points into it
  return ERROR_SUCCESS;
}

DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID psidOwner, PSID,
                      PACL pDacl, PACL) {
  if (type != SE_KERNEL_OBJECT && type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  auto object = LookupHandle(handle);
  if (!object) return ERROR_INVALID_HANDLE;
  SecurityDescriptorModel current;
  if (DWORD err = object->GetSecurity(&current)) return err;
  // The owner is compared byte for byte with the current owner, and any other owner is refused.
  if (info & OWNER_SECURITY_INFORMATION) {
    // Taking ownership needs privileges the layer does not model; only the same owner passes.
    if (!ValidSid(psidOwner)) return ERROR_INVALID_OWNER;
    if (std::vector<BYTE>(static_cast<BYTE*>(psidOwner), static_cast<BYTE*>(psidOwner) + SidSize(psidOwner)) !=
        current.owner)
      return ERROR_INVALID_OWNER;
  }
  if (info & DACL_SECURITY_INFORMATION) {
    // A null pDacl is passed on as present with no bytes.
    if (pDacl && !IsValidAcl(pDacl)) return ERROR_INVALID_ACL;
    std::vector<BYTE> bytes;
    // AclSize bytes are copied, so free space inside the ACL is kept as well.
    if (pDacl) bytes.assign(reinterpret_cast<BYTE*>(pDacl), reinterpret_cast<BYTE*>(pDacl) + pDacl->AclSize);
    if (DWORD err = object->SetDacl(true, std::move(bytes))) return err;
  }
  return ERROR_SUCCESS;
}

namespace platform::posix {

std::vector<BYTE> AccountSid(unsigned uid) {
  // uid 0 maps to the local system SID; any other uid goes to UserSid.
  if (uid != 0) return UserSid(uid);
  return MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID});
}

}  // namespace platform::posix

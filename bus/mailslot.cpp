/*
 * Owns a server mailslot whose reads run through a pool I/O binding. Create opens the overlapped
 * mailslot, stores the handle, and starts the binding with the four static callbacks and this
 * object as their context. The pool calls OnIoRead to issue reads, OnIoSize to size the buffer and
 * OnIoData to pass each message to the receive callback. Error clears the handle when reading can
 * no longer go on. Close tears the binding down and resets every field, so the object can be
 * created again; GrantInteractiveWrite edits a mailslot's DACL on its own.
 */
#include "bus/mailslot.h"

#include "bus/trace.h"
#include "platform/overlapped_mailslot.h"

namespace {
constexpr DWORD kInteractiveWriteMask = 0x0012019E;  // FILE_GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_READ_EA
constexpr DWORD kNoDacl = 1336;                      // ERROR_INVALID_ACL
constexpr DWORD kNoMessage = 50;
constexpr uint32_t kLargeBuffer = 0xFFFF;
constexpr uint32_t kSmallBuffer = 4096;
}  // namespace

const ObPoolIoCallbacks ObMailslot::kCallbacks = {ObMailslot::OnIoData, ObMailslot::OnIoRead, ObMailslot::OnIoSize,
                                                  ObMailslot::Error};

ObMailslot::ObMailslot() = default;

ObMailslot::~ObMailslot() { Close(); }

bool ObMailslot::IsOpen() const {
  HANDLE h = handle.load();
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

DWORD ObMailslot::Create(const wchar_t* path, ObPool* usePool, ObMailslotReceive callback, void* callbackContext,
                         uint32_t maximumSize, uint32_t flags, LPSECURITY_ATTRIBUTES securityAttributes) {
  if (!path) return ERROR_INVALID_PARAMETER;
  // Creating an open mailslot again returns 0 and ignores the new arguments.
  if (IsOpen()) return 0;
  // A binding whose handle was forgotten after a fatal read error is let go first.
  if (poolIo) Close();

  name = path;
  // Any pool that is not of kind kUsable, null included, is replaced by the default pool.
  pool = (usePool && usePool->kind == ObPool::kUsable) ? usePool : &ObPool::Default();
  maximumMessageSize = maximumSize;
  ioFlags = flags;
  security = securityAttributes;

  HANDLE h = platform::CreateOverlappedMailslot(path, maximumSize, MAILSLOT_WAIT_FOREVER, securityAttributes);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    DWORD error = GetLastError();
    // A failure that leaves no last error is reported as ERROR_INVALID_NAME, so the caller never
    // sees 0 for a failed open.
    if (error == 0) error = ERROR_INVALID_NAME;
    if (TraceEnabled())
      Trace("Slot", 0, L"CreateMailslot( \"%s\", *Mailslot:0x%zx, Env:0x%zx, IoFlags:0x%x ) = %s\n", path,
            reinterpret_cast<size_t>(h), reinterpret_cast<size_t>(pool->Environment()), flags,
            FormatErrorText(error).c_str());
    return error;
  }
  // The callback and its context are set before StartIo, so a message delivered as soon as reads
  // begin already finds them.
  receive = callback;
  receiveContext = callbackContext;
  handle.store(h);

  ObPoolIo* io = nullptr;
  DWORD error = pool->StartIo(&io, h, kCallbacks, this, flags);
  if (error) {
    // StartIo never closes the handle it was given when it fails.
    CloseHandle(h);
    handle.store(nullptr);
    return error;
  }
  poolIo = io;
  return 0;
}

DWORD ObMailslot::OnData(uint8_t* bytes, uint32_t size, PTP_CALLBACK_INSTANCE delivery) {
  if (!receive) return 0;
  return receive(bytes, size, receiveContext, this, delivery);
}

DWORD ObMailslot::Close() {
  // Raised for the length of the teardown so that Error does not trace the errors caused by the
  // close itself.
  closing.store(1);
  if (poolIo) {
    poolIo->Close(nullptr, true);
    poolIo->Release();
    if (pool) pool->ReleaseObject();
  }
  handle.store(nullptr);
  poolIo = nullptr;
  closing.store(0);
  pool = nullptr;
  name.clear();
  maximumMessageSize = 0;
  ioFlags = 0;
  receive = nullptr;
  receiveContext = nullptr;
  return 0;
}

void ObMailslot::OnIoData(HANDLE, uint8_t* bytes, uint32_t size, void* context, PTP_CALLBACK_INSTANCE delivery) {
  static_cast<ObMailslot*>(context)->OnData(bytes, size, delivery);
}

DWORD ObMailslot::OnIoRead(HANDLE h, uint8_t* buffer, uint32_t capacity, DWORD* bytesRead, ObIoSlot* slot, void*) {
  return ReadFile(h, buffer, capacity, bytesRead, &slot->overlapped) ? 0 : GetLastError();
}

DWORD ObMailslot::OnIoSize(HANDLE h, uint32_t mode, uint32_t, uint32_t* size, uint64_t*, ObIoSlot*, void*) {
  if (mode == ObIoSizePeriodic) {
    // A buffer that grew past 0xFFFF bytes is brought back to 4096, so one large message does not
    // keep a large buffer in place.
    if (size && *size > kLargeBuffer) *size = kSmallBuffer;
    return 0;
  }
  if (mode == ObIoSizeTooSmall) {
    if (!h || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD next = 0;
    // After a read found the buffer too small, the size of the next waiting message becomes the
    // new size; when no message is waiting, size 0 and error 50 are returned.
    if (!GetMailslotInfo(h, nullptr, &next, nullptr, nullptr)) return GetLastError();
    if (next == MAILSLOT_NO_MESSAGE) {
      if (size) *size = 0;
      return kNoMessage;
    }
    if (size) *size = next;
    return 0;
  }
  return 0;
}

void ObMailslot::Error(HANDLE h, DWORD error, ObIoSlot*, void* context) {
  auto* self = static_cast<ObMailslot*>(context);
  if (!self) return;
  if (!self->closing.load() && error != 0 && TraceEnabled())
    Trace("Slot", 0, L"Error( Mailslot:0x%zx ) = %s\n", reinterpret_cast<size_t>(h), FormatErrorText(error).c_str());
  // After any of these three errors the handle cannot be read any more; clearing it makes IsOpen
  // false, and the next Create first closes the leftover binding.
  if (error == ERROR_INVALID_HANDLE || error == ERROR_HANDLE_EOF || error == ERROR_OPERATION_ABORTED)
    self->handle.store(nullptr);
}

DWORD GrantInteractiveWrite(HANDLE mailslot) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr;
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive))
    return GetLastError();
  if (!mailslot || mailslot == INVALID_HANDLE_VALUE) {
    FreeSid(interactive);
    return ERROR_INVALID_HANDLE;
  }

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = GetSecurityInfo(mailslot, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor);
  // A null DACL, which grants everyone access, is reported as ERROR_INVALID_ACL rather than
  // edited.
  if (error == 0 && !dacl) error = kNoDacl;
  if (error) {
    if (descriptor) LocalFree(descriptor);
    FreeSid(interactive);
    return error;
  }

  int matched = 0, deleted = 0;
  // Walks backward so that DeleteAce at i does not shift the ACEs still to visit. Allow ACEs for
  // INTERACTIVE with exactly the write mask are counted, and those with any other mask are removed
  // from dacl in place.
  for (DWORD i = dacl->AceCount; i-- > 0;) {
    LPVOID ace = nullptr;
    if (!GetAce(dacl, i, &ace) || !ace) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if (!EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), interactive)) continue;
    if (allowed->Mask == kInteractiveWriteMask) {
      ++matched;
    } else if (DeleteAce(dacl, i)) {
      ++deleted;
    }
  }

  // Nothing is written back when an exact entry exists and none was removed.
  if (deleted == 0 && matched > 0) {
    LocalFree(descriptor);
    FreeSid(interactive);
    return 0;
  }

  EXPLICIT_ACCESS_W access = {};
  access.grfAccessPermissions = kInteractiveWriteMask;
  // SET_ACCESS leaves the SID with this one mask. SetEntriesInAclW builds a new ACL that is freed
  // on its own, apart from the descriptor that holds dacl.
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(interactive);
  PACL updated = nullptr;
  error = SetEntriesInAclW(1, &access, dacl, &updated);
  if (error == 0)
    error = SetSecurityInfo(mailslot, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr);
  if (updated) LocalFree(updated);
  LocalFree(descriptor);
  FreeSid(interactive);
  return error;
}

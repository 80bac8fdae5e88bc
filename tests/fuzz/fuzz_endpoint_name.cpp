// Endpoint and mailslot names from outside (a request's reply-to name): the name checks, the
// expansion into a mailslot path and the mailslot's own name rules. Control bit 0 takes the rest
// as raw wide code units (any value, four bytes each), else as narrow text converted as the bus
// converts a reply-to name. A mailslot that could be made must be found again under its name.
#include <cstdint>
#include <cstring>
#include <string>

#include "bus/endpoint_name.h"
#include "platform/win32.h"

namespace {

std::wstring NameOf(const uint8_t* data, size_t size, bool raw) {
  std::wstring name;
  if (raw) {
    for (size_t i = 0; i + 4 <= size; i += 4) {
      uint32_t unit;
      std::memcpy(&unit, data + i, 4);
      if (unit != 0) name.push_back(static_cast<wchar_t>(unit));
    }
    return name;
  }
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const int needed = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), static_cast<int>(narrow.size()), nullptr, 0);
  if (needed <= 0) return name;
  name.resize(static_cast<size_t>(needed));
  MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), static_cast<int>(narrow.size()), name.data(), needed);
  name.resize(std::wcslen(name.c_str()));
  return name;
}

void MakeAndFind(const std::wstring& path) {
  HANDLE slot = CreateMailslotW(path.c_str(), 0, 0, nullptr);
  if (slot == INVALID_HANDLE_VALUE) return;
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writer == INVALID_HANDLE_VALUE) __builtin_trap();  // made, yet not found under its name
  CloseHandle(writer);
  CloseHandle(slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::wstring name = NameOf(data + 1, size - 1, data[0] & 1);
  ObCheckEndpointName(name.c_str());
  wchar_t path[ObMaxEndpointName];
  if (ExpandMailslotName(name.c_str(), path)[0] != L'\0') MakeAndFind(path);
  // The mailslot's rules on their own, without the bus's name checks in front.
  MakeAndFind(L"\\\\.\\mailslot\\" + name);
  return 0;
}

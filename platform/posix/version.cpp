// Version resources: GetFileVersionInfoW reads the version record from the ELF file's
// ".ostrik_version" section and lays it out as a block that VerQueryValueW answers from.
#include <elf.h>
#include <wctype.h>

#include <cstring>
#include <fstream>

#include "platform/posix/internal/object.h"
#include "platform/posix/internal/path.h"
#include "platform/posix/internal/version_record.h"
#include "platform/text.h"

using namespace platform::posix;

namespace {

// Reported once the file opens but yields no valid version record.
constexpr DWORD kErrorResourceTypeNotFound = 1813;
// Seven letters plus the terminating zero fill the eight bytes that VerQueryValueW checks to
// recognise a block made by GetFileVersionInfoW.
constexpr char kBlockMagic[8] = "OSTVBLK";
// The room for each string, terminator included; SetText cuts longer text to 63 characters.
constexpr size_t kTextChars = 64;

enum { kFileVersion, kProductVersion, kProductName, kFileDescription, kTextCount };
const wchar_t* const kTextNames[kTextCount] = {L"FileVersion", L"ProductVersion", L"ProductName", L"FileDescription"};

// The whole layout that is copied into the caller's buffer; VerQueryValueW hands out pointers into
// that buffer, so they live only as long as it does.
struct Block {
  char magic[8];
  VS_FIXEDFILEINFO fixed;
  DWORD translation;  // language in the low word, code page in the high word
  wchar_t text[kTextCount][kTextChars];
};

// Takes only 64-bit ELF files and reads the record from the start of the first section named
// kVersionSection. The error switches once the file opens, so every later failure reports a
// missing record.
bool ReadRecord(const std::string& path, VersionRecord* out, DWORD* error) {
  *error = ERROR_FILE_NOT_FOUND;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  *error = kErrorResourceTypeNotFound;
  Elf64_Ehdr eh;
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  // A matching entry size lets the section headers be read straight into the vector, and the
  // name-table index must lie among them.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr))))
    return false;
  const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
  // Caps the name table at 16 MiB before allocating it.
  if (strtab.sh_size > (1u << 24)) return false;
  std::string names(strtab.sh_size, '\0');
  in.seekg(static_cast<std::streamoff>(strtab.sh_offset));
  if (!in.read(names.data(), static_cast<std::streamsize>(names.size()))) return false;
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_name >= names.size() || std::strcmp(names.c_str() + s.sh_name, kVersionSection) != 0) continue;
    // The first matching section decides: a short one, or one with no bytes in the file, fails
    // instead of a later one being tried.
    if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(VersionRecord)) return false;
    in.seekg(static_cast<std::streamoff>(s.sh_offset));
    if (!in.read(reinterpret_cast<char*>(out), sizeof *out)) return false;
    if (std::memcmp(out->magic, kVersionMagic, sizeof kVersionMagic) != 0) return false;
    // Forces terminators so that SetText never reads past the fields, whatever the file holds.
    out->fileVersion[sizeof out->fileVersion - 1] = 0;
    out->productName[sizeof out->productName - 1] = 0;
    return true;
  }
  return false;
}

void SetText(wchar_t* dest, const char* utf8) {
  std::wstring w = platform::ToWide(utf8);
  if (w.size() >= kTextChars) w.resize(kTextChars - 1);
  std::copy(w.begin(), w.end(), dest);
  dest[w.size()] = 0;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towlower(static_cast<wint_t>(a[i])) != towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

}  // namespace

// Parses the file fully so that a missing record fails here, but the size it reports is always
// sizeof(Block).
DWORD GetFileVersionInfoSizeW(LPCWSTR name, LPDWORD handle) {
  if (handle) *handle = 0;
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  VersionRecord record;
  DWORD error;
  if (!ReadRecord(ToNativePath(name), &record, &error)) {
    SetLastError(error);
    return 0;
  }
  return sizeof(Block);
}

BOOL GetFileVersionInfoW(LPCWSTR name, DWORD, DWORD len, LPVOID data) {
  if (!name || !data) return Fail(ERROR_INVALID_PARAMETER);
  VersionRecord record;
  DWORD error;
  if (!ReadRecord(ToNativePath(name), &record, &error)) return Fail(error);
  // A short buffer would cut the block that VerQueryValueW later walks: refuse it.
  if (len < sizeof(Block)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  Block b{};
  std::memcpy(b.magic, kBlockMagic, sizeof b.magic);
  b.fixed.dwSignature = VS_FFI_SIGNATURE;
  b.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  b.fixed.dwFileVersionMS = (DWORD(record.version[0]) << 16) | record.version[1];
  b.fixed.dwFileVersionLS = (DWORD(record.version[2]) << 16) | record.version[3];
  b.fixed.dwProductVersionMS = b.fixed.dwFileVersionMS;
  b.fixed.dwProductVersionLS = b.fixed.dwFileVersionLS;
  b.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  b.fixed.dwFileOS = VOS_NT_WINDOWS32;
  b.fixed.dwFileType = VFT_APP;
  b.translation = 0x04B00409;  // U.S. English, Unicode
  SetText(b.text[kFileVersion], record.fileVersion);
  // ProductVersion repeats the file version text, and FileDescription repeats the product name.
  SetText(b.text[kProductVersion], record.fileVersion);
  SetText(b.text[kProductName], record.productName);
  SetText(b.text[kFileDescription], record.productName);
  std::memcpy(data, &b, sizeof b);
  return TRUE;
}

// Answers in place from the caller's block. '/' counts as '\\' and trailing separators drop, so an
// empty path or "\\" gives the fixed info. Names compare without case, and a string's length
// counts characters including the terminator.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub, LPVOID* out, PUINT len) {
  if (!block || !sub || !out || !len) return Fail(ERROR_INVALID_PARAMETER);
  Block* b = const_cast<Block*>(static_cast<const Block*>(block));
  *out = nullptr;
  *len = 0;
  // Output was cleared first, so every failure leaves a null pointer and a zero length.
  if (std::memcmp(b->magic, kBlockMagic, sizeof b->magic) != 0) return Fail(ERROR_INVALID_DATA);
  std::wstring path(sub);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  if (path.empty() || path == L"\\") {
    *out = &b->fixed;
    *len = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
  }
  if (EqualNoCase(path, L"\\VarFileInfo\\Translation")) {
    *out = &b->translation;
    *len = sizeof(DWORD);
    return TRUE;
  }
  // This is the only string table, matching the single translation entry.
  const std::wstring prefix = L"\\StringFileInfo\\040904b0\\";
  if (path.size() > prefix.size() && EqualNoCase(path.substr(0, prefix.size()), prefix)) {
    std::wstring key = path.substr(prefix.size());
    for (int i = 0; i < kTextCount; ++i) {
      // An empty string counts as absent.
      if (EqualNoCase(key, kTextNames[i]) && b->text[i][0]) {
        *out = b->text[i];
        *len = static_cast<UINT>(wcslen(b->text[i]) + 1);
        return TRUE;
      }
    }
  }
  return Fail(kErrorResourceTypeNotFound);
}

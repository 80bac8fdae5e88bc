#pragma once

// On-disk PE/COFF structures, laid out exactly as in the file (little-endian hosts only).

#include <cstddef>
#include <cstdint>

namespace pe_image {
namespace pe_win {

inline constexpr std::uint16_t image_dos_signature = 0x5A4D;
// Spans all four bytes of Signature, so its upper two bytes must be zero in the file for a match.
inline constexpr std::uint32_t image_nt_signature = 0x00004550;
// Magic is the first field of both optional-header variants, so it can be read before knowing
// which struct applies: 0x10B selects image_optional_header32 and 0x20B selects
// image_optional_header64.
inline constexpr std::uint16_t image_nt_optional_hdr32_magic = 0x10B;
inline constexpr std::uint16_t image_nt_optional_hdr64_magic = 0x20B;
// Fixes the DataDirectory array at 16 entries; under the PE format only the first
// NumberOfRvaAndSizes entries are meaningful, so an index must be checked against that count as
// well.
inline constexpr std::uint32_t image_numberof_directory_entries = 16;
// Name holds at most this many bytes and has no terminating NUL when all eight are used, so it
// must be read with a length bound.
inline constexpr std::uint32_t image_sizeof_short_name = 8;

// Indices into DataDirectory; each entry gives the RVA and byte size of one table, and a size of
// zero means the table is absent.
inline constexpr std::uint32_t image_directory_entry_export = 0;
inline constexpr std::uint32_t image_directory_entry_import = 1;
inline constexpr std::uint32_t image_directory_entry_resource = 2;
inline constexpr std::uint32_t image_directory_entry_exception = 3;
// Unlike the others, this entry's VirtualAddress is a file offset under the PE format, not an RVA.
inline constexpr std::uint32_t image_directory_entry_security = 4;
inline constexpr std::uint32_t image_directory_entry_basereloc = 5;
inline constexpr std::uint32_t image_directory_entry_debug = 6;
inline constexpr std::uint32_t image_directory_entry_architecture = 7;
inline constexpr std::uint32_t image_directory_entry_globalptr = 8;
inline constexpr std::uint32_t image_directory_entry_tls = 9;
inline constexpr std::uint32_t image_directory_entry_load_config = 10;
inline constexpr std::uint32_t image_directory_entry_bound_import = 11;
inline constexpr std::uint32_t image_directory_entry_iat = 12;
inline constexpr std::uint32_t image_directory_entry_delay_import = 13;
inline constexpr std::uint32_t image_directory_entry_com_descriptor = 14;

struct image_dos_header {
    std::uint16_t e_magic;
    std::uint16_t e_cblp;
    std::uint16_t e_cp;
    std::uint16_t e_crlc;
    std::uint16_t e_cparhdr;
    std::uint16_t e_minalloc;
    std::uint16_t e_maxalloc;
    std::uint16_t e_ss;
    std::uint16_t e_sp;
    std::uint16_t e_csum;
    std::uint16_t e_ip;
    std::uint16_t e_cs;
    std::uint16_t e_lfarlc;
    std::uint16_t e_ovno;
    std::uint16_t e_res[4];
    std::uint16_t e_oemid;
    std::uint16_t e_oeminfo;
    std::uint16_t e_res2[10];
    // File offset of the NT headers; it is declared signed, so a value read from a file may be
    // negative and must be range-checked before use.
    std::int32_t e_lfanew;
};

struct image_file_header {
    std::uint16_t Machine;
    // Count of image_section_header records that follow the optional header.
    std::uint16_t NumberOfSections;
    std::uint32_t TimeDateStamp;
    std::uint32_t PointerToSymbolTable;
    std::uint32_t NumberOfSymbols;
    // Actual byte size of the optional header in the file; the section table starts at the
    // optional header's offset plus this value, e.g. e_lfanew 0x80 gives 0x80 + 24 + 224 = 0x178
    // for a full PE32 header.
    std::uint16_t SizeOfOptionalHeader;
    std::uint16_t Characteristics;
};

struct image_data_directory {
    std::uint32_t VirtualAddress;
    std::uint32_t Size;
};

struct image_optional_header32 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion;
    std::uint8_t MinorLinkerVersion;
    std::uint32_t SizeOfCode;
    std::uint32_t SizeOfInitializedData;
    std::uint32_t SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint;
    std::uint32_t BaseOfCode;
    // Present only in PE32; its absence in PE32+ lets ImageBase widen to eight bytes at the same
    // offset 24.
    std::uint32_t BaseOfData;
    std::uint32_t ImageBase;
    std::uint32_t SectionAlignment;
    std::uint32_t FileAlignment;
    std::uint16_t MajorOperatingSystemVersion;
    std::uint16_t MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion;
    std::uint16_t MinorImageVersion;
    std::uint16_t MajorSubsystemVersion;
    std::uint16_t MinorSubsystemVersion;
    std::uint32_t Win32VersionValue;
    std::uint32_t SizeOfImage;
    std::uint32_t SizeOfHeaders;
    std::uint32_t CheckSum;
    std::uint16_t Subsystem;
    std::uint16_t DllCharacteristics;
    std::uint32_t SizeOfStackReserve;
    std::uint32_t SizeOfStackCommit;
    std::uint32_t SizeOfHeapReserve;
    std::uint32_t SizeOfHeapCommit;
    std::uint32_t LoaderFlags;
    std::uint32_t NumberOfRvaAndSizes;
    image_data_directory DataDirectory[image_numberof_directory_entries];
};

struct image_optional_header64 {
    std::uint16_t Magic;
    std::uint8_t MajorLinkerVersion;
    std::uint8_t MinorLinkerVersion;
    std::uint32_t SizeOfCode;
    std::uint32_t SizeOfInitializedData;
    std::uint32_t SizeOfUninitializedData;
    std::uint32_t AddressOfEntryPoint;
    std::uint32_t BaseOfCode;
    std::uint64_t ImageBase;
    std::uint32_t SectionAlignment;
    std::uint32_t FileAlignment;
    std::uint16_t MajorOperatingSystemVersion;
    std::uint16_t MinorOperatingSystemVersion;
    std::uint16_t MajorImageVersion;
    std::uint16_t MinorImageVersion;
    std::uint16_t MajorSubsystemVersion;
    std::uint16_t MinorSubsystemVersion;
    std::uint32_t Win32VersionValue;
    std::uint32_t SizeOfImage;
    std::uint32_t SizeOfHeaders;
    std::uint32_t CheckSum;
    std::uint16_t Subsystem;
    std::uint16_t DllCharacteristics;
    std::uint64_t SizeOfStackReserve;
    std::uint64_t SizeOfStackCommit;
    std::uint64_t SizeOfHeapReserve;
    std::uint64_t SizeOfHeapCommit;
    std::uint32_t LoaderFlags;
    std::uint32_t NumberOfRvaAndSizes;
    image_data_directory DataDirectory[image_numberof_directory_entries];
};

struct image_nt_headers32 {
    std::uint32_t Signature;
    image_file_header FileHeader;
    image_optional_header32 OptionalHeader;
};

struct image_nt_headers64 {
    std::uint32_t Signature;
    image_file_header FileHeader;
    image_optional_header64 OptionalHeader;
};

struct image_section_header {
    std::uint8_t Name[image_sizeof_short_name];
    std::uint32_t VirtualSize;
    // RVA where the section starts in memory; an RVA r inside the section maps to file offset
    // PointerToRawData + (r - VirtualAddress), e.g. VirtualAddress 0x1000, PointerToRawData 0x400
    // and r 0x1234 give 0x634.
    std::uint32_t VirtualAddress;
    // Bytes actually stored in the file; when this is smaller than VirtualSize, the rest of the
    // section is zero-filled in memory, and RVAs past it have no file offset.
    std::uint32_t SizeOfRawData;
    std::uint32_t PointerToRawData;
    std::uint32_t PointerToRelocations;
    std::uint32_t PointerToLinenumbers;
    std::uint16_t NumberOfRelocations;
    std::uint16_t NumberOfLinenumbers;
    std::uint32_t Characteristics;
};

struct image_export_directory {
    std::uint32_t Characteristics;
    std::uint32_t TimeDateStamp;
    std::uint16_t MajorVersion;
    std::uint16_t MinorVersion;
    std::uint32_t Name;
    // Added to an index into AddressOfFunctions to form the exported ordinal, e.g. Base 1 and slot
    // 3 give ordinal 4.
    std::uint32_t Base;
    std::uint32_t NumberOfFunctions;
    std::uint32_t NumberOfNames;
    std::uint32_t AddressOfFunctions;
    // AddressOfNames and AddressOfNameOrdinals are parallel arrays of NumberOfNames entries; the
    // 16-bit value at position i is the AddressOfFunctions slot for the i-th name.
    std::uint32_t AddressOfNames;
    std::uint32_t AddressOfNameOrdinals;
};

struct image_import_descriptor {
    // RVA of the lookup table that names each import; FirstThunk points at the import address
    // table, which the loader overwrites with resolved addresses, so after loading only
    // OriginalFirstThunk still holds the names.
    std::uint32_t OriginalFirstThunk;
    std::uint32_t TimeDateStamp;
    std::uint32_t ForwarderChain;
    std::uint32_t Name;
    std::uint32_t FirstThunk;
};

// Named by the layout traits; nothing reads them.
struct image_tls_directory32 {
    std::uint32_t StartAddressOfRawData;
    std::uint32_t EndAddressOfRawData;
    std::uint32_t AddressOfIndex;
    std::uint32_t AddressOfCallBacks;
    std::uint32_t SizeOfZeroFill;
    std::uint32_t Characteristics;
};

struct image_tls_directory64 {
    std::uint64_t StartAddressOfRawData;
    std::uint64_t EndAddressOfRawData;
    std::uint64_t AddressOfIndex;
    std::uint64_t AddressOfCallBacks;
    std::uint32_t SizeOfZeroFill;
    std::uint32_t Characteristics;
};

struct image_load_config_directory32 {
    std::uint32_t Size;
    std::uint32_t TimeDateStamp;
    std::uint16_t MajorVersion;
    std::uint16_t MinorVersion;
    std::uint32_t GlobalFlagsClear;
    std::uint32_t GlobalFlagsSet;
    std::uint32_t CriticalSectionDefaultTimeout;
    std::uint32_t DeCommitFreeBlockThreshold;
    std::uint32_t DeCommitTotalFreeThreshold;
    std::uint32_t LockPrefixTable;
    std::uint32_t MaximumAllocationSize;
    std::uint32_t VirtualMemoryThreshold;
    std::uint32_t ProcessHeapFlags;
    std::uint32_t ProcessAffinityMask;
    std::uint16_t CSDVersion;
    std::uint16_t Reserved1;
    std::uint32_t EditList;
    std::uint32_t SecurityCookie;
    std::uint32_t SEHandlerTable;
    std::uint32_t SEHandlerCount;
};

struct image_load_config_directory64 {
    std::uint32_t Size;
    std::uint32_t TimeDateStamp;
    std::uint16_t MajorVersion;
    std::uint16_t MinorVersion;
    std::uint32_t GlobalFlagsClear;
    std::uint32_t GlobalFlagsSet;
    std::uint32_t CriticalSectionDefaultTimeout;
    std::uint64_t DeCommitFreeBlockThreshold;
    std::uint64_t DeCommitTotalFreeThreshold;
    std::uint64_t LockPrefixTable;
    std::uint64_t MaximumAllocationSize;
    std::uint64_t VirtualMemoryThreshold;
    std::uint64_t ProcessAffinityMask;
    std::uint32_t ProcessHeapFlags;
    std::uint16_t CSDVersion;
    std::uint16_t Reserved1;
    std::uint64_t EditList;
    std::uint64_t SecurityCookie;
    std::uint64_t SEHandlerTable;
    std::uint64_t SEHandlerCount;
};

// Each size below follows from the field widths with no padding, e.g. the DOS header has 30 uint16
// fields (60 bytes) and then e_lfanew at 60, giving 64.
static_assert(sizeof(image_dos_header) == 64);
static_assert(offsetof(image_dos_header, e_lfanew) == 60);
static_assert(sizeof(image_file_header) == 20);
// The 96 bytes of fixed fields (NumberOfRvaAndSizes at 92, plus 4) and 16 directories of 8 bytes
// give 224; the 64-bit header's fixed part ends at 112, giving 240.
static_assert(sizeof(image_optional_header32) == 224);
static_assert(sizeof(image_optional_header64) == 240);
// The 4-byte Signature and the 20-byte file header place OptionalHeader at 24, so 4 + 20 + 224 =
// 248 and 4 + 20 + 240 = 264.
static_assert(sizeof(image_nt_headers32) == 248);
static_assert(sizeof(image_nt_headers64) == 264);
static_assert(offsetof(image_nt_headers32, OptionalHeader) == 24);
static_assert(offsetof(image_nt_headers64, OptionalHeader) == 24);
static_assert(offsetof(image_optional_header32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(image_optional_header64, NumberOfRvaAndSizes) == 108);
// Checks that the widened ImageBase did not shift the later 64-bit fields off their expected
// offsets.
static_assert(offsetof(image_optional_header64, SizeOfStackReserve) == 72);
static_assert(sizeof(image_section_header) == 40);
static_assert(sizeof(image_export_directory) == 40);
static_assert(sizeof(image_import_descriptor) == 20);

}  // namespace pe_win
}  // namespace pe_image

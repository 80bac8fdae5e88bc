/*
 * Puts the NT headers of one image, 32-bit or 64-bit, behind one abstract interface, so callers
 * can read and change header fields without knowing the layout. pe_types bundles one layout's
 * structure types, magic, address width and ordinal flag. pe_properties_generic, built on either
 * bundle, implements every virtual by reading or writing its single nt_headers_ member. Directory
 * access checks the index against both NumberOfRvaAndSizes and the fixed array. Address
 * conversions throw address_conversion_incorrect when a result does not fit.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "pe/image/pe_exception.h"
#include "pe/image/pe_structures.h"

namespace pe_image {

// The NT headers of one image behind one interface for both header layouts.
class pe_properties {
public:
    virtual std::unique_ptr<pe_properties> duplicate() const = 0;
    virtual void create_pe(std::uint32_t section_alignment, std::uint16_t subsystem) = 0;
    virtual ~pe_properties() = default;

    virtual bool directory_exists(std::uint32_t id) const = 0;
    virtual void remove_directory(std::uint32_t id) = 0;
    virtual std::uint32_t get_directory_rva(std::uint32_t id) const = 0;
    virtual std::uint32_t get_directory_size(std::uint32_t id) const = 0;
    virtual void set_directory_rva(std::uint32_t id, std::uint32_t rva) = 0;
    virtual void set_directory_size(std::uint32_t id, std::uint32_t size) = 0;
    virtual std::uint32_t strip_data_directories(std::int32_t min_count, bool strip_iat) = 0;

    virtual int get_pe_type() const = 0;

    virtual std::uint32_t get_image_base_32() const = 0;
    virtual std::uint64_t get_image_base_64() const = 0;
    virtual void set_image_base(std::uint32_t base) = 0;
    virtual void set_image_base_64(std::uint64_t base) = 0;

    virtual std::uint32_t get_entry_point() const = 0;
    virtual void set_entry_point(std::uint32_t ep) = 0;
    virtual std::uint32_t get_file_alignment() const = 0;
    virtual std::uint32_t get_section_alignment() const = 0;

    // Each setter has a 32-bit and a 64-bit overload. An argument of any other integer type, such
    // as an int literal, converts equally well to both, so the call does not compile.
    virtual void set_heap_size_commit(std::uint64_t size) = 0;
    virtual void set_heap_size_commit(std::uint32_t size) = 0;
    virtual void set_heap_size_reserve(std::uint64_t size) = 0;
    virtual void set_heap_size_reserve(std::uint32_t size) = 0;
    virtual void set_stack_size_commit(std::uint64_t size) = 0;
    virtual void set_stack_size_commit(std::uint32_t size) = 0;
    virtual void set_stack_size_reserve(std::uint64_t size) = 0;
    virtual void set_stack_size_reserve(std::uint32_t size) = 0;

    virtual std::uint32_t get_heap_size_commit_32() const = 0;
    virtual std::uint64_t get_heap_size_commit_64() const = 0;
    virtual std::uint32_t get_heap_size_reserve_32() const = 0;
    virtual std::uint64_t get_heap_size_reserve_64() const = 0;
    virtual std::uint32_t get_stack_size_commit_32() const = 0;
    virtual std::uint64_t get_stack_size_commit_64() const = 0;
    virtual std::uint32_t get_stack_size_reserve_32() const = 0;
    virtual std::uint64_t get_stack_size_reserve_64() const = 0;

    virtual std::uint32_t get_size_of_image() const = 0;
    virtual std::uint32_t get_number_of_rvas_and_sizes() const = 0;
    virtual void set_number_of_rvas_and_sizes(std::uint32_t number) = 0;
    virtual std::uint16_t get_characteristics() const = 0;
    virtual void set_characteristics(std::uint16_t ch) = 0;
    virtual std::uint32_t get_size_of_headers() const = 0;
    virtual std::uint16_t get_subsystem() const = 0;
    virtual void set_subsystem(std::uint16_t subsystem) = 0;
    virtual std::uint16_t get_size_of_optional_header() const = 0;
    virtual std::uint32_t get_pe_signature() const = 0;
    virtual std::uint16_t get_magic() const = 0;
    virtual std::uint32_t get_checksum() const = 0;
    virtual void set_checksum(std::uint32_t checksum) = 0;
    virtual std::uint32_t get_time_date_stamp() const = 0;
    virtual void set_time_date_stamp(std::uint32_t timestamp) = 0;
    virtual std::uint16_t get_machine() const = 0;
    virtual void set_machine(std::uint16_t machine) = 0;
    virtual std::uint32_t get_number_of_symbols() const = 0;
    virtual std::uint16_t get_dll_characteristics() const = 0;
    virtual void set_dll_characteristics(std::uint16_t ch) = 0;

    virtual void set_os_version(std::uint16_t major, std::uint16_t minor) = 0;
    virtual std::uint16_t get_minor_os_version() const = 0;
    virtual std::uint16_t get_major_os_version() const = 0;
    virtual void set_subsystem_version(std::uint16_t major, std::uint16_t minor) = 0;
    virtual std::uint16_t get_minor_subsystem_version() const = 0;
    virtual std::uint16_t get_major_subsystem_version() const = 0;
    virtual std::uint8_t get_minor_linker_version() const = 0;
    virtual std::uint8_t get_major_linker_version() const = 0;
    virtual std::uint16_t get_minor_image_version() const = 0;
    virtual std::uint16_t get_major_image_version() const = 0;
    virtual std::uint32_t get_size_of_code() const = 0;

    // The overloads are chosen by the argument's type alone. As with the size setters, an argument
    // that is neither unsigned 32-bit nor unsigned 64-bit makes the call ambiguous.
    virtual std::uint32_t va_to_rva(std::uint64_t va, bool bound_check = true) const = 0;
    virtual std::uint32_t va_to_rva(std::uint32_t va, bool bound_check = true) const = 0;
    virtual std::uint32_t rva_to_va_32(std::uint32_t rva) const = 0;
    virtual std::uint64_t rva_to_va_64(std::uint32_t rva) const = 0;

    virtual std::uint16_t get_number_of_sections() const = 0;
    virtual void set_number_of_sections(std::uint16_t number) = 0;
    virtual void set_size_of_image(std::uint32_t size) = 0;
    virtual void set_size_of_headers(std::uint32_t size) = 0;
    virtual void set_size_of_optional_header(std::uint16_t size) = 0;

    // Exposes the header structure as raw bytes, get_sizeof_nt_header long, for code that reads or
    // writes the headers as one block. Nothing written this way is validated.
    virtual const char* get_nt_headers_ptr() const = 0;
    virtual char* get_nt_headers_ptr() = 0;
    virtual std::uint32_t get_sizeof_nt_header() const = 0;
    virtual std::uint32_t get_sizeof_opt_headers() const = 0;

    virtual void set_file_alignment(std::uint32_t alignment) = 0;
    virtual void set_base_of_code(std::uint32_t base) = 0;
    virtual std::uint32_t get_base_of_code() const = 0;
    virtual std::uint16_t get_needed_magic() const = 0;
};

// Traits naming one header layout.
template <typename NtHeaders, typename OptionalHeader, std::uint16_t Magic, typename Address,
          Address OrdinalFlag, typename TlsDirectory, typename LoadConfigDirectory>
struct pe_types {
    using nt_headers = NtHeaders;
    using optional_header = OptionalHeader;
    using address = Address;
    using tls_directory = TlsDirectory;
    using load_config_directory = LoadConfigDirectory;
    // create_pe writes magic into the Magic field, and get_needed_magic returns it.
    static constexpr std::uint16_t magic = Magic;
    static constexpr Address ordinal_flag = OrdinalFlag;
};

using pe_types_class_32 = pe_types<pe_win::image_nt_headers32, pe_win::image_optional_header32, 0x10B,
                                   std::uint32_t, 0x80000000u, pe_win::image_tls_directory32,
                                   pe_win::image_load_config_directory32>;
using pe_types_class_64 = pe_types<pe_win::image_nt_headers64, pe_win::image_optional_header64, 0x20B,
                                   std::uint64_t, 0x8000000000000000ull, pe_win::image_tls_directory64,
                                   pe_win::image_load_config_directory64>;

template <typename PeTypes>
class pe_properties_generic : public pe_properties {
public:
    using address = typename PeTypes::address;
    // Follows the address width, so only the 64-bit traits make get_pe_type return 1.
    static constexpr bool is_64 = sizeof(address) == 8;

    // Zeroes every header byte. Until it is filled, the object reports no signature and zero
    // counts, and NumberOfRvaAndSizes is zero, so every directory accessor throws
    // directory_missing.
    pe_properties_generic() { std::memset(&nt_headers_, 0, sizeof(nt_headers_)); }

    // Copies the headers byte for byte into a new object of the same layout. Since nt_headers_ is
    // the only state, later changes to either object never reach the other.
    std::unique_ptr<pe_properties> duplicate() const override {
        auto copy = std::make_unique<pe_properties_generic>();
        std::memcpy(&copy->nt_headers_, &nt_headers_, sizeof(nt_headers_));
        return copy;
    }

    // Zeroes the headers first, so no field of earlier contents survives. It then writes only
    // signature, machine, optional header size, magic, base, alignments, headers size, stack and
    // heap sizes and the directory count. Section count, image size, entry point, base of code and
    // every directory entry stay zero until the caller sets them.
    void create_pe(std::uint32_t section_alignment, std::uint16_t subsystem) override {
        std::memset(&nt_headers_, 0, sizeof(nt_headers_));
        nt_headers_.Signature = pe_win::image_nt_signature;
        nt_headers_.FileHeader.Machine = 0x14C;
        // Uses the size of this layout's whole optional header structure, including its full
        // DataDirectory array.
        nt_headers_.FileHeader.SizeOfOptionalHeader = static_cast<std::uint16_t>(sizeof(opt()));
        opt().Magic = PeTypes::magic;
        opt().ImageBase = 0x400000;
        opt().SectionAlignment = section_alignment;
        opt().FileAlignment = 0x200;
        opt().SizeOfHeaders = 0x400;
        opt().Subsystem = subsystem;
        opt().SizeOfStackReserve = 0x100000;
        opt().SizeOfStackCommit = 0x1000;
        opt().SizeOfHeapReserve = 0x100000;
        opt().SizeOfHeapCommit = 0x1000;
        opt().NumberOfRvaAndSizes = 16;
    }

    // Requires the index to be below both the declared count and the array size, and the RVA to be
    // nonzero. The Size field is ignored, so an entry with an RVA and size 0 still counts as
    // present.
    bool directory_exists(std::uint32_t id) const override {
        return id < opt().NumberOfRvaAndSizes && id < pe_win::image_numberof_directory_entries &&
               opt().DataDirectory[id].VirtualAddress != 0;
    }

    // Clears both fields of a present entry and returns quietly for an absent one. Removing the
    // base relocation entry also sets bit 0x0001 of Characteristics and clears bit 0x0040 of
    // DllCharacteristics. Removing the export entry clears bit 0x2000 of Characteristics. No other
    // index touches the flags.
    void remove_directory(std::uint32_t id) override {
        if (!directory_exists(id)) return;
        opt().DataDirectory[id].VirtualAddress = 0;
        opt().DataDirectory[id].Size = 0;
        if (id == pe_win::image_directory_entry_basereloc) {
            set_characteristics(static_cast<std::uint16_t>(get_characteristics() | 0x0001));
            set_dll_characteristics(static_cast<std::uint16_t>(get_dll_characteristics() & ~0x0040));
        } else if (id == pe_win::image_directory_entry_export) {
            set_characteristics(static_cast<std::uint16_t>(get_characteristics() & ~0x2000));
        }
    }

    // These four accessors throw directory_missing for an index outside the declared count or the
    // array. Unlike directory_exists, they accept an entry whose RVA is zero. So set_directory_rva
    // can fill an empty slot, but only if NumberOfRvaAndSizes already covers it.
    std::uint32_t get_directory_rva(std::uint32_t id) const override { return directory(id).VirtualAddress; }
    std::uint32_t get_directory_size(std::uint32_t id) const override { return directory(id).Size; }
    void set_directory_rva(std::uint32_t id, std::uint32_t rva) override { directory(id).VirtualAddress = rva; }
    void set_directory_size(std::uint32_t id, std::uint32_t size) override { directory(id).Size = size; }

    // Shrinks NumberOfRvaAndSizes by walking down from the last declared slot past empty ones. A
    // slot counts as empty if it lies beyond the array, has a zero RVA, or is the IAT slot while
    // strip_iat is set. The walk stops at the first non-empty slot and keeps it. For example, with
    // 16 slots where only 0 to 2 hold RVAs, i runs from 15 down to 2 and the count becomes 3.
    // Returns the stored count.
    std::uint32_t strip_data_directories(std::int32_t min_count, bool strip_iat) override {
        // A signed 64-bit index lets a count of 0 start at -1, skip the loop and stay 0. A
        // declared count up to 0xFFFFFFFF fits without overflow.
        std::int64_t i = static_cast<std::int64_t>(opt().NumberOfRvaAndSizes) - 1;
        for (; i >= 0; --i) {
            // Slots past the structure's array cannot be read, so they are treated as empty and
            // stripped.
            const bool in_table = i < static_cast<std::int64_t>(pe_win::image_numberof_directory_entries);
            const bool empty = !in_table || opt().DataDirectory[i].VirtualAddress == 0 ||
                               (i == pe_win::image_directory_entry_iat && strip_iat);
            if (!empty) break;
            // The walk also ends on an empty slot once i is at or below min_count - 2. A min_count
            // of 1 or less therefore never ends it early, and if every slot is empty the walk
            // reaches -1 and the count becomes 0.
            if (i <= static_cast<std::int64_t>(min_count) - 2) break;
        }
        opt().NumberOfRvaAndSizes = static_cast<std::uint32_t>(i + 1);
        return opt().NumberOfRvaAndSizes;
    }

    // Returns 0 for the 32-bit layout and 1 for the 64-bit one, fixed at compile time by the
    // address width.
    int get_pe_type() const override { return is_64 ? 1 : 0; }

    // On the 64-bit layout this keeps only the low 32 bits. For example, a base of 0x140000000
    // reads as 0x40000000. The 32-bit size getters below truncate the same way.
    std::uint32_t get_image_base_32() const override { return static_cast<std::uint32_t>(opt().ImageBase); }
    std::uint64_t get_image_base_64() const override { return opt().ImageBase; }
    void set_image_base(std::uint32_t base) override { opt().ImageBase = base; }
    // On the 32-bit layout the cast keeps only the low 32 bits of base.
    void set_image_base_64(std::uint64_t base) override { opt().ImageBase = static_cast<address>(base); }

    std::uint32_t get_entry_point() const override { return opt().AddressOfEntryPoint; }
    void set_entry_point(std::uint32_t ep) override { opt().AddressOfEntryPoint = ep; }
    std::uint32_t get_file_alignment() const override { return opt().FileAlignment; }
    std::uint32_t get_section_alignment() const override { return opt().SectionAlignment; }

    // On the 32-bit layout, the 64-bit overloads here keep only the low 32 bits of a larger size.
    // The 32-bit overloads always fit either layout.
    void set_heap_size_commit(std::uint64_t size) override { opt().SizeOfHeapCommit = static_cast<address>(size); }
    void set_heap_size_commit(std::uint32_t size) override { opt().SizeOfHeapCommit = size; }
    void set_heap_size_reserve(std::uint64_t size) override { opt().SizeOfHeapReserve = static_cast<address>(size); }
    void set_heap_size_reserve(std::uint32_t size) override { opt().SizeOfHeapReserve = size; }
    void set_stack_size_commit(std::uint64_t size) override { opt().SizeOfStackCommit = static_cast<address>(size); }
    void set_stack_size_commit(std::uint32_t size) override { opt().SizeOfStackCommit = size; }
    void set_stack_size_reserve(std::uint64_t size) override { opt().SizeOfStackReserve = static_cast<address>(size); }
    void set_stack_size_reserve(std::uint32_t size) override { opt().SizeOfStackReserve = size; }

    std::uint32_t get_heap_size_commit_32() const override { return static_cast<std::uint32_t>(opt().SizeOfHeapCommit); }
    std::uint64_t get_heap_size_commit_64() const override { return opt().SizeOfHeapCommit; }
    std::uint32_t get_heap_size_reserve_32() const override { return static_cast<std::uint32_t>(opt().SizeOfHeapReserve); }
    std::uint64_t get_heap_size_reserve_64() const override { return opt().SizeOfHeapReserve; }
    std::uint32_t get_stack_size_commit_32() const override { return static_cast<std::uint32_t>(opt().SizeOfStackCommit); }
    std::uint64_t get_stack_size_commit_64() const override { return opt().SizeOfStackCommit; }
    std::uint32_t get_stack_size_reserve_32() const override { return static_cast<std::uint32_t>(opt().SizeOfStackReserve); }
    std::uint64_t get_stack_size_reserve_64() const override { return opt().SizeOfStackReserve; }

    std::uint32_t get_size_of_image() const override { return opt().SizeOfImage; }
    std::uint32_t get_number_of_rvas_and_sizes() const override { return opt().NumberOfRvaAndSizes; }
    void set_number_of_rvas_and_sizes(std::uint32_t number) override { opt().NumberOfRvaAndSizes = number; }
    std::uint16_t get_characteristics() const override { return nt_headers_.FileHeader.Characteristics; }
    void set_characteristics(std::uint16_t ch) override { nt_headers_.FileHeader.Characteristics = ch; }
    std::uint32_t get_size_of_headers() const override { return opt().SizeOfHeaders; }
    std::uint16_t get_subsystem() const override { return opt().Subsystem; }
    void set_subsystem(std::uint16_t subsystem) override { opt().Subsystem = subsystem; }
    std::uint16_t get_size_of_optional_header() const override { return nt_headers_.FileHeader.SizeOfOptionalHeader; }
    std::uint32_t get_pe_signature() const override { return nt_headers_.Signature; }
    std::uint16_t get_magic() const override { return opt().Magic; }
    std::uint32_t get_checksum() const override { return opt().CheckSum; }
    void set_checksum(std::uint32_t checksum) override { opt().CheckSum = checksum; }
    std::uint32_t get_time_date_stamp() const override { return nt_headers_.FileHeader.TimeDateStamp; }
    void set_time_date_stamp(std::uint32_t timestamp) override { nt_headers_.FileHeader.TimeDateStamp = timestamp; }
    std::uint16_t get_machine() const override { return nt_headers_.FileHeader.Machine; }
    void set_machine(std::uint16_t machine) override { nt_headers_.FileHeader.Machine = machine; }
    std::uint32_t get_number_of_symbols() const override { return nt_headers_.FileHeader.NumberOfSymbols; }
    std::uint16_t get_dll_characteristics() const override { return opt().DllCharacteristics; }
    void set_dll_characteristics(std::uint16_t ch) override { opt().DllCharacteristics = ch; }

    void set_os_version(std::uint16_t major, std::uint16_t minor) override {
        opt().MajorOperatingSystemVersion = major;
        opt().MinorOperatingSystemVersion = minor;
    }
    std::uint16_t get_minor_os_version() const override { return opt().MinorOperatingSystemVersion; }
    std::uint16_t get_major_os_version() const override { return opt().MajorOperatingSystemVersion; }
    void set_subsystem_version(std::uint16_t major, std::uint16_t minor) override {
        opt().MajorSubsystemVersion = major;
        opt().MinorSubsystemVersion = minor;
    }
    std::uint16_t get_minor_subsystem_version() const override { return opt().MinorSubsystemVersion; }
    std::uint16_t get_major_subsystem_version() const override { return opt().MajorSubsystemVersion; }
    std::uint8_t get_minor_linker_version() const override { return opt().MinorLinkerVersion; }
    std::uint8_t get_major_linker_version() const override { return opt().MajorLinkerVersion; }
    std::uint16_t get_minor_image_version() const override { return opt().MinorImageVersion; }
    std::uint16_t get_major_image_version() const override { return opt().MajorImageVersion; }
    std::uint32_t get_size_of_code() const override { return opt().SizeOfCode; }

    // Subtracts the image base in 64 bits. With bound_check, the va must lie at or above the base
    // and within 0xFFFFFFFF of it. For example, with base 0x400000, va 0x401000 gives 0x1000,
    // while va 0x3FF000 throws. Without the check, the difference is cut to 32 bits, so that same
    // va gives 0xFFFFF000.
    std::uint32_t va_to_rva(std::uint64_t va, bool bound_check = true) const override {
        const std::uint64_t base = opt().ImageBase;
        if (bound_check && (va < base || va - base > 0xFFFFFFFFull))
            throw pe_exception(pe_error::address_conversion_incorrect);
        return static_cast<std::uint32_t>(va - base);
    }
    // Widens the va and applies the same rules, so a 32-bit va below the base still throws when
    // checked.
    std::uint32_t va_to_rva(std::uint32_t va, bool bound_check = true) const override {
        return va_to_rva(static_cast<std::uint64_t>(va), bound_check);
    }
    // Adds in 64 bits so that a sum past 32 bits throws instead of wrapping. For example, base
    // 0xFFFF0000 plus rva 0x20000 is 0x100010000 and throws. On the 64-bit layout, only the low 32
    // bits of the base take part.
    std::uint32_t rva_to_va_32(std::uint32_t rva) const override {
        const std::uint64_t sum = static_cast<std::uint64_t>(get_image_base_32()) + rva;
        if (sum > 0xFFFFFFFFull) throw pe_exception(pe_error::address_conversion_incorrect);
        return static_cast<std::uint32_t>(sum);
    }
    // Never throws. The base is widened and the sum is taken in 64 bits on either layout.
    std::uint64_t rva_to_va_64(std::uint32_t rva) const override {
        return static_cast<std::uint64_t>(opt().ImageBase) + rva;
    }

    std::uint16_t get_number_of_sections() const override { return nt_headers_.FileHeader.NumberOfSections; }
    void set_number_of_sections(std::uint16_t number) override { nt_headers_.FileHeader.NumberOfSections = number; }
    void set_size_of_image(std::uint32_t size) override { opt().SizeOfImage = size; }
    void set_size_of_headers(std::uint32_t size) override { opt().SizeOfHeaders = size; }
    void set_size_of_optional_header(std::uint16_t size) override { nt_headers_.FileHeader.SizeOfOptionalHeader = size; }

    // Writing through the mutable pointer changes what every getter returns.
    const char* get_nt_headers_ptr() const override { return reinterpret_cast<const char*>(&nt_headers_); }
    char* get_nt_headers_ptr() override { return reinterpret_cast<char*>(&nt_headers_); }
    // Both sizes cover the full structures, whatever NumberOfRvaAndSizes or SizeOfOptionalHeader
    // say.
    std::uint32_t get_sizeof_nt_header() const override { return sizeof(nt_headers_); }
    std::uint32_t get_sizeof_opt_headers() const override { return sizeof(opt()); }

    void set_file_alignment(std::uint32_t alignment) override { opt().FileAlignment = alignment; }
    void set_base_of_code(std::uint32_t base) override { opt().BaseOfCode = base; }
    std::uint32_t get_base_of_code() const override { return opt().BaseOfCode; }
    // Returns the layout's constant, while get_magic returns the stored field. The two differ when
    // the loaded headers do not match the layout this object was built for.
    std::uint16_t get_needed_magic() const override { return PeTypes::magic; }

    // Typed access for callers that know the layout.
    const typename PeTypes::nt_headers& get_nt_headers() const { return nt_headers_; }

private:
    typename PeTypes::optional_header& opt() { return nt_headers_.OptionalHeader; }
    const typename PeTypes::optional_header& opt() const { return nt_headers_.OptionalHeader; }

    // Holds the one bounds check shared by every directory access. An index at or past the
    // declared NumberOfRvaAndSizes, or past the structure's array, throws directory_missing. So a
    // header declaring more entries than the array holds never indexes outside it.
    const pe_win::image_data_directory& directory(std::uint32_t id) const {
        if (id >= opt().NumberOfRvaAndSizes || id >= pe_win::image_numberof_directory_entries)
            throw pe_exception(pe_error::directory_missing);
        return opt().DataDirectory[id];
    }
    // Reuses the const overload so both share one bounds check. The cast only removes the const
    // added on the same line, because *this is not const here.
    pe_win::image_data_directory& directory(std::uint32_t id) {
        return const_cast<pe_win::image_data_directory&>(static_cast<const pe_properties_generic&>(*this).directory(id));
    }

    // The object's only state. Every getter and setter reads or writes this one structure, and
    // get_nt_headers_ptr exposes its bytes.
    typename PeTypes::nt_headers nt_headers_;
};

using pe_properties_32 = pe_properties_generic<pe_types_class_32>;
using pe_properties_64 = pe_properties_generic<pe_types_class_64>;

}  // namespace pe_image

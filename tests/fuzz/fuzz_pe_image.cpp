// LoadPeImage and both directory walks over arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "pe/image/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes go into a binary-mode stream so LoadPeImage reads exactly size bytes, zero bytes
    // included.
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size), std::ios::in | std::ios::binary);
    std::shared_ptr<pe_image::pe_base> image;
    std::optional<std::string> error;
    try {
        image = pe_image::LoadPeImage(stream, &error);
    } catch (const pe_image::pe_exception&) {
        // An input that LoadPeImage rejects with pe_exception ends here, because the walks below
        // dereference image.
        return 0;
    }
    try {
        // Each walk has its own try, so a failed import walk still lets the export walk run.
        pe_image::get_imported_functions(*image);
    } catch (const pe_image::pe_exception&) {
    }
    try {
        pe_image::export_info info;
        pe_image::get_exported_functions(*image, &info);
    } catch (const pe_image::pe_exception&) {
    }
    // Everything a measure reads afterwards.
    std::uint64_t sum = 0;
    for (const auto& s : image->get_sections()) {
        const auto& raw = s.get_raw_data();
        sum += s.get_name().size() + s.empty() + raw.size();
        // Reading the last byte of both the stored and the full data makes any buffer shorter than
        // its reported size read out of bounds.
        if (raw.stored_size()) sum += raw.stored_data()[raw.stored_size() - 1];
        if (raw.size()) sum += raw[raw.size() - 1];
    }
    // Tests the host entry helpers: parsing the parent-id and verbosity arguments, splitting a
    // command line, naming and claiming the global running mutex, and ParentWatch. RunningMutex is
    // process-wide state: ClaimRunningMutex and CreateRunningMutex set it only on success, and
    // ReleaseRunningMutex sets it back to null, so each test releases what it claimed. The
    // ParentWatch test starts this test binary as a child with --wait-forever, watches it and then
    // kills it.
    sum += image->get_headers_data().size();
    // The result depends on sum, so every value read above feeds it.
    return sum == 0x123456789 ? 1 : 0;
}

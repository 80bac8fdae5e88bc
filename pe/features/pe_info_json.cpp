// The parts of the feature JSON document that only describe, and measure nothing.
#include "pe/features/pe_info_extractor.h"
#include "pe/features/raw_measures.h"

// Writes the descriptive header fields from Props() into an "info" object. It returns without
// writing anything when either writer or image is null.
void PEInfoExtractor::BasicInfo() {
    if (!writer || !image) return;
    const pe_image::pe_properties& p = Props();
    // The fields written while this scope object lives go into the "info" object.
    JsonObjectScope info(writer, "info");
    // A PE type of 0 yields "PE32"; any other value yields "PE64".
    writer->WriteText("pe_type", p.get_pe_type() == 0 ? "PE32" : "PE64");
    // The 32-bit casts mean unsigned values at or above 2^31 are written as negative numbers. The
    // same applies to the other int32_t casts below.
    writer->WriteInt("entry_point", int32_t(p.get_entry_point()));
    writer->WriteInt("time_date_stamp", int32_t(p.get_time_date_stamp()));
    // A subsystem other than 2 or 3 sets neither is_gui nor is_console; the raw value is still
    // written under "subsystem".
    writer->WriteBool("is_gui", p.get_subsystem() == 2);
    writer->WriteBool("is_console", p.get_subsystem() == 3);
    writer->WriteBool("has_bound_import", p.directory_exists(11));
    writer->WriteBool("has_config", p.directory_exists(10));
    writer->WriteBool("has_debug", p.directory_exists(6));
    writer->WriteBool("has_delay_import", p.directory_exists(13));
    writer->WriteBool("has_exception_directory", p.directory_exists(3));
    writer->WriteBool("has_exports", p.directory_exists(0));
    writer->WriteBool("has_imports", p.directory_exists(1));
    // This comes from HasRelocations(), not directory_exists like the other flags.
    writer->WriteBool("has_relocations", HasRelocations());
    writer->WriteBool("has_resources", p.directory_exists(2));
    writer->WriteBool("has_security", p.directory_exists(4));
    writer->WriteBool("has_tls", p.directory_exists(9));
    writer->WriteBool("is_dotnet", p.directory_exists(14));
    writer->WriteInt("major_os_version", p.get_major_os_version());
    writer->WriteInt("minor_os_version", p.get_minor_os_version());
    writer->WriteInt("subsystem", p.get_subsystem());
    writer->WriteInt("major_subsystem_version", p.get_major_subsystem_version());
    writer->WriteInt("minor_subsystem_version", p.get_minor_subsystem_version());
    writer->WriteInt("major_image_version", p.get_major_image_version());
    writer->WriteInt("minor_image_version", p.get_minor_image_version());
    writer->WriteInt("major_linker_version", p.get_major_linker_version());
    writer->WriteInt("minor_linker_version", p.get_minor_linker_version());
    writer->WriteInt("characteristics", p.get_characteristics());
    // Derived from bit 0x2000 of the same characteristics value written just above.
    writer->WriteBool("isDll", (p.get_characteristics() & 0x2000) != 0);
    writer->WriteInt("dll_characteristics", p.get_dll_characteristics());
    // These sizes are read through the 64-bit getters and written with WriteInt64.
    writer->WriteInt64("heap_size_commit", int64_t(p.get_heap_size_commit_64()));
    writer->WriteInt64("heap_size_reserve", int64_t(p.get_heap_size_reserve_64()));
    writer->WriteInt64("stack_size_commit", int64_t(p.get_stack_size_commit_64()));
    writer->WriteInt64("stack_size_reserve", int64_t(p.get_stack_size_reserve_64()));
    writer->WriteInt("size_of_code", int32_t(p.get_size_of_code()));
    writer->WriteInt("size_of_headers", int32_t(p.get_size_of_headers()));
    writer->WriteInt("size_of_image", int32_t(p.get_size_of_image()));
    writer->WriteInt("machine", p.get_machine());
    writer->WriteInt("number_of_symbols", int32_t(p.get_number_of_symbols()));
    // Written as the integer 1 or 0, not as a bool.
    writer->WriteInt("parse_error", parseError ? 1 : 0);
}

// Writes the measured byte statistics of record into a "raw" object. Unlike BasicInfo it checks
// only writer, so it writes even without an image.
void PEInfoExtractor::WriteRawJson() {
    if (!writer) return;
    JsonObjectScope raw(writer, "raw");
    writer->WriteInt64("file_size", int64_t(record.fileSize));
    writer->WriteInt64("strings_length", int64_t(record.stringsLength));
    writer->WriteInt64("no_of_strings", int64_t(record.numberOfStrings));
    // charEntropy is held as a float in the record and widened here.
    writer->WriteDouble("char_entropy", double(record.charEntropy));
    {
        JsonArrayScope a(writer, "byte_histo");
        // Array entries are written with a null name, one per element of the record's array, in
        // index order.
        for (uint32_t v : record.byteHistogram) writer->WriteInt64(nullptr, int64_t(v));
    }
    {
        JsonArrayScope a(writer, "byte_entropy_histo");
        for (uint32_t v : record.byteEntropyHistogram) writer->WriteInt64(nullptr, int64_t(v));
    }
    {
        JsonArrayScope a(writer, "char_histo");
        for (uint32_t v : record.charHistogram) writer->WriteInt64(nullptr, int64_t(v));
    }
    // Declared after raw, this scope ends first, so "str_search" nests inside "raw".
    JsonObjectScope search(writer, "str_search");
    // One integer per search pattern, keyed by the pattern's jsonName and in the same order as
    // SearchPatterns.
    for (int l = 0; l < kSearchPatternCount; ++l)
        writer->WriteInt(SearchPatterns[l].jsonName, int32_t(record.patternCounts[l]));
}

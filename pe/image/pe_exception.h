/*
 * Gives every parser failure one enumerator and one row of code and text, and throws them all as
 * one exception type. An enumerator's value doubles as its index into pe_error_table, so
 * describe() is a plain array lookup. Two compile-time checks reject a table whose rows are out of
 * order, too few or too many, or whose texts repeat. pe_exception stores only the enumerator and
 * fetches its text and code through that same table.
 */
#pragma once

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace pe_image {

// Every check of the parser and of the measures built on it that can fail. Each has its code and
// its text in pe_error_table; several share a code, none a text.
enum class pe_error {
    stream_bad_or_closed,
    dos_header_unreadable,
    dos_signature_incorrect,
    nt_headers_unaligned,
    nt_headers_unreachable,
    nt_headers_unreadable,
    data_directories_unreadable,
    headers_unreadable,
    pe_signature_incorrect,
    section_count_incorrect,
    section_alignment_incorrect,
    file_alignment_incorrect,
    image_size_incorrect,
    headers_size_incorrect,
    section_headers_unreachable,
    section_sizes_zero,
    section_address_or_size_incorrect,
    section_data_unreachable,
    section_data_unreadable,
    no_section_at_rva,
    section_table_incorrect,
    directory_missing,
    rva_data_outside_section,
    section_header_unreadable,
    overlay_unreadable,
    address_conversion_incorrect,
    export_directory_incorrect,
    import_directory_incorrect,
    data_length_zero,
    stream_bad,
};

// One row of pe_error_table. code is the number a caller may report, and several rows share one:
// code 2 covers dos_header_unreadable, dos_signature_incorrect and nt_headers_unaligned, and code
// 20 covers both section data checks. Only error tells such rows apart.
struct pe_error_entry {
    pe_error error;
    int code;
    const char* text;
};

// The one table of codes and texts, in the order of pe_error.
inline constexpr pe_error_entry pe_error_table[] = {
    {pe_error::stream_bad_or_closed, 1, "PE file stream is bad or closed."},
    {pe_error::dos_header_unreadable, 2, "Unable to read IMAGE_DOS_HEADER"},
    {pe_error::dos_signature_incorrect, 2, "IMAGE_DOS_HEADER signature is incorrect"},
    {pe_error::nt_headers_unaligned, 2, "PE header is not DWORD-aligned"},
    {pe_error::nt_headers_unreachable, 3, "Cannot reach IMAGE_NT_HEADERS"},
    {pe_error::nt_headers_unreadable, 4, "Error reading IMAGE_NT_HEADERS"},
    {pe_error::data_directories_unreadable, 5, "Error reading DATA_DIRECTORY headers"},
    {pe_error::headers_unreadable, 6, "Error reading file"},
    {pe_error::pe_signature_incorrect, 7, "Incorrect PE signature"},
    {pe_error::section_count_incorrect, 10, "Incorrect number of sections"},
    {pe_error::section_alignment_incorrect, 12, "Incorrect section alignment"},
    {pe_error::file_alignment_incorrect, 13, "Incorrect file alignment"},
    {pe_error::image_size_incorrect, 14, "Incorrect size of image"},
    {pe_error::headers_size_incorrect, 15, "Incorrect size of headers"},
    {pe_error::section_headers_unreachable, 16, "Cannot reach section headers"},
    {pe_error::section_sizes_zero, 17, "Virtual and Physical sizes of section can't be 0 at the same time"},
    {pe_error::section_address_or_size_incorrect, 18, "Incorrect section address or size"},
    {pe_error::section_data_unreachable, 20, "Cannot reach section data"},
    {pe_error::section_data_unreadable, 20, "Error reading section data"},
    {pe_error::no_section_at_rva, 21, "No section found by presented address"},
    {pe_error::section_table_incorrect, 22, "Section table is incorrect"},
    {pe_error::directory_missing, 23, "Specified directory does not exist"},
    {pe_error::rva_data_outside_section, 24, "RVA and requested data size does not exist inside section"},
    {pe_error::section_header_unreadable, 25, "Error reading section header"},
    {pe_error::overlay_unreadable, 26, "Error reading 'Rich' & 'DOS stub' overlay"},
    {pe_error::address_conversion_incorrect, 27, "Incorrect address conversion"},
    {pe_error::export_directory_incorrect, 28, "Incorrect export directory"},
    {pe_error::import_directory_incorrect, 29, "Incorrect import directory"},
    {pe_error::data_length_zero, 50, "Data length is zero"},
    {pe_error::stream_bad, 51, "Stream is bad"},
};

// Indexes the table by the enumerator's value with no search. This holds only because
// pe_error_table_in_order is asserted below, and error must be one of the named enumerators.
constexpr const pe_error_entry& describe(pe_error error) { return pe_error_table[static_cast<std::size_t>(error)]; }

// Row i must hold the enumerator whose value is i, and the row count must equal stream_bad plus
// one. Inserting an enumerator before stream_bad without its row, or moving a row, therefore stops
// compilation.
constexpr bool pe_error_table_in_order() {
    for (std::size_t i = 0; i < std::size(pe_error_table); ++i)
        if (static_cast<std::size_t>(pe_error_table[i].error) != i) return false;
    return std::size(pe_error_table) == static_cast<std::size_t>(pe_error::stream_bad) + 1;
}
static_assert(pe_error_table_in_order(), "pe_error_table lists every pe_error once, in order");

// Compares each text with every earlier one. This quadratic walk runs only at compile time. Codes
// are not compared, since they may repeat.
constexpr bool pe_error_texts_distinct() {
    for (std::size_t i = 0; i < std::size(pe_error_table); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (std::string_view(pe_error_table[i].text) == pe_error_table[j].text) return false;
    return true;
}
static_assert(pe_error_texts_distinct(), "a text tells its check apart");

// Every parser failure. Callers read what(); get_error() names the check that fired.
class pe_exception : public std::runtime_error {
public:
    // The table text becomes the runtime_error message, so every failure of one check gives the
    // same what() string.
    explicit pe_exception(pe_error error) : std::runtime_error(describe(error).text), error_(error) {}

    pe_error get_error() const noexcept { return error_; }
    // The code is looked up on each call rather than stored, because error_ is the only member.
    int get_code() const noexcept { return describe(error_).code; }

private:
    pe_error error_;
};

}  // namespace pe_image

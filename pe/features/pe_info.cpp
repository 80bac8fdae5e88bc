/*
 * Builds a PEInfoExtractor for one file. The constructor opens the path as a stream, Parse loads a
 * PE image from it, and BuildInfo runs the measuring steps: header facts, sections, imports,
 * exports and raw bytes. Each step fills the shared FeatureRecord and, when a JSON writer is
 * attached, writes its part of the document. Every step runs inside RunStep, so a parser exception
 * is logged and the next step still runs. The raw scan happens once, normally from SectionsInfo so
 * that section entropies reuse its byte counts; its failure is stored and rethrown from RawInfo,
 * so the error surfaces in step order.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "pe/features/pe_info_extractor.h"
#include "pe/features/pe_log.h"
#include "pe/features/raw_measures.h"
#include "pe/features/regular_file.h"
#include "pe/image/file_buffer.h"
#include "platform/text.h"
#include "platform/win32.h"


PEInfoBase::~PEInfoBase() = default;
void PEInfoBase::SaveJson(const wchar_t*) {}

namespace {

const wchar_t* YesNo(bool b) { return b ? L"yes" : L"no"; }

// Only A to Z change, by adding 32 ('A' 65 becomes 'a' 97). Bytes above 127 pass through, so the
// result does not depend on the locale.
std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

// The path in the calling thread's ANSI code page, as the feature document's "extra".
std::string NarrowPath(const std::wstring& path) {
    // CP_THREAD_ACP follows the calling thread's locale, so the same path can give different bytes
    // on different threads.
    const UINT codePage = CP_THREAD_ACP;
    // With length -1 the input is taken as NUL-terminated, and n is the buffer size needed
    // including the terminating NUL.
    const int n = WideCharToMultiByte(codePage, 0, path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(size_t(n), '\0');
    const int m = WideCharToMultiByte(codePage, 0, path.c_str(), -1, out.data(), n, nullptr, nullptr);
    if (m <= 0) return std::string();
    // Removes the terminating NUL the conversion wrote. For example, L"C:\\a" gives n = 5, and the
    // string is resized to 4.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The bytes of a section's data as read from the file (a grown section is measured at the size
// it had before it was grown): its logical length, and how many of its bytes the file held.
struct SectionBytes {
    // The bytes the file actually supplied for the section.
    const uint8_t* stored;
    // Never more than length, so length - storedLength cannot wrap.
    uint64_t storedLength;
    // The logical size used for entropy; the bytes past storedLength are counted as zeros.
    uint64_t length;
};

SectionBytes BytesOf(const pe_image::section& s) {
    const pe_image::byte_string& data = s.get_raw_data();
    uint64_t length = data.size();
    // A grown section is cut back to old_size. For example, 0x3000 bytes of data with old_size
    // 0x1000 gives a length of 0x1000.
    if (s.old_size != pe_image::section::never_grown) length = std::min<uint64_t>(length, s.old_size);
    return {data.stored_data(), std::min<uint64_t>(data.stored_size(), length), length};
}

// Entropy of the section's data; its counts come from the raw scan where it read them.
float SectionEntropy(const pe_image::section& s, const RangeByteCounts& scanned) {
    const SectionBytes b = BytesOf(s);
    uint32_t hist[256] = {};
    // When AddCounts reports that it has no counts for this range, the stored bytes are counted
    // here directly instead.
    if (!scanned.AddCounts(b.stored, b.storedLength, hist)) CountBytes(b.stored, size_t(b.storedLength), hist);
    // Bytes the file did not hold count as zeros. A section of length 0x1000 with 0x400 bytes
    // stored adds 0xC00 to hist[0].
    hist[0] += uint32_t(b.length - b.storedLength);
    return float(ComputeEntropy(hist, int64_t(b.length)));
}

template <typename Step>
void RunStep(const char* context, Step step) {
    // Only the parser's exception is caught. Anything else, such as std::bad_alloc, leaves the
    // step and then BuildInfo.
    try {
        step();
    } catch (const pe_image::pe_exception& e) {
        PeLogMessage(L"[e] %hs pe_exception %hs", context, e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------

PEInfoExtractor::PEInfoExtractor(const wchar_t* p) {
    // With a null path nothing is opened; Parse then logs and fails because file is empty.
    if (p == nullptr) return;
    try {
        path = p;
        // When the file does not open, stream keeps no buffer; Parse tests file for this, not
        // stream.
        file = OpenRegularFileForReading(path);
        if (file) stream.rdbuf(file.get());
    } catch (const std::exception& e) {
        PeLogMessage(L"[e] File open std exception throw %hs", e.what());
    }
}

PEInfoExtractor::~PEInfoExtractor() {
    // Detaches the stream from the buffer before the buffer is freed.
    stream.rdbuf(nullptr);
    file.reset();
}

void PEInfoExtractor::SaveJson(const wchar_t* target) {
    if (writer) writer->Save(target);
}

bool PEInfoExtractor::FileExists() const {
    // FindFirstFileW is tried first and GetFileAttributesW second; either one succeeding counts as
    // the file existing.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        return true;
    }
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool PEInfoExtractor::Parse() {
    // Drops any earlier image, so a failed re-parse reports "not parsed" instead of keeping the
    // old image.
    image.reset();
    if (!file) {
        PeLogMessage(L"[e] File stream is not open! File %s exists %s!", path.c_str(), YesNo(FileExists()));
        return false;
    }
    std::optional<std::string> errorText;
    try {
        image = pe_image::LoadPeImage(stream, &errorText);
        // When errorText is set, whatever image LoadPeImage returned is kept, and parseError marks
        // the parse as faulty.
        if (errorText) {
            PeLogMessage(L"[e] Image not parse correctly %hs", errorText->c_str());
            parseError = true;
        }
    } catch (const std::exception& e) {
        parseError = true;
        image.reset();
        PeLogMessage(L"[e] std exception throw %hs", e.what());
    } catch (...) {
        parseError = true;
        image.reset();
        PeLogMessage(L"[e] fatal generic exception throw %s", path.c_str());
    }
    // True whenever an image exists, including after a partial parse that set parseError.
    return image != nullptr;
}

void PEInfoExtractor::BuildInfo(const std::string& extra) {
    // The root object opens before anything else and closes when BuildInfo returns, also on the
    // early return below, so a document without an image still holds only version and extra,
    // balanced.
    JsonObjectScope root(writer, nullptr);
    if (writer) {
        writer->WriteText("version", "1.2");
        writer->WriteText("extra", extra.c_str());
    }
    if (!image) {
        PeLogMessage(L"[e] Image not open corectly: %s ! Exists %s.", path.c_str(), YesNo(FileExists()));
        return;
    }
    // The steps write their JSON parts in this order. SectionsInfo normally runs the raw scan, and
    // RawInfo, last, only reports it, or runs it if SectionsInfo stopped first.
    RunStep("PEInfoExtractor::BasicInfo", [this] { BasicInfo(); });
    RunStep("PEInfoExtractor::SectionsInfo", [this] { SectionsInfo(); });
    RunStep("PEInfoExtractor::ImportsInfo", [this] { ImportsInfo(); });
    RunStep("PEInfoExtractor::ExportsInfo", [this] { ExportsInfo(); });
    RunStep("PEInfoExtractor::RawInfo", [this] { RawInfo(); });
}

void PEInfoExtractor::SectionsInfo() {
    const pe_image::pe_properties& props = Props();
    const uint32_t entryPoint = props.get_entry_point();
    const uint32_t alignment = props.get_section_alignment();
    const std::vector<pe_image::section>& sections = image->get_sections();

    // -1 means no section contains the entry point.
    int found = -1;
    for (size_t k = 0; k < sections.size(); ++k) {
        const uint32_t va = sections[k].get_virtual_address();
        const uint32_t end = va + sections[k].get_aligned_virtual_size(alignment);
        // The test is half-open, so an entry point equal to end belongs to no section here. The
        // first match wins.
        if (va <= entryPoint && entryPoint < end) {
            found = int(k);
            break;
        }
    }
    // When no section matches, entrySectionIndex keeps its earlier value, which the loop below
    // tests to choose a fallback.
    if (found >= 0) record.entrySectionIndex = int16_t(found);
    record.numberOfSections = int16_t(props.get_number_of_sections());

    // The raw scan runs now rather than after the imports and exports (which read no file
    // bytes), so that the sections' byte counts come out of it.
    RangeByteCounts scanned;
    // Only non-empty, unbroken sections are registered, which are the same sections whose entropy
    // is computed below.
    for (const pe_image::section& s : sections)
        if (!s.empty() && !s.is_broken()) {
            const SectionBytes b = BytesOf(s);
            scanned.Want(b.stored, b.storedLength);
        }
    // A failing scan does not stop this step, because ScanRaw keeps the error for RawInfo.
    ScanRaw(&scanned);

    {
        JsonArrayScope list(writer, "sections");
        for (size_t k = 0; k < sections.size(); ++k) {
            const pe_image::section& s = sections[k];
            const std::string name = s.get_name();
            if (name.empty()) record.emptyNameSections += 1;
            if (s.is_broken()) record.brokenSections += 1;
            float entropy = 0.0f;
            // Empty sections and broken ones keep entropy 0. A broken section counts as empty only
            // if it is also empty.
            if (s.empty())
                record.emptySections += 1;
            else if (!s.is_broken())
                entropy = SectionEntropy(s, scanned);

            const uint32_t c = s.get_characteristics();
            if (c & 0x80000000u) record.writableSections += 1;
            // rxSections counts sections that are both readable and executable, writable or not.
            if ((c & 0x40000000u) && (c & 0x20000000u)) record.rxSections += 1;

            if (found >= 0) {
                if (int(k) == found) {
                    record.entrySectionName = name;
                    record.entrySectionCharacteristics = c;
                }
            } else if (record.entrySectionIndex < 0 && (c & 0x20000000u)) {
                // No section holds the entry point: the first executable one stands in.
                record.entrySectionName = name;
                record.entrySectionCharacteristics = c;
                // Setting the index stops later executable sections from replacing this one.
                record.entrySectionIndex = int16_t(k);
            }

            // Every section goes into the hashed section values, broken and empty ones included,
            // with entropy 0 for those not measured.
            HashSectionValues(record, name, entropy, s.get_size_of_raw_data(), s.get_virtual_size());

            if (writer) {
                JsonObjectScope item(writer, nullptr);
                writer->WriteBool("parse_error", s.is_broken());
                writer->WriteText("name", name.c_str());
                writer->WriteDouble("entropy", double(entropy));
                writer->WriteBool("writeable", (c & 0x80000000u) != 0);
                writer->WriteBool("readable", (c & 0x40000000u) != 0);
                writer->WriteBool("executable", (c & 0x20000000u) != 0);
                writer->WriteBool("shared", (c & 0x10000000u) != 0);
                writer->WriteBool("discardable", (c & 0x02000000u) != 0);
                // Sizes and characteristics are cast to int32_t, so values from 0x80000000 upward
                // appear negative; characteristics 0xE0000020 is written as -536870880.
                writer->WriteInt("size_of_raw_data", int32_t(s.get_size_of_raw_data()));
                writer->WriteInt("virtual_size", int32_t(s.get_virtual_size()));
                writer->WriteInt("characteristics", int32_t(c));
            }
        }
    }

    if (writer) {
        // sections_info is written after the sections array has closed, as a sibling key in the
        // root object.
        JsonObjectScope info(writer, "sections_info");
        writer->WriteInt("no_of_sections", record.numberOfSections);
        writer->WriteInt("broke_sections", record.brokenSections);
        writer->WriteInt("empty_sections", record.emptySections);
        writer->WriteInt("empty_name", record.emptyNameSections);
        writer->WriteInt("w_sections", record.writableSections);
        writer->WriteInt("rx_sections", record.rxSections);
        writer->WriteInt("section_entry_pos", record.entrySectionIndex);
    }
}

void PEInfoExtractor::ImportsInfo() {
    // The array opens before the directory test, so a file with no import directory (index 1)
    // still gets an empty imports array.
    JsonArrayScope list(writer, "imports");
    if (!Props().directory_exists(1)) return;
    const pe_image::imported_functions_list libraries = pe_image::get_imported_functions(*image);
    // Reset here, so the count covers only this listing.
    record.numberOfImports = 0;
    for (const pe_image::import_library& library : libraries) {
        // Names are lower-cased in ASCII only, so KERNEL32.DLL and kernel32.dll land in the same
        // bin and are written the same way.
        const std::string lib = LowerAscii(library.name);
        HashFeatureIntoBins(lib, record.librariesHashed, 256);
        // Counts imported functions, not libraries.
        record.numberOfImports += uint32_t(library.functions.size());

        JsonObjectScope item(writer, nullptr);
        if (writer) {
            writer->WriteText("name", lib.c_str());
            writer->WriteInt("timestamp", int32_t(library.timestamp));
            writer->WriteInt("rva_to_iat", int32_t(library.rva_to_iat));
        }
        // This array closes before the library's object does, because scopes end in reverse order
        // of declaration.
        JsonArrayScope functions(writer, "functions");
        // Every key starts with "lib:": its hash state is taken once per library, so a long
        // library name with many functions costs no more than the names themselves.
        const MurmurHash3Prefix keyPrefix(lib + ":");
        char ordinalName[8];
        for (const pe_image::imported_function& function : library.functions) {
            const char* name = function.name.c_str();
            size_t length = function.name.size();
            // An import by ordinal has no name, so it is hashed and written as '#' and the decimal
            // ordinal; ordinal 17 gives "#17" with length 3.
            if (length == 0) {
                length = size_t(std::snprintf(ordinalName, sizeof ordinalName, "#%u", unsigned(function.ordinal)));
                name = ordinalName;
            }
            // The hashed key is lib, ':', then name, for example "kernel32.dll:CreateFileW",
            // counted into 1024 bins.
            AddHashToBins(keyPrefix.Hash(std::string_view(name, length)), record.importsHashed, 1024);
            if (writer) writer->WriteText(nullptr, name);
        }
    }
}

void PEInfoExtractor::ExportsInfo() {
    // Export directory index 0; the array is written even when that directory is absent.
    JsonArrayScope list(writer, "exports");
    if (!Props().directory_exists(0)) return;
    const pe_image::exported_functions_list exports = pe_image::get_exported_functions(*image, nullptr);
    // Counts every export, named or not.
    record.numberOfExports = uint32_t(exports.size());
    for (const pe_image::exported_function& function : exports) {
        // Only named exports are hashed, into 128 bins, but every export is written.
        if (function.has_name) HashFeatureIntoBins(function.name, record.exportsHashed, 128);
        if (writer) {
            JsonObjectScope item(writer, nullptr);
            writer->WriteText("name", function.name.c_str());
            writer->WriteInt("ordinal", int32_t(function.ordinal));
            if (function.is_forwarded) writer->WriteText("forwarded_name", function.forwarded_name.c_str());
        }
    }
}

void PEInfoExtractor::ScanRaw(RangeByteCounts* ranges) {
    // Runs at most once per extractor, so a later call returns at once and any ranges it passes
    // get no counts.
    if (rawScanned) return;
    rawScanned = true;
    // What fails here is told where the raw step runs, after the steps before it.
    try {
        if (stream.bad()) throw pe_image::pe_exception(pe_image::pe_error::stream_bad);
        const int64_t size = pe_image::get_stream_size(stream);
        // A size the stream cannot tell leaves nothing to scan rather than a wrapped length.
        record.fileSize = size > 0 ? uint64_t(size) : 0;
        // The position is saved so that the scan starts from here and the stream can be put back
        // after read_whole_file.
        const std::streamoff start = stream.tellg();
        if (start < 0) throw pe_image::pe_exception(pe_image::pe_error::stream_bad);
        static_assert(pe_image::file_buffer::padding >= kRawScanPadding);
        // The bytes the image holds already are scanned where they lie; only a file the buffer
        // cannot hold whole (over 4 GiB, changed size) is read again through the stream.
        const uint8_t* whole =
            record.fileSize > uint64_t(start) ? image->read_whole_file(stream, record.fileSize) : nullptr;
        // Clears flags that read_whole_file may leave set, such as failbit after reading to the
        // end, because seekg does nothing while failbit is set.
        stream.clear();
        stream.seekg(start);
        // Only the in-memory path receives ranges. After a stream scan, AddCounts finds nothing
        // and SectionEntropy counts the bytes itself.
        if (whole != nullptr)
            ScanRawBytes(record, whole, uint64_t(start), ranges);
        else
            ScanRawBytes(record, stream);
    } catch (...) {
        // Any exception is kept, not only pe_exception. RawInfo rethrows it; RunStep logs a
        // pe_exception, and anything else leaves BuildInfo.
        rawFailure = std::current_exception();
    }
}

void PEInfoExtractor::RawInfo() {
    // Scans only if SectionsInfo did not get that far.
    ScanRaw(nullptr);
    if (rawFailure) std::rethrow_exception(rawFailure);
    WriteRawJson();
}

std::unique_ptr<PEInfoBase> CreatePEInfoExtractor(std::wstring path, bool withJson) {
    // A file that cannot be opened still yields an extractor; Parse then fails and BuildInfo
    // writes only version and extra.
    auto extractor = std::make_unique<PEInfoExtractor>(path.c_str());
    // The writer must be attached before BuildInfo, which opens the root object through it.
    if (withJson) extractor->AttachWriter(std::make_shared<JsonFeatureWriter>());
    extractor->Parse();
    // The path, converted by NarrowPath, goes into the document as "extra".
    extractor->BuildInfo(NarrowPath(path));
    return extractor;
}

/*
 * Reads a PE32 or PE32+ image from a stream and answers RVA lookups on it. get_pe_type peeks at
 * the DOS and NT headers to pick the properties type; read_pe then reads the DOS header, the NT
 * headers with their data directories, the bytes between the two headers, each section header with
 * its raw data, and finally the header bytes. Every file read goes through one shared file_bytes
 * object, so the byte_string views of sections, headers and overlay point into one buffer, which
 * read_whole_file can later complete. A section that fails its checks is still kept, flagged
 * broken.
 */
#include "pe/image/pe_base.h"

#include "pe/image/file_buffer.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>

namespace pe_image {

namespace {

// A read that needed more bytes than remained sets eof, so it counts as a failure here; a read
// ending exactly on the last byte does not.
bool bad_or_eof(const std::istream& s) { return s.bad() || s.eof(); }

[[noreturn]] void fail(pe_error error) { throw pe_exception(error); }

std::streampos absolute(std::uint64_t offset) { return std::streampos(static_cast<std::streamoff>(offset)); }

}  // namespace

// The file bytes of one image, read at most once and shared by every view into them, so sections
// whose file ranges overlap cost the memory of one copy.
class file_bytes {
public:
    // Capacity is the number of file bytes the buffer holds; offsets at or past it are never
    // stored, only read through the stream.
    explicit file_bytes(std::uint64_t capacity) : capacity_(capacity) {}

    std::uint64_t capacity() const { return capacity_; }

    // Reads [a, a + n) as one plain read from position a would, the stream standing at a.
    // Bytes read earlier are taken from memory; the stream ends in the state and at the position
    // the plain read would leave. Returns the view (logical length n, stored as far as read).
    byte_string read(std::istream& s, std::shared_ptr<file_bytes>& self, std::uint64_t a, std::uint64_t n) {
        // An empty range neither touches the stream nor allocates the buffer.
        if (n == 0) return byte_string();
        // On a stream that has already failed, a zero-length read changes the state just as the
        // plain read would, and the view stores no bytes.
        if (s.fail()) {
            char c;
            s.read(&c, 0);
            return byte_string(nullptr, nullptr, 0, n);
        }
        // The buffer is allocated on the first read that needs it; with capacity 0 it stays null.
        if (!data_ && capacity_ != 0) data_ = file_buffer(capacity_);
        const std::uint64_t end = a + n;
        // The part of [a, end) that lies inside the buffer; for example, capacity 1000, a 900 and
        // n 200 give 1000, while a 1200 gives 1200 (= a), so nothing is stored.
        const std::uint64_t in_buffer_end = std::min(end, std::max(a, capacity_));
        std::uint64_t at = a;
        // Whether the stream already stands at `at` after a real read, which lets the final seek
        // be skipped.
        bool stream_at_end = false;
        while (at < in_buffer_end) {
            // covered_ holds disjoint [begin, end) ranges already in the buffer; if the range
            // starting at or before `at` reaches past it, those bytes are skipped rather than read
            // again.
            auto next = covered_.upper_bound(at);
            if (next != covered_.begin()) {
                auto prev = std::prev(next);
                if (prev->second > at) {
                    at = std::min(prev->second, in_buffer_end);
                    stream_at_end = false;
                    continue;
                }
            }
            // The gap runs to the start of the next covered range or to the end of the buffered
            // part, whichever comes first.
            const std::uint64_t gap_end = next == covered_.end() ? in_buffer_end : std::min(next->first, in_buffer_end);
            s.seekg(absolute(at));
            // Bytes are read straight into their file offset in the shared buffer.
            s.read(reinterpret_cast<char*>(data_.data() + at), static_cast<std::streamsize>(gap_end - at));
            const auto got = static_cast<std::uint64_t>(s.gcount());
            mark(at, at + got);
            // A short read means the stream ran out; the view stores what was read and keeps the
            // logical length n, and the stream keeps the state that short read left.
            if (got < gap_end - at) return view(self, a, at + got - a, n);
            at = gap_end;
            stream_at_end = true;
        }
        if (end > in_buffer_end) {
            // Past the bytes the stream reported: only the failure of the plain read is reproduced.
            s.seekg(absolute(in_buffer_end));
            char scratch[4096];
            std::uint64_t left = end - in_buffer_end;
            while (left) {
                const auto chunk = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof scratch));
                s.read(scratch, chunk);
                if (s.gcount() < chunk) break;
                left -= static_cast<std::uint64_t>(chunk);
            }
            // Only the buffered part is stored; the rest of the view is logical length alone.
            return view(self, a, in_buffer_end - a, n);
        }
        // A skipped covered range leaves the stream behind, so it is moved to where the plain read
        // would have left it.
        if (!stream_at_end) s.seekg(absolute(end));
        return view(self, a, n, n);
    }

    // Reads every range of the file not read yet; the whole file when it is exactly capacity()
    // bytes long and every read comes back full, otherwise null.
    const unsigned char* whole(std::istream& s, std::uint64_t size) {
        // A size other than capacity (a file over 4 GiB, a changed size, or no file bytes at all)
        // gives null.
        if (size == 0 || size != capacity_) return nullptr;
        if (!data_) data_ = file_buffer(capacity_);
        // The gaps are the complement of covered_; for example, covered {[0,512), [1024,2048)}
        // with capacity 4096 gives [512,1024) and [2048,4096).
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
        std::uint64_t at = 0;
        for (const auto& [b, e] : covered_) {
            if (b > at) gaps.emplace_back(at, b);
            at = std::max(at, e);
        }
        if (at < capacity_) gaps.emplace_back(at, capacity_);
        // Earlier reads may have left fail or eof set, which would make every seek and read below
        // do nothing.
        s.clear();
        for (const auto& [b, e] : gaps) {
            s.seekg(absolute(b));
            s.read(reinterpret_cast<char*>(data_.data() + b), static_cast<std::streamsize>(e - b));
            const auto got = static_cast<std::uint64_t>(s.gcount());
            // A short read still records what arrived, so later views see those bytes.
            mark(b, b + got);
            if (got < e - b) return nullptr;  // the file shrank under us
        }
        return data_.data();
    }

private:
    byte_string view(std::shared_ptr<file_bytes>& self, std::uint64_t a, std::uint64_t stored, std::uint64_t n) {
        // An aliasing pointer: it shares ownership of the whole file_bytes object while pointing
        // at the buffer, so the buffer lives as long as any view does.
        std::shared_ptr<const void> owner(self, data_.data());
        return byte_string(std::move(owner), data_.data() + a, stored, n);
    }

    // Merges [b, e) into covered_, joining ranges that overlap or touch so that the entries stay
    // disjoint and gaps stay real; for example, {[0,10), [20,30)} with mark(10,20) becomes
    // {[0,30)}.
    void mark(std::uint64_t b, std::uint64_t e) {
        if (b >= e) return;
        auto it = covered_.upper_bound(b);
        if (it != covered_.begin()) {
            auto prev = std::prev(it);
            // The preceding range reaches b (>= also catches an exact touch), so it is absorbed
            // and the merge starts from its beginning.
            if (prev->second >= b) {
                b = prev->first;
                e = std::max(e, prev->second);
                it = covered_.erase(prev);
            }
        }
        // Every following range that starts at or before e is swallowed, extending e to the
        // furthest end.
        while (it != covered_.end() && it->first <= e) {
            e = std::max(e, it->second);
            it = covered_.erase(it);
        }
        covered_.emplace(b, e);
    }

    std::uint64_t capacity_;
    file_buffer data_;
    // Keyed by the range's first offset, with its exclusive end as the value.
    std::map<std::uint64_t, std::uint64_t> covered_;
};

// Bundles what read_section needs: the image it appends to, the stream, the file size and the
// shared byte store.
struct pe_base::reader {
    pe_base& image;
    std::istream& s;
    std::uint32_t file_size;  // compared with header values as a 32-bit value
    std::shared_ptr<file_bytes> bytes;

    void read_section();
};

// The name field need not be NUL-terminated; a name filling the whole field is taken in full.
std::string section::get_name() const {
    std::size_t n = 0;
    while (n < sizeof(header.Name) && header.Name[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(header.Name), n);
}

// A VirtualSize of 0 falls back to SizeOfRawData; for example, 0 and 0x300 with an alignment of
// 0x1000 give 0x1000.
std::uint32_t section::get_aligned_virtual_size(std::uint32_t section_alignment) const noexcept {
    std::uint32_t size = header.VirtualSize;
    if (size == 0 && header.SizeOfRawData != 0) size = header.SizeOfRawData;
    return align_up(size, section_alignment);
}

// Once grown, emptiness is judged by the size before growth, so padding added by expand_raw_data
// does not make an empty section look filled.
bool section::empty() const noexcept { return old_size == never_grown ? raw_data.empty() : old_size == 0; }

// Grows the data at most once, to the aligned virtual size, recording the old size; for example,
// 0x200 stored bytes with VirtualSize 0x1800 and alignment 0x1000 grow to 0x2000, with old_size
// 0x200.
void section::expand_raw_data(std::uint32_t section_alignment) {
    const std::uint32_t n = get_aligned_virtual_size(section_alignment);
    if (old_size == never_grown && n != 0 && raw_data.size() < n) {
        old_size = raw_data.size();
        raw_data.resize(n);
    }
}

// The image owns its own copy of the properties.
pe_base::pe_base(const pe_properties& props) : properties(props.duplicate()) {
    std::memset(&dos_header, 0, sizeof(dos_header));
}

pe_base::~pe_base() = default;

// Measures by seeking to the end and back; if tellg fails the result is -1, which callers treat as
// no size.
std::int64_t get_stream_size(std::istream& stream) {
    const std::streampos pos = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    stream.seekg(pos);
    return static_cast<std::int64_t>(static_cast<std::streamoff>(end));
}

void read_dos_header(std::istream& stream, image_dos_header& header) {
    // A stream that was already unusable is reported apart from a DOS header that could not be
    // read.
    if (bad_or_eof(stream)) fail(pe_error::stream_bad_or_closed);
    stream.read(reinterpret_cast<char*>(&header), sizeof(header));
    if (bad_or_eof(stream)) fail(pe_error::dos_header_unreadable);
    if (header.e_magic != pe_win::image_dos_signature) fail(pe_error::dos_signature_incorrect);
}

int pe_base::get_pe_type(std::istream& stream) {
    const auto mask = stream.exceptions();
    const std::streampos pos = stream.tellg();
    // With the exception mask cleared, stream errors show up only as state, so the checks below
    // decide which pe_error is thrown.
    stream.exceptions(std::ios::goodbit);
    // Puts the mask and position back on both the normal and the throwing path, so the caller's
    // stream looks untouched.
    auto restore = [&] {
        stream.exceptions(mask);
        stream.seekg(pos);
        stream.clear();
    };
    std::uint16_t magic = 0;
    try {
        image_dos_header header;
        std::memset(&header, 0, sizeof(header));
        read_dos_header(stream, header);
        stream.seekg(absolute(static_cast<std::int64_t>(header.e_lfanew)));
        if (stream.fail()) fail(pe_error::nt_headers_unreachable);
        unsigned char nt[120] = {};
        stream.read(reinterpret_cast<char*>(nt), sizeof(nt));
        if (bad_or_eof(stream)) fail(pe_error::nt_headers_unreadable);
        std::uint32_t signature;
        std::memcpy(&signature, nt, 4);
        // The signature sits at offset 0 of the NT headers and the optional header's magic sits at
        // 24, after the 4-byte signature and the 20-byte file header.
        std::memcpy(&magic, nt + 24, 2);
        if (signature != pe_win::image_nt_signature ||
            (magic != pe_win::image_nt_optional_hdr32_magic && magic != pe_win::image_nt_optional_hdr64_magic))
            fail(pe_error::pe_signature_incorrect);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return magic == pe_win::image_nt_optional_hdr64_magic ? 1 : 0;
}

void pe_base::read_pe(std::istream& stream) {
    const auto mask = stream.exceptions();
    const std::streampos pos = stream.tellg();
    stream.exceptions(std::ios::goodbit);
    // Seek before clearing: a stream that failed during the read stays where the failure left it.
    auto restore = [&] {
        stream.seekg(pos);
        stream.exceptions(mask);
        stream.clear();
    };
    try {
        read_dos_header(stream, dos_header);
        read_headers_and_sections(stream);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void pe_base::read_headers_and_sections(std::istream& s) {
    pe_properties& props = *properties;
    const std::int64_t stream_size = get_stream_size(s);
    // Views never reach past the file; 4 GiB is as far as any header value can point.
    const std::uint64_t capacity =
        stream_size > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(stream_size), std::uint64_t{1} << 32) : 0;
    // The stream size is cut to 32 bits for comparison with header fields, while the buffer is
    // capped at 4 GiB; for example, a 6 GiB file gets a 4 GiB capacity.
    reader r{*this, s, static_cast<std::uint32_t>(stream_size), std::make_shared<file_bytes>(capacity)};
    // Keeping the store in the image lets read_whole_file reuse the bytes read here.
    bytes_ = r.bytes;

    const std::int32_t lfanew = dos_header.e_lfanew;
    // The NT headers must start at a multiple of 4.
    if (lfanew & 3) fail(pe_error::nt_headers_unaligned);
    s.seekg(absolute(static_cast<std::int64_t>(lfanew)));
    if (s.fail()) fail(pe_error::nt_headers_unreachable);

    char* nt = props.get_nt_headers_ptr();
    // The fixed part is everything before the data directory array; the directories are read next,
    // only as many as the header declares, 8 bytes each.
    const std::uint32_t fixed_part = props.get_sizeof_nt_header() - 128;
    s.read(nt, fixed_part);
    if (bad_or_eof(s)) fail(pe_error::nt_headers_unreadable);
    if (props.get_pe_signature() != pe_win::image_nt_signature) fail(pe_error::pe_signature_incorrect);
    // Clamping the count keeps the directory read within the room the properties object has for
    // them.
    if (props.get_number_of_rvas_and_sizes() > pe_win::image_numberof_directory_entries)
        props.set_number_of_rvas_and_sizes(pe_win::image_numberof_directory_entries);
    if (const std::uint32_t dirs = props.get_number_of_rvas_and_sizes()) {
        s.read(nt + fixed_part, static_cast<std::streamsize>(dirs) * 8);
        if (bad_or_eof(s)) fail(pe_error::data_directories_unreadable);
    }
    if (props.get_number_of_sections() > 96) fail(pe_error::section_count_incorrect);
    // The magic must match the PE32 or PE32+ properties the image was built with.
    if (props.get_magic() != props.get_needed_magic()) fail(pe_error::pe_signature_incorrect);

    const std::uint32_t sa = props.get_section_alignment();
    const std::uint32_t fa = props.get_file_alignment();
    // Both alignments must be powers of two. Unless they are equal, the file alignment must be at
    // least 512 and no larger than the section alignment: 0x200 with 0x1000 passes, 0x100 with
    // 0x1000 fails.
    if (sa & (sa - 1)) fail(pe_error::section_alignment_incorrect);
    if (fa & (fa - 1)) fail(pe_error::file_alignment_incorrect);
    if (fa != sa && (fa < 512 || fa > sa)) fail(pe_error::file_alignment_incorrect);
    // Catches a zero section alignment, for which align_up gives 0, a zero image size, and a size
    // that wraps, such as 0xFFFFF001 aligned to 0x1000.
    if (align_up(props.get_size_of_image(), sa) == 0) fail(pe_error::image_size_incorrect);

    const auto ulfanew = static_cast<std::uint32_t>(lfanew);
    // Bytes between the 64-byte DOS header and the NT headers are kept as the rich overlay.
    if (ulfanew > 64) {
        s.seekg(64);
        rich_overlay = r.bytes->read(s, r.bytes, 64, ulfanew - 64);
        if (bad_or_eof(s)) fail(pe_error::overlay_unreadable);
    }

    if (props.get_number_of_sections() != 0) {
        // The section table follows the 4-byte signature, the 20-byte file header and the optional
        // header; the sum is taken in 32 bits.
        s.seekg(absolute(static_cast<std::uint32_t>(ulfanew + 24 + props.get_size_of_optional_header())));
        if (s.fail()) fail(pe_error::section_headers_unreachable);
    }
    for (std::uint32_t i = 0; i < props.get_number_of_sections(); ++i) r.read_section();

    // The headers must end at or before the first section's virtual address.
    if (!sections.empty() && props.get_size_of_headers() > sections.front().header.VirtualAddress)
        fail(pe_error::headers_size_incorrect);
    // Sections must follow one another with no gap in virtual memory; for example, a section at
    // 0x1000 with VirtualSize 0x1234 and alignment 0x1000 must be followed by one at 0x3000.
    for (std::size_t k = 1; k < sections.size(); ++k) {
        const section& prev = sections[k - 1];
        if (sections[k].header.VirtualAddress !=
            static_cast<std::uint32_t>(prev.header.VirtualAddress + prev.get_aligned_virtual_size(sa)))
            fail(pe_error::section_table_incorrect);
    }

    // The header bytes run to SizeOfHeaders, capped by the file size; if any section has data,
    // they are capped instead by the first such section's file offset (0x400 with data at 0x200
    // gives 0x200).
    std::uint32_t length = std::min(props.get_size_of_headers(), r.file_size);
    for (const section& sec : sections) {
        if (!sec.empty()) {
            length = std::min(props.get_size_of_headers(), sec.header.PointerToRawData);
            break;
        }
    }
    s.seekg(0);
    headers_data = r.bytes->read(s, r.bytes, 0, length);
    if (bad_or_eof(s)) fail(pe_error::headers_unreadable);
}

// Reads one section header at the stream's position, then its data, and appends the section; only
// an unreadable header aborts the image read.
void pe_base::reader::read_section() {
    pe_properties& props = *image.properties;
    section sec;
    s.read(reinterpret_cast<char*>(&sec.header), sizeof(sec.header));
    if (bad_or_eof(s)) fail(pe_error::section_header_unreadable);
    // The position after the header, so the next header read continues there whatever seeks the
    // data read makes.
    const std::streampos resume = s.tellg();

    image_section_header& h = sec.header;
    // Any std::exception thrown from here on flags the section broken rather than failing the
    // image.
    try {
        const std::uint32_t sa = props.get_section_alignment();
        const std::uint32_t fa = props.get_file_alignment();
        const std::uint32_t image_end = align_up(props.get_size_of_image(), sa);
        if (h.VirtualSize == 0 && h.SizeOfRawData == 0) fail(pe_error::section_sizes_zero);
        // Evaluated in 64 bits: a 32-bit sum could never exceed 0xFFFFFFFF.
        if (std::uint64_t{h.VirtualAddress} + h.VirtualSize > 0xFFFFFFFFull || h.VirtualSize > 0x80000000u ||
            std::uint64_t{h.PointerToRawData} + h.SizeOfRawData > 0xFFFFFFFFull || h.SizeOfRawData > 0x80000000u)
            fail(pe_error::section_address_or_size_incorrect);
        if (h.SizeOfRawData != 0) {
            // A raw size whose file-aligned size exceeds the section-aligned virtual size is cut
            // to VirtualSize; for example, 0x3000 against 0x1200 with alignments 0x200 and 0x1000
            // gives 0x2000 > 0x2000? No: 0x3000 > 0x2000, so it becomes 0x1200.
            if (align_up(h.SizeOfRawData, fa) > align_up(h.VirtualSize, sa)) h.SizeOfRawData = h.VirtualSize;
            if (static_cast<std::uint32_t>(h.VirtualAddress + align_up(h.VirtualSize, sa)) > image_end)
                fail(pe_error::section_address_or_size_incorrect);
            // The data start is rounded down to the file alignment; for example, 0x3FF with 0x200
            // gives 0x200.
            const std::uint32_t data_start = h.PointerToRawData & ~(fa - 1);
            if (std::uint64_t{data_start} + h.SizeOfRawData > file_size)
                fail(pe_error::section_address_or_size_incorrect);
            s.seekg(absolute(data_start));
            if (s.fail()) fail(pe_error::section_data_unreachable);
            sec.raw_data = bytes->read(s, bytes, data_start, h.SizeOfRawData);
            // A short read leaves failbit set, which marks the section broken.
            if (s.fail()) fail(pe_error::section_data_unreadable);
        }
        // Checked for every section, including those with no raw data, using the fallback size
        // rule of get_aligned_virtual_size.
        if (static_cast<std::uint32_t>(h.VirtualAddress + sec.get_aligned_virtual_size(sa)) > image_end)
            fail(pe_error::section_address_or_size_incorrect);
    } catch (const std::exception&) {
        sec.broken = true;
    }
    image.sections.push_back(std::move(sec));
    // Returns to just after this header for the next one.
    s.seekg(resume);
}

// Builds, on first use, a sorted list of RVA ranges, each mapped to one section, then answers with
// the last hit or a binary search.
section* pe_base::find_section(std::uint32_t rva) const {
    const std::uint32_t sa = properties->get_section_alignment();
    // The index is rebuilt only when the section count or the section alignment has changed since
    // it was built.
    if (rva_index_sections_ != sections.size() || rva_index_alignment_ != sa) {
        rva_index_.clear();
        rva_last_hit_ = 0;
        std::vector<std::uint32_t> points;
        for (const section& sec : sections) {
            const std::uint32_t b = sec.header.VirtualAddress;
            const std::uint32_t e = b + sec.get_aligned_virtual_size(sa);
            // Sections of zero size, or whose end wraps past 32 bits, take no part in the index.
            if (e > b) {
                points.push_back(b);
                points.push_back(e);
            }
        }
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        // Each interval between neighbouring boundary points goes to the first section in table
        // order that covers it, so overlaps resolve to the earlier section. For example, A
        // [0x1000,0x3000) and B [0x2000,0x4000) give A [0x1000,0x3000) after a merge, and B
        // [0x3000,0x4000).
        for (std::size_t p = 0; p + 1 < points.size(); ++p) {
            const std::uint32_t b = points[p], e = points[p + 1];
            for (std::uint32_t k = 0; k < sections.size(); ++k) {
                const std::uint32_t sb = sections[k].header.VirtualAddress;
                const std::uint32_t se = sb + sections[k].get_aligned_virtual_size(sa);
                if (se > sb && sb <= b && e <= se) {
                    // A neighbouring interval of the same section extends the previous range
                    // instead of adding a new one.
                    if (!rva_index_.empty() && rva_index_.back().end == b && rva_index_.back().index == k)
                        rva_index_.back().end = e;
                    else
                        rva_index_.push_back({b, e, k});
                    break;
                }
            }
        }
        rva_index_sections_ = sections.size();
        rva_index_alignment_ = sa;
    }
    // Repeated lookups in the same range skip the search.
    if (rva_last_hit_ < rva_index_.size()) {
        const rva_range& last = rva_index_[rva_last_hit_];
        if (last.begin <= rva && rva < last.end) return &sections[last.index];
    }
    // Finds the first range starting after the RVA; only the range before it can contain the RVA,
    // and a gap between ranges gives null.
    auto it = std::upper_bound(rva_index_.begin(), rva_index_.end(), rva,
                               [](std::uint32_t v, const rva_range& r) { return v < r.begin; });
    if (it == rva_index_.begin()) return nullptr;
    --it;
    if (rva >= it->end) return nullptr;
    rva_last_hit_ = static_cast<std::size_t>(it - rva_index_.begin());
    return &sections[it->index];
}

section& pe_base::section_from_rva(std::uint32_t rva) const {
    section* sec = find_section(rva);
    if (!sec) fail(pe_error::no_section_at_rva);
    return *sec;
}

std::uint32_t pe_base::section_data_length_from_rva(std::uint32_t rva) const {
    // RVAs below the header bytes' length are answered from the headers before any section is
    // consulted.
    if (rva < headers_data.size()) return static_cast<std::uint32_t>(headers_data.size() - rva);
    const section& sec = section_from_rva(rva);
    // What is left of the section's aligned virtual extent from the RVA, taken as a signed 32-bit
    // value and clamped at 0; for example, VA 0x1000, aligned size 0x2000 and RVA 0x2800 give
    // 0x800.
    const auto left = static_cast<std::int32_t>(
        sec.header.VirtualAddress + sec.get_aligned_virtual_size(properties->get_section_alignment()) - rva);
    return left < 0 ? 0 : static_cast<std::uint32_t>(left);
}

pe_base::data_at_rva pe_base::section_data_from_rva(std::uint32_t rva) const {
    if (rva < headers_data.size()) return {&headers_data, rva};
    section& sec = section_from_rva(rva);
    // Growing the section makes every offset up to its aligned virtual size addressable in
    // raw_data.
    sec.expand_raw_data(properties->get_section_alignment());
    return {&sec.raw_data, std::uint64_t{rva} - sec.header.VirtualAddress};
}

void pe_base::copy_from_rva(std::uint32_t rva, void* out, std::uint32_t size) const {
    // The first test keeps rva + size from wrapping; the headers answer only when the whole range
    // lies strictly below their length.
    if (rva <= 0xFFFFFFFFu - size && std::uint64_t{rva} + size < headers_data.size()) {
        headers_data.copy_out(rva, out, size);
        return;
    }
    section& sec = section_from_rva(rva);
    sec.expand_raw_data(properties->get_section_alignment());
    const std::uint64_t offset = std::uint64_t{rva} - sec.header.VirtualAddress;
    // offset + size is taken in 64 bits, so a large size cannot wrap past the check.
    if (offset + size > sec.raw_data.size()) fail(pe_error::rva_data_outside_section);
    sec.raw_data.copy_out(offset, out, size);
}

std::string pe_base::string_from_rva(std::uint32_t rva, pe_error error, std::uint64_t* budget) const {
    const std::uint32_t n = section_data_length_from_rva(rva);
    // Fewer than 2 bytes from the RVA fail before any search.
    if (n < 2) fail(error);
    const data_at_rva at = section_data_from_rva(rva);
    // The search never goes beyond the data at the RVA or the budget left.
    const std::uint64_t limit = budget ? std::min<std::uint64_t>(n, *budget) : n;
    const std::uint64_t nul = at.bytes->find_nul(at.offset, limit);
    if (nul == byte_string::npos) fail(error);
    // The budget pays for the string and its NUL; for example, offset 0x10 with the NUL at 0x15
    // takes 6.
    if (budget) *budget -= nul - at.offset + 1;
    // Only stored bytes are copied: a string reaching past them is cut at their end, and one
    // starting at or past it is empty.
    const std::string_view stored = at.bytes->stored_view();
    const std::uint64_t stored_end = std::min<std::uint64_t>(nul, stored.size());
    if (at.offset >= stored_end) return std::string();
    return std::string(stored.substr(static_cast<std::size_t>(at.offset), static_cast<std::size_t>(stored_end - at.offset)));
}

// Null before read_headers_and_sections has created the shared store.
const unsigned char* pe_base::read_whole_file(std::istream& stream, std::uint64_t size) {
    return bytes_ ? bytes_->whole(stream, size) : nullptr;
}

std::shared_ptr<pe_base> LoadPeImage(std::istream& stream, std::optional<std::string>* error_text) {
    // Runs outside the try, so a file that is not PE throws to the caller with no image.
    const int kind = pe_base::get_pe_type(stream);
    std::shared_ptr<pe_base> image = kind == 0 ? std::make_shared<pe_base>(pe_properties_32())
                                               : std::make_shared<pe_base>(pe_properties_64());
    // Only std::exception is caught; the image is returned with whatever had been read.
    try {
        image->read_pe(stream);
    } catch (const std::exception& e) {
        if (error_text) *error_text = e.what();
    }
    return image;
}

}  // namespace pe_image

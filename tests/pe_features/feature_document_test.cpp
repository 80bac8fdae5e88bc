// The feature JSON document key by key, against what the fixture generator put in the file.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "pe/features/pe_info_extractor.h"
#include "test_support.h"

using namespace pe_fixtures;
using field = pe_file::field;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Serializes a value as compact JSON so expected values can be compared as text.
std::string Text(const rapidjson::Value& v) {
    rapidjson::StringBuffer b;
    rapidjson::Writer<rapidjson::StringBuffer> w(b);
    v.Accept(w);
    return b.GetString();
}

// Every member of an object, in order, with its value as compact JSON text.
Members MembersOf(const rapidjson::Value& object) {
    Members out;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        out.emplace_back(it->name.GetString(), Text(it->value));
    return out;
}

// Keeps member order, so comparisons of these vectors also check order.
std::vector<std::string> KeysOf(const rapidjson::Value& object) {
    std::vector<std::string> out;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) out.emplace_back(it->name.GetString());
    return out;
}

// Takes the low 32 bits as signed: 0xFFFFFFF0 gives "-16", the way the writer prints these fields.
std::string I32(uint64_t v) { return std::to_string(int32_t(uint32_t(v))); }
std::string B(bool v) { return v ? "true" : "false"; }
// Adds quotes without escaping, which is enough for the fixture names used here.
std::string Q(const std::string& s) { return "\"" + s + "\""; }
// The shortest decimal text that reads back as the double of the float.
std::string D(float f) {
    char buf[64];
    // Without a format argument, to_chars gives the shortest text that reads back as the same
    // double.
    const auto r = std::to_chars(buf, buf + sizeof buf, double(f));
    std::string s(buf, r.ptr);
    // RapidJSON prints an integral double with ".0", so 0 becomes "0.0" and the expected text must
    // match.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Keeps the extractor alive next to the parsed document, so tests can compare the JSON with
// Record().
struct Document {
    std::string text;
    rapidjson::Document d;
    std::unique_ptr<PEInfoExtractor> info;
};

Document DocumentOf(const pe_file& f, const std::string& name) {
    Document out;
    const std::wstring path = WriteTemp(f, name + ".exe");
    std::unique_ptr<PEInfoBase> base = CreatePEInfoExtractor(path, true);
    out.info.reset(static_cast<PEInfoExtractor*>(base.release()));
    const auto json = std::filesystem::temp_directory_path() / (name + ".json");
    out.info->SaveJson(platform::ToWide(json.string()).c_str());
    std::ifstream in(json, std::ios::binary);
    out.text.assign(std::istreambuf_iterator<char>(in), {});
    // Full-precision parsing turns each decimal into the nearest double, so GetDouble returns
    // exactly the value that was written.
    out.d.Parse<rapidjson::kParseFullPrecisionFlag>(out.text.c_str());
    return out;
}

// Sets the header fields to distinct values so each JSON member can be told apart. The import
// library with no functions carries a nonzero timestamp. The third export is forwarded, with
// address 0.
pe_file Sample(pe_kind kind) {
    pe_builder b(kind);
    b.add_section(".text", std::string(900, '\x90') + "text here MZ", scn_text);
    b.add_section(".data", "data: a b c d e f, some words of data", scn_data);
    b.add_section("", std::string(40, '\0'), scn_rdata);
    b.add_import({"KERNEL32.dll", {by_name("CreateFileW", 7), by_ordinal(17)}});
    import_library_spec empty;
    empty.name = "Empty.DLL";
    empty.timestamp = 0x12345678;
    b.add_import(empty);
    export_spec e;
    e.functions = {{0x1000, "Alpha", ""}, {0x1010, "", ""}, {0, "Fwd", "OTHER.Beta"}};
    b.exports(e).dll();
    pe_file f = b.build();
    f.set(field::time_date_stamp, 0x80001234);  // top bit set: a negative int32
    f.set(field::major_os_version, 6);
    f.set(field::minor_os_version, 1);
    f.set(field::major_subsystem_version, 5);
    f.set(field::minor_subsystem_version, 2);
    f.set(field::major_image_version, 3);
    f.set(field::minor_image_version, 4);
    f.set(field::major_linker_version, 14);
    f.set(field::minor_linker_version, 29);
    f.set(field::subsystem, 2);
    f.set(field::dll_characteristics, 0x8160);
    // Through I32, this reads back as -16.
    f.set(field::number_of_symbols, 0xFFFFFFF0);
    f.set(field::size_of_heap_commit, 0x3000);
    f.set(field::size_of_heap_reserve, 0x100000);
    f.set(field::size_of_stack_commit, 0x2000);
    f.set(field::size_of_stack_reserve, 0x200000);
    const uint32_t somewhere = f.sections[0].virtual_address;
    // Gives directories 2, 6, 9 and 14 a size of 8 in .text, which sets has_resources, has_debug,
    // has_tls and is_dotnet.
    for (uint32_t id : {2u, 6u, 9u, 14u}) f.set_directory(id, somewhere, 8);
    return f;
}

TEST(FeatureDocument, KeysAndValuesFollowTheFile) {
    for (pe_kind kind : {pe_kind::pe32, pe_kind::pe32_plus}) {
        SCOPED_TRACE(kind == pe_kind::pe32 ? "PE32" : "PE32+");
        const pe_file f = Sample(kind);
        Document doc = DocumentOf(f, "pef_document");
        ASSERT_FALSE(doc.d.HasParseError()) << doc.text;
        EXPECT_EQ((std::vector<std::string>{"version", "extra", "info", "sections", "sections_info", "imports",
                                            "exports", "raw"}),
                  KeysOf(doc.d));
        EXPECT_STREQ("1.2", doc.d["version"].GetString());
        // No whitespace anywhere in the text, since no fixture name contains any.
        EXPECT_EQ(std::string::npos, doc.text.find_first_of(" \n\r\t")) << "compact";
        EXPECT_EQ('}', doc.text.back());

        // Directories 0 and 1 are present because the builder added exports and imports. The rest
        // come from Sample.
        auto has = [&](uint32_t id) { return B(id == 0 || id == 1 || id == 2 || id == 6 || id == 9 || id == 14); };
        const uint64_t c = f.get(field::characteristics);
        // 0x80001234 as int32 is -2147483648 + 4660 = -2147478988. is_gui follows subsystem 2, and
        // has_relocations is expected false whatever the file holds.
        const Members info = {
            {"pe_type", Q(kind == pe_kind::pe32 ? "PE32" : "PE64")},
            {"entry_point", I32(f.get(field::address_of_entry_point))},
            {"time_date_stamp", "-2147478988"},  // 0x80001234
            {"is_gui", "true"},
            {"is_console", "false"},
            {"has_bound_import", has(11)},
            {"has_config", has(10)},
            {"has_debug", has(6)},
            {"has_delay_import", has(13)},
            {"has_exception_directory", has(3)},
            {"has_exports", has(0)},
            {"has_imports", has(1)},
            {"has_relocations", B(false)},
            {"has_resources", has(2)},
            {"has_security", has(4)},
            {"has_tls", has(9)},
            {"is_dotnet", has(14)},
            {"major_os_version", "6"},
            {"minor_os_version", "1"},
            {"subsystem", "2"},
            {"major_subsystem_version", "5"},
            {"minor_subsystem_version", "2"},
            {"major_image_version", "3"},
            {"minor_image_version", "4"},
            {"major_linker_version", "14"},
            {"minor_linker_version", "29"},
            {"characteristics", std::to_string(c)},
            {"isDll", B((c & 0x2000) != 0)},
            {"dll_characteristics", std::to_string(0x8160)},
            {"heap_size_commit", "12288"},
            {"heap_size_reserve", "1048576"},
            {"stack_size_commit", "8192"},
            {"stack_size_reserve", "2097152"},
            {"size_of_code", I32(f.get(field::size_of_code))},
            {"size_of_headers", I32(f.get(field::size_of_headers))},
            {"size_of_image", I32(f.get(field::size_of_image))},
            {"machine", std::to_string(f.get(field::machine))},
            {"number_of_symbols", "-16"},
            {"parse_error", "0"},
        };
        EXPECT_EQ(info, MembersOf(doc.d["info"]));
        // Index 27 is isDll, true because dll() sets bit 0x2000 of characteristics.
        EXPECT_EQ("true", info[27].second) << "the fixture is a DLL";

        const rapidjson::Value& sections = doc.d["sections"];
        ASSERT_EQ(f.sections.size(), sections.Size());
        int writable = 0;
        for (rapidjson::SizeType k = 0; k < sections.Size(); ++k) {
            // Section header offsets: name at 0 (8 bytes), virtual size at 8, raw size at 16,
            // characteristics at 36.
            const uint64_t h = f.section_header_offset(k);
            const uint32_t ch = f.get32(h + 36);
            std::string name = f.bytes.substr(size_t(h), 8);
            // Cuts the name at its first zero. For an eight-character name, find returns npos and
            // min keeps all 8 bytes.
            name.resize(std::min(name.size(), name.find('\0')));
            // The entropy as the extractor measured it, printed as its double's shortest text.
            const float entropy = float(sections[k]["entropy"].GetDouble());
            EXPECT_EQ(double(entropy), sections[k]["entropy"].GetDouble()) << "a float widened";
            const Members want = {
                {"parse_error", "false"},
                {"name", Q(name)},
                {"entropy", D(entropy)},
                {"writeable", B(ch & 0x80000000u)},
                {"readable", B(ch & 0x40000000u)},
                {"executable", B(ch & 0x20000000u)},
                {"shared", B(ch & 0x10000000u)},
                {"discardable", B(ch & 0x02000000u)},
                {"size_of_raw_data", I32(f.get32(h + 16))},
                {"virtual_size", I32(f.get32(h + 8))},
                {"characteristics", I32(ch)},
            };
            EXPECT_EQ(want, MembersOf(sections[k])) << "section " << k;
            // Parsing alone cannot show the printed form, so the raw text is searched for the
            // shortest decimal.
            EXPECT_NE(std::string::npos, doc.text.find("\"entropy\":" + D(entropy) + ",")) << "shortest text";
            if (ch & 0x80000000u) {
                ++writable;
                // Bit 31 set makes the int32 negative.
                EXPECT_LT(sections[k]["characteristics"].GetInt(), 0) << "a writable section's flags read negative";
            }
        }
        EXPECT_GT(sections[0]["entropy"].GetDouble(), 0.0);
        // A section of a single repeated byte value has entropy 0.
        EXPECT_EQ(0.0, sections[2]["entropy"].GetDouble()) << "all zeros";

        // section_entry_pos is 0 because the entry lies in .text, and only the unnamed section
        // counts under empty_name.
        const Members sectionsInfo = {
            {"no_of_sections", std::to_string(f.sections.size())},
            {"broke_sections", "0"},
            {"empty_sections", "0"},
            {"empty_name", "1"},
            {"w_sections", std::to_string(writable)},
            {"rx_sections", "1"},
            {"section_entry_pos", "0"},
        };
        EXPECT_EQ(sectionsInfo, MembersOf(doc.d["sections_info"]));

        const rapidjson::Value& imports = doc.d["imports"];
        ASSERT_EQ(2u, imports.Size());
        // Library names are lower-cased. kernel32's timestamp stays 0. A library with no functions
        // gives an empty array.
        EXPECT_EQ((Members{{"name", Q("kernel32.dll")},
                           {"timestamp", "0"},
                           {"rva_to_iat", I32(f.iat_rvas[0])},
                           {"functions", "[\"CreateFileW\",\"#17\"]"}}),
                  MembersOf(imports[0]));
        EXPECT_EQ((Members{{"name", Q("empty.dll")},
                           {"timestamp", "305419896"},
                           {"rva_to_iat", I32(f.iat_rvas[1])},
                           {"functions", "[]"}}),
                  MembersOf(imports[1]));

        const rapidjson::Value& exports = doc.d["exports"];
        ASSERT_EQ(3u, exports.Size());
        // Ordinals run 1 to 3 in order. An unnamed export has an empty name, and forwarded_name
        // appears only for the forwarded entry.
        EXPECT_EQ((Members{{"name", Q("Alpha")}, {"ordinal", "1"}}), MembersOf(exports[0]));
        EXPECT_EQ((Members{{"name", Q("")}, {"ordinal", "2"}}), MembersOf(exports[1]));
        EXPECT_EQ((Members{{"name", Q("Fwd")}, {"ordinal", "3"}, {"forwarded_name", Q("OTHER.Beta")}}),
                  MembersOf(exports[2]));

        const rapidjson::Value& raw = doc.d["raw"];
        EXPECT_EQ((std::vector<std::string>{"file_size", "strings_length", "no_of_strings", "char_entropy",
                                            "byte_histo", "byte_entropy_histo", "char_histo", "str_search"}),
                  KeysOf(raw));
        const FeatureRecord& r = doc.info->Record();
        EXPECT_EQ(int64_t(f.bytes.size()), raw["file_size"].GetInt64());
        EXPECT_EQ(int64_t(r.stringsLength), raw["strings_length"].GetInt64());
        EXPECT_EQ(int64_t(r.numberOfStrings), raw["no_of_strings"].GetInt64());
        // char_entropy equals the record's float widened to double.
        EXPECT_EQ(double(r.charEntropy), raw["char_entropy"].GetDouble());
        const struct {
            const char* key;
            const uint32_t* values;
            rapidjson::SizeType count;
        } arrays[] = {{"byte_histo", r.byteHistogram, 256},
                      {"byte_entropy_histo", r.byteEntropyHistogram, 256},
                      {"char_histo", r.charHistogram, 96}};
        for (const auto& a : arrays) {
            ASSERT_EQ(a.count, raw[a.key].Size()) << a.key;
            for (rapidjson::SizeType i = 0; i < a.count; ++i) ASSERT_EQ(int64_t(a.values[i]), raw[a.key][i].GetInt64());
        }
        int64_t sum = 0;
        for (const auto& v : raw["byte_histo"].GetArray()) {
            // A byte count of the whole file in the histogram.
            sum += v.GetInt64();
        }
        EXPECT_EQ(int64_t(f.bytes.size()), sum);
        // The pattern keys come in this fixed order. MZ counts at least 2: the DOS header and the
        // one in .text.
        EXPECT_EQ((std::vector<std::string>{"CPATH", "https", "http", "HKEY", "MZ"}), KeysOf(raw["str_search"]));
        EXPECT_GE(raw["str_search"]["MZ"].GetInt(), 2);
    }
}

TEST(FeatureDocument, WhatFailedStepsLeave) {
    {
        SCOPED_TRACE("no entry section");
        pe_builder b;
        b.add_section(".d", std::string(64, 'x'), scn_data).entry_point(0x100000);
        Document doc = DocumentOf(b.build(), "pef_doc_noentry");
        // The entry lies in no section and there is no code section, so the position is -1.
        EXPECT_EQ(-1, doc.d["sections_info"]["section_entry_pos"].GetInt());
    }
    {
        SCOPED_TRACE("nothing left to scan");
        const pe_file cut = Sample(pe_kind::pe32).cut_at(pe_file::cut::inside_section_table);
        Document doc = DocumentOf(cut, "pef_doc_cut");
        ASSERT_FALSE(doc.d.HasParseError()) << doc.text;
        // With nothing to scan, the raw key is left out and parse_error reads 1.
        EXPECT_FALSE(doc.d.HasMember("raw")) << doc.text;
        EXPECT_EQ(1, doc.d["info"]["parse_error"].GetInt());
    }
    {
        SCOPED_TRACE("broken import directory");
        pe_file f = Sample(pe_kind::pe32_plus);
        f.put32_at_rva(f.import_descriptor_rvas[0] + 12, 0x7FFF0000);
        Document doc = DocumentOf(f, "pef_doc_badimp");
        ASSERT_FALSE(doc.d.HasParseError()) << doc.text;
        // Imports becomes an empty array, while all eight keys remain.
        EXPECT_EQ("[]", Text(doc.d["imports"]));
        EXPECT_EQ(3u, doc.d["exports"].Size());
        EXPECT_EQ(8u, doc.d.MemberCount());
    }
    {
        SCOPED_TRACE("no image");
        pe_file text;
        text.bytes = "not a program at all";
        Document doc = DocumentOf(text, "pef_doc_text");
        // A file that is not a program gets only version and extra.
        EXPECT_EQ((std::vector<std::string>{"version", "extra"}), KeysOf(doc.d));
    }
}

}  // namespace

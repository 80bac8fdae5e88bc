/*
 * Tests for peFeaturesToJson, which writes a JSON document to the given path and, beside it at
 * that path plus ".txt", one "%.5f" line for each slot of the thread's PeFeatureVector. Each test
 * works in a Folder of its own, captures log lines with LogCapture and sets the log level with
 * Verbosity. The cases cover a good image, a missing input, an empty output path, outputs that
 * cannot be written, escaped paths, a throwing log sink and FIFOs, and they check which files
 * remain and which log lines appear, in order. EscapeForPeLog is tested on its own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "pe/features/feature_dump.h"
#include "pe/features/feature_vector.h"
#include "pe/features/pe_info.h"
#include "pe/features/pe_log.h"
#include "test_support.h"
#include "tests/support/pattern.h"

#ifndef _WIN32
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace pe_fixtures;
namespace fs = std::filesystem;

namespace {

// A folder of its own per test, removed afterwards.
struct Folder {
    fs::path path;
    // The process id in the name keeps parallel test processes apart, and the first remove_all
    // clears anything a crashed earlier run left behind.
    explicit Folder(const std::string& name) {
        path = fs::temp_directory_path() / ("pef_dump_" + name + "_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::wstring Wide(const std::string& name) const { return platform::ToWide((path / name).string()); }
    std::string Narrow(const std::string& name) const { return (path / name).string(); }
    // Sorted, so comparisons with an expected list do not depend on the order the directory
    // iterator yields.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string ReadAll(const std::string& path) {
    // A file that cannot be opened reads as an empty string, which the parse assertions then
    // reject.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', so "a\nb\n" gives {"a", "b"} with no empty last element.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets the log level for one scope and puts it back to 1, the level at which a good dump logs
// nothing.
struct Verbosity {
    explicit Verbosity(int v) { SetPeLogVerbosity(v); }
    ~Verbosity() { SetPeLogVerbosity(1); }
};

// A PE32 image whose .text holds string and pattern hits, with one import by name and one by
// ordinal, one named export and one forwarded export.
pe_file DumpSample() {
    pe_builder b(pe_kind::pe32);
    b.add_section(".text", std::string(700, '\x90') + "kernel32 c:\\x http://y MZ", scn_text);
    b.add_section(".data", std::string(300, '\x41'), scn_data);
    b.add_import({"KERNEL32.dll", {by_name("CreateFileW"), by_ordinal(17)}});
    export_spec e;
    e.functions = {{0x1000, "Alpha", ""}, {0, "Fwd", "OTHER.Beta"}};
    b.exports(e);
    return b.build();
}

TEST(FeatureDump, WritesTheDocumentAndTheFeatureListBesideIt) {
    Folder dir("good");
    const std::wstring input = WriteTemp(DumpSample(), "pef_dump_in.exe");
    // An older list is replaced, not appended to.
    std::ofstream(dir.Narrow("out.json.txt")) << "stale\nlines\n";
    LogCapture log;
    peFeaturesToJson(input, dir.Wide("out.json"));
    EXPECT_TRUE(log.Lines().empty()) << "verbosity 1 adds no line\n" << log.Joined();
    // Only the two outputs remain, so whatever is written on the way is removed.
    EXPECT_EQ((std::vector<std::string>{"out.json", "out.json.txt"}), dir.Names()) << "no temporary file left";

    rapidjson::Document d;
    const std::string doc = ReadAll(dir.Narrow("out.json"));
    ASSERT_FALSE(d.Parse(doc.c_str()).HasParseError()) << doc;
    // A parsed image gives eight top-level members, while a missing input gives two.
    EXPECT_EQ(8u, d.MemberCount());
    // The library name is stored lowercased, although the image spells it "KERNEL32.dll".
    EXPECT_STREQ("kernel32.dll", d["imports"][0]["name"].GetString());
    EXPECT_STREQ("OTHER.Beta", d["exports"][1]["forwarded_name"].GetString());

    const std::vector<std::string> lines = Lines(ReadAll(dir.Narrow("out.json.txt")));
    ASSERT_EQ(kPeFeatureCount, lines.size());
    const std::string fixed = "-?[0-9]+\\.[0-9]{5}";
    bool one = false, minusOne = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        char want[64];
        // Each line must equal the same float from the thread's vector printed with "%.5f", so the
        // list and the vector cannot disagree.
        std::snprintf(want, sizeof want, "%.5f", double(PeFeatureVector[i]));
        ASSERT_EQ(want, lines[i]) << "line " << i << ": the thread's vector holds what was written";
        ASSERT_TRUE(test_support::FullMatch(lines[i], fixed)) << lines[i];
        one = one || lines[i] == "1.00000";
        minusOne = minusOne || lines[i] == "-1.00000";
    }
    // Hashed bins add +1 or -1 for each name, so a sample with several names shows both signs.
    EXPECT_TRUE(one && minusOne) << "hashed bins give both signs";
    // The slot past the listed features stays zero, and it is not written to the list.
    EXPECT_EQ(0.0f, PeFeatureVector[kPeFeatureCount]);
    EXPECT_EQ(std::string(ReadAll(dir.Narrow("out.json.txt"))).back(), '\n');
}

TEST(FeatureDump, MissingInputGivesTheBareDocumentAndZeros) {
    Folder dir("missing");
    LogCapture log;
    // The input does not exist, yet both files are still written, with the bare document and a
    // list of zeros.
    peFeaturesToJson(dir.Wide("nothing-here.exe"), dir.Wide("out.json"));
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(ReadAll(dir.Narrow("out.json")).c_str()).HasParseError());
    EXPECT_EQ(2u, d.MemberCount());
    const std::vector<std::string> lines = Lines(ReadAll(dir.Narrow("out.json.txt")));
    ASSERT_EQ(kPeFeatureCount, lines.size());
    for (const std::string& l : lines) ASSERT_EQ("0.00000", l);
    // Even at level 1 the extractor logs its two lines about the missing file, and the dump adds
    // none.
    EXPECT_EQ(2u, log.Lines().size()) << "the extractor's own two lines\n" << log.Joined();
}

TEST(FeatureDump, EmptyJsonPathWritesNothing) {
    Folder dir("empty");
    const std::wstring input = WriteTemp(DumpSample(), "pef_dump_in.exe");
    Verbosity v(3);
    LogCapture log;
    // The vector is preset to 5 so that the zero found afterwards in the extra slot proves the
    // vector was cleared before the fill, even though nothing was written.
    std::fill(std::begin(PeFeatureVector), std::end(PeFeatureVector), 5.0f);
    peFeaturesToJson(input, L"");
    // At level 3 only the start line appears, and no error follows for the empty path.
    ASSERT_EQ(1u, log.Lines().size()) << log.Joined();
    EXPECT_EQ(L"[i] PEFeatureExtractor on " + PeLogText(input), log.Lines()[0]);
    EXPECT_EQ(0.0f, PeFeatureVector[kPeFeatureCount]) << "zeroed before the fill";
    EXPECT_TRUE(dir.Names().empty());
}

TEST(FeatureDump, OutputThatCannotBeWrittenLeavesNoFile) {
    Folder dir("fail");
    const std::wstring input = WriteTemp(DumpSample(), "pef_dump_in.exe");
    fs::create_directories(dir.path / "taken.json");
    fs::create_directories(dir.path / "list.json.txt");
    std::ofstream(dir.Narrow("list.json")) << "older document";
    // Each row says which of the two files should end up as a regular file, because the document
    // and the list are written independently.
    const struct {
        const char* what;
        std::string json;
        bool jsonWritten, textWritten;
    } cases[] = {
        {"folder missing", dir.Narrow("no/such/folder/out.json"), false, false},
        {"directory at the document's path", dir.Narrow("taken.json"), false, true},
        {"directory at the list's path", dir.Narrow("list.json"), true, false},
        {"unwritable place", "/proc/pef_dump_out.json", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Verbosity v(3);
        LogCapture log;
        const std::wstring json = platform::ToWide(c.json), text = json + L".txt";
        peFeaturesToJson(input, json);
        EXPECT_EQ(c.jsonWritten, fs::is_regular_file(c.json));
        EXPECT_EQ(c.textWritten, fs::is_regular_file(c.json + ".txt"));
        std::vector<std::wstring> want = {L"[i] PEFeatureExtractor on " + PeLogText(input)};
        // The expected log order is the start line, then the list error if the list is missing,
        // then the document's outcome.
        if (!c.textWritten) want.push_back(L"[e] feature.txt doesn't exist " + PeLogText(text));
        want.push_back(c.jsonWritten ? L"[i] output " + PeLogText(json) : L"[e] output doesn't exist " + PeLogText(json));
        EXPECT_EQ(want, log.Lines()) << log.Joined();
    }
    EXPECT_TRUE(fs::is_directory(dir.path / "taken.json")) << "what was in the way stays";
    EXPECT_TRUE(fs::is_directory(dir.path / "list.json.txt"));
    // No name containing ".tmp" remains after any failed write.
    for (const std::string& name : dir.Names()) EXPECT_EQ(std::string::npos, name.find(".tmp")) << name;
}

TEST(FeatureDump, PathsInLogLinesAreEscaped) {
    Folder dir("escape");
    Verbosity v(3);
    LogCapture log;
    // Neither file exists: the lines show the paths as given, escaped.
    peFeaturesToJson(L"in\\put\nname\x2028.exe", dir.Wide("no\tdir/out.json"));
    ASSERT_GE(log.Lines().size(), 3u) << log.Joined();
    EXPECT_EQ(L"[i] PEFeatureExtractor on in\\\\put\\nname\\u2028.exe", log.Lines()[0]);
    // The second-to-last line is the list error, and its path goes through PeLogText, so the tab
    // in it shows escaped.
    EXPECT_EQ(L"[e] feature.txt doesn't exist " + PeLogText(dir.Wide("no\tdir/out.json.txt")), log.Lines()[log.Lines().size() - 2]);
    EXPECT_NE(std::wstring::npos, log.Lines().back().find(L"no\\tdir")) << log.Joined();
}

TEST(FeatureDump, AnExceptionIsLoggedAndLeavesNoOlderFileBehind) {
    // A log sink that throws stands in for any exception inside the dump.
    Folder dir("throw");
    const std::wstring input = WriteTemp(DumpSample(), "pef_dump_in.exe");
    std::ofstream(dir.Narrow("out.json")) << "older document";
    std::ofstream(dir.Narrow("out.json.txt")) << "older list";
    // Static, so that the captureless lambda below can reach it; it is cleared so that a repeated
    // run starts empty.
    static std::vector<std::wstring> lines;
    lines.clear();
    SetPeLogSink([](const wchar_t* line) {
        lines.push_back(line);
        // The first line, the start line, throws; the second line is the error the dump logs after
        // catching it.
        if (lines.size() == 1) throw std::runtime_error("sink \"failed\"");
    });
    Verbosity v(3);
    EXPECT_NO_THROW(peFeaturesToJson(input, dir.Wide("out.json")));
    // The throwing sink is removed before any ASSERT can return early and leave it installed for
    // later tests.
    SetPeLogSink(nullptr);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"[e] peFeaturesToJson exception sink \"failed\"", lines[1]);
    // Both older files are removed when the dump fails.
    EXPECT_TRUE(dir.Names().empty()) << "a file left from an earlier dump would read as this one's result";
}

TEST(PeLogText, EscapesAsTheHostServerDoes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain C:/x.exe", "plain C:/x.exe"},
        {"a\\b", "a\\\\b"},
        {"l1\nl2\rl3\tend", "l1\\nl2\\rl3\\tend"},
        {std::string("nul\0x\x1f\x7f", 7), "nul\\x00x\\x1f\\x7f"},
        {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\\u0085ls\\u2028ps\\u2029"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x80\xa7", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa7"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, EscapeForPeLog(c.in)) << c.in;
    // Longer input is cut to 4096 characters and gets "..." appended; exactly 4096 characters pass
    // through unchanged.
    EXPECT_EQ(std::string(4096, 'a') + "...", EscapeForPeLog(std::string(5000, 'a')));
    EXPECT_EQ(std::string(4096, 'a'), EscapeForPeLog(std::string(4096, 'a')));
}

#ifndef _WIN32
TEST(FeatureDump, FifoAsInputOrOutputFailsAtOnce) {
    Folder dir("fifo");
    const std::wstring input = WriteTemp(DumpSample(), "pef_dump_in.exe");
    const std::string fifo = dir.Narrow("pipe.json");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The second FIFO sits where the list for "list.json" would be written.
    ASSERT_EQ(0, mkfifo((dir.Narrow("list.json") + ".txt").c_str(), 0600));
    const struct {
        const char* what;
        std::wstring file, json;
        std::string written;  // the one regular file the dump leaves, if any
    } cases[] = {
        {"FIFO as the input", platform::ToWide(fifo), dir.Wide("from-fifo.json"), "from-fifo.json"},
        {"FIFO as the document", input, platform::ToWide(fifo), "pipe.json.txt"},
        {"FIFO as the list", input, dir.Wide("list.json"), "list.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The dump runs on its own thread, so a call stuck on a FIFO shows up as a timeout rather
        // than a hung suite.
        auto done = std::async(std::launch::async, [&] { peFeaturesToJson(c.file, c.json); });
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the dump waited on a FIFO";
            for (const char* name : {"pipe.json", "list.json.txt"}) {
                // Opening each FIFO read-write and without blocking gives a blocked open its other
                // end, so the stuck call can return before done.wait().
                const int fd = open(dir.Narrow(name).c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0) close(fd);
            }
            done.wait();
        }
        // In each case exactly the file named in the row is written as a regular file, and no FIFO
        // is replaced.
        EXPECT_TRUE(fs::is_regular_file(dir.path / c.written));
        EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO stays";
    }
    EXPECT_TRUE(fs::is_fifo(dir.Narrow("list.json") + ".txt"));
    rapidjson::Document d;
    ASSERT_FALSE(d.Parse(ReadAll(dir.Narrow("from-fifo.json")).c_str()).HasParseError());
    // A FIFO given as the input yields the two-member document of a missing input.
    EXPECT_EQ(2u, d.MemberCount()) << "the FIFO is read as a missing file";
}
#endif

}  // namespace

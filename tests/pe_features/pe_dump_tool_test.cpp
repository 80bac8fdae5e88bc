// pe-dump as a user runs it: the printed vector, the feature dump it writes with --json, and
// arguments that are no regular file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pe/features/feature_vector.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;
using namespace pe_fixtures;

namespace {

struct ToolRun {
    int status = -1;  // also when the tool was killed at its deadline
    std::vector<std::string> lines;
};

// The tool under a time limit, so a tool that waits fails instead of hanging the suite.
ToolRun PeDump(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), PE_DUMP_PATH);
    test_support::ChildOptions options;
    options.quietErrors = true;
    const test_support::RunResult run = test_support::RunProgram(arguments, std::chrono::seconds(120), options);
    return {run.exitCode(), test_support::SplitLines(run.output)};
}

// The tool's standard error alone (its output goes nowhere), through a shell that only
// redirects.
ToolRun PeDumpErrors(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 >/dev/null", PE_DUMP_PATH});
    const test_support::RunResult run = test_support::RunProgram(arguments, std::chrono::seconds(120));
    return {run.exitCode(), test_support::SplitLines(run.output)};
}

std::vector<std::string> FileLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(PeDumpTool, JsonWritesTheDumpOfTheValuesItPrints) {
    const fs::path dir = fs::temp_directory_path() / ("pef_tool_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    pe_builder b;
    b.add_section(".text", std::string(3000, '\x90') + "http://x MZ c:\\y", scn_text);
    b.add_import({"KERNEL32.dll", {by_name("CreateFileW"), by_ordinal(17)}});
    const std::string input = b.build().write_temp("pef_tool_in.exe");

    const ToolRun plain = PeDump({input});
    const ToolRun dumped = PeDump({"--json", (dir / "out.json").string(), input});
    ASSERT_EQ(0, dumped.status);
    ASSERT_EQ(kPeFeatureCount, dumped.lines.size());
    EXPECT_EQ(plain.lines, dumped.lines) << "--json prints the same vector";
    const std::vector<std::string> list = FileLines(dir / "out.json.txt");
    ASSERT_EQ(kPeFeatureCount, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "%.5f", double(std::strtof(dumped.lines[i].c_str(), nullptr)));
        ASSERT_EQ(want, list[i]) << "feature " << i;
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "out.json"));
    fs::remove_all(dir);
}

// What the worker could not read or would answer "Success":false for fails with one line on
// standard error and no values, at once (a FIFO or device is never opened to wait on).
TEST(PeDumpTool, FilesItCannotScoreFailWithOneLine) {
    const fs::path dir = fs::temp_directory_path() / ("pef_tool_fail_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    std::ofstream(dir / "text.exe") << "MZ but nothing more";
    const std::string missing = (dir / "missing.exe").string();
    const struct {
        std::string file;
        std::string line;
    } cases[] = {
        {missing, "pe-dump: cannot read " + missing + ": No such file or directory"},
        {(dir / "fifo").string(), "pe-dump: cannot read " + (dir / "fifo").string() + ": not a regular file"},
        {dir.string(), "pe-dump: cannot read " + dir.string() + ": not a regular file"},
        {"/dev/zero", "pe-dump: cannot read /dev/zero: not a regular file"},
        {(dir / "text.exe").string(), "pe-dump: " + (dir / "text.exe").string() + " is no PE image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ToolRun out = PeDump({c.file});
        EXPECT_EQ(1, out.status) << "-1: the tool waited until it was killed";
        EXPECT_TRUE(out.lines.empty()) << out.lines.size() << " lines of values";
        EXPECT_EQ(PeDumpErrors({c.file}).lines, std::vector<std::string>{c.line});
    }
    // No image: the dump is still the worker's (2319 zeros), and the run still fails.
    const ToolRun noImage = PeDump({"--json", (dir / "text.json").string(), (dir / "text.exe").string()});
    EXPECT_EQ(1, noImage.status);
    const std::vector<std::string> zeros = FileLines(dir / "text.json.txt");
    ASSERT_EQ(kPeFeatureCount, zeros.size());
    for (const std::string& l : zeros) ASSERT_EQ("0.00000", l);
    fs::remove_all(dir);
}

// A dump that could not be written fails; an option without its value is refused with the
// usage text, never taking the next word for the value or the value for the file.
TEST(PeDumpTool, UnwrittenDumpsAndMissingValuesFail) {
    pe_builder b;
    b.add_section(".text", std::string(500, '\x90'), scn_text);
    const std::string input = b.build().write_temp("pef_tool_args.exe");
    const std::string nowhere = "/nonexistent-" + std::to_string(getpid()) + "/out.json";
    const ToolRun unwritten = PeDumpErrors({"--json", nowhere, input});
    EXPECT_EQ(1, unwritten.status);
    EXPECT_EQ(unwritten.lines, std::vector<std::string>{"pe-dump: could not write " + nowhere});

    const std::vector<std::vector<std::string>> refused = {
        {input, "--json"},           {"--json", input},  {"--verbosity", input}, {"--json", "--log", input},
        {"--verbosity", "x", input}, {"--bogus", input}, {input, input}};
    for (const auto& args : refused) {
        const ToolRun r = PeDumpErrors(args);
        EXPECT_EQ(2, r.status) << args[0] << " " << args[1];
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0].rfind("pe-dump: ", 0), 0u) << r.lines[0];
        ASSERT_GT(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[1].rfind("usage: pe-dump ", 0), 0u) << r.lines[1];
    }
}

}  // namespace
#endif

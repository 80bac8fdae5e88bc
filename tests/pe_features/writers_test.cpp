/*
 * Tests the JSON feature writer, the composite FeatureWriter that forwards each call to several
 * writers, and the JSON scope guards. JSON output is read through Text, which also checks that
 * GetText prints the same text to standard output. The tests cover member order, escaping, number
 * formatting, non-finite doubles, saving and replacing files, fan-out order and ownership, and
 * scopes closing during exception unwinding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "pe/features/feature_writers.h"
#include "platform/text.h"

namespace {

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path TempPath(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / "pe_features_writers";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// GetText prints as well as returns, so stdout is captured around the call and compared with the
// result before it is handed back.
std::string Text(JsonFeatureWriter& w) {
    testing::internal::CaptureStdout();
    std::string t = w.GetText();
    EXPECT_EQ(t, testing::internal::GetCapturedStdout()) << "GetText also prints the text";
    return t;
}

TEST(JsonFeatureWriter, CompactMembersInCallOrder) {
    JsonFeatureWriter w;
    w.BeginObject(nullptr);
    w.WriteText("t", "x\"y");
    w.WriteInt("n", -5);
    w.WriteBool("b", false);
    // This value lies beyond what a double holds exactly, so the expected digits show it is
    // written as an integer, not through a double.
    w.WriteInt64("big", -9007199254740993LL);
    // The five-byte string has a NUL in the middle; the expected output ends at that NUL, giving
    // "ab".
    w.WriteString("s", std::string("ab\0cd", 5));
    // A float widened to double is written with enough digits to give back the same double, here
    // 0.10000000149011612.
    w.WriteDouble("d", double(0.1f));
    w.WriteDouble("half", 0.5);
    w.BeginArray("a");
    w.BeginObject(nullptr);
    w.EndObject();
    w.BeginObject(nullptr);
    w.EndObject();
    w.EndArray();
    // Non-ASCII bytes are expected to pass through unescaped and unchanged.
    w.WriteText("hi", "\xC3\xA9\xFF");
    w.EndObject();
    EXPECT_EQ(
        "{\"t\":\"x\\\"y\",\"n\":-5,\"b\":false,\"big\":-9007199254740993,\"s\":\"ab\",\"d\":0.10000000149011612,"
        "\"half\":0.5,\"a\":[{},{}],\"hi\":\"\xC3\xA9\xFF\"}",
        Text(w));
}

TEST(JsonFeatureWriter, NonFiniteDoubleKeepsTheDocumentValid) {
    JsonFeatureWriter w;
    w.BeginObject(nullptr);
    w.WriteDouble("x", std::numeric_limits<double>::infinity());
    w.WriteDouble("y", std::nan(""));
    w.WriteInt("z", 1);
    w.EndObject();
    // Infinity and NaN have no JSON form, so both are expected as null, and the next member still
    // follows with its comma.
    EXPECT_EQ("{\"x\":null,\"y\":null,\"z\":1}", Text(w));
}

TEST(JsonFeatureWriter, SaveWritesExactlyTheTextAndReplacesTheFile) {
    const auto path = TempPath("doc.json");
    const std::wstring wide = platform::ToWide(path.string());
    {
        std::ofstream old(path, std::ios::binary);
        old << "a much longer older content that must go away";
    }
    JsonFeatureWriter empty;
    // A writer that wrote nothing still creates or truncates the file, leaving it empty.
    empty.Save(wide.c_str());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ("", ReadFile(path)) << "nothing written: a file of 0 bytes";

    JsonFeatureWriter w;
    w.BeginObject(nullptr);
    w.WriteInt("k", 1);
    w.EndObject();
    w.Save(wide.c_str());
    // Saving twice must replace, not append, so the file holds the text once.
    w.Save(wide.c_str());
    EXPECT_EQ("{\"k\":1}", ReadFile(path));

    const auto missing = TempPath("no_such_dir") / "x" / "doc.json";
    w.Save(platform::ToWide(missing.string()).c_str());  // silently nothing
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(FeatureWriter, FansOutInOrderAndOwnsNoMember) {
    auto a = std::make_unique<JsonFeatureWriter>();
    auto b = std::make_unique<JsonFeatureWriter>();
    {
        FeatureWriter fan;
        fan.AddWriter(a.get());
        fan.AddWriter(b.get());
        fan.BeginObject(nullptr);
        fan.WriteString("s", "v");
        fan.WriteDouble("d", 2.5);
        fan.EndObject();
        testing::internal::CaptureStdout();
        // The composite returns no text itself, while each member prints its own text in the order
        // it was added.
        EXPECT_EQ("", fan.GetText());
        EXPECT_EQ("{\"s\":\"v\",\"d\":2.5}{\"s\":\"v\",\"d\":2.5}", testing::internal::GetCapturedStdout());
        b->WriteInt(nullptr, 0);  // only b: the later save of b must win
        const auto path = TempPath("fan.json");
        // Each member saves to the same path in turn, so the file ends with b's text, which
        // includes the extra 0.
        fan.Save(platform::ToWide(path.string()).c_str());
        EXPECT_EQ("{\"s\":\"v\",\"d\":2.5}0", ReadFile(path));
    }
    // a is still usable after the composite is destroyed, and its text holds only what the
    // composite sent.
    EXPECT_EQ("{\"s\":\"v\",\"d\":2.5}", Text(*a)) << "members outlive the composite";
    FeatureWriter none;
    none.WriteInt("x", 1);  // no members: nothing happens
}

TEST(JsonScopes, CloseOnExceptionAndIgnoreAnEmptyWriter) {
    auto w = std::make_shared<JsonFeatureWriter>();
    {
        JsonObjectScope root(w, nullptr);
        try {
            // On the throw, item closes before list, in reverse order of construction, and both
            // close before the catch body runs.
            JsonArrayScope list(w, "list");
            JsonObjectScope item(w, nullptr);
            w->WriteInt("i", 1);
            throw std::runtime_error("step failed");
        } catch (const std::runtime_error&) {
            w->WriteText("after", "yes");  // both brackets are already closed here
        }
    }
    EXPECT_EQ("{\"list\":[{\"i\":1}],\"after\":\"yes\"}", Text(*w));

    std::weak_ptr<JsonFeatureWriter> weak;
    {
        auto shortLived = std::make_shared<JsonFeatureWriter>();
        weak = shortLived;
        JsonObjectScope scope(shortLived, nullptr);
        // The scope's own shared_ptr is now the only owner, so the writer lives until the scope
        // ends.
        shortLived.reset();
        EXPECT_FALSE(weak.expired()) << "the scope keeps the writer alive";
    }
    EXPECT_TRUE(weak.expired());
    // Scopes over a null writer must do nothing, both when built and when destroyed.
    JsonObjectScope nothing(nullptr, "k");
    JsonArrayScope nothing2(nullptr, "k");
}

}  // namespace

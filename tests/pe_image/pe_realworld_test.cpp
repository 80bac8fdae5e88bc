// Real executables and DLLs from the MinGW-w64 cross compilers, checked against what the build put in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "test_support.h"

using namespace pe_image;
namespace fs = std::filesystem;

namespace {

// Built from realworld/ by the build when the cross compilers are there (see CMakeLists.txt).
struct built {
    // dll and exe hold the expected paths even when the files are absent; a non-empty skip_reason
    // is what makes check_image skip the test.
    std::string dll, exe, skip_reason;
};

// Looks under OSTRIK_PE_TEST_WORKDIR/<tag> for sample.dll and app.exe. If either is missing, a
// build.log in that directory means the cross build ran and failed; without one, tag "x86" gives
// "no cross compiler for x86".
built images(const char* tag) {
    built b;
    const fs::path dir = fs::path(OSTRIK_PE_TEST_WORKDIR) / tag;
    b.dll = (dir / "sample.dll").string();
    b.exe = (dir / "app.exe").string();
    if (!fs::exists(b.dll) || !fs::exists(b.exe)) {
        b.skip_reason = fs::exists(dir / "build.log") ? "cross build failed, see " + (dir / "build.log").string()
                                                      : std::string("no cross compiler for ") + tag;
    }
    return b;
}

pe_test::loaded load_file(const std::string& path) {
    // Binary mode keeps the bytes free of text-mode newline translation.
    std::ifstream in(path, std::ios::binary);
    return pe_test::load(in);
}

// Lowers each library name byte by byte before comparing, so lower_name must already be lower
// case: "KERNEL32.dll" matches "kernel32.dll". Returns a pointer into libs, valid only while libs
// lives, or nullptr when nothing matches.
const import_library* find_library(const imported_functions_list& libs, const std::string& lower_name) {
    for (const auto& l : libs) {
        std::string n = l.name;
        // The unsigned char parameter keeps bytes above 0x7F from reaching tolower as negative
        // values.
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (n == lower_name) return &l;
    }
    return nullptr;
}

// Exact, case-sensitive match; imports by ordinal, expected below to have empty names, never match
// a non-empty name.
bool imports_name(const import_library& lib, const std::string& name) {
    return std::any_of(lib.functions.begin(), lib.functions.end(), [&](const imported_function& f) { return f.name == name; });
}

// kind is the value get_pe_type must report, 1 from the x64 test and 0 from the x86 test. The DLL
// is checked first, and a failed ASSERT returns from this helper, so a DLL that fails to load
// leaves the executable unchecked.
void check_image(const built& b, int kind) {
    // GTEST_SKIP returns from this helper and marks the calling test skipped, so nothing below
    // runs when the images were not built.
    if (!b.skip_reason.empty()) GTEST_SKIP() << b.skip_reason;

    // The DLL: named, ordinal-only and forwarded exports, relocations.
    const auto dll = load_file(b.dll);
    ASSERT_FALSE(dll.failed) << dll.error;
    const pe_base& d = *dll.image;
    EXPECT_EQ(d.get_properties().get_pe_type(), kind);
    // 0x2000 is the DLL flag in the COFF header characteristics.
    EXPECT_TRUE(d.get_properties().get_characteristics() & 0x2000);
    for (const section& s : d.get_sections()) {
        EXPECT_FALSE(s.is_broken()) << s.get_name();
    }
    // In the PE layout data directory 5 is the base relocation table.
    EXPECT_TRUE(d.get_properties().directory_exists(5));
    export_info info;
    const auto exports = get_exported_functions(d, &info);
    EXPECT_EQ(info.name, "sample.dll");
    EXPECT_EQ(info.ordinal_base, 1u);
    // Linear search returning the first export with that ordinal or nullptr, so each lookup is
    // guarded by ASSERT_NE before it is dereferenced.
    auto by_ordinal = [&](std::uint16_t o) -> const exported_function* {
        for (const auto& e : exports)
            if (e.ordinal == o) return &e;
        return nullptr;
    };
    ASSERT_NE(by_ordinal(1), nullptr);
    EXPECT_EQ(by_ordinal(1)->name, "add_numbers");
    ASSERT_NE(by_ordinal(2), nullptr);
    EXPECT_EQ(by_ordinal(2)->name, "mul_numbers");
    ASSERT_NE(by_ordinal(5), nullptr);
    EXPECT_FALSE(by_ordinal(5)->has_name);
    EXPECT_FALSE(by_ordinal(5)->is_forwarded);
    ASSERT_NE(by_ordinal(7), nullptr);
    EXPECT_EQ(by_ordinal(7)->name, "forwarded_sleep");
    EXPECT_TRUE(by_ordinal(7)->is_forwarded);
    EXPECT_EQ(by_ordinal(7)->forwarded_name, "KERNEL32.Sleep");
    ASSERT_NE(by_ordinal(9), nullptr);
    EXPECT_EQ(by_ordinal(9)->name, "counter_ptr");
    EXPECT_EQ(by_ordinal(3), nullptr);  // holes in the ordinal range are skipped
    for (const auto& e : exports) {
        // A forwarded export names another module's function instead of code here, so only the
        // others need an RVA that section_from_rva can place without throwing.
        if (!e.is_forwarded) {
            EXPECT_NO_THROW(d.section_from_rva(e.rva)) << e.name;
        }
    }

    // The executable: imports by name and by ordinal, TLS, relocations.
    const auto exe = load_file(b.exe);
    ASSERT_FALSE(exe.failed) << exe.error;
    const pe_base& x = *exe.image;
    EXPECT_EQ(x.get_properties().get_pe_type(), kind);
    // Data directory 9 is the TLS table, which app.c's TLS callback needs.
    EXPECT_TRUE(x.get_properties().directory_exists(9));
    EXPECT_TRUE(x.get_properties().directory_exists(5));
    for (const section& s : x.get_sections()) {
        EXPECT_FALSE(s.is_broken()) << s.get_name();
    }
    const auto libs = get_imported_functions(x);
    const import_library* sample = find_library(libs, "sample.dll");
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(imports_name(*sample, "add_numbers"));
    // The import by ordinal is expected to carry an empty name and ordinal 5.
    EXPECT_TRUE(std::any_of(sample->functions.begin(), sample->functions.end(),
                            [](const imported_function& f) { return f.name.empty() && f.ordinal == 5; }));
    const import_library* kernel = find_library(libs, "kernel32.dll");
    ASSERT_NE(kernel, nullptr);
    for (const char* name : {"CreateFileW", "Sleep", "GetTickCount", "CloseHandle"})
        EXPECT_TRUE(imports_name(*kernel, name)) << name;
    for (const auto& lib : libs) {
        // Each function of each imported library must have a non-zero import address table VA.
        for (const auto& f : lib.functions) EXPECT_NE(f.iat_va, 0u);
    }
    // The headers end where the first section's data begins.
    EXPECT_EQ(x.get_headers_data().size(),
              std::min(x.get_properties().get_size_of_headers(), x.get_sections().front().header.PointerToRawData));
}

}  // namespace

TEST(PeRealWorld, MinGwPe32Plus) { check_image(images("x64"), 1); }
TEST(PeRealWorld, MinGwPe32) { check_image(images("x86"), 0); }

// Writes PE fixtures into a folder as the fuzzers' seed corpus.

#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/pe_fixtures/pe_fixture.h"

using namespace pe_fixtures;

int main(int argc, char** argv) {
    // Exactly one argument, the output folder, is accepted; anything else prints usage and returns
    // 2.
    if (argc != 2) {
        std::cerr << "usage: pe_fuzz_seeds DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // This overload also succeeds when the folder already exists and throws filesystem_error when
    // it cannot be made.
    std::filesystem::create_directories(dir);
    int n = 0;
    // Each call writes the fixture to seed_<n>.bin and then increments n, so the two image kinds
    // give seed_0 to seed_7 in order.
    auto save = [&](const pe_file& f) {
        std::ofstream(dir / ("seed_" + std::to_string(n++) + ".bin"), std::ios::binary) << f.bytes;
    };
    for (pe_kind kind : {pe_kind::pe32, pe_kind::pe32_plus}) {
        pe_builder b(kind);
        b.dos_stub("Rich stub").add_section(".text", std::string(0x80, '\x90'), scn_text);
        import_library_spec bound{"B.dll", {by_name("Beta", 1)}};
        bound.bound = true;
        b.add_import({"KERNEL32.dll", {by_name("CreateFileW", 1), by_ordinal(17)}}).add_import(bound);
        export_spec e;
        // The table mixes a named export, an empty slot with address 0 and no name, an unnamed
        // export, and a named forwarder.
        e.functions = {{0x1000, "Alpha", ""}, {0, "", ""}, {0x1010, "", ""}, {0, "Fwd", "K.Sleep"}};
        b.exports(e);
        const pe_file full = b.build();
        save(full);
        // Truncated copies of the same image give the fuzzers seeds that end inside the section
        // table and inside the last section's data.
        save(full.cut_at(pe_file::cut::inside_section_table));
        save(full.cut_at(pe_file::cut::inside_last_section));
        save(make_export_heavy_dll(kind, 40));
    }
    std::cout << n << " seeds in " << dir.string() << "\n";
    return 0;
}

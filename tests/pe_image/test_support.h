#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "pe/image/pe_image.h"
#include "tests/pe_fixtures/pe_fixture.h"

namespace pe_test {

struct loaded {
    std::shared_ptr<pe_image::pe_base> image;
    std::string error;  // empty when the whole file was read
    bool failed = false;
    std::streamoff position_after = -1;  // where the stream stood after loading
};

inline loaded load(std::istream& stream) {
    loaded out;
    std::optional<std::string> text;
    out.image = pe_image::LoadPeImage(stream, &text);
    if (text) {
        out.failed = true;
        out.error = *text;
    }
    out.position_after = static_cast<std::streamoff>(stream.tellg());
    return out;
}

inline loaded load(const pe_fixtures::pe_file& file) {
    auto stream = file.stream();
    return load(stream);
}

// The pe_exception a call throws, as "code: text"; "none" when it returns.
template <typename F>
std::string thrown_by(F&& f) {
    try {
        f();
    } catch (const pe_image::pe_exception& e) {
        return std::to_string(e.get_code()) + ": " + e.what();
    }
    return "none";
}

}  // namespace pe_test

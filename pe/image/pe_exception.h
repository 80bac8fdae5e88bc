#pragma once

#include <stdexcept>
#include <string>

namespace pe_image {

// Every parser failure. Callers read what(); the code tells tests and logs which check fired.
class pe_exception : public std::runtime_error {
public:
    pe_exception(const char* text, int code) : std::runtime_error(text), code_(code) {}
    pe_exception(const std::string& text, int code) : std::runtime_error(text), code_(code) {}

    int get_code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace pe_image

// Whole-text matches against ECMAScript regular expressions, compiled here once for every test
// folder: std::regex costs each file that instantiates it seconds of build time, and minutes
// across the build trees.
#pragma once
#include <string>
#include <vector>

namespace test_support {

// Whether pattern matches all of text; the groups (1 on) go to *groups when it does.
bool FullMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

}  // namespace test_support

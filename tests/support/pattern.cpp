#include "tests/support/pattern.h"

#include <map>
#include <mutex>
#include <regex>

namespace test_support {

bool FullMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  // Tests match thousands of lines against a few patterns: each is compiled once.
  static std::mutex lock;
  static std::map<std::string, std::regex> compiled;
  const std::regex* re;
  {
    std::lock_guard<std::mutex> hold(lock);
    re = &compiled.try_emplace(pattern, pattern).first->second;
  }
  std::smatch m;
  if (!std::regex_match(text, m, *re)) return false;
  if (groups) {
    groups->clear();
    for (size_t i = 1; i < m.size(); ++i) groups->push_back(m[i].str());
  }
  return true;
}

}  // namespace test_support

#include <string>

#include <gtest/gtest.h>

#include "host/server.h"
#include "platform/text.h"

namespace {

TEST(LogText, EscapesControlCharactersAndCuts) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"plain {\"a\":1} text", 4096, "plain {\"a\":1} text"},
      {"a\r\n[i] forged", 4096, "a\\r\\n[i] forged"},
      {std::string("\x01\x1f\x7f\t", 4) + "x", 4096, "\\x01\\x1f\\x7f\\tx"},
      {std::string("in\0ner", 6), 4096, "in\\x00ner"},
      {"\xC3\xA9t\xC3\xA9", 4096, "\xC3\xA9t\xC3\xA9"},  // UTF-8 passes unchanged
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {"\n\n\n", 2, "\\n\\n..."},
      // A backslash is escaped too: the escape of a newline and a typed-in "\n" differ.
      {"a\\nb", 4096, "a\\\\nb"},
      {"\\", 4096, "\\\\"},
      // Separators that end a line for some readers.
      {"x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9", 4096, "x\\u0085y\\u2028z\\u2029"},
      {"\xE2\x80\xA7\xC2\x84", 4096, "\xE2\x80\xA7\xC2\x84"},  // their neighbours pass
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForLog(c.in, c.limit), c.out) << c.in;
  EXPECT_EQ(EscapeForLog(std::string(5000, 'x')), std::string(4096, 'x') + "...");
}

// The bus-level reply text is formatted with the platform's narrow formatter.
TEST(LogText, ReplyTextFormat) {
  EXPECT_EQ(platform::Format("{ \"error\":%u }", 0u), "{ \"error\":0 }");
  EXPECT_EQ(platform::Format("{ \"error\":%u }", 4320u), "{ \"error\":4320 }");
  EXPECT_EQ(platform::Format("%s-%d", "a", -5), "a--5");
}

}  // namespace

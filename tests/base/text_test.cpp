// The shared text helpers and the HTTP layer's header rules, each tested once here.
#include "core/base/text.hpp"
#include "core/http/route_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
namespace text = hm::text;

TEST(Text, Utf8WellFormednessAndTheFirstBadByte) {
  struct Case {
    std::string bytes;
    std::size_t first_bad;  // npos: well-formed
  };
  const auto ok = std::string::npos;
  const std::vector<Case> cases = {
      {"", ok},
      {"plain ascii, longer than eight bytes", ok},
      {"\xC3\xA9t\xC3\xA9", ok},         // é
      {"\xE4\xB8\xAD\xE6\x96\x87", ok},  // 中文
      {"\xF0\x9F\x98\x80", ok},          // U+1F600
      {"\xF4\x8F\xBF\xBF", ok},          // U+10FFFF
      {"abcdefgh\xC0\xAF", 8},           // overlong "/" after an ASCII block
      {"\xE0\x80\xAF", 0},               // overlong, three bytes
      {"x\xED\xA0\x80", 1},              // a surrogate
      {"\xF4\x90\x80\x80", 0},           // above U+10FFFF
      {"ab\xE4\xB8", 2},                 // cut short
      {"\x80", 0},                       // a lone continuation byte
      {"\xFF", 0},
      {"a\0b"s, ok},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::first_invalid_utf8(c.bytes), c.first_bad) << c.bytes;
    EXPECT_EQ(text::valid_utf8(c.bytes), c.first_bad == ok) << c.bytes;
  }
}

TEST(Text, LossyUtf8ReplacesEachIllFormedPart) {
  EXPECT_EQ(text::lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(text::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-short sequence is one replacement; a stray continuation byte is another.
  EXPECT_EQ(text::lossy_utf8("\xE4\xB8\x80\x80"), "\xE4\xB8\x80\xEF\xBF\xBD");
  EXPECT_EQ(text::lossy_utf8("\xE4\xB8"
                             "z"),
            "\xEF\xBF\xBD"
            "z");
}

TEST(Text, AsciiCaseAndVisibility) {
  EXPECT_TRUE(text::ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(text::ascii_iequals("Content-Type", "content-typ"));
  EXPECT_FALSE(text::ascii_iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_TRUE(text::is_ascii("abcdefghijklmnop"));
  EXPECT_FALSE(text::is_ascii("abcdefghijklmno\xC3\xA9"));
  EXPECT_TRUE(text::visible_ascii_or_tab("Bearer \ttok~"));
  for (const std::string bad : {"a\x01", "a\x7F", "a\r\n", "\xC3\xA9"}) EXPECT_FALSE(text::visible_ascii_or_tab(bad));
}

TEST(Text, PercentDecoding) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"}, {"%e4%B8%ad", false, "\xE4\xB8\xAD"},
      {"a+b", false, "a+b"},   {"a+b", true, "a b"},
      {"%2", false, "%2"},     {"%zz%41", false, "%zzA"},
      {"100%", false, "100%"}, {"%00", false, "\0"s},
      {"%%41", false, "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.in, c.plus_as_space), c.out) << c.in;
  EXPECT_EQ(text::hex_digit_value('f'), 15);
  EXPECT_EQ(text::hex_digit_value('F'), 15);
  EXPECT_EQ(text::hex_digit_value('g'), -1);
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim("  \t\n x y \r "), "x y");
  EXPECT_EQ(text::trim("\xE3\x80\x80"
                       "x"
                       "\xC2\xA0"),
            "x");  // ideographic and no-break spaces
  EXPECT_EQ(text::trim("\xE2\x80\x8B"
                       "x"),
            "\xE2\x80\x8B"
            "x");  // zero width space is not White_Space
  EXPECT_EQ(text::trim("   "), "");
}

TEST(HeaderRules, HeaderLinesAreAppendedWhole) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  hm::http::append_header_line(head, "Content-Type", "text/plain");
  hm::http::append_header_line(head, "X-Empty", "");
  const std::string long_value(1000, 'v');  // past the room the head had
  hm::http::append_header_line(head, "X-Long", long_value);
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Empty: \r\nX-Long: " + long_value + "\r\n");
}

TEST(HeaderRules, NamesAreTokensAndValuesHaveNoControls) {
  for (const std::string name : {"Content-Type", "x-trace-id", "!#$%&'*+-.^_`|~09az"})
    EXPECT_TRUE(hm::http::is_valid_header_name(name)) << name;
  for (const std::string name : {"", "a b", "a:b", "a\tb", "\xC3\xA9", "a(b)"})
    EXPECT_FALSE(hm::http::is_valid_header_name(name)) << name;
  // The edges of visible ASCII, and the bytes either side of them.
  for (const std::string value : {"", "text/html; charset=utf-8", "a\tb", "caf\xC3\xA9", " ~", "\x80\xFF"})
    EXPECT_TRUE(hm::http::is_valid_header_value(value)) << value;
  for (const std::string& value : {"a\r\nb"s, "a\nb"s, "a\x7F"s, "a\0b"s, "a\x1F"s, "\x08"s})
    EXPECT_FALSE(hm::http::is_valid_header_value(value));
}

}  // namespace

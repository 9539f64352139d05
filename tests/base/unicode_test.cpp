/*
 * Checks `hm::unicode_lower` against a plain ASCII fold and pairs beyond ASCII, where the form of
 * a sigma depends on its place in the word.
 */
#include "core/base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Unicode, LowerCasing) {
  // Every ASCII byte at every offset of an eight-byte group, and texts beyond ASCII.
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii += static_cast<char>(c);
  std::string expected = ascii;
  for (auto& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // Dropping `shift` leading characters moves every letter to another offset: 'A' sits at index
  // 64, then 63, down to 57.
  for (std::size_t shift = 0; shift < 8; ++shift)
    EXPECT_EQ(hm::unicode_lower(ascii.substr(shift)), expected.substr(shift)) << shift;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ÀÉÎ ÕÜ", "àéî õü"}, {"ΣΑΣ ΟΔΟΣ", "σας οδος"}, {"İ", "i\u0307"}, {"ẞ", "ß"}, {"ＡＢＣ", "ａｂｃ"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(hm::unicode_lower(in), out) << in;
}

}  // namespace

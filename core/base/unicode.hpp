// Unicode text helpers that several modules share (the store's lexical score, the
// runtime's rerank): default lower-casing and splitting at white space.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// Unicode default lower-casing of a whole UTF-8 text.
std::string unicode_lower(std::string_view text);
// The same into `out` (replacing what it held), so a loop can reuse one buffer.
void unicode_lower_into(std::string_view text, std::string& out);
// The pieces of a UTF-8 text between runs of Unicode White_Space, empty ones dropped.
std::vector<std::string> unicode_words(std::string_view text);

}  // namespace hm

// Reading the process environment through one replaceable seam, so tests can give
// per-request settings without calling setenv while server threads run.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hm::env {

// The variable's value; none when it is absent or its value is not valid UTF-8.
std::optional<std::string> get(std::string_view name);

using Source = std::function<std::optional<std::string>(std::string_view name)>;

// Replaces where get() reads from (tests only); an empty Source restores the real
// environment. Values it returns are still checked for UTF-8.
void set_source(Source source);

// Some text left after trimming.
std::optional<std::string> non_empty_trimmed(std::optional<std::string> value);

}  // namespace hm::env

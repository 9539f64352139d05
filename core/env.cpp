/*
 * Reads environment variables, either from the process or from a replacement installed with
 * set_source. source_mutex guards the shared pointer to that replacement, and get holds it only
 * long enough to copy the pointer. The trimming helpers touch no shared state.
 */
#include "core/env.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace hm::env {
namespace {

std::mutex source_mutex;
std::shared_ptr<const Source> current_source;

}  // namespace

bool valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> get(std::string_view name) {
  std::shared_ptr<const Source> source;
  {
    std::lock_guard lock(source_mutex);
    // The copy keeps this source alive if set_source swaps it during the call. The call runs
    // unlocked, so a source must tolerate several threads at once.
    source = current_source;
  }
  std::optional<std::string> value;
  if (source && *source) {
    // An installed source answers alone: a name it lacks is absent, with no second look in the
    // process environment.
    value = (*source)(name);
  } else if (const char* raw = std::getenv(std::string(name).c_str())) {
    value = std::string(raw);
  }
  // Callers cannot tell a value that is not UTF-8 from an unset one.
  if (value && !valid_utf8(*value)) return std::nullopt;
  return value;
}

void set_source(Source source) {
  std::lock_guard lock(source_mutex);
  // An empty function restores the process environment.
  current_source = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
}

std::string trim(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < n) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = n;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::optional<std::string> non_empty_trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  auto t = trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace hm::env

/*
 * Looks up settings through a source that can be swapped at run time, falls back to getenv, and
 * drops values that are not valid UTF-8; one mutex guards the shared pointer to that source.
 */
#include "core/base/env.hpp"

#include "core/base/text.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace hm::env {
namespace {

std::mutex source_mutex;
std::shared_ptr<const Source> current_source;

}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::shared_ptr<const Source> source;
  {
    // The copied pointer keeps the source alive, so it can run outside the lock even if set_source
    // swaps it meanwhile.
    std::lock_guard lock(source_mutex);
    source = current_source;
  }
  std::optional<std::string> value;
  if (source && *source) {
    value = (*source)(name);
  } else if (const char* raw = std::getenv(std::string(name).c_str())) {
    value = std::string(raw);
  }
  if (value && !text::valid_utf8(*value)) return std::nullopt;
  return value;
}

void set_source(Source source) {
  std::lock_guard lock(source_mutex);
  current_source = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
}

std::optional<std::string> non_empty_trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  auto t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace hm::env

// Replaces the environment that hm::env::get reads for one scope, restoring the real one
// at its end.
#pragma once
#include "core/base/env.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hm::test {

class EnvScope {
 public:
  explicit EnvScope(std::map<std::string, std::string> vars) {
    hm::env::set_source([vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
  }
  ~EnvScope() { hm::env::set_source({}); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
};

}  // namespace hm::test

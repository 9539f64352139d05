#include "desktop/src/fatal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdio>

namespace hm::desktop {

std::string fatal_report(std::string_view message, std::string_view error, std::source_location where) {
  // The path from the repository root, whatever form the compiler was given.
  std::string_view file = where.file_name();
  if (auto at = file.rfind("desktop/src/"); at != std::string_view::npos) file.remove_prefix(at);
  return fmt::format("thread 'main' panicked at {}:{}:{}:\n{}: {}\n", file, where.line(), where.column(), message,
                     error);
}

void fail_startup(std::string_view message, std::string_view error, std::source_location where) {
  std::string report = fatal_report(message, error, where);
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  // Worker threads may still run; no destructor or exit handler runs after the report.
  _exit(fatal_exit_status);
}

std::string debug_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace hm::desktop

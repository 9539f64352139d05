// The report of a fatal start-up failure: the failed step's message, ": " and the
// error, on standard error, then exit status 101.
#pragma once
#include <source_location>
#include <string>
#include <string_view>

namespace hm::desktop {

inline constexpr int fatal_exit_status = 101;

// "thread 'main' panicked at FILE:LINE:COLUMN:\nMESSAGE: ERROR\n"
std::string fatal_report(std::string_view message, std::string_view error,
                         std::source_location where = std::source_location::current());

[[noreturn]] void fail_startup(std::string_view message, std::string_view error,
                               std::source_location where = std::source_location::current());

// A quoted, escaped text for the error's debug form.
std::string debug_quoted(std::string_view text);

}  // namespace hm::desktop

// Opening a URL with the system's default handler: xdg-open, found on the search path.
#pragma once
#include <expected>
#include <string>

namespace hm::desktop {

// Runs the opener with the target and waits for it; the error is the opener's failure
// ("xdg-open exited with status 4", "xdg-open was not found on the search path", ...).
std::expected<void, std::string> open_with_system_handler(const std::string& target);

// The first executable regular file named `program` in the directories of `path_list`
// (a PATH value; an empty entry is the working directory).
std::expected<std::string, std::string> find_program_on_path(const std::string& program, const std::string& path_list);

}  // namespace hm::desktop

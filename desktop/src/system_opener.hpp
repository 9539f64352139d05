// Opening a URL with the system's default handler: xdg-open, found on the search path and
// started like every child of the program (no descriptor of ours passed on).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace hm::desktop {

// Runs the opener with the target and waits for it to end without holding the awaiting
// thread; the error is the opener's failure ("xdg-open exited with status 4",
// "xdg-open was not found on the search path", ...).
boost::asio::awaitable<std::expected<void, std::string>> open_with_system_handler(std::string target);

}  // namespace hm::desktop

/*
 * Sends the main window to the gateway's parsed URL; each failed check returns true early, so the
 * window keeps the page it already shows.
 */
#include "desktop/src/setup_hook.hpp"

#include "core/config/config.hpp"
#include "desktop/src/app_config.hpp"

#include <boost/url/parse.hpp>

namespace hm::desktop {

bool run_setup_hook(WebviewHost& host, std::string_view gateway_url) {
  if (!static_web_dir_present()) return true;
  if (!host.has_window(main_window_label)) return true;
  auto url = boost::urls::parse_absolute_uri(gateway_url);
  if (!url) return true;
  (void)host.navigate(main_window_label, url->buffer());
  return true;
}

}  // namespace hm::desktop

#include "desktop/src/run.hpp"

#include "desktop/src/app_config.hpp"
#include "desktop/src/webview_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace hm::desktop {

void run() {
  auto host = make_gtk_webview_host();
  WebviewHost* host_ptr = host.get();
  exit_on_termination_signals([host_ptr] { host_ptr->request_exit(); });
  if (auto built = host->build(app_host_config(default_webview_data_dir())); !built) {
    std::fprintf(stderr, "failed to build the desktop application: %s\n", built.error().c_str());
    std::exit(101);
  }
  host->run([](RunEvent) {});
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace hm::desktop

// The desktop program's start-up: core runtime, configuration, gateway, optional stack,
// then the webview host's event loop for the rest of the process's life.
#pragma once

namespace hm::desktop {

// Returns only if the host's event loop returns; normally the program ends inside it.
void run();

}  // namespace hm::desktop

/*
 * Hands control to the desktop program and exits with 0 once that returns.
 */
#include "desktop/src/run.hpp"

int main() {
  hm::desktop::run();
  return 0;
}

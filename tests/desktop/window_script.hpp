// Driving a page in a real window from a test: turning the GTK loop until something
// holds, and running a script in the main webview for its JSON result.
#pragma once
#include "desktop/src/webview_host.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace hm::desktop::test {

// Turns the loop until `done` holds; the deadline only keeps a broken run from hanging.
template <class Pred>
bool spin_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  guint wake = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

// Runs `body` (an async function body) in the main webview and gives back what it
// returned, or {"script_error": ...}; null when it did not finish.
inline nlohmann::json eval_in_main(WebviewHost& host, const std::string& body) {
  // Shared, so an answer that comes after the test gave up lands nowhere harmful.
  auto out = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
  host.evaluate_script("main", body, [out](std::expected<std::string, std::string> r) { *out = std::move(r); });
  EXPECT_TRUE(spin_until([&] { return out->has_value(); })) << "script did not finish: " << body;
  if (!out->has_value()) return nullptr;
  if (!**out) return nlohmann::json{{"script_error", (*out)->error()}};
  return nlohmann::json::parse(***out);
}

}  // namespace hm::desktop::test

// Test harness: a gateway started in process on 127.0.0.1 port 0 with a temporary
// knowledge database, and a small blocking HTTP client for the tests.
#pragma once
#include "core/config/config.hpp"
#include "core/http/route_types.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace hm {
class CanvasTemplateReadPort;
struct GatewayState;
}  // namespace hm

namespace hm::test {

// A configuration for tests: port 0, a knowledge database in a fresh temporary
// directory, upstreams pointing at closed loopback ports. The directory is removed
// when the test that asked for it ends (when its suite ends, for a suite's set-up).
CoreConfig test_config();

struct HttpResult {
  unsigned status = 0;  // 0: no answer (connection failed or closed early)
  http::Headers headers;
  std::string body;
  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
};

// One request on a fresh connection to 127.0.0.1:port; blocks until the answer is read.
HttpResult http_request(std::uint16_t port, std::string method, std::string target, http::Headers headers = {},
                        std::string body = "", std::chrono::milliseconds timeout = std::chrono::seconds(30));

// POST with Content-Type: application/json.
HttpResult post_json(std::uint16_t port, std::string target, std::string body);

class TestGateway {
 public:
  // Starts a gateway with its own core runtime (threads); fails the test on error.
  static std::unique_ptr<TestGateway> start(CoreConfig config = test_config(),
                                            std::shared_ptr<CanvasTemplateReadPort> template_store = nullptr,
                                            http::ServerLimits limits = {});
  ~TestGateway();  // graceful shutdown

  // Graceful shutdown of the gateway alone; the core runtime keeps running (as bridged
  // WebSockets do) until the TestGateway goes. True when the serve task ended within
  // `limit` (also when it had ended before).
  bool shutdown_gateway(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::uint16_t port() const;
  const std::string& url() const;
  // The address the listener is bound to, as text ("127.0.0.1", "::1").
  std::string listen_address() const;
  std::shared_ptr<GatewayState> state() const;
  const std::filesystem::path& temp_dir() const;

  HttpResult get(const std::string& target) { return http_request(port(), "GET", target); }
  HttpResult post(const std::string& target, const std::string& json) { return post_json(port(), target, json); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm::test

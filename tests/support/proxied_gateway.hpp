// A gateway whose API upstream, and when asked its web upstream, is a fake server.
#pragma once
#include "support/fake_http_server.hpp"
#include "support/test_gateway.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace hm::test {

struct ProxiedGateway {
  FakeHttpServer upstream;
  std::unique_ptr<TestGateway> gateway;

  // The upstreams' base URLs are the fake's URL followed by the suffixes given (slashes
  // that the proxy strips, say); without a web suffix the web upstream stays a closed port.
  explicit ProxiedGateway(std::string_view api_suffix = "", std::optional<std::string_view> web_suffix = {}) {
    auto config = test_config();
    config.api_upstream = upstream.url(api_suffix);
    if (web_suffix) config.web_upstream = upstream.url(*web_suffix);
    gateway = TestGateway::start(config);
  }
  std::uint16_t port() const { return gateway->port(); }
};

}  // namespace hm::test

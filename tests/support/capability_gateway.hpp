// A gateway for capability tests: a fixed hardware tier for its whole life (at start, so
// the memory budget, and on every request, so model selection), and one call that posts a
// capability payload and reads the answer.
#pragma once
#include "core/config/config.hpp"

#include "support/test_gateway.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hm {
class MemoryManager;
}

namespace hm::test {

class CapabilityGateway {
 public:
  // ram_gb sets the tier: 8 "lite-8gb" (4500 MB), 16 "standard-16gb" (9500 MB), 32, 64.
  explicit CapabilityGateway(std::uint64_t ram_gb, CoreConfig config = test_config());
  ~CapabilityGateway();
  CapabilityGateway(const CapabilityGateway&) = delete;
  CapabilityGateway& operator=(const CapabilityGateway&) = delete;

  // POSTs the payload as JSON; fails the test unless the status is 200 and the body JSON.
  nlohmann::json invoke(const nlohmann::json& payload, const std::string& path = "/v1/capabilities/invoke");
  // The same with a raw body, status and body as they came.
  HttpResult post(const std::string& path, const std::string& body);

  TestGateway& gateway() { return *gateway_; }
  MemoryManager& memory();

 private:
  std::unique_ptr<TestGateway> gateway_;
};

// An object's keys in the order they are written.
std::vector<std::string> keys_of(const nlohmann::json& object);

}  // namespace hm::test

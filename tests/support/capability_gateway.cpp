/*
 * Starts a test gateway on a pretended machine and talks to it over HTTP. The constructor replaces
 * the process-wide hardware probe and the destructor puts it back, so two of these with different
 * memory sizes cannot be alive at once.
 */
#include "support/capability_gateway.hpp"

#include "core/gateway/gateway.hpp"
#include "core/runtime/hardware_profile.hpp"

#include <gtest/gtest.h>

namespace hm::test {

CapabilityGateway::CapabilityGateway(std::uint64_t ram_gb, CoreConfig config) {
  // Shifting by 30 turns gigabytes into bytes: 8 becomes "8589934592\n". The probe has to be in
  // place before the gateway starts, since the start already reads it.
  set_hardware_probe([bytes = ram_gb << 30](std::string_view key) -> std::optional<std::string> {
    if (key == "hw.memsize") return std::to_string(bytes) + "\n";
    return "Test CPU\n";
  });
  gateway_ = TestGateway::start(std::move(config));
  if (!gateway_) throw std::runtime_error("gateway did not start");
}

CapabilityGateway::~CapabilityGateway() {
  // The gateway goes first, so that it never runs with the real probe.
  gateway_.reset();
  set_hardware_probe({});
}

HttpResult CapabilityGateway::post(const std::string& path, const std::string& body) {
  return gateway_->post(path, body);
}

nlohmann::json CapabilityGateway::invoke(const nlohmann::json& payload, const std::string& path) {
  const auto r = gateway_->post(path, payload.dump());
  EXPECT_EQ(r.status, 200u) << r.body;
  // With exceptions off, a bad body gives a discarded value, which the check below reports
  // together with the body.
  auto answer = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << r.body;
  return answer;
}

std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

MemoryManager& CapabilityGateway::memory() { return *gateway_->state()->memory_manager; }

}  // namespace hm::test

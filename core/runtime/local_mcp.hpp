// The local tool bridge: three tools that never leave the machine (a search of the
// evidence store, a read of the local board items, and an OCR request that is only
// planned), their descriptors, and how one call is read and run.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/runtime/capability_records.hpp"
#include "core/stores/knowledge_store.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace hm {

struct LocalMcpToolDescriptor {
  std::string name;
  std::string description;
  std::string egress_scope;
  std::optional<std::string> required_capability;  // written as null when none
  nlohmann::json input_schema;                     // a JSON Schema object
};

// A generic value (keys sorted when written).
nlohmann::json to_json(const LocalMcpToolDescriptor& descriptor);

// The three tools, in their fixed order; built anew on every call.
std::vector<LocalMcpToolDescriptor> list_local_mcp_tools();

// The body of POST /v1/mcp/invoke.
struct LocalMcpInvokeRequest {
  std::string tool_name;
  nlohmann::json arguments;                             // any value; null when absent
  std::string security_mode = default_security_mode();  // echoed by the knowledge search only
};
const json::Record<LocalMcpInvokeRequest>& local_mcp_invoke_request_record();

struct LocalMcpInvokeResponse {
  bool ok = false;
  std::string tool_name;
  std::string egress_scope = "local";
  nlohmann::json result;  // null on failure
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

// The record in its declared field order, every key present; `result` keeps its keys sorted.
nlohmann::ordered_json to_json(const LocalMcpInvokeResponse& response);

// A tool call that needs the store: the search to run and how its outcome is answered.
struct LocalMcpStoreSearch {
  EvidenceSearchRequest search;
  std::function<LocalMcpInvokeResponse(const LocalKnowledgeStore::Result<std::vector<EvidenceSearchHit>>&)> answer;
};

// Reads the call's arguments: either the answer itself (the OCR tool, unknown tools,
// argument errors) or the search a store-backed tool runs.
std::variant<LocalMcpInvokeResponse, LocalMcpStoreSearch> plan_local_mcp_call(const LocalMcpInvokeRequest& request);

// Runs one call; the search, if any, goes through run_store_operation. Every failure is
// inside the response.
boost::asio::awaitable<LocalMcpInvokeResponse> invoke_local_mcp_tool(std::shared_ptr<LocalKnowledgeStore> store,
                                                                     LocalMcpInvokeRequest request);

}  // namespace hm

/*
 * Turns one tool call into either a finished answer or a store search, and runs that search.
 * plan_local_mcp_call picks a planner by tool name, and the planner reads the loosely typed
 * arguments through the member helpers, which treat a mistyped value like a missing one. A
 * store-backed planner returns the search together with an `answer` closure; invoke_local_mcp_tool
 * runs the search and hands its outcome, good or bad, to that closure. Apart from the static
 * request reader, no state is kept here between calls.
 */
#include "core/runtime/local_mcp.hpp"

#include "core/base/text.hpp"

#include <algorithm>

namespace hm {

namespace {

// Both the listing and the dispatch use these constants, so a listed name is also the name that is
// accepted. The URL refusal in plan_ocr spells hm_local_ocr out in its message and has to be
// changed by hand.
constexpr std::string_view knowledge_search_tool = "hm_local_knowledge_search";
constexpr std::string_view ocr_tool = "hm_local_ocr";
constexpr std::string_view board_read_tool = "hm_local_board_read";

// The doubled braces matter: nlohmann makes an object of a list of pairs that each start with a
// string, while {"type", "string"} alone would become a two-element array.
nlohmann::json string_property() { return nlohmann::json{{"type", "string"}}; }

nlohmann::json integer_property(std::uint64_t minimum, std::uint64_t maximum) {
  return nlohmann::json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

// Without `required` the key is left out of the schema altogether, not written as an empty list or
// null.
nlohmann::json object_schema(nlohmann::json properties, std::optional<std::vector<std::string>> required) {
  nlohmann::json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (required) schema["required"] = *required;
  return schema;
}

// A member of the arguments; none unless they are an object that has it.
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view key) {
  // The arguments may be any JSON value, so a call that sends a list, a string or null here is
  // read as one with no members at all.
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  // The pointer refers into `arguments` and is good only while that value lives unchanged.
  return it == arguments.end() ? nullptr : &*it;
}

// A null or a number counts as absent, so callers fall back to their default. An empty string is a
// string and comes back as it is.
std::optional<std::string> string_member(const nlohmann::json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer written without fraction or exponent, held between 1 and `most`;
// anything else gives `fallback`.
std::uint64_t count_member(const nlohmann::json& arguments, std::string_view key, std::uint64_t most,
                           std::uint64_t fallback) {
  const auto* value = member(arguments, key);
  if (!value) return fallback;
  std::uint64_t n = 0;
  // The JSON parser stores a non-negative integer as unsigned; the signed branch serves values
  // built in code from a plain int.
  if (value->is_number_unsigned()) {
    n = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return fallback;
  }
  // With a `most` of 50 and a fallback of 5, 0 becomes 1, 7 stays 7 and 900 becomes 50, while -3,
  // 5.0 and "7" have already returned 5. `most` must be at least 1, or the bounds of the clamp
  // cross.
  return std::clamp<std::uint64_t>(n, 1, most);
}

// Every number of a list, in order, as the nearest f32 (integers straight, as the reader
// takes them); other elements are skipped.
std::vector<float> vector_member(const nlohmann::json& arguments, std::string_view key) {
  // A missing member or one that is not a list gives an empty vector. A skipped element leaves no
  // gap: [1, "x", 2.5] gives two floats, and 2.5 moves to the second place.
  std::vector<float> out;
  const auto* value = member(arguments, key);
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value) {
    // The unsigned test comes first because is_number_integer is true for unsigned values too;
    // read as int64, a number above the signed maximum would turn negative.
    if (element.is_number_unsigned())
      out.push_back(static_cast<float>(element.get<std::uint64_t>()));
    else if (element.is_number_integer())
      out.push_back(static_cast<float>(element.get<std::int64_t>()));
    else if (element.is_number_float())
      out.push_back(json::detail::nearest_f32(element.get<double>()));
  }
  return out;
}

LocalMcpInvokeResponse success(const LocalMcpInvokeRequest& request, nlohmann::json result) {
  return {true, request.tool_name, "local", std::move(result), std::nullopt, std::nullopt};
}

// The result is null in a failure, and the scope stays "local" unless the caller names another.
LocalMcpInvokeResponse failure(const std::string& tool_name, std::string code, std::string message,
                               std::string egress_scope = "local") {
  return {false, tool_name, std::move(egress_scope), nullptr, std::move(code), std::move(message)};
}

nlohmann::json hits_json(const std::vector<EvidenceSearchHit>& hits) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& hit : hits) list.push_back(to_json(hit));
  return list;
}

// The search behind a store-backed tool: on success the result `build` makes of the hits,
// on a store error `error_code` with the store's message.
LocalMcpStoreSearch store_search(const LocalMcpInvokeRequest& request, EvidenceSearchRequest search,
                                 std::string error_code, std::function<nlohmann::json(nlohmann::json hits)> build) {
  // The closure owns copies of the tool name, the error code and the builder instead of referring
  // to `request`, so a plan stays usable after the request it was made from is gone.
  return {std::move(search),
          [tool_name = request.tool_name, error_code = std::move(error_code), build = std::move(build)](
              const LocalKnowledgeStore::Result<std::vector<EvidenceSearchHit>>& hits) -> LocalMcpInvokeResponse {
            if (!hits) return failure(tool_name, error_code, hits.error());
            return {true, tool_name, "local", build(hits_json(*hits)), std::nullopt, std::nullopt};
          }};
}

std::variant<LocalMcpInvokeResponse, LocalMcpStoreSearch> plan_knowledge_search(const LocalMcpInvokeRequest& request) {
  const auto& args = request.arguments;
  // A missing, mistyped or blank query ends as the empty string here, so the one test below covers
  // them all.
  const std::string query = text::trim(string_member(args, "query").value_or(""));
  if (query.empty()) return failure(request.tool_name, "INVALID_ARGUMENTS", "query is required");
  // An absent queryVector reaches the store as an empty vector. topK is 5 when not given and is
  // held to 50, the maximum that the listed schema states; the two numbers have to change
  // together.
  EvidenceSearchRequest search{query, vector_member(args, "queryVector"), count_member(args, "topK", 50, 5), true};
  return store_search(request, std::move(search), "LOCAL_KNOWLEDGE_ERROR",
                      [security_mode = request.security_mode](nlohmann::json hits) {
                        return nlohmann::json{{"hits", std::move(hits)}, {"securityMode", security_mode}};
                      });
}

// This planner has no argument error: a missing or mistyped id becomes "whiteboard" and a missing
// or mistyped limit becomes 20. Unlike the knowledge query, the id is not trimmed, and an empty
// one is kept.
std::variant<LocalMcpInvokeResponse, LocalMcpStoreSearch> plan_board_read(const LocalMcpInvokeRequest& request) {
  const auto& args = request.arguments;
  // The id only ranks the stored items by their overlap with it; it selects no board.
  std::string board_id = string_member(args, "boardId").value_or("whiteboard");
  EvidenceSearchRequest search{board_id, {}, count_member(args, "limit", 100, 20), false};
  // The id is copied into both the search and the closure, so the answer echoes exactly the text
  // that was searched with.
  return store_search(request, std::move(search), "LOCAL_BOARD_READ_ERROR", [board_id](nlohmann::json hits) {
    return nlohmann::json{{"boardId", board_id}, {"items", std::move(hits)}, {"source", "local-sqlite"}};
  });
}

// Only planned: the path is neither checked nor opened, and nothing is called.
LocalMcpInvokeResponse plan_ocr(const LocalMcpInvokeRequest& request) {
  const std::string path = text::trim(string_member(request.arguments, "imagePath").value_or(""));
  if (path.empty()) return failure(request.tool_name, "INVALID_ARGUMENTS", "imagePath is required");
  if (path.starts_with("http://") || path.starts_with("https://"))
    return failure(request.tool_name, "LOCAL_SANDBOX_REMOTE_URI_FORBIDDEN",
                   "hm_local_ocr only accepts local file paths, never remote URLs");
  return success(request,
                 nlohmann::json{{"capability", "document.ocr"},
                                {"imagePath", path},
                                {"recommendedModels", nlohmann::json::array({"pp-ocrv5-mobile", "qwen3.5:4b"})},
                                {"status", "dispatched-local"}});
}

}  // namespace

nlohmann::json to_json(const LocalMcpToolDescriptor& d) {
  return nlohmann::json{
      {"name", d.name},
      {"description", d.description},
      {"egressScope", d.egress_scope},
      {"requiredCapability", d.required_capability ? nlohmann::json(*d.required_capability) : nullptr},
      {"inputSchema", d.input_schema}};
}

std::vector<LocalMcpToolDescriptor> list_local_mcp_tools() {
  // These schemas only inform the caller. The planners do not check arguments against them: a
  // limit of 500 is lowered to 100 and not refused.
  return {
      {std::string(knowledge_search_tool), "Search local SQLite/LanceDB multimodal evidence and notes (zero egress).",
       "local", "embedding.encode",
       object_schema({{"query", string_property()}, {"topK", integer_property(1, 50)}},
                     std::vector<std::string>{"query"})},
      {std::string(ocr_tool),
       "Extract structured text from a local whiteboard snapshot or image via PP-OCRv5 / Qwen3.5.", "local",
       "document.ocr",
       object_schema({{"imagePath", string_property()}, {"language", string_property()}},
                     std::vector<std::string>{"imagePath"})},
      {std::string(board_read_tool),
       "Read local whiteboard sticky notes and evidence items stored in the local workspace.", "local", std::nullopt,
       object_schema({{"boardId", string_property()}, {"limit", integer_property(1, 100)}}, std::nullopt)},
  };
}

const json::Record<LocalMcpInvokeRequest>& local_mcp_invoke_request_record() {
  using R = LocalMcpInvokeRequest;
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
  // toolName is the one field not marked as defaulted; the other two keep the record's initial
  // values when absent.
  static const json::Record<R> r{
      "LocalMcpInvokeRequest",
      {json::field("toolName", &R::tool_name), json::field("arguments", &R::arguments, json::Presence::defaulted),
       json::field("securityMode", &R::security_mode, json::Presence::defaulted)}};
  return r;
}

nlohmann::ordered_json to_json(const LocalMcpInvokeResponse& r) {
  // ordered_json writes keys in the order they were inserted, so the order of these assignments is
  // the order of the output.
  nlohmann::ordered_json out;
  out["ok"] = r.ok;
  out["toolName"] = r.tool_name;
  out["egressScope"] = r.egress_scope;
  // A generic value: converted as it iterates, so its keys stay sorted.
  out["result"] = nlohmann::ordered_json(r.result);
  out["errorCode"] = r.error_code ? nlohmann::ordered_json(*r.error_code) : nullptr;
  out["errorMessage"] = r.error_message ? nlohmann::ordered_json(*r.error_message) : nullptr;
  return out;
}

std::variant<LocalMcpInvokeResponse, LocalMcpStoreSearch> plan_local_mcp_call(const LocalMcpInvokeRequest& request) {
  // Names compare byte for byte: no trimming, no case folding.
  if (request.tool_name == knowledge_search_tool) return plan_knowledge_search(request);
  if (request.tool_name == board_read_tool) return plan_board_read(request);
  if (request.tool_name == ocr_tool) return plan_ocr(request);
  // The one answer whose scope is "network"; the other answers built here, failures included, say
  // "local".
  return failure(request.tool_name, "MCP_TOOL_NOT_IN_LOCAL_SANDBOX",
                 "Tool '" + request.tool_name + "' is not registered in the local zero-egress MCP bridge", "network");
}

boost::asio::awaitable<LocalMcpInvokeResponse> invoke_local_mcp_tool(std::shared_ptr<LocalKnowledgeStore> store,
                                                                     LocalMcpInvokeRequest request) {
  auto plan = plan_local_mcp_call(request);
  // Finished answers leave before the store is looked at, so the OCR tool, argument errors and
  // unknown tools are answered the same way without a store.
  if (auto* answered = std::get_if<LocalMcpInvokeResponse>(&plan)) co_return std::move(*answered);
  // `call` refers into `plan`, which lives in the coroutine frame. The lambda below holds it by
  // reference, so `plan` must stay in place until the co_await has ended.
  auto& call = std::get<LocalMcpStoreSearch>(plan);
  // A missing store goes through the same closure as a failed search, so the caller sees the
  // tool's own code, LOCAL_KNOWLEDGE_ERROR or LOCAL_BOARD_READ_ERROR.
  if (!store) co_return call.answer(std::unexpected(std::string("knowledge store unavailable")));
  // The answer is built off the network threads too, so only the response comes back.
  auto search = run_store_operation(std::move(store),
                                    [&call](LocalKnowledgeStore& s) { return call.answer(s.search(call.search)); });
  co_return co_await std::move(search);
}

}  // namespace hm

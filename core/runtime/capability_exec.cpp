// Running one capability: on this machine (Ollama, the in-process rerank, a sidecar
// adapter, the exclusive image run), on an OpenAI-compatible endpoint, and the choice
// between them by execution mode.
#include "core/runtime/capability_exec.hpp"
#include "core/runtime/hardware_profile.hpp"
#include "core/runtime/model_catalog.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/unicode.hpp"
#include "core/base/url.hpp"
#include "core/config/config.hpp"
#include "core/http/http_client.hpp"
#include "core/http/http_rules.hpp"
#include "core/runtime/memory_manager.hpp"
#include "core/runtime/native_adapters.hpp"
#include "core/stores/knowledge_store.hpp"
#include "core/sys/blocking.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <unordered_map>

namespace hm {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member's text when it is a JSON string, else the empty text.
std::string text_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A reply whose status arrived. The body of a 2xx answer is read whole (within
// reply_body_limit) and parsed; the body of any other status is not read.
struct JsonReply {
  unsigned status = 0;
  Json body = Json::object();
  // Why a 2xx body is no answer: it broke off, ran out of time, was too long or is not
  // JSON. Such a reply is a failure of the backend, never an empty success.
  std::optional<std::string> unreadable;
};

// POSTs a JSON body with the given headers; the failure before a status is the client's
// description of it (without the URL's user-info).
asio::awaitable<std::expected<JsonReply, std::string>> post_json(http::HttpClient& client, const std::string& url,
                                                                 const Json& body, std::chrono::seconds timeout,
                                                                 http::Headers headers) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("content-type", "application/json");
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = json::write(body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto sent = co_await client.send_streamed(std::move(request));
  if (!sent) co_return std::unexpected(client_error_text(sent.error(), url));
  JsonReply reply;
  reply.status = (*sent)->status();
  if (!http::is_success(reply.status)) co_return reply;
  auto bytes = co_await http::read_rest(**sent, reply_body_limit);
  if (!bytes) {
    reply.unreadable = body_error_text(bytes.error());
    co_return reply;
  }
  Json parsed;
  json::ReadError error;
  if (!json::parse_value(*bytes, parsed, error)) {
    reply.unreadable = "invalid JSON: " + error.full();
    co_return reply;
  }
  reply.body = std::move(parsed);
  co_return reply;
}

// A failure before any model was chosen: "none", "none", "local", no memory.
LocalExecFailure unmodelled_failure(std::string code, std::string message) {
  LocalExecFailure f;
  f.code = std::move(code);
  f.message = std::move(message);
  return f;
}

LocalExecFailure model_failure(std::string code, std::string message, const ModelManifestEntry& model,
                               std::string backend, std::optional<Json> memory) {
  return LocalExecFailure{std::move(code),        std::move(message), model.identity.id,
                          model.identity.version, std::move(backend), std::move(memory)};
}

Json local_provenance(const CapabilityInvokePayload& payload, const ModelManifestEntry& model,
                      std::string_view backend) {
  return build_provenance(payload.execution_mode, "local", false, payload.cloud_authorized, model.identity.id,
                          model.identity.version, backend);
}

// --- Ollama ---------------------------------------------------------------------------

asio::awaitable<LocalExecOutcome> ollama_generate(Clock::time_point started, http::HttpClient& client,
                                                  const std::string& ollama_base,
                                                  const CapabilityInvokePayload& payload,
                                                  const ModelManifestEntry& model, const Json& memory) {
  Json body{{"model", model.identity.id}, {"prompt", text_member(payload.input, "prompt")}, {"stream", false}};
  if (payload.capability == "vision.analyze")
    if (const Json* images = member(payload.input, "images"); images && images->is_array()) body["images"] = *images;
  const std::string url = strip_trailing_slashes(ollama_base) + "/api/generate";
  auto task = post_json(client, url, body, std::chrono::seconds(120), {});
  auto reply = co_await std::move(task);
  if (!reply)
    co_return std::unexpected(model_failure("LOCAL_RUNTIME_UNAVAILABLE", "Local engine unavailable: " + reply.error(),
                                            model, "ollama", memory));
  if (!http::is_success(reply->status))
    co_return std::unexpected(model_failure(
        "LOCAL_BACKEND_ERROR", fmt::format("Local backend returned HTTP {}", reply->status), model, "ollama", memory));
  if (reply->unreadable)
    co_return std::unexpected(model_failure("LOCAL_BACKEND_ERROR",
                                            "Local backend returned an unreadable answer: " + *reply->unreadable, model,
                                            "ollama", memory));
  Json output{{"text", text_member(reply->body, "response")}};
  co_return capability_success_answer(payload.capability, std::move(output), local_provenance(payload, model, "ollama"),
                                      memory, latency_ms_since(started));
}

asio::awaitable<LocalExecOutcome> ollama_embeddings(Clock::time_point started, http::HttpClient& client,
                                                    const std::string& ollama_base,
                                                    const CapabilityInvokePayload& payload,
                                                    const ModelManifestEntry& model, const Json& memory) {
  const Json body{{"model", model.identity.id}, {"prompt", text_member(payload.input, "text")}};
  const std::string url = strip_trailing_slashes(ollama_base) + "/api/embeddings";
  auto task = post_json(client, url, body, std::chrono::seconds(30), {});
  auto reply = co_await std::move(task);
  if (!reply)
    co_return std::unexpected(model_failure("LOCAL_RUNTIME_UNAVAILABLE",
                                            "Local embedding model is not running: " + reply.error(), model, "ollama",
                                            memory));
  if (!http::is_success(reply->status))
    co_return std::unexpected(model_failure("LOCAL_BACKEND_ERROR",
                                            fmt::format("Local embedding backend returned HTTP {}", reply->status),
                                            model, "ollama", memory));
  if (reply->unreadable)
    co_return std::unexpected(model_failure(
        "LOCAL_BACKEND_ERROR", "Local embedding backend returned an unreadable answer: " + *reply->unreadable, model,
        "ollama", memory));
  const Json* embedding = member(reply->body, "embedding");
  Json output{{"embedding", embedding ? *embedding : Json::array()}};
  co_return capability_success_answer(payload.capability, std::move(output), local_provenance(payload, model, "ollama"),
                                      memory, latency_ms_since(started));
}

// --- sidecar adapters -----------------------------------------------------------------

// The request's override, else the input's, each when not blank (trimmed).
std::optional<std::string> adapter_override(const CapabilityInvokePayload& payload) {
  if (auto given = non_empty_trimmed(payload.adapter_endpoint)) return given;
  if (const Json* in = member(payload.input, "adapterEndpoint"); in && in->is_string())
    return non_empty_trimmed(in->get<std::string>());
  return std::nullopt;
}

Json adapter_provenance(const CapabilityInvokePayload& payload, const ModelManifestEntry& model,
                        const LocalAdapterExecutionResult& result) {
  return build_provenance_with_endpoint(payload.execution_mode, "local", false, payload.cloud_authorized,
                                        model.identity.id, model.identity.version, result.backend, result.endpoint,
                                        result.simulated);
}

asio::awaitable<LocalExecOutcome> run_adapter_capability(Clock::time_point started, http::HttpClient& client,
                                                         MemoryManager& memory, const CapabilityInvokePayload& payload,
                                                         const ModelManifestEntry& model, LocalAdapterKind kind) {
  auto endpoint_override = adapter_override(payload);
  // Refused before any budget is reserved: nothing will run.
  if (auto refused = refuse_requested_endpoint(kind, endpoint_override))
    co_return std::unexpected(model_failure(refused->code, refused->message, model, refused->backend, std::nullopt));
  auto endpoints = LocalAdapterEndpoints::from_env();
  const auto& execution = model.execution;

  if (kind.value == LocalAdapterKind::ImageGeneration && execution.load_policy == "exclusive-gpu") {
    AdapterCall call = [&client, kind, &payload, &model, endpoint_override, endpoints]() {
      return execute_local_http_adapter(client, kind, payload.capability, model.identity.id, payload.input,
                                        payload.trace_id, endpoint_override, endpoints);
    };
    auto task = run_flux2_with_exclusive_gpu_async(memory, execution.memory_budget_mb, std::move(call));
    auto run = co_await std::move(task);
    if (!run)
      co_return std::unexpected(
          model_failure(run.error().code, run.error().message, model, run.error().backend, std::nullopt));
    co_return capability_success_answer(payload.capability, run->result.output,
                                        adapter_provenance(payload, model, run->result), to_json(run->plan),
                                        latency_ms_since(started));
  }

  const auto acquired = memory.acquire(model.identity.id, execution.memory_budget_mb, execution.load_policy);
  const Json memory_json = to_json(acquired);
  if (!acquired.granted)
    co_return std::unexpected(
        model_failure("MEMORY_BUDGET_EXCEEDED",
                      fmt::format("Model {} requires {} MB which exceeds tier budget {} MB", model.identity.id,
                                  execution.memory_budget_mb, acquired.budget_mb),
                      model, std::string(kind.backend_name()), memory_json));
  auto task = execute_local_http_adapter(client, kind, payload.capability, model.identity.id, payload.input,
                                         payload.trace_id, std::move(endpoint_override), std::move(endpoints));
  auto result = co_await std::move(task);
  if (!result)
    co_return std::unexpected(
        model_failure(result.error().code, result.error().message, model, result.error().backend, memory_json));
  co_return capability_success_answer(payload.capability, result->output, adapter_provenance(payload, model, *result),
                                      memory_json, latency_ms_since(started));
}

}  // namespace

// --- the exclusive image run ----------------------------------------------------------

Json to_json(const Flux2ExclusiveExecutionPlan& plan) {
  return Json{
      {"modelId", plan.model_id}, {"acquired", to_json(plan.acquired)}, {"releasedAfterRun", plan.released_after_run}};
}

asio::awaitable<std::expected<Flux2ExclusiveRun, LocalAdapterError>> run_flux2_with_exclusive_gpu_async(
    MemoryManager& memory, std::uint64_t memory_mb, AdapterCall call) {
  Flux2ExclusiveExecutionPlan plan;
  plan.acquired = memory.acquire(plan.model_id, memory_mb, "exclusive-gpu");
  if (!plan.acquired.granted)
    co_return std::unexpected(
        LocalAdapterError{"MEMORY_BUDGET_EXCEEDED",
                          fmt::format("FLUX.2 Klein 4B requires {} MB GPU/RAM budget, host budget is {} MB", memory_mb,
                                      plan.acquired.budget_mb),
                          "flux2-local-http"});

  // Releases the budget when the call throws or this frame is destroyed mid-call; the
  // normal path disarms it and unloads itself to learn whether the entry was removed.
  struct Release {
    MemoryManager* memory;
    const std::string* model_id;
    ~Release() {
      if (memory) memory->unload(*model_id);
    }
  } release{&memory, &plan.model_id};

  auto task = call();
  auto outcome = co_await std::move(task);
  release.memory = nullptr;
  plan.released_after_run = !memory.unload(plan.model_id).empty();
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Flux2ExclusiveRun{std::move(*outcome), std::move(plan)};
}

// --- rerank ---------------------------------------------------------------------------

namespace {

// The query's words and the query itself as byte patterns, matched against one text after
// another: the automaton over them is built once, in time linear in the query, and each
// text is then scanned once, byte by byte. A text costs its length plus the distinct
// patterns it holds, never the number of words times its length (a handful of patterns is
// searched one by one, which is quicker and as linear). Bytes are compared as
// std::string::find compares them; on UTF-8 that is the same as comparing characters.
class QueryPatterns {
 public:
  QueryPatterns(const std::string& query, const std::vector<std::string>& words) {
    nodes_.emplace_back();                                   // the root
    std::unordered_map<std::uint64_t, std::uint32_t> built;  // (node << 8 | byte) -> child
    std::vector<std::tuple<std::uint32_t, unsigned char, std::uint32_t>> edges;
    const auto add = [&](std::string_view pattern) {
      std::uint32_t at = 0;
      for (const char c : pattern) {
        const auto byte = static_cast<unsigned char>(c);
        const auto key = (std::uint64_t{at} << 8) | byte;
        auto [it, inserted] = built.try_emplace(key, static_cast<std::uint32_t>(nodes_.size()));
        if (inserted) {
          nodes_.emplace_back();
          edges.emplace_back(at, byte, it->second);
        }
        at = it->second;
      }
      return at;
    };
    std::vector<std::pair<std::string_view, std::uint32_t>> distinct;  // each pattern and its end
    const auto note = [&](std::string_view pattern, std::uint32_t end) {
      if (std::none_of(distinct.begin(), distinct.end(), [end](const auto& d) { return d.second == end; }))
        distinct.emplace_back(pattern, end);
    };
    for (const auto& word : words) {
      const auto end = add(word);
      ++nodes_[end].words;  // a repeated word counts each time
      if (distinct.size() <= few_patterns) note(word, end);
    }
    if (!query.empty()) {
      const auto end = add(query);
      nodes_[end].whole = true;
      if (distinct.size() <= few_patterns) note(query, end);
    }
    built = {};
    // A handful of patterns are found sooner one by one (a search runs over many bytes at a
    // time); the automaton pays from some more on.
    if (distinct.size() <= few_patterns) {
      for (const auto& [pattern, end] : distinct) few_.emplace_back(std::string(pattern), end);
      one_by_one_ = true;
      return;
    }

    // Each node's edges side by side, ordered by byte; the root's in a table of its own.
    std::sort(edges.begin(), edges.end());
    edge_bytes_.reserve(edges.size());
    edge_targets_.reserve(edges.size());
    first_edge_.assign(nodes_.size() + 1, 0);
    for (const auto& [from, byte, to] : edges) {
      ++first_edge_[from + 1];
      edge_bytes_.push_back(byte);
      edge_targets_.push_back(to);
      if (from == 0) root_[byte] = to;
    }
    for (std::size_t i = 1; i < first_edge_.size(); ++i) first_edge_[i] += first_edge_[i - 1];

    // Failure links breadth first: the longest proper suffix that is also in the trie, and
    // the nearest pattern end along them.
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes_.size());
    for (std::uint32_t e = first_edge_[0]; e < first_edge_[1]; ++e) queue.push_back(edge_targets_[e]);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t node = queue[head];
      for (std::uint32_t e = first_edge_[node]; e < first_edge_[node + 1]; ++e) {
        const std::uint32_t child = edge_targets_[e];
        std::uint32_t link = nodes_[node].fail;
        std::uint32_t next = step(link, edge_bytes_[e]);
        while (next == none && link != 0) {
          link = nodes_[link].fail;
          next = step(link, edge_bytes_[e]);
        }
        const std::uint32_t fail = next == none ? 0 : next;
        nodes_[child].fail = fail;
        nodes_[child].output = ends_pattern(fail) ? fail : nodes_[fail].output;
        queue.push_back(child);
      }
    }
    build_table(queue);
  }

  struct Found {
    std::size_t words = 0;  // query words that occur, each as often as the query holds it
    bool whole = false;     // the whole query occurs
  };

  Found scan(std::string_view text) {
    if (++stamp_ == 0) {  // the stamps went round: forget them all
      for (auto& n : nodes_) n.seen = 0;
      stamp_ = 1;
    }
    Found found;
    if (one_by_one_) {
      for (const auto& [pattern, end] : few_) {
        if (text.find(pattern) == std::string_view::npos) continue;
        found.words += nodes_[end].words;
        found.whole = found.whole || nodes_[end].whole;
      }
      return found;
    }
    // Every pattern ending at a state, each once per text: a pattern met before was
    // counted with all those that end inside it, so the walk stops there.
    const auto count = [&](std::uint32_t state) {
      for (std::uint32_t n = ends_pattern(state) ? state : nodes_[state].output; n != none && nodes_[n].seen != stamp_;
           n = nodes_[n].output) {
        nodes_[n].seen = stamp_;
        found.words += nodes_[n].words;
        found.whole = found.whole || nodes_[n].whole;
      }
    };
    if (!table_.empty()) {
      // Entries hold the next state's row, not its number: no multiplication per byte.
      std::uint32_t entry = 0;
      for (const char c : text) {
        entry = table_[(entry & ~reports) + byte_class_[static_cast<unsigned char>(c)]];
        if (entry & reports) count((entry & ~reports) / classes_);
      }
      return found;
    }
    std::uint32_t state = 0;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      std::uint32_t next = step(state, byte);
      while (next == none && state != 0) {
        state = nodes_[state].fail;
        next = step(state, byte);
      }
      state = next == none ? 0 : next;
      count(state);
    }
    return found;
  }

 private:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  struct Node {
    std::uint32_t fail = 0;
    std::uint32_t output = none;  // the nearest pattern end along the failure links
    std::uint32_t words = 0;      // how many query words end here
    std::uint32_t seen = 0;       // the scan that last counted this node
    bool whole = false;           // the whole query ends here
  };

  bool ends_pattern(std::uint32_t node) const { return nodes_[node].words > 0 || nodes_[node].whole; }

  // The child of `node` by `byte`, or none.
  std::uint32_t step(std::uint32_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    const auto begin = edge_bytes_.begin() + first_edge_[node];
    const auto end = edge_bytes_.begin() + first_edge_[node + 1];
    const auto it = std::lower_bound(begin, end, byte);
    if (it == end || *it != byte) return none;
    return edge_targets_[static_cast<std::size_t>(it - edge_bytes_.begin())];
  }

  // A table entry's mark: some pattern ends at its state.
  static constexpr std::uint32_t reports = std::uint32_t{1} << 31;

  // For a small automaton (a query of some thousand words) every state's next state for
  // every byte, failure links followed in advance, so a byte costs one look-up. Bytes that
  // no pattern holds share one column; an entry carries the mark when its state reports.
  void build_table(const std::vector<std::uint32_t>& breadth_first) {
    constexpr std::size_t table_limit = std::size_t{1} << 20;  // entries: 4 MiB
    std::uint32_t classes = 1;
    for (const auto byte : edge_bytes_)
      if (byte_class_[byte] == 0) byte_class_[byte] = static_cast<std::uint16_t>(classes++);
    if (nodes_.size() * classes > table_limit) {
      byte_class_.fill(0);
      return;
    }
    classes_ = classes;
    table_.assign(nodes_.size() * classes, 0);
    const auto fill = [&](std::uint32_t node) {
      std::uint32_t* row = &table_[std::size_t{node} * classes];
      if (node != 0) {
        const std::uint32_t* fallback = &table_[std::size_t{nodes_[node].fail} * classes];
        std::copy(fallback, fallback + classes, row);
      }
      for (std::uint32_t e = first_edge_[node]; e < first_edge_[node + 1]; ++e) {
        const std::uint32_t to = edge_targets_[e];
        const bool marked = ends_pattern(to) || nodes_[to].output != none;
        row[byte_class_[edge_bytes_[e]]] = to * classes | (marked ? reports : 0);
      }
    };
    // A state's failure link is shallower, so its row is complete before the state's.
    fill(0);
    for (const auto node : breadth_first) fill(node);
  }

  static constexpr std::size_t few_patterns = 8;

  std::vector<Node> nodes_;
  bool one_by_one_ = false;
  std::vector<std::pair<std::string, std::uint32_t>> few_;  // the patterns when they are few
  std::vector<std::uint32_t> table_;                        // empty: the automaton is too large, edges are searched
  std::array<std::uint16_t, 256> byte_class_{};
  std::uint32_t classes_ = 0;
  std::vector<std::uint32_t> first_edge_;  // node i's edges: [first_edge_[i], first_edge_[i + 1])
  std::vector<unsigned char> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
  std::array<std::uint32_t, 256> root_ = make_root();
  std::uint32_t stamp_ = 0;

  static std::array<std::uint32_t, 256> make_root() {
    std::array<std::uint32_t, 256> r;
    r.fill(none);
    return r;
  }
};

}  // namespace

Json rerank_documents(const Json& input) {
  const std::string query = unicode_lower(text_member(input, "query"));
  const auto words = unicode_words(query);

  struct Scored {
    std::size_t index;
    double score;
    std::string text;
  };
  std::vector<Scored> scored;
  if (const Json* documents = member(input, "documents"); documents && documents->is_array()) {
    QueryPatterns patterns(query, words);
    scored.reserve(documents->size());
    std::size_t index = 0;
    for (const auto& document : *documents) {
      std::string text;
      if (document.is_string())
        text = document.get<std::string>();
      else
        text = text_member(document, "text");
      const auto found = patterns.scan(unicode_lower(text));
      // 1.0 for the whole query, else the share of its words (a word the query repeats
      // counts each time); the same division as ever, so the same bits.
      double score = 0.0;
      if (!query.empty() && found.whole) {
        score = 1.0;
      } else if (!words.empty()) {
        score = static_cast<double>(found.words) / static_cast<double>(words.size());
      }
      scored.push_back({index++, score, std::move(text)});
    }
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  Json results = Json::array();
  for (auto& s : scored) results.push_back(Json{{"index", s.index}, {"score", s.score}, {"text", std::move(s.text)}});
  return Json{{"results", std::move(results)}};
}

// --- local execution ------------------------------------------------------------------

asio::awaitable<LocalExecOutcome> invoke_local_capability(Clock::time_point started, http::HttpClient& client,
                                                          const std::string& ollama_base, MemoryManager& memory,
                                                          const CapabilityInvokePayload& payload) {
  const auto catalog = load_embedded_catalog();
  if (!catalog) co_return std::unexpected(unmodelled_failure("CATALOG_INVALID", catalog.error()));
  const auto profile = co_await detect_hardware_profile_async();
  const ModelManifestEntry* model =
      select_model_for_capability(*catalog, payload.capability, profile.tier, payload.preferred_model_id);
  if (!model)
    co_return std::unexpected(
        unmodelled_failure("CAPABILITY_UNSUPPORTED", "No local model registered for capability " + payload.capability));

  if (auto kind = LocalAdapterKind::from_capability(payload.capability))
    co_return co_await run_adapter_capability(started, client, memory, payload, *model, *kind);

  // What runs the capability here; a capability without a local backend reserves nothing.
  enum class Backend { generate, embeddings, rerank };
  const std::string& capability = payload.capability;
  std::optional<Backend> backend;
  if (capability == "text.generate" || capability == "text.structure" || capability == "text.translate" ||
      capability == "vision.analyze")
    backend = Backend::generate;
  else if (capability == "embedding.encode")
    backend = Backend::embeddings;
  else if (capability == "search.rerank")
    backend = Backend::rerank;
  if (!backend)
    co_return std::unexpected(
        model_failure("BACKEND_ADAPTER_PENDING",
                      fmt::format("Model {} ({}) is registered for {}, adapter activates in Stage 2-4",
                                  model->identity.id, model->backends.preferred, capability),
                      *model, model->backends.preferred, std::nullopt));

  const auto& execution = model->execution;
  const auto acquired = memory.acquire(model->identity.id, execution.memory_budget_mb, execution.load_policy);
  const Json memory_json = to_json(acquired);
  if (!acquired.granted)
    co_return std::unexpected(
        model_failure("MEMORY_BUDGET_EXCEEDED",
                      fmt::format("Model {} requires {} MB which exceeds tier budget {} MB", model->identity.id,
                                  execution.memory_budget_mb, acquired.budget_mb),
                      *model, model->backends.preferred, memory_json));

  switch (*backend) {
    case Backend::generate:
      co_return co_await ollama_generate(started, client, ollama_base, payload, *model, memory_json);
    case Backend::embeddings:
      co_return co_await ollama_embeddings(started, client, ollama_base, payload, *model, memory_json);
    case Backend::rerank: break;
  }
  // CPU-bound: through the pool's bounded share, so a burst of large rankings leaves
  // threads for file reads and store work.
  auto output = co_await cpu_jobs().run([&payload] { return rerank_documents(payload.input); });
  co_return capability_success_answer(capability, std::move(output), local_provenance(payload, *model, "ort"),
                                      memory_json, latency_ms_since(started));
}

// --- remote execution -----------------------------------------------------------------

namespace {

// The scheme of an absolute URL text, when it has one that is not http or https (ASCII
// case ignored, as the client reads it).
std::optional<std::string> refused_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = url.substr(0, colon);
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return std::nullopt;
  for (char c : scheme)
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  if (text::ascii_iequals(scheme, "http") || text::ascii_iequals(scheme, "https")) return std::nullopt;
  return std::string(scheme);
}

Json vision_messages(const std::string& prompt, const Json& images) {
  Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
  for (const auto& image : images) {
    if (!image.is_string()) continue;
    std::string url = image.get<std::string>();
    if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("data:"))
      url = "data:image/png;base64," + url;
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
  }
  return Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
}

Json chat_messages(const CapabilityInvokePayload& payload) {
  if (const Json* messages = member(payload.input, "messages"); messages && messages->is_array()) return *messages;
  const std::string prompt = text_member(payload.input, "prompt");
  if (payload.capability == "vision.analyze")
    if (const Json* images = member(payload.input, "images"); images && images->is_array())
      return vision_messages(prompt, *images);
  return Json::array({Json{{"role", "user"}, {"content", prompt}}});
}

// The text to embed: `text`, else `input`, each only when a JSON string.
std::string embedding_text(const Json& input) {
  for (const char* key : {"text", "input"})
    if (const Json* m = member(input, key); m && m->is_string()) return m->get<std::string>();
  return {};
}

std::string chat_reply_text(const Json& reply) {
  if (const Json* choices = member(reply, "choices"); choices && choices->is_array() && !choices->empty())
    if (const Json* message = member(choices->front(), "message"))
      if (const Json* content = member(*message, "content"); content && content->is_string())
        return content->get<std::string>();
  for (const char* key : {"text", "response"})
    if (const Json* m = member(reply, key); m && m->is_string()) return m->get<std::string>();
  return {};
}

Json embedding_reply(const Json& reply) {
  if (const Json* data = member(reply, "data"); data && data->is_array() && !data->empty())
    if (const Json* embedding = member(data->front(), "embedding")) return *embedding;
  if (const Json* embedding = member(reply, "embedding")) return *embedding;
  return Json::array();
}

}  // namespace

asio::awaitable<Json> invoke_remote_openai_compat(Clock::time_point started, http::HttpClient& client,
                                                  const std::string& endpoint, const CapabilityInvokePayload& payload,
                                                  std::string_view target, std::string_view backend,
                                                  const std::optional<std::string>& key, bool fallback) {
  const std::string base = strip_trailing_slashes(endpoint);
  const std::string model_name = non_empty_trimmed(payload.cloud_model)
                                     .value_or(non_empty_trimmed(payload.preferred_model_id).value_or("gpt-4o-mini"));
  const bool embeddings = payload.capability == "embedding.encode";
  const std::string_view call_name = embeddings ? "embedding" : "chat";
  const std::string url = base + (embeddings ? "/v1/embeddings" : "/v1/chat/completions");

  const auto provenance = [&](const std::string& model_id) {
    return build_provenance(payload.execution_mode, target, fallback, payload.cloud_authorized, model_id, target,
                            backend);
  };
  const auto failed = [&](std::string_view code, const std::string& message) {
    return capability_error_answer(payload.capability, code, message, provenance(model_name), std::nullopt,
                                   latency_ms_since(started));
  };
  const auto unreachable = [&](const std::string& error) {
    return failed("CLOUD_RUNTIME_UNAVAILABLE", fmt::format("Remote {} endpoint unreachable: {}", call_name, error));
  };

  // Only http and https endpoints are called, whoever named them.
  if (auto scheme = refused_scheme(url))
    co_return unreachable(fmt::format("refused URL scheme \"{}\" for url ({}): only http and https are called", *scheme,
                                      http::url_without_userinfo(url)));

  // Values from the request are checked before anything is sent; texts name the header only.
  http::Headers headers;
  if (auto bearer = non_empty_trimmed(key)) {
    if (!http::is_valid_header_value(*bearer)) co_return unreachable("invalid authorization header value");
    headers.emplace_back("authorization", "Bearer " + *bearer);
  }
  if (auto trace = non_empty_trimmed(payload.trace_id)) {
    if (!http::is_valid_header_value(*trace)) co_return unreachable("invalid x-trace-id header value");
    headers.emplace_back("x-trace-id", *trace);
  }

  Json body;
  if (embeddings)
    body = Json{{"input", embedding_text(payload.input)}, {"model", model_name}};
  else
    body = Json{{"messages", chat_messages(payload)}, {"model", model_name}, {"stream", false}};
  const auto timeout = std::chrono::seconds(embeddings ? 60 : 120);

  auto task = post_json(client, url, body, timeout, std::move(headers));
  auto reply = co_await std::move(task);
  if (!reply) co_return unreachable(reply.error());
  if (!http::is_success(reply->status))
    co_return failed("CLOUD_BACKEND_ERROR",
                     fmt::format("Remote {} endpoint returned HTTP {}", call_name, reply->status));
  if (reply->unreadable)
    co_return failed("CLOUD_BACKEND_ERROR", fmt::format("Remote {} endpoint returned an unreadable answer: {}",
                                                        call_name, *reply->unreadable));

  if (embeddings)
    co_return capability_success_answer(payload.capability, Json{{"embedding", embedding_reply(reply->body)}},
                                        provenance(model_name), std::nullopt, latency_ms_since(started));
  std::string model_id = model_name;
  if (const Json* m = member(reply->body, "model"); m && m->is_string() && !m->get<std::string>().empty())
    model_id = m->get<std::string>();
  co_return capability_success_answer(payload.capability, Json{{"text", chat_reply_text(reply->body)}},
                                      provenance(model_id), std::nullopt, latency_ms_since(started));
}

// --- dispatch -------------------------------------------------------------------------

namespace {

struct RemoteEndpoint {
  std::string url;
  std::optional<std::string> key;
};

// The request's endpoint with the request's key alone, else the configured endpoint with
// the request's key or the configured one; none when neither names an endpoint. The
// configured key never goes to an endpoint the request named.
std::optional<RemoteEndpoint> remote_endpoint(const CapabilityInvokePayload& payload,
                                              const std::optional<std::string>& configured_url,
                                              const CoreConfig& config) {
  auto key = non_empty_trimmed(payload.cloud_api_key);
  if (auto requested = non_empty_trimmed(payload.cloud_endpoint)) return RemoteEndpoint{*requested, key};
  if (auto configured = non_empty_trimmed(configured_url))
    return RemoteEndpoint{*configured, key ? key : non_empty_trimmed(config.cloud_api_key)};
  return std::nullopt;
}

Json local_failure_answer(const CapabilityInvokePayload& payload, std::string_view code, const std::string& message,
                          const LocalExecFailure& f, bool cloud_authorized, Clock::time_point started) {
  return capability_error_answer(payload.capability, code, message,
                                 build_provenance(payload.execution_mode, "local", false, cloud_authorized, f.model_id,
                                                  f.model_version, f.backend),
                                 f.memory, latency_ms_since(started));
}

}  // namespace

asio::awaitable<Json> invoke_capability(CapabilityInvokePayload payload, http::HttpClient& client,
                                        std::string ollama_base, MemoryManager& memory, const CoreConfig& config) {
  const auto started = Clock::now();
  const std::string& mode = payload.execution_mode;
  // The answer of a remote mode refused before anything ran: no model, no version.
  const auto unrun_answer = [&](std::string_view code, const std::string& message, std::string_view target,
                                bool authorized, std::string_view backend) {
    return capability_error_answer(payload.capability, code, message,
                                   build_provenance(mode, target, false, authorized, "none", "none", backend),
                                   std::nullopt, latency_ms_since(started));
  };

  if (mode == "local-only" || mode == "hybrid-ai") {
    auto local = co_await invoke_local_capability(started, client, ollama_base, memory, payload);
    if (local) co_return std::move(*local);
    const LocalExecFailure& f = local.error();
    if (mode == "local-only")
      co_return local_failure_answer(payload, payload.cloud_authorized ? "LOCAL_ONLY_CLOUD_BLOCKED" : f.code, f.message,
                                     f, payload.cloud_authorized, started);
    if (!payload.cloud_authorized)
      co_return local_failure_answer(
          payload, "CLOUD_AUTHORIZATION_REQUIRED",
          "Local execution failed (" + f.message + ") and hybrid cloud fallback requires cloudAuthorized=true", f,
          false, started);
    const auto remote = remote_endpoint(payload, config.cloud_base_url, config);
    if (!remote)
      co_return local_failure_answer(
          payload, "CLOUD_ENDPOINT_UNCONFIGURED",
          "Local execution failed (" + f.message + ") and no cloud endpoint is configured for fallback", f, true,
          started);
    co_return co_await invoke_remote_openai_compat(started, client, remote->url, payload, "cloud",
                                                   "cloud-openai-compat", remote->key, true);
  }

  if (mode == "cloud-only") {
    if (!payload.cloud_authorized)
      co_return unrun_answer("CLOUD_AUTHORIZATION_REQUIRED", "cloud-only mode requires explicit cloudAuthorized=true",
                             "cloud", false, "cloud-openai-compat");
    const auto remote = remote_endpoint(payload, config.cloud_base_url, config);
    if (!remote)
      co_return unrun_answer("CLOUD_ENDPOINT_UNCONFIGURED",
                             "No cloud endpoint configured (set cloudEndpoint or HOLLOWMERE_CLOUD_BASE_URL)", "cloud",
                             true, "cloud-openai-compat");
    co_return co_await invoke_remote_openai_compat(started, client, remote->url, payload, "cloud",
                                                   "cloud-openai-compat", remote->key, false);
  }

  if (mode == "private-ai") {
    const auto remote = remote_endpoint(payload, config.private_ai_base_url, config);
    if (!remote)
      co_return unrun_answer("CLOUD_ENDPOINT_UNCONFIGURED",
                             "No private-ai endpoint configured (set cloudEndpoint or HOLLOWMERE_PRIVATE_AI_BASE_URL)",
                             "private", payload.cloud_authorized, "private-ai");
    co_return co_await invoke_remote_openai_compat(started, client, remote->url, payload, "private", "private-ai",
                                                   remote->key, false);
  }

  co_return capability_error_answer(payload.capability, "INVALID_EXECUTION_MODE", "Unsupported executionMode: " + mode,
                                    std::nullopt, std::nullopt, latency_ms_since(started));
}

}  // namespace hm

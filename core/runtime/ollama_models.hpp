// Local models through Ollama: the hardware report with the models this machine should
// have, the pull and chat request records, and how Ollama's answers are read.
#pragma once
#include "core/base/json_reader.hpp"
#include "core/runtime/hardware_profile.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

// The chat model the status answer names whatever the machine, and the one a chat
// uses when it names none.
inline constexpr std::string_view default_local_chat_model = "qwen3.5:4b";

struct ModelRecommendation {
  std::string id;    // Ollama model name
  std::string role;  // "chat" or "embedding"
  bool required = true;
  std::string size;  // approximate download size, e.g. "~2.5 GB"
  std::string reason_zh;
  std::string reason_en;
};

// The model status answer's own view of the machine. Its tiers ("light", "standard",
// "high") are not the hardware profile's and nothing else reads them.
struct HardwareReport {
  std::string os;
  std::string arch;
  std::string chip;
  std::uint64_t ram_gb = 16;
  std::string tier;
  std::vector<ModelRecommendation> recommended_models;  // the chat model, then the embedding model
};

// Generic values (keys sorted when written).
nlohmann::json to_json(const ModelRecommendation& recommendation);
nlohmann::json to_json(const HardwareReport& report);

// "light" below 16 GB, "standard" below 32 GB, "high" from 32 GB on.
std::string report_tier_for_ram_gb(std::uint64_t ram_gb);
// The chat model recommended for that much memory.
ModelRecommendation chat_recommendation_for_ram_gb(std::uint64_t ram_gb);
// The embedding model every machine needs.
ModelRecommendation embedding_recommendation();

// The report for a profile's machine: its os, arch, chip and memory as they are.
HardwareReport hardware_report_from(const HardwareProfile& profile);
// Runs the hardware profile's probes (blocking until both end) and builds the report.
// Never fails: the profile's fallbacks apply.
HardwareReport detect_hardware();
// The same on the blocking pool.
boost::asio::awaitable<HardwareReport> detect_hardware_async();

// The body of POST /_core/models/pull.
struct ModelPullRequest {
  std::string model;
};

struct LocalChatMessage {
  std::string role;  // passed on as it is
  std::string content;
};

// The body of POST /_core/models/chat.
struct LocalChatRequest {
  std::optional<std::string> model;  // absent or null: the default chat model
  std::vector<LocalChatMessage> messages;
};

const json::Record<ModelPullRequest>& model_pull_request_record();
const json::Record<LocalChatMessage>& local_chat_message_record();
const json::Record<LocalChatRequest>& local_chat_request_record();

// The installed names of an /api/tags answer: the text `name` of every object in its
// `models` list, in order, duplicates kept; nothing when the answer has no such list.
std::vector<std::string> installed_model_names(const nlohmann::json& tags);
// Whether any installed model is a Qwen model (or the default chat model).
bool has_recommended_model(const std::vector<std::string>& names);

// The most the model routes read of Ollama's model list, and of one line of a pull's
// answer; a longer one fails like a body that broke off.
inline constexpr std::uint64_t model_list_body_limit = 8ull << 20;
inline constexpr std::size_t pull_line_limit = 8u << 20;

// Reads the answer of /api/pull as it arrives, to its end: one JSON object, or a stream
// of them one a line (the progress of a pull Ollama streams). An `error` member in any of
// them is the pull's failure; lines that are not JSON say nothing.
class PullAnswerReader {
 public:
  // The next piece of the body; false once a line has grown past pull_line_limit.
  bool feed(std::string_view piece);
  // The body ended cleanly: reads the last line, and the body as one value when no line
  // was one (an object written over several lines).
  void finish();
  // The error Ollama gave (its text, or the member written as JSON when it is no text).
  const std::optional<std::string>& error() const { return error_; }

 private:
  void read_value(std::string_view text);

  std::string line_;
  std::string whole_;  // the body while it is small enough to read as one value
  bool whole_kept_ = true;
  bool any_value_ = false;
  std::optional<std::string> error_;
};

// The model a chat runs on: the request's when it is not blank (sent as given,
// blanks and all), else the default chat model.
std::string chat_model_for(const LocalChatRequest& request);
// The /api/chat body: the messages with their role and content only, not streamed.
nlohmann::json ollama_chat_body(const std::string& model, const std::vector<LocalChatMessage>& messages);
// The reply text of an /api/chat answer: `message.content` when it is text, else "".
std::string chat_reply_text(const nlohmann::json& answer);

}  // namespace hm

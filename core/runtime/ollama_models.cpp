/*
 * Picks the local models a machine should have from its memory, and turns Ollama's JSON answers
 * into plain values. A probed hardware profile passes through the RAM limits into a report, which
 * is then written as JSON. The request records tell the JSON reader how to fill the pull and chat
 * bodies, and small helpers build the chat body Ollama gets and take the reply text from its
 * answer. The pull reader alone keeps state between calls: feed takes the body piece by piece,
 * finish must follow the last piece, and a missing error means success only after that.
 */
#include "core/runtime/ollama_models.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/sys/blocking.hpp"

namespace hm {

nlohmann::json to_json(const ModelRecommendation& r) {
  return nlohmann::json{{"id", r.id},     {"role", r.role},           {"required", r.required},
                        {"size", r.size}, {"reason_zh", r.reason_zh}, {"reason_en", r.reason_en}};
}

nlohmann::json to_json(const HardwareReport& report) {
  // Starting from array() makes an empty list write as [], where a default value would write as
  // null.
  nlohmann::json models = nlohmann::json::array();
  for (const auto& m : report.recommended_models) models.push_back(to_json(m));
  return nlohmann::json{{"os", report.os},         {"arch", report.arch}, {"chip", report.chip},
                        {"ram_gb", report.ram_gb}, {"tier", report.tier}, {"recommended_models", std::move(models)}};
}

// Both limits are exclusive: 15 gives "light", 16 and 31 give "standard", 32 gives "high".
// chat_recommendation_for_ram_gb repeats them, so change the two together or a report's tier and
// its chat model drift apart.
std::string report_tier_for_ram_gb(std::uint64_t ram_gb) {
  if (ram_gb < 16) return "light";
  if (ram_gb < 32) return "standard";
  return "high";
}

ModelRecommendation chat_recommendation_for_ram_gb(std::uint64_t ram_gb) {
  if (ram_gb < 16)
    return {"qwen3.5:2b",
            "chat",
            true,
            "~1.4 GB",
            "内存小于 16GB，推荐 2B 超轻量模型保证系统流畅不卡顿",
            "Under 16GB RAM — 2B ultra-light model recommended to keep your machine fast"};
  if (ram_gb < 32)
    return {"qwen3.5:4b",
            "chat",
            true,
            "~2.5 GB",
            "16GB 主流内存，推荐 4B 均衡模型（流畅运行不占满内存）",
            "16GB RAM detected — 4B balanced model recommended for smooth local speed"};
  return {"qwen3.5:9b",
          "chat",
          true,
          "~6.0 GB",
          "32GB+ 大内存高性能芯片，推荐 9B 主模型以获得接近云端的推理质量",
          "32GB+ RAM detected — 9B model recommended for near-cloud reasoning quality"};
}

ModelRecommendation embedding_recommendation() {
  return {"qwen3-embedding:0.6b",
          "embedding",
          true,
          "~0.6 GB",
          "本地知识库与白板/对话语义检索必备向量模型",
          "Required embedding model for local knowledge & whiteboard search"};
}

HardwareReport hardware_report_from(const HardwareProfile& profile) {
  HardwareReport report;
  report.os = profile.os;
  report.arch = profile.arch;
  report.chip = profile.chip;
  report.ram_gb = profile.ram_gb;
  // Worked out from the memory here, not copied from the profile, whose own tier goes into the
  // runtime policy answer.
  report.tier = report_tier_for_ram_gb(profile.ram_gb);
  report.recommended_models = {chat_recommendation_for_ram_gb(profile.ram_gb), embedding_recommendation()};
  return report;
}

HardwareReport detect_hardware() { return hardware_report_from(detect_hardware_profile()); }

boost::asio::awaitable<HardwareReport> detect_hardware_async() {
  const auto profile = co_await detect_hardware_profile_async();
  co_return hardware_report_from(profile);
}

const json::Record<ModelPullRequest>& model_pull_request_record() {
  // Built on the first call, which C++ makes thread-safe for a function's static, so the returned
  // reference stays good for later requests.
  static const json::Record<ModelPullRequest> r{"ModelPullRequest", {json::field("model", &ModelPullRequest::model)}};
  return r;
}

const json::Record<LocalChatMessage>& local_chat_message_record() {
  using M = LocalChatMessage;
  static const json::Record<M> r{"LocalChatMessage",
                                 {json::field("role", &M::role), json::field("content", &M::content)}};
  return r;
}

const json::Record<LocalChatRequest>& local_chat_request_record() {
  using R = LocalChatRequest;
  static const json::Record<R> r{
      "LocalChatRequest",
      {json::field("model", &R::model, json::Presence::nullable),
       json::field_with("messages", &R::messages, [](json::Reader& reader, std::vector<LocalChatMessage>& out) {
         return reader.read_vector(
             out, [](json::Reader& rr, LocalChatMessage& m) { return rr.read_record(m, local_chat_message_record()); });
       })}};
  return r;
}

std::vector<std::string> installed_model_names(const nlohmann::json& tags) {
  std::vector<std::string> names;
  if (!tags.is_object()) return names;
  const auto models = tags.find("models");
  if (models == tags.end() || !models->is_array()) return names;
  for (const auto& m : *models) {
    // An odd entry is passed over without losing the rest: {"models":[1,{"name":"a"},{"name":5}]}
    // gives just "a".
    if (!m.is_object()) continue;
    const auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

bool has_recommended_model(const std::vector<std::string>& names) {
  // Any Qwen model counts, and the test is case-sensitive.
  for (const auto& n : names)
    if (n == default_local_chat_model || n.starts_with("qwen")) return true;
  return false;
}

// any_value_ rises for every JSON value, even a number or an object without an error, because
// finish uses it to decide whether the body still needs reading as a whole. The first error found
// is kept and later ones are ignored.
void PullAnswerReader::read_value(std::string_view text) {
  nlohmann::json value;
  json::ReadError ignored;
  if (!json::parse_value(text, value, ignored)) return;
  any_value_ = true;
  if (error_ || !value.is_object()) return;
  const auto error = value.find("error");
  if (error == value.end()) return;
  // get<std::string> throws on a value that is not a string, so an error such as {"code":5} is
  // kept as its JSON text.
  error_ = error->is_string() ? error->get<std::string>() : json::write(*error);
}

// Pieces may break anywhere: after {"status":"a"}\n{"er the first line is read and {"er waits in
// line_, until ror":"x"}\n completes it and the error becomes "x". On false the rest of the piece
// is unread, so the caller must stop.
bool PullAnswerReader::feed(std::string_view piece) {
  if (whole_kept_) {
    // Passing the limit here costs only the fallback in finish. A long progress stream may exceed
    // it in total while each of its lines stays within it.
    if (whole_.size() + piece.size() <= pull_line_limit) {
      whole_ += piece;
    } else {
      whole_kept_ = false;
      whole_ = {};
    }
  }
  for (;;) {
    const auto end = piece.find('\n');
    if (end == std::string_view::npos) break;
    // Tested before appending, so line_ itself stays within the limit; the newline is not counted.
    if (line_.size() + end > pull_line_limit) return false;
    line_ += piece.substr(0, end);
    if (!text::trim(line_).empty()) read_value(line_);
    line_.clear();
    piece.remove_prefix(end + 1);
  }
  if (line_.size() + piece.size() > pull_line_limit) return false;
  line_ += piece;
  return true;
}

void PullAnswerReader::finish() {
  // A last line without a newline is still waiting in line_, and an error in it would otherwise be
  // missed.
  if (!text::trim(line_).empty()) read_value(line_);
  line_.clear();
  if (!any_value_ && whole_kept_) read_value(whole_);
  whole_ = {};
}

std::string chat_model_for(const LocalChatRequest& request) {
  if (request.model && !text::trim(*request.model).empty()) return *request.model;
  return std::string(default_local_chat_model);
}

nlohmann::json ollama_chat_body(const std::string& model, const std::vector<LocalChatMessage>& messages) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) list.push_back(nlohmann::json{{"content", m.content}, {"role", m.role}});
  // With streaming off Ollama answers with a single object, the form chat_reply_text reads.
  return nlohmann::json{{"messages", std::move(list)}, {"model", model}, {"stream", false}};
}

// A missing or wrongly typed level gives "", so the chat route answers 200 with an empty reply
// when the JSON holds no text.
std::string chat_reply_text(const nlohmann::json& answer) {
  if (!answer.is_object()) return "";
  const auto message = answer.find("message");
  if (message == answer.end() || !message->is_object()) return "";
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return "";
  return content->get<std::string>();
}

}  // namespace hm

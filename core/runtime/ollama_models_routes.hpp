// GET /_core/models/status, POST /_core/models/pull, POST /_core/models/chat.
#pragma once
#include "core/http/route_types.hpp"
#include "core/runtime/runtime_routes.hpp"

#include <chrono>
#include <vector>

namespace hm {

// How long each exchange of the model routes with Ollama may take, from connecting until
// the answer has been read.
struct OllamaTimeouts {
  std::chrono::milliseconds tags{2'000};
  std::chrono::milliseconds pull{600'000};
  std::chrono::milliseconds chat{120'000};
};
std::vector<http::Route> ollama_model_routes(const RuntimeServices& services, OllamaTimeouts timeouts = {});

}  // namespace hm

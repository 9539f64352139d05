// A small stand-in for a local Ollama service on 127.0.0.1: /api/tags lists the
// installed models, /api/pull installs the named model, /api/chat answers with the last
// message's content. Scripted answers on the underlying server (server().on(...)) take
// the place of these for their path: other tag shapes, failures, hangs.
#pragma once
#include "support/fake_http_server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace hm::test {

class FakeOllama {
 public:
  explicit FakeOllama(std::vector<std::string> installed = {});

  // The base URL to give as OLLAMA_HOST.
  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  std::vector<std::string> installed() const;
  // The requests that reached one path, in arrival order.
  std::vector<FakeRequest> requests_to(const std::string& path) const;

 private:
  FakeResponse answer(const FakeRequest& request);

  mutable std::mutex mutex_;
  std::vector<std::string> installed_;
  FakeHttpServer server_;  // last: its thread stops before the rest goes
};

}  // namespace hm::test

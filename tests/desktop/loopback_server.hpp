// A small HTTP/1.1 server on 127.0.0.1 for the desktop tests: one answer per
// connection, from a handler the test gives; every request is kept.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hm::desktop::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct CannedAnswer {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackServer {
 public:
  using Handler = std::function<CannedAnswer(const SeenRequest&)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm::desktop::test

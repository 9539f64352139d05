// The outbound HTTP/1.1 client: plain and TLS (certificates and host names verified
// against the system's roots), connect timeout, an optional timeout over the whole
// exchange, redirects off or followed, streamed answer bodies, no decompression.
#pragma once
#include "core/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace hm::http {

struct ClientConfig {
  std::chrono::milliseconds connect_timeout{5000};
  // 0: a redirect answer is returned as it came; otherwise at most this many followed.
  int max_redirects = 0;
  std::optional<std::string> user_agent;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;  // sent in order; values holding CR, LF or another control byte but tab are refused
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;  // over the whole exchange, body included
};

// "No answer": nothing usable came back (bad URL, refused header, connect failure,
// timeout, broken connection). An answer with any status is not an error.
struct ClientError {
  enum class Kind { invalid_url, invalid_header, connect, timeout, tls, io };
  Kind kind = Kind::io;
  std::string message;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// An answer whose body is read piece by piece.
class StreamedResponse {
 public:
  virtual ~StreamedResponse() = default;
  virtual unsigned status() const = 0;
  virtual const Headers& headers() const = 0;
  // The declared body length, when the answer had a Content-Length (not chunked).
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // The next piece of the body; an empty string at the end; an error when the
  // connection broke or the timeout ran out before the end.
  virtual boost::asio::awaitable<std::expected<std::string, ClientError>> next_chunk() = 0;
};

class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, ClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer.
  boost::asio::awaitable<std::expected<ClientResponse, ClientError>> send(ClientRequest request);
  // Sends the request and returns once the answer's head has arrived.
  boost::asio::awaitable<std::expected<std::unique_ptr<StreamedResponse>, ClientError>> send_streamed(
      ClientRequest request);

  const ClientConfig& config() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace hm::http

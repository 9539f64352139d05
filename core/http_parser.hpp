// An HTTP/1.1 message parser that keeps header lines exactly in the order received
// (Beast's own message containers group repeated names together) and hands the body
// over as it is parsed, so a caller can pass it on piece by piece.
#pragma once
#include "core/http.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace hm::http {

template <bool isRequest>
class OrderedParser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  using message_type = boost::beast::http::request<boost::beast::http::empty_body>;

  std::string method;  // requests
  std::string target;  // requests
  unsigned status = 0;  // answers
  int version = 11;
  // As received: repeated names stay where each line was, nothing merged.
  Headers headers;
  // Body bytes parsed and not yet taken (chunked framing removed).
  std::string body;

  std::string take_body() { return std::exchange(body, std::string()); }

  // A request's head also as a Beast message, for code written against Beast's types
  // (routing, the WebSocket handshake). Its fields group repeated names, so anything
  // passed on is taken from `headers`.
  message_type& get()
    requires isRequest
  {
    return head_;
  }
  const message_type& get() const
    requires isRequest
  {
    return head_;
  }

 private:
  using error_code = boost::system::error_code;
  using text = boost::beast::string_view;

  message_type head_;  // requests only

  void on_request_impl(boost::beast::http::verb verb, text method_text, text target_text, int v,
                       error_code&) override {
    method = std::string(std::string_view(method_text));
    target = std::string(std::string_view(target_text));
    version = v;
    if constexpr (isRequest) {
      head_.target(target_text);
      if (verb != boost::beast::http::verb::unknown)
        head_.method(verb);
      else
        head_.method_string(method_text);
      head_.version(v);
    }
  }
  void on_response_impl(int code, text, int v, error_code&) override {
    status = static_cast<unsigned>(code);
    version = v;
  }
  void on_field_impl(boost::beast::http::field name, text name_text, text value, error_code& ec) override {
    headers.emplace_back(std::string(std::string_view(name_text)), std::string(std::string_view(value)));
    if constexpr (isRequest) {
      try {
        head_.insert(name, name_text, value);
      } catch (const std::length_error&) {
        // Beast's fields hold lines of up to 64 KiB; a longer one counts as too large.
        ec = boost::beast::http::error::header_limit;
      }
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(text piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, text, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, text piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace hm::http

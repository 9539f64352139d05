// An HTTP/1.1 message parser that keeps header lines exactly in the order received
// (Beast's own message containers group repeated names together) and hands the body
// over as it is parsed, so a caller can pass it on piece by piece.
#pragma once
#include "core/http/messages.hpp"
#include "core/http/plain_head.hpp"
#include "core/sys/net.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hm::http {

// Chunked framing is held in memory only up to these bounds (Beast's parser waits for a
// line or a trailer section to end however long it grows): a chunk's size line with its
// extensions, and the trailer section, which may be as long as the head.
inline constexpr std::size_t chunk_line_limit = 4 * 1024;

enum class FramingError { chunk_line_too_long = 1, trailer_section_too_large };
const boost::system::error_category& framing_category();
inline boost::system::error_code make_error_code(FramingError e) { return {static_cast<int>(e), framing_category()}; }

// A message whose head is whole in the first bytes given and of the usual plain form
// (read_plain_answer_head, read_plain_request_head) is read here to its end, in the same
// steps and with the same outcomes as Beast's parser; any other is Beast's to read.
// The members below that hide Beast's of the same name answer for either; code that
// drives the parser as Beast's own type (Beast's read functions) gets Beast's throughout.
template <bool isRequest>
class OrderedParser final : public boost::beast::http::basic_parser<isRequest> {
  using base = boost::beast::http::basic_parser<isRequest>;

 public:
  using message_type = boost::beast::http::request<boost::beast::http::empty_body>;

  std::string method;   // requests
  std::string target;   // requests
  unsigned status = 0;  // answers
  int version = 11;
  // As received: repeated names stay where each line was, nothing merged.
  Headers headers;
  // Body bytes parsed and not yet taken (chunked framing removed).
  std::string body;
  // The trailer fields of a chunked body, kept apart: they never join `headers`.
  Headers trailers;

  // The head limit, which bounds the trailer section too.
  void header_limit(std::uint32_t bytes) {
    base::header_limit(bytes);
    head_limit_ = bytes;
  }
  void body_limit(boost::optional<std::uint64_t> bytes) {
    base::body_limit(bytes);
    unlimited_body_ = !bytes;
  }
  void skip(bool v) {
    base::skip(v);
    skip_body_ = v;
  }

  std::size_t put(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
    // Only the first bytes of a message Beast has not begun to read.
    if (lane_ == Lane::undecided && bytes.size() > 0 && !base::got_some()) {
      lane_ = Lane::beast;
      // The quick reader keeps to Beast's steps for a parser that stops after the head
      // and has no body limit, as the client's and the server's.
      if (!this->eager() && unlimited_body_) {
        const std::string_view at_hand(static_cast<const char*>(bytes.data()), bytes.size());
        auto head = [&] {
          if constexpr (isRequest)
            return read_plain_request_head(at_hand, head_limit_, headers);
          else
            return read_plain_answer_head(at_hand, head_limit_, headers);
        }();
        if (head) {
          start_plain(*head);
          ec = {};
          return head->size;
        }
      }
    }
    if (lane_ == Lane::plain) return put_plain(bytes, ec);
    return base::put(bytes, ec);
  }
  void put_eof(boost::system::error_code& ec) {
    if (!plain()) return base::put_eof(ec);
    ec = {};
    if (!plain_.length)
      plain_.done = true;  // a body that ends with the connection
    else if (!plain_.done)
      ec = boost::beast::http::error::partial_message;
  }

  bool got_some() const { return plain() || base::got_some(); }
  bool is_header_done() const { return plain() || base::is_header_done(); }
  bool is_done() const { return plain() ? plain_.done : base::is_done(); }
  bool chunked() const { return !plain() && base::chunked(); }
  bool need_eof() const { return plain() ? plain_.to_eof : base::need_eof(); }
  bool keep_alive() const {
    if (!plain()) return base::keep_alive();
    return (version == 11 ? !plain_.asks_close : plain_.asks_keep_alive) && !plain_.to_eof;
  }
  boost::optional<std::uint64_t> content_length() const {
    if (!plain()) return base::content_length();
    return plain_.length ? boost::optional<std::uint64_t>(*plain_.length) : boost::none;
  }
  // As Beast's: what is left of a body of known length (all of it for an answer that has
  // none, as to a HEAD request).
  boost::optional<std::uint64_t> content_length_remaining() const {
    if (!plain()) return base::content_length_remaining();
    return plain_.length ? boost::optional<std::uint64_t>(plain_.left) : boost::none;
  }

  // For bytes the parser left waiting for more (`pending`, after a step that needed
  // more): whether they already run past the framing bounds, as a size line that has not
  // ended or a trailer section that has not.
  boost::system::error_code framing_overflow(std::string_view pending) const {
    if (!this->is_header_done() || !this->chunked()) return {};
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the chunk before
    const auto eol = pending.find('\n');
    if (eol == std::string_view::npos)
      return pending.size() > chunk_line_limit ? make_error_code(FramingError::chunk_line_too_long)
                                               : boost::system::error_code{};
    // A whole line left waiting is the last chunk's: its trailer section has not ended.
    if (eol > chunk_line_limit) return make_error_code(FramingError::chunk_line_too_long);
    return pending.size() - eol - 1 > head_limit_ ? make_error_code(FramingError::trailer_section_too_large)
                                                  : boost::system::error_code{};
  }

  std::string take_body() { return std::exchange(body, std::string()); }

  // A body of known length with none of it buffered can be read straight into `body`,
  // saving the copy out of the read buffer (a large answer's every byte). The room at the
  // end of `body` for its next bytes, at most `most` and no more than the body has left;
  // none for other bodies. Until commit_body_room, `body` holds the room too.
  std::span<char> body_room(std::size_t most) {
    if (!this->is_header_done() || this->is_done() || this->chunked()) return {};
    const auto left = this->content_length_remaining();
    if (!left || *left == 0) return {};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, most));
    room_at_ = body.size();
    // The room is left as it is: the read writes it, and commit_body_room cuts what it did not.
    body.resize_and_overwrite(room_at_ + n, [](char*, std::size_t size) { return size; });
    return {body.data() + room_at_, n};
  }

  // Parses the `n` bytes read into the room, which keeps just those.
  void commit_body_room(std::size_t n, boost::system::error_code& ec) {
    body.resize(room_at_ + n);
    ec = {};
    if (n == 0) return;
    in_place_ = true;
    // The room was no larger than what the body had left, so the parser takes it all.
    this->put(boost::asio::const_buffer(body.data() + room_at_, n), ec);
    in_place_ = false;
  }

  // A request's head also as a Beast message, for code written against Beast's types
  // (the WebSocket handshake, static files). Its fields group repeated names, so anything
  // passed on is taken from `headers`. Built on first use: the proxy never needs it, and
  // Beast's fields take an allocation for each line.
  message_type& get() requires isRequest {
    if (!head_built_) build_head();
    return head_;
  }
  const message_type& get() const requires isRequest {
    if (!head_built_) build_head();
    return head_;
  }

 private:
  using error_code = boost::system::error_code;
  using text = boost::beast::string_view;

  void build_head() const {
    head_.target(target);
    if (const auto verb = boost::beast::http::string_to_verb(method); verb != boost::beast::http::verb::unknown)
      head_.method(verb);
    else
      head_.method_string(method);
    head_.version(version);
    for (const auto& [name, value] : headers) head_.insert(name, value);
    head_built_ = true;
  }

  enum class Lane : std::uint8_t { undecided, plain, beast };
  struct PlainState {
    std::optional<std::uint64_t> length;
    std::uint64_t left = 0;  // of a body of known length
    bool done = false;
    bool to_eof = false;  // no length: the body ends with the connection
    bool asks_close = false;
    bool asks_keep_alive = false;
  };

  bool plain() const { return lane_ == Lane::plain; }

  void start_framing(const PlainHeadFraming& head) {
    lane_ = Lane::plain;
    version = head.version;
    plain_.length = head.content_length;
    plain_.left = head.content_length.value_or(0);
    plain_.asks_close = head.asks_close;
    plain_.asks_keep_alive = head.asks_keep_alive;
  }

  // As Beast decides after a head: no body for an answer to HEAD, an interim answer, 204
  // or 304, whatever length it gives.
  void start_plain(const PlainAnswerHead& head) {
    start_framing(head);
    status = head.status;
    if (skip_body_ || status / 100 == 1 || status == 204 || status == 304)
      plain_.done = true;
    else if (plain_.length)
      plain_.done = plain_.left == 0;
    else
      plain_.to_eof = true;
  }

  // A request without a length has no body.
  void start_plain(const PlainRequestHead& head) {
    start_framing(head);
    method.assign(head.method);
    target.assign(head.target);
    plain_.done = skip_body_ || plain_.left == 0;
  }

  std::size_t put_plain(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
    if (plain_.done) {
      ec = boost::beast::http::error::stale_parser;
      return 0;
    }
    ec = {};
    std::size_t n = bytes.size();
    if (plain_.length) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, plain_.left));
      plain_.left -= n;
      plain_.done = plain_.left == 0;
    }
    if (!in_place_) body.append(static_cast<const char*>(bytes.data()), n);
    return n;
  }

  mutable message_type head_;  // requests only
  mutable bool head_built_ = false;
  Lane lane_ = Lane::undecided;
  PlainState plain_;
  bool skip_body_ = false;
  bool unlimited_body_ = false;
  std::size_t head_limit_ = 8 * 1024;  // Beast's own default
  std::size_t trailer_bytes_ = 0;
  std::size_t room_at_ = 0;  // where body_room's room starts
  bool in_place_ = false;    // the piece being parsed is in `body` already

  void on_request_impl(boost::beast::http::verb, text method_text, text target_text, int v, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = v;
  }
  void on_response_impl(int code, text, int v, error_code&) override {
    status = static_cast<unsigned>(code);
    version = v;
  }
  void on_field_impl(boost::beast::http::field, text name_text, text value, error_code& ec) override {
    if (this->is_header_done()) {
      trailer_bytes_ += name_text.size() + value.size() + 4;
      if (trailer_bytes_ > head_limit_)
        ec = make_error_code(FramingError::trailer_section_too_large);
      else
        add_header(trailers, {name_text.data(), name_text.size()}, {value.data(), value.size()});
      return;
    }
    if constexpr (isRequest) {
      // A line the Beast head could not hold counts as too large.
      if (name_text.size() > beast_field_limit || value.size() > beast_field_limit) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
    }
    // Room for a usual head at once instead of growing line by line.
    if (headers.empty()) headers.reserve(12);
    add_header(headers, {name_text.data(), name_text.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(text piece, error_code&) override {
    if (!in_place_) body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, text extensions, error_code& ec) override {
    if (extensions.size() > chunk_line_limit) ec = make_error_code(FramingError::chunk_line_too_long);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, text piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The most one read through a message's buffer takes; a buffer with this much room
// reads at full size.
inline constexpr std::size_t usual_read_size = 64 * 1024;

// One step of reading a message (its head, or a piece of its body), as Beast's
// http::async_read_some (bytes already in `buffer` are parsed first; reads take what the
// buffer has room for), except that it ends with a FramingError as soon as chunked framing
// waiting in `buffer` has run past its bounds, where Beast's read would go on reading
// until the line ended.
template <class Stream, bool isRequest>
boost::asio::awaitable<boost::system::error_code> read_some_bounded(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                    OrderedParser<isRequest>& parser) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  for (bool parse = buffer.size() > 0;; parse = true) {
    if (parse) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;
      const auto waiting = buffer.data();
      if (auto over = parser.framing_overflow({static_cast<const char*>(waiting.data()), waiting.size()}))
        co_return over;
    }
    // Body bytes of known length go where the body is kept, in reads as large as the room
    // already made for it, past the usual read size.
    if (buffer.size() == 0) {
      const auto most = std::max(usual_read_size, parser.body.capacity() - parser.body.size());
      if (const auto room = parser.body_room(most); !room.empty()) {
        auto reading = stream.async_read_some(boost::asio::buffer(room.data(), room.size()), net::deferred_tuple);
        auto [read_ec, n] = co_await std::move(reading);
        parser.commit_body_room(n, ec);
        if (ec) co_return ec;
        if (read_ec == boost::asio::error::eof) parser.put_eof(ec);  // partial_message: short of its length
        co_return ec ? ec : read_ec;
      }
    }
    auto reading =
        stream.async_read_some(buffer.prepare(boost::beast::read_size(buffer, usual_read_size)), net::deferred_tuple);
    auto [read_ec, n] = co_await std::move(reading);
    buffer.commit(n);
    if (read_ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);  // a message that ends with the connection, or partial_message
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

}  // namespace hm::http

// A quick reader for the message heads peers usually send: whole in the buffer, with
// nothing in them whose meaning takes the full parser to settle. It reads such a head in
// one pass, without the field lookup and per-field callbacks of the general parser.
// Whatever it does not take (a head not yet whole or past its limit, folded lines,
// Transfer-Encoding, Upgrade, a length given twice or as a list, an unusual byte...) is
// left untouched for the full parser, which then decides as it always has.
#pragma once
#include "core/http/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hm::http {

// Beast's fields hold names and values of up to 65,533 bytes.
inline constexpr std::size_t beast_field_limit = 65'533;

// What a plain head's lines say of its framing and its connection.
struct PlainHeadFraming {
  int version = 11;  // 10 or 11
  std::optional<std::uint64_t> content_length;
  bool asks_close = false;       // a Connection (or Proxy-Connection) token "close"
  bool asks_keep_alive = false;  // ... or "keep-alive"
  std::size_t size = 0;          // the head's bytes, its blank line included
};

struct PlainAnswerHead : PlainHeadFraming {
  unsigned status = 0;
};

struct PlainRequestHead : PlainHeadFraming {
  // Within the bytes read.
  std::string_view method;
  std::string_view target;
};

// The head at the start of `bytes`, no longer than `limit` bytes, with its lines added
// to `headers` in order. Nothing, and `headers` as they were, when it is not a head this
// reader takes.
std::optional<PlainAnswerHead> read_plain_answer_head(std::string_view bytes, std::size_t limit, Headers& headers);
std::optional<PlainRequestHead> read_plain_request_head(std::string_view bytes, std::size_t limit, Headers& headers);

}  // namespace hm::http

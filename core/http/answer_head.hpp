// A quick reader for the answer heads upstreams usually send: whole in the buffer, with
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

struct PlainAnswerHead {
  unsigned status = 0;
  int version = 11;  // 10 or 11
  std::optional<std::uint64_t> content_length;
  bool asks_close = false;       // a Connection (or Proxy-Connection) token "close"
  bool asks_keep_alive = false;  // ... or "keep-alive"
  std::size_t size = 0;          // the head's bytes, its blank line included
};

// The head at the start of `bytes`, no longer than `limit` bytes, with its lines added
// to `headers` in order. Nothing, and `headers` as they were, when it is not a head this
// reader takes.
std::optional<PlainAnswerHead> read_plain_answer_head(std::string_view bytes, std::size_t limit, Headers& headers);

}  // namespace hm::http

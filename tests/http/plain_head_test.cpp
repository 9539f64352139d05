// The quick reader for plain message heads, and the parser that uses it: each answer and
// request is read to the same outcome, step by step, as Beast's parser alone reads it.
#include "core/http/http_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using hm::http::Headers;
using hm::http::OrderedParser;
using hm::http::read_plain_answer_head;
using hm::http::read_plain_request_head;

// Used twice: read alone here as a plain head, and in answers() with 27 bytes of body behind it,
// which is just what its Content-Length promises. Changing that number means changing the body
// there and the expected length below.
constexpr std::string_view nginx_head =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 01 Jan 2027 08:13:11 GMT\r\n"
    "Content-Type: application/json\r\nContent-Length: 27\r\nLast-Modified: Thu, 31 Dec 2026 10:00:00 GMT\r\n"
    "Connection: keep-alive\r\nETag: \"6790f1a2-1b\"\r\nAccept-Ranges: bytes\r\n\r\n";

// Compares the part that answer and request heads share, so both readers' results can be passed
// in. The checks are EXPECTs: one wrong field does not hide the others.
void expect_framing(const hm::http::PlainHeadFraming& head, std::size_t size, int version,
                    std::optional<std::uint64_t> length, bool close, bool keep_alive) {
  // The size counts the head up to and including its blank line, not what follows. Callers append
  // more bytes and still expect c.head.size().
  EXPECT_EQ(head.size, size);
  // The version is major times ten plus minor: HTTP/1.1 is 11, HTTP/1.0 is 10.
  EXPECT_EQ(head.version, version);
  // No length and a length of zero are different outcomes: a head without the line gives nullopt,
  // "content-length:0" gives 0.
  EXPECT_EQ(head.content_length, length);
  // These two flags tell what the lines ask for, not what the version implies: a bare HTTP/1.0 and
  // a bare HTTP/1.1 head both give false, false. They are not opposites either; "Connection:
  // Keep-Alive , x-thing" with "Proxy-Connection: CLOSE" sets both.
  EXPECT_EQ(head.asks_close, close);
  EXPECT_EQ(head.asks_keep_alive, keep_alive);
}

TEST(PlainAnswerHead, ReadsUsualHeadsWithTheirLinesInOrder) {
  struct Case {
    std::string what;
    std::string head;
    unsigned status;
    int version;
    std::optional<std::uint64_t> length;
    bool close, keep_alive;
    Headers lines;
  };
  // The edges of what the quick reader accepts. The value in "X-A:  a \t b\t \r\n" comes out as "a
  // \t b": trimmed at both ends, untouched inside. The length 00018446744073709551615 is 2^64 - 1,
  // so leading zeros must not count as overflow; one more is refused in the next test.
  const std::vector<Case> cases = {
      {"a head as nginx sends it",
       std::string(nginx_head),
       200,
       11,
       27,
       false,
       true,
       {{"Server", "nginx/1.22.1"},
        {"Date", "Fri, 01 Jan 2027 08:13:11 GMT"},
        {"Content-Type", "application/json"},
        {"Content-Length", "27"},
        {"Last-Modified", "Thu, 31 Dec 2026 10:00:00 GMT"},
        {"Connection", "keep-alive"},
        {"ETag", "\"6790f1a2-1b\""},
        {"Accept-Ranges", "bytes"}}},
      {"no lines, an empty reason", "HTTP/1.0 204 \r\n\r\n", 204, 10, std::nullopt, false, false, {}},
      {"repeated names stay where they were",
       "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nLocation: /x\r\nSet-Cookie: b=2\r\n\r\n",
       302,
       11,
       std::nullopt,
       false,
       false,
       {{"Set-Cookie", "a=1"}, {"Location", "/x"}, {"Set-Cookie", "b=2"}}},
      {"white space around a value goes, inside it stays",
       "HTTP/1.1 200 OK\r\nX-A:  a \t b\t \r\nX-Empty:\r\nX-Blank: \t\r\ncontent-length:0\r\n\r\n",
       200,
       11,
       0,
       false,
       false,
       {{"X-A", "a \t b"}, {"X-Empty", ""}, {"X-Blank", ""}, {"content-length", "0"}}},
      {"bytes from 128 on in a value and the reason",
       "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nX-N: caf\xc3\xa9\r\n\r\n",
       200,
       11,
       std::nullopt,
       false,
       false,
       {{"X-N", "caf\xc3\xa9"}}},
      {"a Connection list, either case, and Proxy-Connection",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive , x-thing\r\nProxy-Connection: CLOSE\r\n\r\n",
       200,
       11,
       std::nullopt,
       true,
       true,
       {{"Connection", "Keep-Alive , x-thing"}, {"Proxy-Connection", "CLOSE"}}},
      {"a length with leading zeros, the largest one",
       "HTTP/1.1 200 OK\r\nContent-Length: 00018446744073709551615\r\n\r\n",
       200,
       11,
       18446744073709551615u,
       false,
       false,
       {{"Content-Length", "00018446744073709551615"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers lines;
    // The joined string is gone after this statement. That is fine here because what is read from
    // the head afterwards is numbers and flags, and the lines own their text; the request test has
    // to keep its bytes in a variable.
    const auto head = read_plain_answer_head(c.head + "body bytes", 8192, lines);
    // Fatal, since the checks below dereference the head.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    expect_framing(*head, c.head.size(), c.version, c.length, c.close, c.keep_alive);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(PlainAnswerHead, LeavesEveryOtherHeadUntouchedForTheFullParser) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Some of these are errors and some are valid HTTP, such as chunked bodies or folded lines; the
  // quick reader answers both in the same way, by returning nothing. The NUL case passes its
  // length, 12, because a string built from the bare literal would stop at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a head not yet whole", ok + "Content-Length: 5\r\n"},
      {"nothing but a status line not yet ended", "HTTP/1.1 200 OK"},
      {"a folded line", ok + "X-A: a\r\n b\r\n\r\n"},
      {"Transfer-Encoding", ok + "Transfer-Encoding: chunked\r\n\r\n"},
      {"Upgrade", ok + "Upgrade: websocket\r\n\r\n"},
      {"Connection: upgrade", ok + "Connection: keep-alive, Upgrade\r\n\r\n"},
      {"an empty Connection element", ok + "Connection: close,\r\n\r\n"},
      {"a Connection element that is no token", ok + "Connection: a b\r\n\r\n"},
      {"a length given twice", ok + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n"},
      {"a length as a list", ok + "Content-Length: 5, 5\r\n\r\n"},
      {"a length that is no number", ok + "Content-Length: +5\r\n\r\n"},
      {"an empty length", ok + "Content-Length:\r\n\r\n"},
      {"a length past 64 bits", ok + "Content-Length: 18446744073709551616\r\n\r\n"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n"},
      {"no space after the status", "HTTP/1.1 200\r\n\r\n"},
      {"a two-digit status", "HTTP/1.1 20 OK\r\n\r\n"},
      {"a line ended by LF alone", ok + "X-A: a\n\r\n"},
      {"a bare CR in a value", ok + "X-A: a\rb\r\n\r\n"},
      {"a NUL in a value", ok + std::string("X-A: a\0b\r\n\r\n", 12)},
      {"DEL in the reason", "HTTP/1.1 200 O\x7fK\r\n\r\n"},
      {"a space before the colon", ok + "X-A : a\r\n\r\n"},
      {"an empty name", ok + ": a\r\n\r\n"},
      {"a name with a separator", ok + "X(A): a\r\n\r\n"},
      {"a blank line ended by CR alone", ok + "X-A: a\r\n\rx"},
      {"leading white space before the status line", " HTTP/1.1 200 OK\r\n\r\n"},
      {"a head one byte past its limit", ok + "X-A: " + std::string(8192 - ok.size() - 8, 'v') + "\r\n\r\n"},
  };
  for (const auto& [what, head] : cases) {
    SCOPED_TRACE(what);
    // Lines already held show that a refusal neither clears nor adds to the caller's list, even
    // when the bad line comes after good ones, as with the second Content-Length. The full parser
    // can then fill the list without finding half a head in it.
    Headers lines = {{"Kept", "as it was"}};
    EXPECT_FALSE(read_plain_answer_head(head, 8192, lines));
    EXPECT_EQ(lines, (Headers{{"Kept", "as it was"}}));
  }
  // Exactly at its limit, the same head is read.
  Headers lines;
  // The status line takes 17 bytes, "X-A: " 5 and the two line ends 4, so a value of 8192 - 17 - 9
  // = 8166 bytes gives exactly 8192. The refused case above subtracts 8 instead and comes to 8193.
  const std::string at_limit = ok + "X-A: " + std::string(8192 - ok.size() - 9, 'v') + "\r\n\r\n";
  // Guards the arithmetic: a slip in the padding would otherwise test some other size unnoticed.
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_TRUE(read_plain_answer_head(at_limit, 8192, lines));
}

// Everything a caller can see of a parser, after one step.
struct Seen {
  std::size_t used = 0;
  boost::system::error_code ec;
  std::string method, target;
  unsigned status = 0;
  int version = 0;
  Headers headers;
  std::string body;
  Headers trailers;
  // The five from chunked on, and the two lengths below, are filled in only once the header is
  // done; until then they keep these defaults on both sides and so compare equal.
  bool got_some = false, header_done = false, done = false, chunked = false, need_eof = false, keep_alive = false;
  boost::optional<std::uint64_t> length, left;
  // Defaulted, so a field added to this struct is compared without further work. The printer below
  // has to be extended by hand.
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a step that differs. Lines, body and trailers appear only as sizes, so two
// steps can print alike and still be unequal; the difference is then in their contents.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "used=" << s.used << " ec=" << s.ec.message() << " method=" << s.method << " target=" << s.target
     << " status=" << s.status << " version=" << s.version << " lines=" << s.headers.size() << " body=" << s.body.size()
     << " trailers=" << s.trailers.size() << " got_some=" << s.got_some << " header_done=" << s.header_done
     << " done=" << s.done << " chunked=" << s.chunked << " need_eof=" << s.need_eof << " keep_alive=" << s.keep_alive
     << " length=" << (s.length ? std::to_string(*s.length) : "none")
     << " left=" << (s.left ? std::to_string(*s.left) : "none");
  return os;
}

// The parser as the client and the server drive it (its own members), or as Beast alone
// would read the same bytes (Beast's members, through its own type).
template <bool isRequest, bool asBeast>
struct Driven {
  OrderedParser<isRequest> parser;
  // Chooses whose put, put_eof and state queries run. Beast's are not virtual, so the type of the
  // reference decides: through basic_parser& the parser's own members of the same names are passed
  // by. The if constexpr is needed because the two branches return different types.
  auto& as_used() {
    if constexpr (asBeast)
      return static_cast<bhttp::basic_parser<isRequest>&>(parser);
    else
      return parser;
  }

  Seen seen(std::size_t used, boost::system::error_code ec) {
    auto& p = as_used();
    Seen s;
    s.used = used;
    s.ec = ec;
    // What was read is taken from the parser object itself on both sides, since Beast's parser
    // delivers it there through its callbacks. The state queries further down go through as_used()
    // instead, as those are what may differ.
    s.method = parser.method;
    s.target = parser.target;
    s.status = parser.status;
    s.version = parser.version;
    s.headers = parser.headers;
    s.body = parser.body;
    s.trailers = parser.trailers;
    s.got_some = p.got_some();
    s.header_done = p.is_header_done();
    s.done = p.is_done();
    // Beast gives these answers a meaning only after the header is complete, so they are not asked
    // for earlier.
    if (s.header_done) {
      s.chunked = p.chunked();
      s.need_eof = p.need_eof();
      s.keep_alive = p.keep_alive();
      s.length = p.content_length();
      s.left = p.content_length_remaining();
    }
    return s;
  }

  // The message's bytes given in the pieces `cuts` makes; the steps seen. The head limit
  // is small so that heads past it are among the cases.
  std::vector<Seen> read(std::string_view bytes, const std::vector<std::size_t>& cuts, bool skip_body) {
    parser.header_limit(512);
    // Without this Beast's default cap would apply, and a Content-Length made huge by a random
    // change would end in a size error instead of being compared as framing.
    parser.body_limit(boost::none);
    // Not eager, Beast returns from put after each element, such as the header, even with bytes
    // left over. Head and body thus show up as separate steps, and a difference is seen where it
    // arises.
    parser.eager(false);
    parser.skip(skip_body);
    std::vector<Seen> steps;
    std::string buffer;
    std::size_t at = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      // Cuts are offsets from the start of the message, in rising order; one turn past the last
      // cut delivers the rest. For 10 bytes and a cut at 4 the pieces are 0-4 and 4-10.
      const std::size_t to = i < cuts.size() ? std::min(cuts[i], bytes.size()) : bytes.size();
      // Passes over empty pieces: a cut at 0 or at the very end gives the same reading as no cut,
      // and an empty message gives no steps at all.
      if (to <= at) continue;
      buffer.append(bytes.substr(at, to - at));
      at = to;
      // Bytes the parser did not take stay in the buffer and are offered again with the next piece
      // added behind them, as a connection's read buffer would do.
      while (!buffer.empty()) {
        boost::system::error_code ec;
        const auto used = as_used().put(boost::asio::buffer(buffer), ec);
        buffer.erase(0, used);
        steps.push_back(seen(used, ec));
        if (ec || as_used().is_done()) {
          // need_more is the one error that does not end the reading: it only waits for the next
          // piece. On any other error, or when the message is done, reading stops and bytes behind
          // it, such as a pipelined request, stay unread.
          if (ec == bhttp::error::need_more) break;
          return steps;
        }
        // Nothing taken and no error: offering the same bytes again would loop forever, so wait
        // for more.
        if (used == 0) break;
      }
    }
    // The pieces ran out before the message was done, so the connection is treated as closed. That
    // completes an answer without a length ("until the end"), while "hel" of a promised 5 bytes
    // ends in an error. A parser that has seen nothing is not told of an end.
    if (as_used().got_some()) {
      boost::system::error_code ec;
      as_used().put_eof(ec);
      steps.push_back(seen(0, ec));
    }
    return steps;
  }
};

// `skip_body`: an answer to HEAD; a request whose body the caller skips.
template <bool isRequest = false>
void expect_read_alike(std::string_view bytes, const std::vector<std::size_t>& cuts, bool skip_body) {
  Driven<isRequest, false> used;
  Driven<isRequest, true> beast;
  const auto a = used.read(bytes, cuts, skip_body);
  const auto b = beast.read(bytes, cuts, skip_body);
  // Checked first and fatally, because the loop below indexes both lists by the length of one.
  ASSERT_EQ(a.size(), b.size());
  // Stops at the first step that differs; later ones would mostly repeat the same difference. A
  // fatal failure leaves only this function, so callers that want to stop must ask for it
  // themselves.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "step " << i;
}

// Answers of every framing, well formed or not.
std::vector<std::string> answers() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // A mix of heads the quick reader takes and heads it leaves to Beast. Several have bytes that
  // must not be taken as body: the start of a next answer, the final answer behind a 100, the
  // digit after a length of 5 that is followed by 6. The 600-byte value passes the 512-byte head
  // limit set in read().
  return {
      std::string(nginx_head) + std::string(27, 'j') + "HTTP/1.1 200 OK\r\n",
      ok + "Content-Length: 5\r\n\r\nhello",
      ok + "Content-Length: 5\r\nConnection: close\r\n\r\nhel",
      ok + "Content-Length: 0\r\n\r\n",
      ok + "content-type: text/plain\r\n\r\nuntil the end",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi",
      "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      ok + "Transfer-Encoding: chunked\r\nX-A: b\r\n\r\n5\r\nhello\r\n0\r\nX-T: t\r\n\r\n",
      ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
      ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      ok + "Content-Length: 5, 5\r\n\r\nhello",
      ok + "X-F: a\r\n folded\r\nContent-Length: 1\r\n\r\nx",
      ok + "Proxy-Connection: close\r\nContent-Length: 1\r\n\r\nx",
      ok + "X-Long: " + std::string(600, 'v') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\n\r\nabc",
      "XTTP/1.1 200 OK\r\n\r\n",
      "",
  };
}

// Each message whole, then in two pieces cut at every point, with and without its body
// skipped.
template <bool isRequest>
void expect_each_read_alike_wherever_cut(const std::vector<std::string>& messages) {
  for (const auto& bytes : messages) {
    SCOPED_TRACE(bytes);
    for (const bool skip_body : {false, true}) {
      expect_read_alike<isRequest>(bytes, {}, skip_body);
      // Cuts at 0 and at the end are left out, as they equal the whole reading above. A message of
      // n bytes is thus compared 2n times, which keeps these lists worth holding short.
      for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        expect_read_alike<isRequest>(bytes, {cut}, skip_body);
      }
    }
  }
}

// Messages changed at random, a byte here and there, from a fixed seed: the two reads
// still agree at every step.
template <bool isRequest>
void expect_changed_read_alike(const std::vector<std::string>& originals, unsigned seed) {
  // mt19937 gives the same numbers on every platform for a given seed, and the draws are reduced
  // with % because the standard distributions may differ between libraries. Adding or moving a
  // draw changes all the cases after it.
  std::mt19937 random(seed);
  // Bytes that matter to a parser: line ends, white space, separators, DEL, bytes from 128 on,
  // digits. The literal is split because "\xff0" would be read as one longer hex escape.
  std::string bytes_to_try =
      "\r\n \t:,;\"\x7f\x80\xff"
      "0123456789aZ-/";
  // Added apart, since building the string from a literal ends at the first NUL.
  bytes_to_try.push_back('\0');
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = originals[random() % originals.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    // The lists hold an empty message, and erasing can empty a short one; random() % 0 below would
    // then be undefined.
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
      const std::size_t at = random() % bytes.size();
      const char c = bytes_to_try[random() % bytes_to_try.size()];
      // Replace, insert before, or erase. A replacement can draw the byte already there, so a
      // round may leave its message unchanged.
      switch (random() % 3) {
        case 0: bytes[at] = c; break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: bytes.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(bytes);
    const bool skip_body = random() % 4 == 0;
    expect_read_alike<isRequest>(bytes, {}, skip_body);
    // The cut may be 0 or the full size; read() then simply gives the message whole.
    expect_read_alike<isRequest>(bytes, {random() % (bytes.size() + 1)}, skip_body);
    // Without this a single fault would be reported again in round after round.
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(AnswerParser, ReadsEveryAnswerAsBeastDoesWhereverItsPiecesBreak) {
  expect_each_read_alike_wherever_cut<false>(answers());
}

TEST(AnswerParser, ReadsChangedAnswersAsBeastDoes) { expect_changed_read_alike<false>(answers(), 20270101); }

// Values are looked at eight bytes at a time: every byte, wherever it stands in a long
// value, is still judged as Beast judges it.
TEST(AnswerParser, EveryByteOfALongValueIsJudgedWhereverItStands) {
  for (int byte = 0; byte < 256; ++byte) {
    // Positions 1 to 18 of 20 keep an ordinary byte at each end, so a space or tab under test is
    // never trimmed away. Eighteen neighbouring positions also cover every place within a group of
    // eight, wherever the groups begin.
    for (std::size_t at = 1; at < 19; ++at) {
      std::string value(20, 'v');
      value[at] = static_cast<char>(byte);
      const std::string answer = "HTTP/1.1 200 OK\r\nX-Value: " + value + "\r\nContent-Length: 1\r\n\r\nx";
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      Headers lines;
      // Tab, 0x20 to 0x7e and 0x80 to 0xff are accepted, 224 byte values; the other 32 are the
      // remaining control bytes and DEL. For those the quick reader must return nothing, and the
      // comparison below shows that the parser then ends up where Beast does.
      const bool value_byte = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
      EXPECT_EQ(read_plain_answer_head(answer, 8192, lines).has_value(), value_byte);
      expect_read_alike(answer, {}, false);
      // HasFailure, not HasFatalFailure, because the check of the quick reader above is an EXPECT.
      if (HasFailure()) return;
    }
  }
}

// The client reads a known length's bytes straight into the body's room: the same
// body and the same end as through the buffer.
TEST(AnswerParser, ABodyReadIntoItsRoomEndsAsThroughTheBuffer) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  OrderedParser<false> parser;
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  // Only the head goes through put; the body's ten bytes never do.
  ASSERT_EQ(parser.put(boost::asio::buffer(head), ec), head.size());
  ASSERT_FALSE(ec);
  for (const std::string_view piece : {"0123", "456789"}) {
    // The order matters: ask for room, write into it, then commit the number of bytes written.
    // Room is asked for anew for each piece, as the body has grown in between.
    const auto room = parser.body_room(64);
    ASSERT_GE(room.size(), piece.size());
    std::copy(piece.begin(), piece.end(), room.data());
    parser.commit_body_room(piece.size(), ec);
    ASSERT_FALSE(ec);
  }
  // 4 + 6 bytes reach the promised 10, so the commit itself ends the message; no put or put_eof
  // follows.
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.body, "0123456789");
  // A finished body offers no room, so a caller cannot read the next message's bytes into it.
  EXPECT_TRUE(parser.body_room(64).empty());
  // value_or(1) makes a missing count fail too: it has to be there and be 0.
  EXPECT_EQ(parser.content_length_remaining().value_or(1), 0u);
}

// Seven lines, counted in the test below, which also checks the first and the last by value.
constexpr std::string_view browser_get =
    "GET /api/v1/spaces?limit=20&after=x%20y HTTP/1.1\r\nHost: 127.0.0.1:41731\r\nConnection: keep-alive\r\n"
    "Accept: application/json, text/plain, */*\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Origin: http://127.0.0.1:41731\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: zh-CN,zh;q=0.9\r\n\r\n";

TEST(PlainRequestHead, ReadsUsualHeadsWithTheirLinesInOrder) {
  struct Case {
    std::string what;
    std::string head;
    std::string method, target;
    int version;
    std::optional<std::uint64_t> length;
    bool close, keep_alive;
    // Only the number of lines; their text and order are checked for browser_get after the loop.
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"a load generator's GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "GET", "/", 11, std::nullopt, false,
       false, 1},
      {"a browser's GET", std::string(browser_get), "GET", "/api/v1/spaces?limit=20&after=x%20y", 11, std::nullopt,
       false, true, 7},
      {"a POST with its length",
       "POST /api/items HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n", "POST", "/api/items",
       11, 2, false, false, 2},
      {"HTTP/1.0 asking to stay open", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/a", 10,
       std::nullopt, false, true, 1},
      {"asking to close", "DELETE /x/1 HTTP/1.1\r\nconnection: close\r\n\r\n", "DELETE", "/x/1", 11, std::nullopt, true,
       false, 1},
      {"an absolute target, no lines", "GET http://h:1/p?q HTTP/1.1\r\n\r\n", "GET", "http://h:1/p?q", 11, std::nullopt,
       false, false, 0},
      {"an asterisk and a method of its own", "M-SEARCH * HTTP/1.1\r\n\r\n", "M-SEARCH", "*", 11, std::nullopt, false,
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers lines;
    const std::string bytes = c.head + "next bytes";  // the head's views point into these
    const auto head = read_plain_request_head(bytes, 8192, lines);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, c.target);
    expect_framing(*head, c.head.size(), c.version, c.length, c.close, c.keep_alive);
    EXPECT_EQ(lines.size(), c.lines);
  }
  Headers lines;
  ASSERT_TRUE(read_plain_request_head(browser_get, 8192, lines));
  EXPECT_EQ(lines.front(), (std::pair<std::string, std::string>{"Host", "127.0.0.1:41731"}));
  EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{"Accept-Language", "zh-CN,zh;q=0.9"}));
}

TEST(PlainRequestHead, LeavesEveryOtherHeadUntouchedForTheFullParser) {
  const std::string get = "GET / HTTP/1.1\r\n";
  // The last member is the head limit. It is 100 where the limit itself is tested, and 1 << 20 for
  // the oversized name and value, so that the length of the field and not of the head is what
  // refuses them.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"a head not yet whole", get + "Host: h\r\n", 8192},
      {"a request line not yet ended", "GET / HTTP/1.1", 8192},
      {"a WebSocket handshake", get + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 8192},
      {"Connection: upgrade alone", get + "Connection: upgrade\r\n\r\n", 8192},
      {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 8192},
      {"a length given twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 8192},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: 0x1\r\n\r\n", 8192},
      {"a folded line", get + "X-A: a\r\n\tb\r\n\r\n", 8192},
      {"a target with bytes from 128 on", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", 8192},
      {"a target with a control byte", "GET /a\x01 HTTP/1.1\r\n\r\n", 8192},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n", 8192},
      {"a space inside the target", "GET /a b HTTP/1.1\r\n\r\n", 8192},
      {"a tab for a space", "GET\t/ HTTP/1.1\r\n\r\n", 8192},
      {"no target", "GET HTTP/1.1\r\n\r\n", 8192},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", 8192},
      {"a version in lower case", "GET / http/1.1\r\n\r\n", 8192},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 8192},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 8192},
      {"HTTP/0.9's bare line", "GET /\r\n\r\n", 8192},
      {"an empty line before the request", "\r\nGET / HTTP/1.1\r\n\r\n", 8192},
      {"a request line ended by LF alone", "GET / HTTP/1.1\n\r\n", 8192},
      {"a bare CR in the target", "GET /\r HTTP/1.1\r\n\r\n", 8192},
      {"a head one byte past its limit", get + "Host: " + std::string(100 - get.size() - 9, 'h') + "\r\n\r\n", 100},
      {"a value longer than a Beast field",
       get + "X-Big: " + std::string(hm::http::beast_field_limit + 1, 'v') + "\r\n\r\n", 1 << 20},
      {"a name longer than a Beast field", get + std::string(hm::http::beast_field_limit + 1, 'n') + ": v\r\n\r\n",
       1 << 20},
  };
  for (const auto& [what, head, limit] : cases) {
    SCOPED_TRACE(what);
    Headers lines = {{"Kept", "as it was"}};
    EXPECT_FALSE(read_plain_request_head(head, limit, lines));
    EXPECT_EQ(lines, (Headers{{"Kept", "as it was"}}));
  }
  // The same heads at their limits are read.
  Headers lines;
  // 16 bytes of request line, 6 of "Host: ", 74 of value and 4 of line ends make 100. The refused
  // case has 75 and comes to 101.
  const std::string at_limit = get + "Host: " + std::string(100 - get.size() - 10, 'h') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 100u);
  EXPECT_TRUE(read_plain_request_head(at_limit, 100, lines));
  // One byte less than the refused value under the same head limit, which shows that the field
  // limit draws the line and is itself still allowed.
  EXPECT_TRUE(read_plain_request_head(get + "X-Big: " + std::string(hm::http::beast_field_limit, 'v') + "\r\n\r\n",
                                      1 << 20, lines));
}

// Requests of every framing, well formed or not, a pipelined one behind some.
std::vector<std::string> requests() {
  // As with the answers, some are for the quick reader and some for Beast. The empty line before a
  // request is one the quick reader refuses; the parser as a whole must still treat it as Beast
  // does.
  return {
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\nGET / HTTP/1.1\r\n",
      std::string(browser_get),
      "POST /api/items HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
      "POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET /next HTTP/1.1\r\n\r\n",
      "PUT /x HTTP/1.1\r\nContent-Length: 9\r\nConnection: close\r\n\r\ncut",
      "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\n",
      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: t\r\n\r\n",
      "POST /c HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nX-F: a\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Long: " + std::string(600, 'v') + "\r\n\r\n",
      "GET * HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "",
  };
}

TEST(RequestParser, ReadsEveryRequestAsBeastDoesWhereverItsPiecesBreak) {
  expect_each_read_alike_wherever_cut<true>(requests());
}

TEST(RequestParser, ReadsChangedRequestsAsBeastDoes) { expect_changed_read_alike<true>(requests(), 20270102); }

// Code written against Beast's message types sees the same head whichever way it was read.
TEST(RequestParser, ItsHeadAsABeastMessageIsTheSameEitherWay) {
  // The second head has "A" and "a", the same name to HTTP: both must survive, with their own
  // spelling and values. It is also HTTP/1.0, so keep_alive() is compared for both versions.
  for (const std::string& head : {std::string(browser_get), std::string("PATCH /p HTTP/1.0\r\nA: 1\r\na: 2\r\n\r\n")}) {
    SCOPED_TRACE(head);
    OrderedParser<true> quick, full;
    for (auto* parser : {&quick, &full}) {
      parser->header_limit(8192);
      parser->body_limit(boost::none);
    }
    boost::system::error_code ec;
    ASSERT_EQ(quick.put(boost::asio::buffer(head), ec), head.size());
    ASSERT_FALSE(ec);
    full.put(boost::asio::buffer(head.substr(0, 3)), ec);  // a first piece too short: Beast reads it all
    ASSERT_EQ(ec, bhttp::error::need_more);
    // The whole head is given again, not its remainder: the short piece ended in need_more and
    // none of its three bytes had been taken.
    ASSERT_EQ(full.put(boost::asio::buffer(head), ec), head.size());
    ASSERT_FALSE(ec);
    const auto& a = quick.get();
    const auto& b = full.get();
    EXPECT_EQ(a.method(), b.method());
    EXPECT_EQ(a.method_string(), b.method_string());
    EXPECT_EQ(a.target(), b.target());
    EXPECT_EQ(a.version(), b.version());
    EXPECT_EQ(a.keep_alive(), b.keep_alive());
    // Beast's fields have no size(), so the lines are counted by walking them. This check is not
    // fatal, hence the loop below watches both ends.
    EXPECT_EQ(std::distance(a.begin(), a.end()), std::distance(b.begin(), b.end()));
    for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end(); ++i, ++j) {
      EXPECT_EQ(i->name_string(), j->name_string());
      EXPECT_EQ(i->value(), j->value());
    }
  }
}

}  // namespace

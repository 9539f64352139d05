// The quick reader for plain answer heads, and the answer parser that uses it: each
// answer is read to the same outcome, step by step, as Beast's parser alone reads it.
#include "core/http/http_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace bhttp = boost::beast::http;
using hm::http::Headers;
using hm::http::OrderedParser;
using hm::http::read_plain_answer_head;

// A realistic head shared by both groups of tests. Its Content-Length of 27 is matched by the 27
// body bytes that answers() adds, so changing one means changing the other.
constexpr std::string_view nginx_head =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 01 Jan 2027 08:13:11 GMT\r\n"
    "Content-Type: application/json\r\nContent-Length: 27\r\nLast-Modified: Thu, 31 Dec 2026 10:00:00 GMT\r\n"
    "Connection: keep-alive\r\nETag: \"6790f1a2-1b\"\r\nAccept-Ranges: bytes\r\n\r\n";

// Covers the heads the quick reader must accept. Beyond the status it returns what decides how the
// body is read, and hands back the lines in their order with names in their original case.
TEST(PlainAnswerHead, ReadsUsualHeadsWithTheirLinesInOrder) {
  struct Case {
    std::string what;
    std::string head;
    unsigned status;
    // The major version times ten plus the minor one: 11 for HTTP/1.1, 10 for HTTP/1.0.
    int version;
    // nullopt means that no length was given, which differs from a given length of 0.
    std::optional<std::uint64_t> length;
    // These say what the header lines ask for, not what the version implies: HTTP/1.0 without a
    // Connection line gives false for both. Both can be true at once, as when Connection says
    // Keep-Alive and Proxy-Connection says CLOSE.
    bool close, keep_alive;
    Headers lines;
  };
  // The largest length is 2^64 - 1. Its three leading zeros must not count as digits that make it
  // overflow.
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
    // Body bytes follow the head directly, so a reader that ran past the blank line would report a
    // size larger than that of the head.
    const auto head = read_plain_answer_head(c.head + "body bytes", 8192, lines);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, c.head.size());
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->version, c.version);
    EXPECT_EQ(head->content_length, c.length);
    EXPECT_EQ(head->asks_close, c.close);
    EXPECT_EQ(head->asks_keep_alive, c.keep_alive);
    EXPECT_EQ(lines, c.lines);
  }
}

// Refusing is not an error: the caller hands the same bytes to the full parser. That works only if
// a refusal leaves nothing behind in the output.
TEST(PlainAnswerHead, LeavesEveryOtherHeadUntouchedForTheFullParser) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The NUL case states its length of 12, because a string made from the bare literal would end at
  // the NUL and the rest of the head would be lost.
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
    // The list starts with a line of its own, so lines added, removed or cleared before the
    // refusal would show.
    Headers lines = {{"Kept", "as it was"}};
    EXPECT_FALSE(read_plain_answer_head(head, 8192, lines));
    EXPECT_EQ(lines, (Headers{{"Kept", "as it was"}}));
  }
  // Exactly at its limit, the same head is read.
  Headers lines;
  // The sum is 17 bytes of status line, 5 of "X-A: ", 8166 of value and 4 of line end and blank
  // line: 8192. The refused case above subtracts 8 where this one subtracts 9, and so is one byte
  // longer.
  const std::string at_limit = ok + "X-A: " + std::string(8192 - ok.size() - 9, 'v') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 8192u);
  EXPECT_TRUE(read_plain_answer_head(at_limit, 8192, lines));
}

// Everything a caller can see of a parser, after one step.
struct Seen {
  // The bytes the parser took in this step. Two parsers that reach the same end in different
  // strides still count as different.
  std::size_t used = 0;
  boost::system::error_code ec;
  unsigned status = 0;
  int version = 0;
  Headers headers;
  std::string body;
  Headers trailers;
  bool got_some = false, header_done = false, done = false, chunked = false, need_eof = false, keep_alive = false;
  boost::optional<std::uint64_t> length, left;
  // Compares all members, so a field added to the struct is checked without further work, provided
  // that seen() fills it.
  bool operator==(const Seen&) const = default;
};

// Called by GoogleTest when a comparison fails. It prints the counts and sizes of lines, body and
// trailers but not their contents, so two values can differ and still print alike.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "used=" << s.used << " ec=" << s.ec.message() << " status=" << s.status << " version=" << s.version
     << " lines=" << s.headers.size() << " body=" << s.body.size() << " trailers=" << s.trailers.size()
     << " got_some=" << s.got_some << " header_done=" << s.header_done << " done=" << s.done << " chunked=" << s.chunked
     << " need_eof=" << s.need_eof << " keep_alive=" << s.keep_alive
     << " length=" << (s.length ? std::to_string(*s.length) : "none")
     << " left=" << (s.left ? std::to_string(*s.left) : "none");
  return os;
}

// The parser as the client drives it (its own members), or as Beast alone would read the
// same bytes (Beast's members, through its own type).
template <bool asBeast>
struct Driven {
  // Both variants hold the same type, set to read answers and not requests. They differ just in
  // the members through which it is driven.
  OrderedParser<false> parser;
  // Calling through the base type picks Beast's own member functions where the derived class has
  // others of the same name. It is still one object, so the values collected from the answer end
  // up in `parser` either way.
  auto& as_used() {
    // The condition must be constexpr: the two branches return different types, and auto& can be
    // deduced only if one of them is discarded.
    if constexpr (asBeast)
      return static_cast<bhttp::basic_parser<false>&>(parser);
    else
      return parser;
  }

  Seen seen(std::size_t used, boost::system::error_code ec) {
    auto& p = as_used();
    Seen s;
    s.used = used;
    s.ec = ec;
    s.status = parser.status;
    s.version = parser.version;
    s.headers = parser.headers;
    s.body = parser.body;
    s.trailers = parser.trailers;
    s.got_some = p.got_some();
    s.header_done = p.is_header_done();
    s.done = p.is_done();
    // Beast defines these answers only once the head is complete. Until then the fields keep their
    // defaults, which are the same for both parsers.
    if (s.header_done) {
      s.chunked = p.chunked();
      s.need_eof = p.need_eof();
      s.keep_alive = p.keep_alive();
      s.length = p.content_length();
      s.left = p.content_length_remaining();
    }
    return s;
  }

  // The answer's bytes given in the pieces `cuts` makes; the steps seen. The head limit
  // is small so that heads past it are among the cases.
  std::vector<Seen> read(std::string_view bytes, const std::vector<std::size_t>& cuts, bool head_request) {
    parser.header_limit(512);
    parser.body_limit(boost::none);
    // With eager off, put() returns at the end of the head even if body bytes are waiting. More
    // intermediate states become visible, and are compared.
    parser.eager(false);
    // An answer to a HEAD request ends with its head, even if it names a body length. The parser
    // cannot know that from the bytes, so it is told.
    parser.skip(head_request);
    std::vector<Seen> steps;
    std::string buffer;
    std::size_t at = 0;
    // Runs once more than there are cuts, the last time for the rest of the bytes. Ten bytes with
    // a cut at 4 are given as bytes 0 to 3 and then 4 to 9.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? std::min(cuts[i], bytes.size()) : bytes.size();
      // A cut at 0, or one not past the last, adds no bytes and is passed over.
      if (to <= at) continue;
      buffer.append(bytes.substr(at, to - at));
      at = to;
      while (!buffer.empty()) {
        boost::system::error_code ec;
        const auto used = as_used().put(boost::asio::buffer(buffer), ec);
        // Only what was taken is removed. An unfinished part stays at the front, and the next
        // piece is appended to it, as in a real read buffer.
        buffer.erase(0, used);
        steps.push_back(seen(used, ec));
        if (ec || as_used().is_done()) {
          // need_more is the one error that does not end the reading: it asks for the next piece.
          // After any other error, or once the answer is complete, the steps so far are the
          // result.
          if (ec == bhttp::error::need_more) break;
          return steps;
        }
        // Nothing taken and no error: trying again with the same bytes would loop forever, so the
        // next piece is awaited.
        if (used == 0) break;
      }
    }
    // Beast allows put_eof() only after it has been given some bytes, so the empty answer yields
    // no steps at all. For the rest, the end of the input either completes a body without a length
    // or is reported as a cut-off answer.
    if (as_used().got_some()) {
      boost::system::error_code ec;
      as_used().put_eof(ec);
      steps.push_back(seen(0, ec));
    }
    return steps;
  }
};

void expect_read_alike(std::string_view bytes, const std::vector<std::size_t>& cuts, bool head_request) {
  Driven<false> used;
  Driven<true> beast;
  const auto a = used.read(bytes, cuts, head_request);
  const auto b = beast.read(bytes, cuts, head_request);
  // The number of steps has to match first; otherwise the loop would read past the shorter list.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "step " << i;
}

// Answers of every framing, well formed or not.
std::vector<std::string> answers() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The first answer is followed by the start of another, which must stay unread. The line of 600
  // bytes goes past the head limit of 512 set in read().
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

TEST(AnswerParser, ReadsEveryAnswerAsBeastDoesWhereverItsPiecesBreak) {
  for (const auto& bytes : answers()) {
    SCOPED_TRACE(bytes);
    for (const bool head_request : {false, true}) {
      expect_read_alike(bytes, {}, head_request);
      // Cuts at 0 and at the very end are left out, as they would repeat the uncut reading above.
      for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        expect_read_alike(bytes, {cut}, head_request);
      }
    }
  }
}

// Answers changed at random, a byte here and there, from a fixed seed: the two reads
// still agree at every step.
TEST(AnswerParser, ReadsChangedAnswersAsBeastDoes) {
  // The standard fixes the numbers this engine gives for a seed, so a failing round can be
  // repeated. The choices use % and not a standard distribution, whose results may differ between
  // libraries.
  std::mt19937 random(20270101);
  std::string bytes_to_try =
      "\r\n \t:,;\"\x7f\x80\xff"
      "0123456789aZ-";
  // Added separately because a string built from a literal stops at its first NUL.
  bytes_to_try.push_back('\0');
  const auto originals = answers();
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = originals[random() % originals.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    // The check for empty comes before the modulo: one of the originals is empty, and erasing can
    // empty others, which would divide by zero.
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
      const std::size_t at = random() % bytes.size();
      const char c = bytes_to_try[random() % bytes_to_try.size()];
      switch (random() % 3) {
        case 0: bytes[at] = c; break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: bytes.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(bytes);
    const bool head_request = random() % 4 == 0;
    expect_read_alike(bytes, {}, head_request);
    // The cut can fall anywhere from 0 to the full size. At either end this is the uncut reading
    // again.
    expect_read_alike(bytes, {random() % (bytes.size() + 1)}, head_request);
    // An ASSERT in the helper leaves only the helper. Without this line a single difference could
    // be reported again in thousands of later rounds.
    if (HasFatalFailure()) return;
  }
}

// Values are looked at eight bytes at a time: every byte, wherever it stands in a long
// value, is still judged as Beast judges it.
TEST(AnswerParser, EveryByteOfALongValueIsJudgedWhereverItStands) {
  for (int byte = 0; byte < 256; ++byte) {
    // Places 1 to 18 of a 20-byte value cover each position within a group of eight more than
    // once. The first and last byte stay 'v', so a space or tab is inside the value and is not
    // trimmed.
    for (std::size_t at = 1; at < 19; ++at) {
      std::string value(20, 'v');
      value[at] = static_cast<char>(byte);
      const std::string answer = "HTTP/1.1 200 OK\r\nX-Value: " + value + "\r\nContent-Length: 1\r\n\r\nx";
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      Headers lines;
      // Allowed are the tab, 0x20 to 0x7E and everything from 0x80 on. So 0x7E and 0x80 are read
      // while 0x7F between them is refused, as are CR, LF and NUL.
      const bool value_byte = byte == '\t' || (byte >= 0x20 && byte != 0x7f);
      EXPECT_EQ(read_plain_answer_head(answer, 8192, lines).has_value(), value_byte);
      expect_read_alike(answer, {}, false);
      // HasFailure() also sees the EXPECT above, which HasFatalFailure() would miss.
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
  // The head alone is given, and all of it must be taken: the body that follows bypasses put()
  // altogether.
  ASSERT_EQ(parser.put(boost::asio::buffer(head), ec), head.size());
  ASSERT_FALSE(ec);
  // Pieces of 4 and 6 bytes make up the announced 10, so the first leaves the answer open and the
  // second ends it.
  for (const std::string_view piece : {"0123", "456789"}) {
    // Room is asked for anew before each piece. Up to 64 bytes are requested, but the test relies
    // only on getting enough for the piece.
    const auto room = parser.body_room(64);
    ASSERT_GE(room.size(), piece.size());
    std::copy(piece.begin(), piece.end(), room.data());
    // Bytes copied into the room count only once they are committed. This step also moves the
    // parser on towards its end.
    parser.commit_body_room(piece.size(), ec);
    ASSERT_FALSE(ec);
  }
  // The tenth byte completes the answer by itself; no put_eof() is needed when the length is
  // known.
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.body, "0123456789");
  EXPECT_TRUE(parser.body_room(64).empty());
  // value_or(1) makes a missing value fail the test, where a default of 0 would hide it.
  EXPECT_EQ(parser.content_length_remaining().value_or(1), 0u);
}

}  // namespace

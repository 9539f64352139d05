// The request reader: a pull parser that reads each value straight into its record.
//
// Positions: a fault found after consuming a character is placed after it (`error_here`);
// a fault found while looking at the next character counts that character as consumed
// (`error_peek`). Data faults that are only known once a record or list is complete
// (missing and duplicate fields, too short arrays, deferred faults) are placed after the
// enclosing record's closing character has been looked for.
#include "core/base/json_reader.hpp"

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

namespace hm::json {

namespace {

// Lists, objects and records open at the same time: enter() lets the 128th in and refuses the
// 129th. Reading and skipping both recurse once per level, so this also bounds the stack they use.
constexpr int max_depth = 128;

// Powers of ten exactly as the compiler rounds the literals.
struct Pow10Table {
  // Entry n is ten to the power n, from 1e0 to 1e308, the last power of ten a double can hold.
  // f64_from_parts uses the size of this array to tell whether an exponent takes one step or
  // several.
  std::array<double, 309> v{};
  constexpr Pow10Table() {
    // Built from literals so every entry is the correctly rounded value.
    const double literals[] = {
#define HM_P(n) 1e##n
        HM_P(0),   HM_P(1),   HM_P(2),   HM_P(3),   HM_P(4),   HM_P(5),   HM_P(6),   HM_P(7),   HM_P(8),   HM_P(9),
        HM_P(10),  HM_P(11),  HM_P(12),  HM_P(13),  HM_P(14),  HM_P(15),  HM_P(16),  HM_P(17),  HM_P(18),  HM_P(19),
        HM_P(20),  HM_P(21),  HM_P(22),  HM_P(23),  HM_P(24),  HM_P(25),  HM_P(26),  HM_P(27),  HM_P(28),  HM_P(29),
        HM_P(30),  HM_P(31),  HM_P(32),  HM_P(33),  HM_P(34),  HM_P(35),  HM_P(36),  HM_P(37),  HM_P(38),  HM_P(39),
        HM_P(40),  HM_P(41),  HM_P(42),  HM_P(43),  HM_P(44),  HM_P(45),  HM_P(46),  HM_P(47),  HM_P(48),  HM_P(49),
        HM_P(50),  HM_P(51),  HM_P(52),  HM_P(53),  HM_P(54),  HM_P(55),  HM_P(56),  HM_P(57),  HM_P(58),  HM_P(59),
        HM_P(60),  HM_P(61),  HM_P(62),  HM_P(63),  HM_P(64),  HM_P(65),  HM_P(66),  HM_P(67),  HM_P(68),  HM_P(69),
        HM_P(70),  HM_P(71),  HM_P(72),  HM_P(73),  HM_P(74),  HM_P(75),  HM_P(76),  HM_P(77),  HM_P(78),  HM_P(79),
        HM_P(80),  HM_P(81),  HM_P(82),  HM_P(83),  HM_P(84),  HM_P(85),  HM_P(86),  HM_P(87),  HM_P(88),  HM_P(89),
        HM_P(90),  HM_P(91),  HM_P(92),  HM_P(93),  HM_P(94),  HM_P(95),  HM_P(96),  HM_P(97),  HM_P(98),  HM_P(99),
        HM_P(100), HM_P(101), HM_P(102), HM_P(103), HM_P(104), HM_P(105), HM_P(106), HM_P(107), HM_P(108), HM_P(109),
        HM_P(110), HM_P(111), HM_P(112), HM_P(113), HM_P(114), HM_P(115), HM_P(116), HM_P(117), HM_P(118), HM_P(119),
        HM_P(120), HM_P(121), HM_P(122), HM_P(123), HM_P(124), HM_P(125), HM_P(126), HM_P(127), HM_P(128), HM_P(129),
        HM_P(130), HM_P(131), HM_P(132), HM_P(133), HM_P(134), HM_P(135), HM_P(136), HM_P(137), HM_P(138), HM_P(139),
        HM_P(140), HM_P(141), HM_P(142), HM_P(143), HM_P(144), HM_P(145), HM_P(146), HM_P(147), HM_P(148), HM_P(149),
        HM_P(150), HM_P(151), HM_P(152), HM_P(153), HM_P(154), HM_P(155), HM_P(156), HM_P(157), HM_P(158), HM_P(159),
        HM_P(160), HM_P(161), HM_P(162), HM_P(163), HM_P(164), HM_P(165), HM_P(166), HM_P(167), HM_P(168), HM_P(169),
        HM_P(170), HM_P(171), HM_P(172), HM_P(173), HM_P(174), HM_P(175), HM_P(176), HM_P(177), HM_P(178), HM_P(179),
        HM_P(180), HM_P(181), HM_P(182), HM_P(183), HM_P(184), HM_P(185), HM_P(186), HM_P(187), HM_P(188), HM_P(189),
        HM_P(190), HM_P(191), HM_P(192), HM_P(193), HM_P(194), HM_P(195), HM_P(196), HM_P(197), HM_P(198), HM_P(199),
        HM_P(200), HM_P(201), HM_P(202), HM_P(203), HM_P(204), HM_P(205), HM_P(206), HM_P(207), HM_P(208), HM_P(209),
        HM_P(210), HM_P(211), HM_P(212), HM_P(213), HM_P(214), HM_P(215), HM_P(216), HM_P(217), HM_P(218), HM_P(219),
        HM_P(220), HM_P(221), HM_P(222), HM_P(223), HM_P(224), HM_P(225), HM_P(226), HM_P(227), HM_P(228), HM_P(229),
        HM_P(230), HM_P(231), HM_P(232), HM_P(233), HM_P(234), HM_P(235), HM_P(236), HM_P(237), HM_P(238), HM_P(239),
        HM_P(240), HM_P(241), HM_P(242), HM_P(243), HM_P(244), HM_P(245), HM_P(246), HM_P(247), HM_P(248), HM_P(249),
        HM_P(250), HM_P(251), HM_P(252), HM_P(253), HM_P(254), HM_P(255), HM_P(256), HM_P(257), HM_P(258), HM_P(259),
        HM_P(260), HM_P(261), HM_P(262), HM_P(263), HM_P(264), HM_P(265), HM_P(266), HM_P(267), HM_P(268), HM_P(269),
        HM_P(270), HM_P(271), HM_P(272), HM_P(273), HM_P(274), HM_P(275), HM_P(276), HM_P(277), HM_P(278), HM_P(279),
        HM_P(280), HM_P(281), HM_P(282), HM_P(283), HM_P(284), HM_P(285), HM_P(286), HM_P(287), HM_P(288), HM_P(289),
        HM_P(290), HM_P(291), HM_P(292), HM_P(293), HM_P(294), HM_P(295), HM_P(296), HM_P(297), HM_P(298), HM_P(299),
        HM_P(300), HM_P(301), HM_P(302), HM_P(303), HM_P(304), HM_P(305), HM_P(306), HM_P(307), HM_P(308),
#undef HM_P
    };
    // The list of literals needs at least as many entries as v. The table below is built at
    // compile time, so reading past the end of the list would not compile.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = literals[i];
  }
};
constexpr Pow10Table pow10_table;

// A parsed number keeps its kind: unsigned, negative integer, or floating point.
struct Number {
  // The kind says which member counts: u for u64, i for i64 and f for f64. A non-negative integer
  // is u64 even when the target is signed, so i64 holds strictly negative values; -0 is f64, which
  // keeps its sign.
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

}  // namespace

namespace {

using text::utf8_sequence;

// Writes one code point as one to four bytes: the lead byte carries the length and the top bits,
// each following byte six more bits. U+00E9 takes the second branch: 0xC0 | 3 gives C3 and 0x80 |
// 0x29 gives A9. The range is the caller's to check; escape() passes neither surrogates nor values
// above U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters that show as \u{...} in a quoted text: controls, combining marks,
// invisible format characters and private-use code points.
bool escaped_in_messages(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  // Both ends of a range are inclusive. The table is consulted for multi-byte characters only, so
  // the ASCII controls are not in it; quote_for_message handles those byte by byte.
  static constexpr Range ranges[] = {
      {0x80, 0x9F},     {0xAD, 0xAD},     {0x300, 0x36F},   {0x483, 0x489},     {0x591, 0x5BD},      {0x610, 0x61A},
      {0x64B, 0x65F},   {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x200B, 0x200F},    {0x2028, 0x202E},
      {0x2060, 0x206F}, {0x20D0, 0x20FF}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F},
      {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const auto& r : ranges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// A text as a debugging literal: quoted, with quotes, backslashes and control
// characters escaped.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8_sequence(s, i);
    if (n > 1) {
      // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
      // for four. Each following byte then shifts in six bits, so C3 A9 gives 3 << 6 | 0x29 =
      // 0xE9.
      std::uint32_t cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if (escaped_in_messages(cp)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
        out += buf;
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c >= 0x80) {
          out += "\xEF\xBF\xBD";  // only valid texts reach messages; keep the output valid
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The wording for a number inside a type or value fault. The kind picks both the noun and the
// member to print, so the two cannot disagree.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::u64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::i64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::f64: return "floating point `" + detail::format_double(n.f) + "`";
  }
  return {};
}

}  // namespace

// The parsing steps, as free functions with access to the reader's position.
struct ReaderAccess {
  // Held by reference: position, depth, path and fault all live in the reader, so the Reader
  // methods can make a fresh ReaderAccess per call without losing anything.
  Reader& r;

  std::size_t size() const { return r.text_.size(); }
  // Bytes are widened as unsigned, so one of 0x80 or above stays positive and cannot be mistaken
  // for the -1 that marks the end.
  int peek() const { return r.pos_ < r.text_.size() ? static_cast<unsigned char>(r.text_[r.pos_]) : -1; }
  // At the end this gives 0, which is no digit, sign, point or exponent letter, so the number
  // loops stop without a separate end test. Use peek() where the end must be told apart from a NUL
  // byte.
  int peek_or_null() const { return r.pos_ < r.text_.size() ? static_cast<unsigned char>(r.text_[r.pos_]) : 0; }
  void eat() { ++r.pos_; }
  int next() { return r.pos_ < r.text_.size() ? static_cast<unsigned char>(r.text_[r.pos_++]) : -1; }

  // Gives the next character that is not blank without consuming it, or -1 at the end. Callers
  // decide on the result and then call eat(); until then the position stays on the character,
  // which error_peek relies on.
  int ws() {
    while (r.pos_ < r.text_.size()) {
      const char c = r.text_[r.pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++r.pos_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }

  bool error_here(std::string_view message) { return r.fail_at(ReadError::Kind::syntax, std::string(message), r.pos_); }
  bool error_peek(std::string_view message) {
    // The min keeps a fault at the end of the text from being placed beyond it: with 5 bytes and
    // pos_ at 5, the fault is placed at 5, not 6.
    return r.fail_at(ReadError::Kind::syntax, std::string(message), std::min(r.text_.size(), r.pos_ + 1));
  }
  // A data fault rather than a syntax fault: the text could be read up to here, but the value does
  // not suit its target.
  bool data_here(std::string message) { return r.fail_at(ReadError::Kind::data, std::move(message), r.pos_); }

  // Pairs with leave(), which must follow only when this returned true, since a refusal takes its
  // own count back. Callers enter before they consume the bracket, so the fault is placed right
  // after the bracket that went too deep.
  bool enter() {
    if (++r.depth_ > max_depth) {
      --r.depth_;
      return error_peek("recursion limit exceeded");
    }
    return true;
  }
  void leave() { --r.depth_; }

  // Checks the rest of null, true or false once the first letter was eaten. A wrong character is
  // consumed before the fault, so nulx fails at column 4. What follows the word is not looked at:
  // nullx passes here and the x is refused by whatever is read next.
  bool ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      const int c = next();
      if (c < 0) return error_here("EOF while parsing a value");
      if (c != static_cast<unsigned char>(*p)) return error_here("expected ident");
    }
    return true;
  }

  // --- numbers ------------------------------------------------------------------

  static bool overflows(std::uint64_t a, std::uint64_t digit) {
    constexpr std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
    // True when a * 10 + digit would not fit in 64 bits, found without computing it. The limit is
    // 18446744073709551615, so a = 1844674407370955161 still takes a 5 but not a 6.
    return a >= m / 10 && (a > m / 10 || digit > m % 10);
  }

  // Scales the significand by ten to the exponent and puts the sign on last, so zero can become
  // -0.0. It also sets the range rule: a result too large is a fault, one too small simply becomes
  // zero. parse_number may afterwards replace the value by a better rounded one.
  bool f64_from_parts(bool positive, std::uint64_t significand, long long exponent, double& out) {
    double f = static_cast<double>(significand);
    for (;;) {
      const unsigned long long mag =
          exponent < 0 ? static_cast<unsigned long long>(-exponent) : static_cast<unsigned long long>(exponent);
      if (mag < pow10_table.v.size()) {
        const double pow = pow10_table.v[mag];
        if (exponent >= 0) {
          f *= pow;
          if (std::isinf(f)) return error_here("number out of range");
        } else {
          f /= pow;
        }
        break;
      }
      // Zero stays zero at any scale, so 0e400 is accepted where 1e400 is out of range; this test
      // must therefore come before the one on the exponent's sign. It also ends the loop once
      // repeated division has reached zero.
      if (f == 0.0) break;
      if (exponent >= 0) return error_here("number out of range");
      // A negative exponent beyond the table is worked off 308 at a time: 1e-400 is first divided
      // by 1e308, which leaves -92, and the next pass divides by 1e92 and arrives at 0.
      f /= 1e308;
      exponent += 308;
    }
    out = positive ? f : -f;
    return true;
  }

  // starting_exp is the shift already owed for digits behind the point or for dropped integer
  // digits. In 1.5e3 the significand is 15 and starting_exp is -1, so the final exponent is 2 and
  // the value 15 * 100 = 1500.
  bool parse_exponent(bool positive, std::uint64_t significand, long long starting_exp, double& out) {
    eat();  // 'e' or 'E'
    bool positive_exp = true;
    const int sign = peek_or_null();
    if (sign == '+') {
      eat();
    } else if (sign == '-') {
      eat();
      positive_exp = false;
    }
    // The character is consumed before it is judged, so the fault for 1ex is placed after the x.
    const int first = next();
    if (first < 0) return error_here("EOF while parsing a value");
    if (first < '0' || first > '9') return error_here("invalid number");
    long long exp = first - '0';
    for (;;) {
      const int c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat();
      const int digit = c - '0';
      constexpr long long m = std::numeric_limits<std::int32_t>::max();
      // The same test as in overflows(), with 2147483647 as the limit. Staying within 32 bits
      // keeps the product here and the later sum with starting_exp far from the ends of long long.
      if (exp >= m / 10 && (exp > m / 10 || digit > m % 10)) {
        // The exponent does not fit: the value is zero or out of range.
        if (significand != 0 && positive_exp) return error_here("number out of range");
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        // Reached with a zero significand or a negative exponent. The remaining digits were
        // consumed first, so the reader stands after the whole number, as it does on the normal
        // way out.
        out = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + digit;
    }
    constexpr long long lo = std::numeric_limits<std::int32_t>::min();
    constexpr long long hi = std::numeric_limits<std::int32_t>::max();
    long long final_exp = positive_exp ? starting_exp + exp : starting_exp - exp;
    // The clamp does not change the outcome: both limits lie far outside what a double can
    // represent, so a nonzero value is out of range or zero either way.
    final_exp = std::clamp(final_exp, lo, hi);
    return f64_from_parts(positive, significand, final_exp, out);
  }

  // Goes on filling the same significand and counts the digits behind the point as a negative
  // exponent: 12.34 arrives with 12 and ends with 1234 and -2. exponent_before is nonzero only
  // when parse_integer had to drop digits.
  bool parse_decimal(bool positive, std::uint64_t significand, long long exponent_before, double& out) {
    eat();  // '.'
    long long exponent_after = 0;
    for (;;) {
      const int c = peek_or_null();
      if (c < '0' || c > '9') break;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Dropped digits behind the point leave the exponent alone, unlike the dropped integer
      // digits in parse_integer, which add one each.
      if (overflows(significand, digit)) {
        // Further digits cannot change the value any more.
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        const int e = peek_or_null();
        if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent_before + exponent_after, out);
        return f64_from_parts(positive, significand, exponent_before + exponent_after, out);
      }
      eat();
      significand = significand * 10 + digit;
      --exponent_after;
    }
    // No digit followed the point, so 1. and 1.e5 are both refused. peek() is used here because a
    // wrong character and the end of the text get different messages.
    if (exponent_after == 0) {
      if (peek() >= 0) return error_peek("invalid number");
      return error_peek("EOF while parsing a value");
    }
    const int e = peek_or_null();
    if (e == 'e' || e == 'E') return parse_exponent(positive, significand, exponent_before + exponent_after, out);
    return f64_from_parts(positive, significand, exponent_before + exponent_after, out);
  }

  // Settles the kind once the integer digits are read. A point or an exponent letter makes the
  // number floating point, even in 1.0 or 1e2; without them the sign and the size decide.
  bool parse_number_tail(bool positive, std::uint64_t significand, Number& out) {
    const int c = peek_or_null();
    if (c == '.') {
      out.kind = Number::Kind::f64;
      return parse_decimal(positive, significand, 0, out.f);
    }
    if (c == 'e' || c == 'E') {
      out.kind = Number::Kind::f64;
      return parse_exponent(positive, significand, 0, out.f);
    }
    if (positive) {
      out.kind = Number::Kind::u64;
      out.u = significand;
      return true;
    }
    // Negative zero and magnitudes beyond the signed range are floating point.
    if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.kind = Number::Kind::f64;
      // For -0 this gives the double -0.0, a sign that an integer could not keep.
      out.f = -static_cast<double>(significand);
      return true;
    }
    out.kind = Number::Kind::i64;
    // The magnitude 9223372036854775808 has no positive int64 counterpart to negate, so the
    // minimum is written directly; 9223372036854775807 and below take the plain negation.
    out.i = significand == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(significand);
    return true;
  }

  // At the first digit (after a consumed '-' when negative).
  bool parse_integer(bool positive, Number& out) {
    const int first = next();
    if (first < 0) return error_here("EOF while parsing a value");
    if (first == '0') {
      // A leading zero must stand alone in the integer part: 0, 0.5 and 0e1 go on, while 01 is
      // refused at the 1.
      const int c = peek_or_null();
      if (c >= '0' && c <= '9') return error_peek("invalid number");
      return parse_number_tail(positive, 0, out);
    }
    if (first < '1' || first > '9') return error_here("invalid number");
    std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
    for (;;) {
      const int c = peek_or_null();
      if (c < '0' || c > '9') return parse_number_tail(positive, significand, out);
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // The digit that does not fit has not been eaten yet, so the loop below counts it as well.
      // For 18446744073709551616 the significand stays 1844674407370955161 and the exponent
      // becomes 1.
      if (overflows(significand, digit)) {
        // Too long for 64 bits: read on as a floating point value.
        out.kind = Number::Kind::f64;
        long long exponent = 0;
        for (;;) {
          const int d = peek_or_null();
          if (d >= '0' && d <= '9') {
            eat();
            ++exponent;
          } else if (d == '.') {
            return parse_decimal(positive, significand, exponent, out.f);
          } else if (d == 'e' || d == 'E') {
            return parse_exponent(positive, significand, exponent, out.f);
          } else {
            return f64_from_parts(positive, significand, exponent, out.f);
          }
        }
      }
      eat();
      significand = significand * 10 + digit;
    }
  }

  // At '-' or a digit.
  bool parse_number(Number& out) {
    // Remembered so that the whole number, sign included, can be handed to from_chars once its end
    // is known.
    const std::size_t start = r.pos_;
    bool positive = true;
    if (peek() == '-') {
      eat();
      positive = false;
    }
    if (!parse_integer(positive, out)) return false;
    if (out.kind == Number::Kind::f64) {
      // The range rules above decide what is accepted; the value itself is taken
      // correctly rounded from the text (the step-wise scaling can be off by a unit
      // in the last place).
      double exact = 0;
      const char* first = r.text_.data() + start;
      const auto res = std::from_chars(first, r.text_.data() + r.pos_, exact, std::chars_format::general);
      // The new value is taken only if from_chars used the number to its last character and gave a
      // finite result. Otherwise the scaled value from f64_from_parts stays, so a number already
      // accepted is not turned into a fault here.
      if (res.ec == std::errc() && res.ptr == r.text_.data() + r.pos_ && std::isfinite(exact)) out.f = exact;
    }
    return true;
  }

  // --- strings ------------------------------------------------------------------

  bool hex_escape(std::uint32_t& out) {
    // With fewer than four characters left the position jumps to the end, so the fault is reported
    // there as an unfinished string and the loop below needs no end test.
    if (r.pos_ + 4 > size()) {
      r.pos_ = size();
      return error_here("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = text::hex_digit_value(r.text_[r.pos_]);
      ++r.pos_;
      if (v < 0) return error_here("invalid escape");
      // Each digit moves the earlier ones up by four bits, so 00e9 becomes 0xE9.
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    out = n;
    return true;
  }

  // Entered with the backslash already consumed; appends the character that the escape stands for.
  // After a fault, out still holds what was read before it, so its content counts only when true
  // is returned.
  bool escape(std::string& out) {
    const int c = next();
    if (c < 0) return error_here("EOF while parsing a string");
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return error_here("invalid escape");
    }
    std::uint32_t n1 = 0;
    if (!hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    // Outside 0xD800 to 0xDBFF the four digits are a complete code point, as trailing surrogates
    // were ruled out just above. Inside that range they are only the first half of a pair.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return true;
    }
    // A leading surrogate must be followed by a trailing one.
    int c2 = next();
    if (c2 < 0) return error_here("EOF while parsing a string");
    if (c2 != '\\') return error_here("unexpected end of hex escape");
    c2 = next();
    if (c2 < 0) return error_here("EOF while parsing a string");
    if (c2 != 'u') return error_here("unexpected end of hex escape");
    std::uint32_t n2 = 0;
    if (!hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Moves past the bytes of a string that need no attention: up to its closing quote, an
  // escape, a control character or the end of the text.
  void skip_plain_string_bytes() {
    while (r.pos_ < size()) {
      const unsigned char c = static_cast<unsigned char>(r.text_[r.pos_]);
      // Bytes of 0x80 and above pass, so multi-byte characters are stepped over here. The unsigned
      // type matters: as negative chars they would compare below 0x20 and be taken for controls.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++r.pos_;
    }
  }

  // After the opening quote; leaves the reader after the closing quote.
  bool parse_string(std::string& out) {
    out.clear();
    // Marks the first byte not yet copied to out. A plain run is copied in one piece when a quote
    // or an escape ends it, and start moves on once the escape has been handled.
    std::size_t start = r.pos_;
    for (;;) {
      skip_plain_string_bytes();
      if (r.pos_ == size()) return error_here("EOF while parsing a string");
      const char c = r.text_[r.pos_];
      if (c == '"') {
        out.append(r.text_.substr(start, r.pos_ - start));
        ++r.pos_;
        // Checked once over the finished text, not run by run. The closing quote is already
        // consumed, so the fault is placed after it.
        if (!text::valid_utf8(out)) return error_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(r.text_.substr(start, r.pos_ - start));
        ++r.pos_;
        if (!escape(out)) return false;
        start = r.pos_;
        continue;
      }
      ++r.pos_;
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // Skips a string after its opening quote; escapes are checked for form only.
  bool skip_string() {
    for (;;) {
      skip_plain_string_bytes();
      if (r.pos_ == size()) return error_here("EOF while parsing a string");
      const char c = r.text_[r.pos_];
      if (c == '"') {
        ++r.pos_;
        return true;
      }
      if (c == '\\') {
        ++r.pos_;
        const int e = next();
        if (e < 0) return error_here("EOF while parsing a string");
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': break;
          case 'u': {
            std::uint32_t ignored;
            if (!hex_escape(ignored)) return false;
            break;
          }
          default: return error_here("invalid escape");
        }
        continue;
      }
      ++r.pos_;
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // --- skipping -----------------------------------------------------------------

  bool skip_number() {
    // Follows the same grammar as parse_number but computes no value, so the range plays no part:
    // 1e999 can be skipped although it cannot be read.
    if (peek() == '-') eat();
    const int first = peek_or_null();
    // A character that is not a digit is eaten too, so that the fault further down is placed after
    // it; at the end of the text the position stays.
    if (first >= 0 && r.pos_ < size()) eat();
    if (first == '0') {
      const int c = peek_or_null();
      if (c >= '0' && c <= '9') return error_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      return error_here("invalid number");
    }
    if (peek_or_null() == '.') {
      eat();
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) return error_peek("invalid number");
    }
    const int e = peek_or_null();
    if (e == 'e' || e == 'E') {
      eat();
      const int s = peek_or_null();
      if (s == '+' || s == '-') eat();
      const int d = peek_or_null();
      if (d >= '0' && d <= '9') {
        eat();
      } else {
        // The wrong character is consumed first so that the fault lands after it, in line with
        // parse_exponent.
        if (r.pos_ < size()) eat();
        return error_here("invalid number");
      }
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
    return true;
  }

  // Checks the form of one value of any kind and drops it; record_members uses it for unknown
  // keys. It recurses through skip_items, with enter() and leave() around each bracket, so skipped
  // nesting counts against the same depth limit as nesting that is read.
  bool skip_value() {
    const int c = ws();
    switch (c) {
      case -1: return error_peek("EOF while parsing a value");
      case 'n': eat(); return ident("ull");
      case 't': eat(); return ident("rue");
      case 'f': eat(); return ident("alse");
      case '"': eat(); return skip_string();
      case '[': {
        if (!enter()) return false;
        eat();
        bool ok = skip_items(']');
        leave();
        return ok;
      }
      case '{': {
        if (!enter()) return false;
        eat();
        bool ok = skip_items('}');
        leave();
        return ok;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
        return error_peek("expected value");
    }
  }

  // The members of a skipped list or object, after its opening character.
  bool skip_items(char close) {
    bool first = true;
    for (;;) {
      int c = ws();
      // An empty list or object ends here too. The test is not repeated after a comma: in [1,] the
      // closing bracket goes to skip_value and is refused there, and in an object it is refused as
      // a key.
      if (c == close) {
        eat();
        return true;
      }
      if (c < 0) return error_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (!first) {
        if (c != ',') return error_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        eat();
        c = ws();
      }
      first = false;
      // Objects differ from lists only in the key and colon before each value; the value itself is
      // skipped the same way.
      if (close == '}') {
        if (c < 0) return error_peek("EOF while parsing an object");
        if (c != '"') return error_peek("key must be a string");
        eat();
        if (!skip_string()) return false;
        const int colon = ws();
        if (colon < 0) return error_peek("EOF while parsing an object");
        if (colon != ':') return error_peek("expected `:`");
        eat();
      }
      if (!skip_value()) return false;
    }
  }

  // --- typed values -------------------------------------------------------------

  // The type fault for a value that is not what `expected` wants; scalars are read
  // first so the fault sits after them.
  bool invalid_type(std::string_view expected) {
    // Returns false on every path: with the type fault, or with a syntax fault when the scalar
    // itself is malformed. The reader must stand on the first character of the value, so callers
    // run ws() first.
    std::string found;
    const int c = peek();
    switch (c) {
      case 'n':
        eat();
        if (!ident("ull")) return false;
        found = "null";
        break;
      case 't':
        eat();
        if (!ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        if (!ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '"': {
        eat();
        std::string s;
        if (!parse_string(s)) return false;
        found = "string " + quote_for_message(s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (!parse_number(n)) return false;
          found = describe_number(n);
          break;
        }
        return error_peek("expected value");
    }
    return data_here("invalid type: " + found + ", expected " + std::string(expected));
  }

  // Reads a number for an integer of the given range.
  template <class I>
  bool read_integer(I& out, const char* name) {
    const int c = ws();
    if (c < 0) return error_peek("EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) return invalid_type(name);
    Number n;
    if (!parse_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::f64: return data_here("invalid type: " + describe_number(n) + ", expected " + name);
      case Number::Kind::u64:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
          return data_here("invalid value: " + describe_number(n) + ", expected " + name);
        out = static_cast<I>(n.u);
        return true;
      case Number::Kind::i64:
        // The i64 kind is strictly negative, so with an unsigned target it cannot fit. The lower
        // bound is compared only for signed targets; their upper bound needs no test for a
        // negative number.
        if constexpr (std::is_unsigned_v<I>) {
          return data_here("invalid value: " + describe_number(n) + ", expected " + name);
        } else {
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
            return data_here("invalid value: " + describe_number(n) + ", expected " + name);
          out = static_cast<I>(n.i);
          return true;
        }
    }
    return false;
  }

  // Any JSON number, keeping its kind; anything else is an invalid type for `name`.
  bool read_number(Number& n, const char* name) {
    const int c = ws();
    if (c < 0) return error_peek("EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) return invalid_type(name);
    return parse_number(n);
  }

  // Accepts all three kinds, so 3 reads as 3.0. Integers beyond 2^53 in size may be rounded by the
  // conversion.
  bool read_double(double& out, const char* name) {
    Number n;
    if (!read_number(n, name)) return false;
    switch (n.kind) {
      case Number::Kind::u64: out = static_cast<double>(n.u); break;
      case Number::Kind::i64: out = static_cast<double>(n.i); break;
      case Number::Kind::f64: out = n.f; break;
    }
    return true;
  }

  // Builds a tree for a value of unknown shape, recursing through array_items and
  // read_object_members. After a fault, out may hold part of the value: a literal is stored before
  // the rest of its word is checked, and lists and objects keep the members read so far.
  bool read_any(nlohmann::json& out) {
    const int c = ws();
    switch (c) {
      case -1: return error_peek("EOF while parsing a value");
      case 'n':
        eat();
        out = nullptr;
        return ident("ull");
      case 't':
        eat();
        out = true;
        return ident("rue");
      case 'f':
        eat();
        out = false;
        return ident("alse");
      case '"': {
        eat();
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[': {
        if (!enter()) return false;
        eat();
        out = nlohmann::json::array();
        bool ok = array_items([&](Reader&, std::size_t) {
          nlohmann::json element;
          if (!read_any(element)) return false;
          out.push_back(std::move(element));
          return true;
        });
        leave();
        return ok;
      }
      case '{': {
        if (!enter()) return false;
        eat();
        out = nlohmann::json::object();
        bool ok = read_object_members([&](std::string& key) {
          nlohmann::json value;
          if (!read_any(value)) return false;
          // A repeated key overwrites the earlier value, so {"a":1,"a":2} gives 2. record_members
          // treats the same input as a fault.
          out[key] = std::move(value);
          return true;
        });
        leave();
        return ok;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (!parse_number(n)) return false;
          // The kind carries over into the tree, so 1 and 1.0 stay distinguishable for whoever
          // inspects it later.
          switch (n.kind) {
            case Number::Kind::u64: out = n.u; break;
            case Number::Kind::i64: out = n.i; break;
            case Number::Kind::f64: out = n.f; break;
          }
          return true;
        }
        return error_peek("expected value");
    }
  }

  // Steps over the separator before the next member of a list or object whose opening
  // character was consumed: `has` false at the closing character (not consumed),
  // otherwise `c` is the member's first character.
  bool next_member(char close, bool& first, bool& has, int& c) {
    const bool list = close == ']';
    c = ws();
    if (c == close) {
      has = false;
      return true;
    }
    // A comma counts as a separator only after a first member. In [,1] it is passed on as the
    // first character of the member and refused by whoever reads the value.
    if (c == ',' && !first) {
      eat();
      c = ws();
    } else if (c < 0) {
      return error_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    } else if (first) {
      first = false;
    } else {
      return error_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
    // The closing character can turn up here only after a comma, because the test at the top has
    // already dealt with it otherwise.
    if (c == close) return error_peek("trailing comma");
    if (c < 0) return error_peek("EOF while parsing a value");
    has = true;
    return true;
  }

  // The next key of an object: `has_key` false at the closing '}'.
  bool next_key(bool& first, bool& has_key, std::string& key) {
    int c = 0;
    if (!next_member('}', first, has_key, c)) return false;
    if (!has_key) return true;
    if (c != '"') return error_peek("key must be a string");
    eat();
    // Keys go through full string parsing before they are compared, so a key spelled with escapes
    // names the same field as the plain spelling.
    return parse_string(key);
  }

  bool colon() {
    const int c = ws();
    if (c == ':') {
      eat();
      return true;
    }
    if (c < 0) return error_peek("EOF while parsing an object");
    return error_peek("expected `:`");
  }

  // Generic object members: each key, then value(key) reads the value after the colon.
  template <class F>
  bool read_object_members(F&& value) {
    bool first = true;
    for (;;) {
      bool has_key = false;
      std::string key;
      if (!next_key(first, has_key, key)) return false;
      if (!has_key) break;
      if (!colon()) return false;
      // The key is on the path only while its value is read: a fault inside the value names this
      // member, a fault in the key or colon names the enclosing object. Popping before the result
      // is checked loses nothing, as the fault copied the path when it arose.
      r.push_key(key);
      const bool ok = value(key);
      r.pop_path();
      if (!ok) return false;
    }
    eat();  // '}'
    return true;
  }

  // The next element of a list: `has` false at the closing ']'; otherwise the reader
  // is at the element.
  bool next_element(bool& first, bool& has) {
    int c = 0;
    return next_member(']', first, has, c);
  }

  // The elements of a list whose '[' was consumed, through its ']'.
  bool array_items(const std::function<bool(Reader&, std::size_t)>& each) {
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      bool has = false;
      if (!next_element(first, has)) return false;
      if (!has) break;
      r.push_index(i);
      const bool ok = each(r, i);
      r.pop_path();
      if (!ok) {
        // A fault that left the element without a position is settled here, at the list that
        // encloses it. Faults that already have their position pass through unchanged.
        if (r.deferred_) {
          settle_list_end();
          r.place_deferred();
        }
        return false;
      }
    }
    eat();  // ']'
    return true;
  }

  // After a record's members were read or a deferred fault arose: looks for the closing
  // character so the deferred fault is placed after it.
  void settle_object_end() {
    // Goes over blanks and at most one '}'; anything else stays, and the fault is placed before
    // it. For {} with a required field missing, the position becomes column 2.
    if (ws() == '}') eat();
  }
  void settle_list_end() {
    // Steps past the ']' or, when more elements follow, past the comma and the blanks to the start
    // of the next one, without reading it. No fault is raised here, since the deferred one has
    // already decided the result.
    const int c = ws();
    if (c == ']') {
      eat();
    } else if (c == ',') {
      eat();
      ws();
    }
  }
  // One field's value at the reader's position: null leaves a nullable member its default.
  bool record_field(const Reader::FieldSlot& slot, std::size_t index,
                    const std::function<bool(std::size_t)>& read_field) {
    // read_null consumes the value without calling read_field, so the member is left as it was.
    // For the other kinds of field a null goes to read_field, which decides whether it will do.
    if (slot.presence == Presence::nullable && r.peek_null()) return r.read_null();
    return read_field(index);
  }

  // A record given as a list, after its '[': the fields in declared order; defaulted ones
  // may be left off the end.
  bool record_fields_in_order(const std::string& struct_name, const std::vector<Reader::FieldSlot>& slots,
                              const std::function<bool(std::size_t)>& read_field) {
    bool ok = true;
    bool first = true;
    bool ended = false;
    // Runs over the slots even after the ']' was seen, so that each one left over is checked: a
    // defaulted slot may be absent, the first other one is a fault.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      bool has = false;
      if (!ended) {
        if (!next_element(first, has)) {
          ok = false;
          break;
        }
        if (!has) ended = true;
      }
      if (ended) {
        // Nullable slots are not let off here: a list needs an explicit null for them, while an
        // object may omit them.
        if (slots[i].presence == Presence::defaulted) continue;
        const std::size_t count = slots.size();
        // i is the index of the first slot that cannot be left off. For [1] and two required
        // fields the message says "invalid length 1" and "with 2 elements", and is placed at
        // column 3, after the bracket.
        r.fail_deferred("invalid length " + std::to_string(i) + ", expected " + struct_name + " with " +
                        std::to_string(count) + (count == 1 ? " element" : " elements"));
        ok = false;
        break;
      }
      r.push_index(i);
      const bool field_ok = record_field(slots[i], i, read_field);
      r.pop_path();
      if (!field_ok) {
        ok = false;
        break;
      }
    }
    // The ']' is still unconsumed at this point, whether or not it ended the reading early.
    // end_list() takes it, or refuses elements beyond the last field.
    if (ok) return end_list();
    if (r.deferred_) {
      settle_list_end();
      r.place_deferred();
    }
    return false;
  }

  // The slot a member's key names (its main name or an alias), or slots.size().
  static std::size_t slot_of(const std::vector<Reader::FieldSlot>& slots, std::string_view key) {
    // The slot count doubles as "not found" and as the condition to go on, so the first matching
    // slot in declared order wins.
    std::size_t slot = slots.size();
    for (std::size_t i = 0; i < slots.size() && slot == slots.size(); ++i) {
      if (slots[i].name == key) slot = i;
      if (slots[i].aliases)
        for (auto alias : *slots[i].aliases)
          if (alias == key) slot = i;
    }
    return slot;
  }

  // A record given as an object, after its '{': each member once, unknown ones skipped,
  // then every required one present.
  bool record_members(const std::vector<Reader::FieldSlot>& slots, const std::function<bool(std::size_t)>& read_field) {
    std::vector<bool> seen(slots.size(), false);
    bool ok = true;
    bool first = true;
    for (;;) {
      bool has_key = false;
      std::string key;
      if (!next_key(first, has_key, key)) {
        ok = false;
        break;
      }
      if (!has_key) break;
      const std::size_t slot = slot_of(slots, key);
      // Tested before the second value is read, so the record keeps what the first one stored. A
      // name and its aliases share one slot, so using two of them in the same object is a
      // duplicate as well.
      if (slot < slots.size() && seen[slot]) {
        r.fail_deferred("duplicate field `" + std::string(slots[slot].name) + "`");
        ok = false;
        break;
      }
      if (!colon()) {
        ok = false;
        break;
      }
      r.push_key(key);
      bool field_ok;
      if (slot == slots.size()) {
        // An unknown member is ignored but must still be well formed. Its key is on the path while
        // it is skipped, so a fault inside it names that key.
        field_ok = skip_value();
      } else {
        seen[slot] = true;
        field_ok = record_field(slots[slot], slot, read_field);
      }
      r.pop_path();
      if (!field_ok) {
        ok = false;
        break;
      }
    }
    // Goes in declared order and stops at the first gap, so one missing field is reported even if
    // several are absent. Nullable and defaulted fields may be missing.
    for (std::size_t i = 0; ok && i < slots.size(); ++i) {
      if (!seen[i] && slots[i].presence == Presence::required) {
        r.fail_deferred("missing field `" + std::string(slots[i].name) + "`");
        ok = false;
      }
    }
    if (ok) {
      // next_key left the '}' in place. It is eaten here on success and by settle_object_end when
      // a field is missing, so the position counts it in both cases.
      eat();  // '}'
      return true;
    }
    if (r.deferred_) {
      settle_object_end();
      r.place_deferred();
    }
    return false;
  }

  // The end of a record given as a list, once its fields were read.
  bool end_list() {
    const int c = ws();
    if (c == ']') {
      eat();
      return true;
    }
    // After the last field only the closing bracket may follow. A comma is looked behind just to
    // choose the message: a bare trailing comma or a surplus element.
    if (c == ',') {
      eat();
      if (ws() == ']') return error_peek("trailing comma");
      return error_peek("trailing characters");
    }
    if (c < 0) return error_peek("EOF while parsing a list");
    return error_peek("trailing characters");
  }
};

Reader::Reader(std::string_view text) : text_(text) {}

// Segments carry their own punctuation, so joining them is enough: .a, [0] and .b give a[0].b.
// Only a leading dot is removed; a path that begins with an index stays as it is.
std::string Reader::current_path() const {
  std::string out;
  for (const auto& segment : path_) out += segment;
  if (!out.empty() && out[0] == '.') out.erase(0, 1);
  return out;
}

void Reader::push_key(std::string_view key) {
  std::string segment = ".";
  segment += key;
  path_.push_back(std::move(segment));
}

void Reader::push_index(std::size_t index) { path_.push_back("[" + std::to_string(index) + "]"); }

std::string Reader::position_text(std::size_t at) const {
  at = std::min(at, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
}

// The result is false in all cases so that callers can return it directly. Path and position are
// turned into text at once, because the callers pop their path segments on the way out.
bool Reader::fail_at(ReadError::Kind kind, std::string message, std::size_t at) {
  if (failed_) return false;  // the first fault decides
  failed_ = true;
  error_.kind = kind;
  error_.path = current_path();
  error_.message = std::move(message) + position_text(at);
  return false;
}

// Placed at the current position, which is after the value when the caller has read it first, as
// read_variant does.
bool Reader::fail(std::string message) { return fail_at(ReadError::Kind::data, std::move(message), pos_); }

bool Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// Records the fault and its path but leaves the position open. failed_ is set at once, so a later
// fail_at changes nothing and this message stands until place_deferred() completes it.
bool Reader::fail_deferred(std::string message) {
  if (failed_) return false;
  failed_ = true;
  deferred_ = true;
  error_.kind = ReadError::Kind::data;
  error_.path = current_path();
  error_.message = std::move(message);
  return false;
}

void Reader::place_deferred() {
  if (!deferred_) return;
  // Clearing the flag makes further calls harmless: the outer lists and records find no open
  // fault, and the position is added once.
  deferred_ = false;
  error_.message += position_text(pos_);
}

bool Reader::read_string(std::string& out) {
  ReaderAccess a{*this};
  const int c = a.ws();
  if (c < 0) return a.error_peek("EOF while parsing a value");
  if (c != '"') return a.invalid_type("a string");
  a.eat();
  return a.parse_string(out);
}

bool Reader::read_bool(bool& out) {
  ReaderAccess a{*this};
  const int c = a.ws();
  if (c < 0) return a.error_peek("EOF while parsing a value");
  if (c == 't') {
    a.eat();
    out = true;
    return a.ident("rue");
  }
  if (c == 'f') {
    a.eat();
    out = false;
    return a.ident("alse");
  }
  return a.invalid_type("a boolean");
}

// The type of out sets the range in these five readers; the name passed along is only the text
// shown as the expected type in a fault, so the two must be kept in step.
bool Reader::read_u64(std::uint64_t& out) { return ReaderAccess{*this}.read_integer(out, "u64"); }
bool Reader::read_u32(std::uint32_t& out) { return ReaderAccess{*this}.read_integer(out, "u32"); }
bool Reader::read_u16(std::uint16_t& out) { return ReaderAccess{*this}.read_integer(out, "u16"); }
bool Reader::read_i64(std::int64_t& out) { return ReaderAccess{*this}.read_integer(out, "i64"); }
bool Reader::read_i32(std::int32_t& out) { return ReaderAccess{*this}.read_integer(out, "i32"); }

float detail::nearest_f32(double d) {
  // Rounded to the nearest f32; beyond its range an infinity of the same sign (the plain
  // conversion is undefined there).
  constexpr double max = std::numeric_limits<float>::max();
  // Between the largest float and the halfway point the nearest float is still the largest one;
  // from halfway on it is infinity, as rounding a tie to even would have it. A NaN fails this test
  // and goes to the plain cast.
  if (std::fabs(d) > max) {
    const double overflow_at = 0x1p128 - 0x1p103;  // halfway between FLT_MAX and 2^128
    const float magnitude =
        std::fabs(d) >= overflow_at ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    return d < 0 ? -magnitude : magnitude;
  }
  return static_cast<float>(d);
}

bool Reader::read_f32(float& out) {
  Number n;
  if (!ReaderAccess{*this}.read_number(n, "f32")) return false;
  // An integer goes straight to the nearest f32: through a double first it could be
  // rounded twice and land one step off (2^60 + 2^36 + 1 would read as 2^60).
  switch (n.kind) {
    case Number::Kind::u64: out = static_cast<float>(n.u); return true;
    case Number::Kind::i64: out = static_cast<float>(n.i); return true;
    case Number::Kind::f64: break;
  }
  // Only the floating point kind gets here. A number such as 1e39 is a fine double but beyond f32,
  // so it becomes infinity and not a fault.
  out = detail::nearest_f32(n.f);
  return true;
}

bool Reader::read_f64(double& out) { return ReaderAccess{*this}.read_double(out, "f64"); }

bool Reader::read_any(nlohmann::json& out) { return ReaderAccess{*this}.read_any(out); }

bool Reader::skip_value() { return ReaderAccess{*this}.skip_value(); }

// Looks ahead without consuming the null, though blanks before it are passed, which the later read
// would skip anyway. It raises no fault: a broken word such as nul gives false and is left for the
// real read to refuse.
bool Reader::peek_null() {
  ReaderAccess a{*this};
  if (a.ws() != 'n') return false;
  return text_.substr(pos_, 4) == "null";
}

bool Reader::read_null() {
  ReaderAccess a{*this};
  if (a.ws() < 0) return a.error_peek("EOF while parsing a value");
  if (a.peek() != 'n') return a.invalid_type("unit");
  a.eat();
  return a.ident("ull");
}

bool Reader::read_variant(std::string& out, const std::vector<std::string_view>& variants) {
  ReaderAccess a{*this};
  const int c = a.ws();
  if (c < 0) return a.error_peek("EOF while parsing a value");
  // Unlike read_string, which reports a type fault, this makes a value of another type a syntax
  // fault placed at its first character.
  if (c != '"') return a.error_peek("expected value");
  a.eat();
  if (!a.parse_string(out)) return false;
  for (auto v : variants)
    if (out == v) return true;
  // The list of names is worded by its length: a and b give "expected `a` or `b`", while a, b and
  // c give "expected one of `a`, `b`, `c`". The names appear in the order the caller passed them.
  std::string message = "unknown variant `" + out + "`, ";
  if (variants.empty()) {
    message += "there are no variants";
  } else if (variants.size() == 1) {
    message += "expected `" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    message += "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    message += "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) message += ", ";
      message += "`" + std::string(variants[i]) + "`";
    }
  }
  return fail(std::move(message));
}

// An empty list succeeds without calling each. The callback must read its element to the end,
// since a comma or the closing bracket is expected next. False from it stops the list and is
// passed on, so it should come with a recorded fault.
bool Reader::read_array(const std::function<bool(Reader&, std::size_t)>& each) {
  ReaderAccess a{*this};
  const int c = a.ws();
  if (c < 0) return a.error_peek("EOF while parsing a value");
  if (c != '[') return a.invalid_type("a sequence");
  if (!a.enter()) return false;
  a.eat();
  const bool ok = a.array_items(each);
  a.leave();
  return ok;
}

bool Reader::read_record_impl(std::string_view record_name, const std::vector<FieldSlot>& slots,
                              const std::function<bool(std::size_t)>& read_field) {
  ReaderAccess a{*this};
  const int c = a.ws();
  if (c < 0) return a.error_peek("EOF while parsing a value");
  const std::string struct_name = "struct " + std::string(record_name);
  if (c != '{' && c != '[') return a.invalid_type(struct_name);
  if (!a.enter()) return false;
  a.eat();
  // Both forms hand read_field a slot index, so the caller's field readers serve a record written
  // as an object and one written as a list alike.
  const bool ok =
      c == '[' ? a.record_fields_in_order(struct_name, slots, read_field) : a.record_members(slots, read_field);
  a.leave();
  return ok;
}

// Meant to be called after the top value: blanks may follow it, anything else is refused. A fault
// recorded earlier makes this return false and is not replaced.
bool Reader::finish() {
  ReaderAccess a{*this};
  if (failed_) return false;
  if (a.ws() >= 0) return a.error_peek("trailing characters");
  return true;
}

bool parse_value(std::string_view text, nlohmann::json& out, ReadError& error) {
  Reader reader(text);
  if (reader.read_any(out) && reader.finish()) return true;
  // Does nothing unless a fault is still waiting for its position; it must run before the fault is
  // copied out, or the message would lack its line and column. error is left alone on success.
  reader.place_deferred();
  error = reader.error();
  return false;
}

}  // namespace hm::json

// The writer: generic values with their keys sorted, records in their declared order,
// numbers in their shortest exact form.
#include "core/base/json_writer.hpp"

#include "core/base/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hm::json {

namespace detail {

// The shortest text that reads back as the same double; plain digits for moderate
// exponents, otherwise "1e300" / "1.5e-7", and always a decimal point or an exponent.
std::string format_double(double value) {
  // JSON has no NaN or infinity. Returning here also protects the parsing below, which relies on
  // finding an 'e' in the text.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. The longest such text is 24 characters, so the buffer always suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = false;
  std::size_t p = 0;
  if (sci[0] == '-') {
    negative = true;
    p = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = p; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  // atoi accepts the sign and leading zero that to_chars writes: "1.5e+03" gives digits "15" and
  // exp10 3.
  int exp10 = std::atoi(sci.c_str() + e + 1);
  // digits = d1 d2 ... dn, value = 0.d1...dn * 10^(exp10+1)
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // position of the decimal point
  // For 1500.0, kk is 4 and k is 2, so two zeros follow "15"; for 12.5, kk is 2 and k is -1, so
  // the point falls inside the digits.
  const int k = kk - length;  // exponent applied to the integer digits
  std::string out = negative ? "-" : "";
  // Zero is settled before the exponent cases; negative zero keeps its sign as "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  // The added ".0" keeps a whole number recognisable as floating point. 1e15 (kk 16) is still
  // written out, while 1e16 becomes "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has kk -3, giving "0.", three zeros and "15". At kk -5 the exponent form takes over,
    // as in "1.5e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace detail

namespace {

void write_string(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // The result is the sequence's byte length, with 0 taken as invalid. Only one byte is then
      // skipped, so the bytes after it are examined afresh.
      const std::size_t n = text::utf8_sequence(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // an invalid byte becomes U+FFFD
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Serves both json and ordered_json, which share one value_t enumeration. Nested arrays and
// objects recurse, appending to the same string.
template <class J>
void write_value(std::string& out, const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(value.template get<std::int64_t>()); break;
    // Kept apart from signed integers because values above the int64 maximum would otherwise come
    // out negative.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(value.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += detail::format_double(value.template get<double>()); break;
    case nlohmann::json::value_t::string: write_string(out, value.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Key order is the container's own: sorted for json, insertion order for ordered_json.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string write(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string write(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace hm::json

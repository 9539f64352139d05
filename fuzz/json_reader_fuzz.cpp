// Coverage-guided fuzz target for the request reader: any text, read as a generic
// value and as a record with nested records, lists, optionals and aliases. Beyond the
// sanitizers it checks that a fault always carries a well-formed position and that
// whatever is read writes out and reads back to the same text.
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = hm::json;
using json::Presence;

namespace {

// An element of messages and also the value of extra, so one type is reached both through a list
// and through an optional. Only role is declared without a presence, which makes it the one key
// that must be there.
struct Inner {
  std::string role;
  std::optional<std::string> content;
  std::vector<std::uint32_t> ids;
};

struct Outer {
  std::string capability;
  std::string mode = "local-only";
  bool authorized = false;
  std::optional<std::string> trace;
  std::vector<float> vector;
  std::uint64_t top_k = 5;
  std::int32_t offset = 0;
  double weight = 0;
  std::vector<Inner> messages;
  std::optional<Inner> extra;
  std::string kind;
  nlohmann::json input;
};

// Built on the first call and shared by later ones. The element readers in outer_record call this
// while they read, so neither record depends on the start-up order of globals.
const json::Record<Inner>& inner_record() {
  static const json::Record<Inner> r{
      "Inner",
      {json::field("role", &Inner::role), json::field("content", &Inner::content, Presence::nullable),
       json::field("ids", &Inner::ids, Presence::defaulted)}};
  return r;
}

// The order of the fields is also the order of the positional array form, so moving one changes
// what an array input means.
const json::Record<Outer>& outer_record() {
  static const json::Record<Outer> r{
      "Outer",
      {json::field("capability", &Outer::capability),
       json::field("executionMode", &Outer::mode, Presence::defaulted, {"securityMode", "security_mode"}),
       json::field("cloudAuthorized", &Outer::authorized, Presence::defaulted),
       json::field("traceId", &Outer::trace, Presence::nullable),
       json::field("queryVector", &Outer::vector, Presence::defaulted),
       json::field("topK", &Outer::top_k, Presence::defaulted),
       json::field("offset", &Outer::offset, Presence::defaulted),
       json::field("weight", &Outer::weight, Presence::defaulted),
       json::field_with(
           "messages", &Outer::messages,
           [](json::Reader& rd, std::vector<Inner>& out) {
             return rd.read_vector(out, [](json::Reader& er, Inner& v) { return er.read_record(v, inner_record()); });
           },
           Presence::defaulted),
       json::field_with(
           "extra", &Outer::extra,
           [](json::Reader& rd, std::optional<Inner>& out) {
             return rd.read_optional(out, [](json::Reader& er, Inner& v) { return er.read_record(v, inner_record()); });
           },
           Presence::nullable),
       json::field_with(
           "kind", &Outer::kind,
           [](json::Reader& rd, std::string& out) {
             // A text or a list of texts; anything else matches neither shape.
             if (rd.peek_null())
               return rd.skip_value() && rd.fail_deferred("data did not match any variant of untagged enum Kind");
             // A null never gets here: it is skipped and then failed through fail_deferred, so
             // that generated inputs also reach faults whose position is settled later.
             return rd.read_variant(out, {"a", "b", "c"});
           },
           Presence::defaulted),
       json::field("input", &Outer::input, Presence::defaulted)}};
  return r;
}

[[noreturn]] void fault(const char* what) {
  __builtin_printf("fuzz check failed: %s\n", what);
  std::abort();
}

// "... at line L column C" with L >= 1 and C no more than the text's length.
void check_error(const json::ReadError& error, std::string_view text) {
  const std::string& m = error.message;
  // A message can quote input that itself contains " at line ", so the search runs from the end,
  // where the real position stands.
  const auto at = m.rfind(" at line ");
  if (at == std::string::npos) fault("message without position");
  const auto col = m.find(" column ", at + 9);
  if (col == std::string::npos) fault("message without column");
  // The offsets 9 and 8 are the lengths of " at line " and " column ". strtoul stops at the first
  // non-digit, and gives 0 when there is no digit, which the line check rejects.
  const unsigned long line = std::strtoul(m.c_str() + at + 9, nullptr, 10);
  const unsigned long column = std::strtoul(m.c_str() + col + 8, nullptr, 10);
  if (line < 1 || column > text.size()) fault("position outside the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  nlohmann::json value;
  json::ReadError error;
  if (json::parse_value(text, value, error)) {
    // The first writing settles key order and number form, so the second is compared with it and
    // not with the input: 1e3 becomes 1000.0 and must stay so.
    const std::string written = json::write(value);
    nlohmann::json again;
    json::ReadError error2;
    if (!json::parse_value(written, again, error2)) fault("written value does not read back");
    if (json::write(again) != written) fault("written value changed on the second pass");
  } else {
    check_error(error, text);
  }

  Outer outer;
  if (!json::parse_record(text, outer_record(), outer, error)) {
    check_error(error, text);
    (void)error.full();
  } else {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["capability"] = outer.capability;
    // Only the writing is exercised here, with no reading back: a list element such as 1e300 is
    // held as an infinity and written as null.
    record["vector"] = outer.vector;
    record["input"] = outer.input;
    (void)json::write(record);
  }
  return 0;
}

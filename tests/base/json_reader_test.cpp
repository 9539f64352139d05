// The request reader: messages, paths and positions, the three field kinds, the
// positional form of records, numbers, strings, and the writer's number and key rules.
#include "core/base/json_reader.hpp"
#include "core/base/json_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace json = hm::json;
using json::Presence;

namespace {

// Two optional texts, as the mode switch reads them.
struct ModeRequest {
  // Both members are nullable, so in the object form an absent key and an explicit null both leave
  // the optional empty.
  std::optional<std::string> mode;
  std::optional<std::string> cloud_region;
};

// The name given here, not the C++ type's name, appears in messages such as "expected struct
// UpdateModeRequest with 2 elements". The 2 is the number of fields listed.
const json::Record<ModeRequest>& mode_record() {
  static const json::Record<ModeRequest> r{
      "UpdateModeRequest",
      {json::field("mode", &ModeRequest::mode, Presence::nullable),
       json::field("cloud_region", &ModeRequest::cloud_region, Presence::nullable)}};
  return r;
}

// Neither field is given a presence, so both are required. The nested fault cases rely on that to
// get "missing field `content`" from a list element.
struct Message {
  std::string role;
  std::string content;
};

const json::Record<Message>& message_record() {
  static const json::Record<Message> r{
      "Message", {json::field("role", &Message::role), json::field("content", &Message::content)}};
  return r;
}

// A record with every kind of member: required, aliases, defaults, optionals, lists,
// nested records and a generic value.
struct Sample {
  // The only required member, so "{}" faults on it while the other members may be absent from an
  // object.
  std::string name;
  // The initialisers here and on top_k are the defaults themselves: a defaulted field that is
  // absent leaves its member untouched, so changing one changes what the tests below expect.
  std::string mode = "local-only";
  bool flag = false;
  std::optional<std::string> note;
  std::vector<float> vector;
  std::uint64_t top_k = 5;
  std::vector<Message> messages;
  nlohmann::json input;
};

// Field order and count are part of the expected results. The nullable note stands at index 3,
// after two defaulted fields, and the eight entries give the "with 8 elements" in the length
// faults.
const json::Record<Sample>& sample_record() {
  static const json::Record<Sample> r{
      "Sample",
      {json::field("name", &Sample::name),
       json::field("mode", &Sample::mode, Presence::defaulted, {"securityMode", "security_mode"}),
       json::field("flag", &Sample::flag, Presence::defaulted), json::field("note", &Sample::note, Presence::nullable),
       json::field("queryVector", &Sample::vector, Presence::defaulted),
       json::field("topK", &Sample::top_k, Presence::defaulted),
       json::field_with(
           "messages", &Sample::messages,
           [](json::Reader& rd, std::vector<Message>& out) {
             // Each element is read as a record of its own, which is how a fault inside one gets a
             // path such as messages[0].content.
             return rd.read_vector(out,
                                   [](json::Reader& er, Message& m) { return er.read_record(m, message_record()); });
           },
           Presence::defaulted),
       json::field("input", &Sample::input, Presence::defaulted)}};
  return r;
}

struct FaultCase {
  std::string text;
  json::ReadError::Kind kind;
  std::string reported;  // data faults: "path: message"; syntax faults: the message alone
};

// Reads each text into a fresh T, so nothing left by a failed read reaches the next case. The
// ASSERT leaves only this helper: the remaining cases of the table are dropped, but the calling
// test goes on.
template <class T>
void expect_faults(const json::Record<T>& record, const std::vector<FaultCase>& cases) {
  for (const auto& c : cases) {
    T out{};
    json::ReadError error;
    ASSERT_FALSE(json::parse_record(c.text, record, out, error)) << c.text;
    // The text to compare is picked by the kind that was actually reported. A top-level data fault
    // has no path and reads the same either way, so the separate check of the kind below is what
    // tells the two apart.
    EXPECT_EQ(error.kind == json::ReadError::Kind::syntax ? error.message : error.full(), c.reported) << c.text;
    EXPECT_EQ(error.kind, c.kind) << c.text << " -> " << error.full();
  }
}

constexpr auto syntax = json::ReadError::Kind::syntax;
constexpr auto data = json::ReadError::Kind::data;

}  // namespace

TEST(JsonReader, ReadsObjectAndPositionalForms) {
  ModeRequest out;
  json::ReadError error;
  // The spaces around the object, the unknown key "other" with its nested value and the null for a
  // nullable field must all be accepted in one read.
  ASSERT_TRUE(json::parse_record(R"( {"mode":"local-only","other":[1,{"x":null}],"cloud_region":null} )", mode_record(),
                                 out, error))
      << error.full();
  EXPECT_EQ(out.mode, "local-only");
  EXPECT_FALSE(out.cloud_region.has_value());

  ModeRequest positional;
  // In an array the values go to the fields in the order mode_record lists them, without any
  // names.
  ASSERT_TRUE(json::parse_record(R"(["cloud-online","us"])", mode_record(), positional, error)) << error.full();
  EXPECT_EQ(positional.mode, "cloud-online");
  EXPECT_EQ(positional.cloud_region, "us");

  ModeRequest empty;
  // An empty object is enough for two nullable fields, whereas an empty array is a length fault,
  // as RecordFaults shows.
  ASSERT_TRUE(json::parse_record("{}", mode_record(), empty, error));
  EXPECT_FALSE(empty.mode.has_value());
}

TEST(JsonReader, SampleRecordFieldKinds) {
  Sample out;
  json::ReadError error;
  // security_mode is an alias and must land in mode. The vector mixes a fraction with the integers
  // 1 and -2, and the absent flag and topK must keep their initial values.
  ASSERT_TRUE(json::parse_record(R"({"name":"n","security_mode":"hybrid-ai","note":null,"queryVector":[0.85,1,-2],)"
                                 R"("messages":[{"role":"user","content":"hi"}],"input":{"b":1,"a":[true]}})",
                                 sample_record(), out, error))
      << error.full();
  EXPECT_EQ(out.name, "n");
  EXPECT_EQ(out.mode, "hybrid-ai");
  EXPECT_FALSE(out.flag);
  EXPECT_FALSE(out.note.has_value());
  ASSERT_EQ(out.vector.size(), 3u);
  EXPECT_EQ(out.vector[0], 0.85f);
  EXPECT_EQ(out.top_k, 5u);
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].content, "hi");
  // nlohmann::json keeps object keys sorted, so an input of b then a is written as a then b.
  EXPECT_EQ(json::write(out.input), R"({"a":[true],"b":1})");

  // Positional form: missing trailing defaulted fields keep their defaults; a nullable
  // field must be given (as null at least).
  Sample positional;
  // Four of the eight values are given, the last being the null for note. The four fields after it
  // are all defaulted and may be left out.
  ASSERT_TRUE(json::parse_record(R"(["only-name","cloud-only",true,null])", sample_record(), positional, error))
      << error.full();
  EXPECT_EQ(positional.name, "only-name");
  EXPECT_EQ(positional.mode, "cloud-only");
  EXPECT_EQ(positional.top_k, 5u);
  // The length reported is the index of the first field that may not be left out, not the number
  // of values given. One value is present, mode and flag fall back to their defaults, and note at
  // index 3 stops the read, hence "invalid length 3".
  ASSERT_FALSE(json::parse_record(R"(["only-name"])", sample_record(), positional, error));
  EXPECT_EQ(error.full(), "invalid length 3, expected struct Sample with 8 elements at line 1 column 13");
}

TEST(JsonReader, RecordFaults) {
  // The column is the count of bytes consumed on the line when the fault is raised. In {"mode":5}
  // the number is taken first, giving 9, while in {"mode":[1]} the bracket is still unread, giving
  // 8. A duplicate key faults at the end of the second key, before its value. Reading stops at the
  // first fault, so {"mode":5, reports the wrong type and not the missing end.
  expect_faults(
      mode_record(),
      {
          {"", syntax, "EOF while parsing a value at line 1 column 0"},
          {"   ", syntax, "EOF while parsing a value at line 1 column 3"},
          {"{", syntax, "EOF while parsing an object at line 1 column 1"},
          {R"({"mode":5})", data, "mode: invalid type: integer `5`, expected a string at line 1 column 9"},
          {R"({"mode":5,)", data, "mode: invalid type: integer `5`, expected a string at line 1 column 9"},
          {R"({"mode":[1]})", data, "mode: invalid type: sequence, expected a string at line 1 column 8"},
          {R"({"mode":true})", data, "mode: invalid type: boolean `true`, expected a string at line 1 column 12"},
          {R"({"mode":1.5})", data, "mode: invalid type: floating point `1.5`, expected a string at line 1 column 11"},
          {R"({"mode":"a","mode":"b"})", data, "duplicate field `mode` at line 1 column 18"},
          {R"({"mode":"a",})", syntax, "trailing comma at line 1 column 13"},
          {R"({"mode" "a"})", syntax, "expected `:` at line 1 column 9"},
          {R"({"mode":"a" "b"})", syntax, "expected `,` or `}` at line 1 column 13"},
          {R"({mode:1})", syntax, "key must be a string at line 1 column 2"},
          {R"({"mode":nul})", syntax, "expected ident at line 1 column 12"},
          {R"({"mode":"a"} x)", syntax, "trailing characters at line 1 column 14"},
          {R"({"mode":"a"}})", syntax, "trailing characters at line 1 column 13"},
          {"5", data, "invalid type: integer `5`, expected struct UpdateModeRequest at line 1 column 1"},
          {"\"x\"", data, "invalid type: string \"x\", expected struct UpdateModeRequest at line 1 column 3"},
          {"null", data, "invalid type: null, expected struct UpdateModeRequest at line 1 column 4"},
          {"[]", data, "invalid length 0, expected struct UpdateModeRequest with 2 elements at line 1 column 2"},
          {R"(["a"])", data, "invalid length 1, expected struct UpdateModeRequest with 2 elements at line 1 column 5"},
          {R"(["a","b","c"])", syntax, "trailing characters at line 1 column 10"},
          {R"(["a","b",])", syntax, "trailing comma at line 1 column 10"},
          {"{\n\"mode\":\n  7}", data, "mode: invalid type: integer `7`, expected a string at line 3 column 3"},
      });
}

TEST(JsonReader, NestedPathsAndMissingFields) {
  // A duplicate is reported under the field's main name even when the second key is an alias: mode
  // followed by securityMode gives "duplicate field `mode`". For topK, 1e3 is a wrong type because
  // an exponent makes it a floating point value, -1 is an integer with a wrong value, and 1e400 is
  // a syntax fault since it fits no double. A missing field is noticed only after the closing
  // brace, so "{}" reports column 2.
  expect_faults(
      sample_record(),
      {
          {"{}", data, "missing field `name` at line 1 column 2"},
          {R"({"name":"n","mode":"a","securityMode":"b"})", data, "duplicate field `mode` at line 1 column 37"},
          {R"({"name":"n","messages":[{"role":"u","content":5}]})", data,
           "messages[0].content: invalid type: integer `5`, expected a string at line 1 column 47"},
          {R"({"name":"n","messages":[{"role":"u","content":"c"},{"role":"u"}]})", data,
           "messages[1]: missing field `content` at line 1 column 63"},
          {R"({"name":"n","queryVector":[1,2,"x"]})", data,
           "queryVector[2]: invalid type: string \"x\", expected f32 at line 1 column 34"},
          {R"({"name":"n","mode":null})", data, "mode: invalid type: null, expected a string at line 1 column 23"},
          {R"({"name":"n","topK":1e3})", data,
           "topK: invalid type: floating point `1000.0`, expected u64 at line 1 column 22"},
          {R"({"name":"n","topK":-1})", data, "topK: invalid value: integer `-1`, expected u64 at line 1 column 21"},
          {R"({"name":"n","topK":1e400})", syntax, "number out of range at line 1 column 24"},
          {R"({"name":"n","input":{"a":tru}})", syntax, "expected ident at line 1 column 29"},
          {R"({"name":"n","x":{"a":tru}})", syntax, "expected ident at line 1 column 25"},
          {"[]", data, "invalid length 0, expected struct Sample with 8 elements at line 1 column 2"},
      });
}

TEST(JsonReader, DepthLimit) {
  // Gives balanced arrays around nothing: nested(2) is "[[]]". With no other bytes in front, the
  // column of an opening bracket equals its depth.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  nlohmann::json value;
  json::ReadError error;
  // 128 levels are the most that is accepted. The pair 128 and 129 pins the limit from both sides,
  // and the fault falls on the 129th opening bracket, hence column 129.
  EXPECT_TRUE(json::parse_value(nested(128), value, error)) << error.full();
  ASSERT_FALSE(json::parse_value(nested(129), value, error));
  EXPECT_EQ(error.message, "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error.kind, syntax);

  // Skipped values are held to the same limit.
  Sample out;
  // The deep value sits under a key that sample_record does not know, so it goes through the
  // skipping code and not the generic reader. Without a limit there too, a deeply nested unknown
  // value would pass.
  const std::string deep = R"({"name":"n","unknown":)" + nested(129) + "}";
  ASSERT_FALSE(json::parse_record(deep, sample_record(), out, error));
  EXPECT_EQ(error.kind, syntax);
  EXPECT_NE(error.message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, GenericValues) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The integers cover the 64-bit edges: 18446744073709551615 stays an integer, and one more
  // becomes a double written as 1.8446744073709552e19. -0 turns into a double because an integer
  // cannot keep the sign. 1e15 is written out in full and 1e16 with an exponent. A surrogate pair
  // is joined into one four-byte character. A repeated key keeps its last value here, where a
  // record would fault on a known field.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"d":-2,"c":1.5}})", R"({"a":{"c":1.5,"d":-2},"b":1})"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-0", "-0.0"},
      {"1e3", "1000.0"},
      {"0.00001", "0.00001"},
      {"1e-7", "1e-7"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {R"("a\u00e9\ud83d\ude00\n\"")", "\"a\xC3\xA9\xF0\x9F\x98\x80\\n\\\"\""},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    nlohmann::json value;
    json::ReadError error;
    ASSERT_TRUE(json::parse_value(c.text, value, error)) << c.text << ": " << error.full();
    // The value is compared through its written form, which also shows whether a number was stored
    // as an integer or as a double: 1000.0 rather than 1000.
    EXPECT_EQ(json::write(value), c.written) << c.text;
  }
}

TEST(JsonReader, SyntaxFaults) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"truex", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\n\n  }", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    nlohmann::json value;
    json::ReadError error;
    ASSERT_FALSE(json::parse_value(c.text, value, error)) << c.text;
    EXPECT_EQ(error.message, c.message) << c.text;
    // No expected type is involved in a generic read, so every fault in this table must be of the
    // syntax kind.
    EXPECT_EQ(error.kind, syntax) << c.text;
  }
}

TEST(JsonWriter, NumbersAndStrings) {
  nlohmann::json value = nlohmann::json::object();
  // The float is widened before it is stored, so the writer prints the digits of that double,
  // 0.8500000238418579, and not 0.85.
  value["score"] = static_cast<double>(0.85f);
  value["whole"] = 1.0;
  // JSON has no form for NaN or an infinity, so both must come out as null.
  value["nan"] = std::nan("");
  value["inf"] = std::numeric_limits<double>::infinity();
  // The literal is split because b is a hex digit and would otherwise be taken into the \xFF
  // escape. The ill-formed byte must be written as U+FFFD, the bytes EF BF BD.
  value["bad"] = std::string(
      "a\xFF"
      "b");
  value["ctl"] = std::string("\x01\x1f/");
  // The keys appear sorted and not in the order of assignment, because value is a plain
  // nlohmann::json.
  EXPECT_EQ(json::write(value),
            R"({"bad":"a)"
            "\xEF\xBF\xBD"
            R"(b","ctl":"\u0001\u001f/","inf":null,"nan":null,"score":0.8500000238418579,"whole":1.0})");

  // ordered_json keeps the order of insertion, and the writer must keep it too, in the nested
  // object as well: z before a, and y before b.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["z"] = 1;
  record["a"] = nlohmann::ordered_json::object({{"y", 2}, {"b", 3}});
  EXPECT_EQ(json::write(record), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonReader, ValueReaderMessages) {
  // One reader call per case on the whole text; the message of the first fault.
  using Read = std::function<bool(json::Reader&)>;
  // These readers differ only in the type they ask for. The value read is dropped, since a case
  // looks only at success and at the message.
  const Read u64 = [](json::Reader& r) {
    std::uint64_t v;
    return r.read_u64(v);
  };
  const Read u32 = [](json::Reader& r) {
    std::uint32_t v;
    return r.read_u32(v);
  };
  const Read u16 = [](json::Reader& r) {
    std::uint16_t v;
    return r.read_u16(v);
  };
  const Read i32 = [](json::Reader& r) {
    std::int32_t v;
    return r.read_i32(v);
  };
  const Read i64 = [](json::Reader& r) {
    std::int64_t v;
    return r.read_i64(v);
  };
  const Read f32 = [](json::Reader& r) {
    float v;
    return r.read_f32(v);
  };
  const Read boolean = [](json::Reader& r) {
    bool v;
    return r.read_bool(v);
  };
  const Read text = [](json::Reader& r) {
    std::string v;
    return r.read_string(v);
  };
  // The element reader is passed in, so a fault can come from the list itself, as for null, or
  // from one element, as for the 1 in ["a",1].
  const Read list = [](json::Reader& r) {
    std::vector<std::string> v;
    return r.read_vector(v, [](json::Reader& e, std::string& s) { return e.read_string(s); });
  };
  struct Case {
    // A pointer and not a copy, because std::function objects cannot be compared with each other
    // and the loop has to recognise the text reader by its address.
    const Read* read;
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {&u64, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {&u64, "1e300", "invalid type: floating point `1e300`, expected u64 at line 1 column 5"},
      {&u64, "2.5e-7", "invalid type: floating point `2.5e-7`, expected u64 at line 1 column 6"},
      {&u64, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {&u64, "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {&u64, "\"e\\u0301\\u200b\u00e9\"",
       "invalid type: string \"e\\u{301}\\u{200b}\u00e9\", expected u64 at line 1 column 17"},
      {&u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {&u16, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {&i32, "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {&i32, "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {&i64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {&f32, "true", "invalid type: boolean `true`, expected f32 at line 1 column 4"},
      {&f32, "{}", "invalid type: map, expected f32 at line 1 column 0"},
      {&boolean, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {&boolean, "  nul", "EOF while parsing a value at line 1 column 5"},
      {&text, "\"a\\\"b\\\\c\\n\\u0001\"",
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u64 at line 1 column 17"},
      {&text, "[]", "invalid type: sequence, expected a string at line 1 column 0"},
      {&list, "null", "invalid type: null, expected a sequence at line 1 column 4"},
      {&list, "[\"a\",1]", "invalid type: integer `1`, expected a string at line 1 column 6"},
  };
  for (const auto& c : cases) {
    json::Reader reader(c.text);
    // The text case reads a string successfully, then asks for a number at its end:
    // it checks how a read text is quoted in a message.
    if (c.read == &text && c.text.front() == '"') {
      // Only the quoted text case comes here. "[]" uses the same reader but must fail, so it takes
      // the ordinary route below.
      std::string s;
      ASSERT_TRUE(reader.read_string(s)) << c.text;
      // The first reader has already consumed the text, so a new one starts at the first byte,
      // meets the same string as a wrong type and has to quote it.
      json::Reader again(c.text);
      std::uint64_t v;
      ASSERT_FALSE(again.read_u64(v));
      EXPECT_EQ(again.error().message, c.message) << c.text;
      continue;
    }
    // finish is reached only when the read succeeds, so text left over after a good value would
    // count as a fault as well.
    ASSERT_FALSE((*c.read)(reader) && reader.finish()) << c.text;
    EXPECT_EQ(reader.error().message, c.message) << c.text;
  }
}

TEST(JsonReader, VariantsAndDeferredFaults) {
  // A unit enumeration and a value that must match one of several shapes.
  struct Choice {
    // kind has no presence and is required, while notes and after are defaulted. Having after
    // behind notes lets a deferred fault occur both in the middle of an object and at its end.
    std::string kind;
    std::string notes;
    std::string after;
  };
  static const json::Record<Choice> record{
      "Choice",
      {json::field_with("kind", &Choice::kind,
                        [](json::Reader& r, std::string& out) {
                          // Another text is a data fault that lists the allowed names in this
                          // order. A value that is no text, such as 5, is a syntax fault instead.
                          return r.read_variant(out, {"one", "two", "three"});
                        }),
       json::field_with(
           "notes", &Choice::notes,
           [](json::Reader& r, std::string& out) {
             // The whole value is read before the shapes are tried.
             if (!r.peek_null()) return r.read_string(out);
             // The null has to be consumed first, because the position of a deferred fault depends
             // on where the reader gets to after the value.
             return r.read_null() && r.fail_deferred("data did not match any variant of untagged enum Notes");
           },
           Presence::defaulted),
       json::field("after", &Choice::after, Presence::defaulted)}};
  // In {"kind":"one","notes":null} the null ends at column 26 and the fault is placed at 27, on
  // the closing brace. With a space and a comma after the null it is again 27, past the space but
  // before the comma. In the array form the path is the index, [1], and not the field's name.
  expect_faults(record, {
                            {R"({"kind":"four"})", data,
                             "kind: unknown variant `four`, expected one of `one`, `two`, `three` at line 1 column 14"},
                            {R"({"kind":5})", syntax, "expected value at line 1 column 9"},
                            // Placed after the record's closing brace when the field is the last one, and
                            // before the comma otherwise.
                            {R"({"kind":"one","notes":null})", data,
                             "notes: data did not match any variant of untagged enum Notes at line 1 column 27"},
                            {R"({"kind":"one","notes":null ,"after":"x"})", data,
                             "notes: data did not match any variant of untagged enum Notes at line 1 column 27"},
                            {R"(["one",null])", data,
                             "[1]: data did not match any variant of untagged enum Notes at line 1 column 12"},
                        });
}

TEST(JsonReader, SkippedValuesFollowTheirOwnRules) {
  // Unknown keys are skipped with a lighter check: texts are not decoded, and a comma
  // before a closing bracket reads as a missing value.
  struct Case {
    std::string text;
    bool ok;
    std::string message;
  };
  // The skipped value starts at column 17. 1e999 passes because its size is never worked out, and
  // so do a lone surrogate and a raw \xFF byte, which the generic reader refuses. Escape letters
  // and the grammar of numbers are still checked: \q, 01 and 1. all fault. [1,] reports "expected
  // value" here, where the generic reader says "trailing comma".
  const std::vector<Case> cases = {
      {R"({"name":"n","x":"\ud800 \u0000 )"
       "\xFF"
       R"("})",
       true, ""},
      {R"({"name":"n","x":[1,2,{"a":[]}],"y":-0.5e+3})", true, ""},
      {R"({"name":"n","x":1e999})", true, ""},
      {R"({"name":"n","x":[1,]})", false, "expected value at line 1 column 20"},
      {R"({"name":"n","x":{"a":1,}})", false, "key must be a string at line 1 column 24"},
      {R"({"name":"n","x":"\q"})", false, "invalid escape at line 1 column 19"},
      {R"({"name":"n","x":01})", false, "invalid number at line 1 column 18"},
      {R"({"name":"n","x":-})", false, "invalid number at line 1 column 18"},
      {R"({"name":"n","x":1.})", false, "invalid number at line 1 column 19"},
      {R"({"name":"n","x":[1 2]})", false, "expected `,` or `]` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    Sample out;
    json::ReadError error;
    // Success is compared as well as failure, so a check that became stricter would show up in the
    // first three cases.
    EXPECT_EQ(json::parse_record(c.text, sample_record(), out, error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(error.message, c.message) << c.text;
      EXPECT_EQ(error.kind, syntax) << c.text;
    }
  }
}

TEST(JsonReader, Float32Conversion) {
  // A fraction or exponent is read as a double first, then rounded to the nearest f32;
  // beyond the range an infinity of that sign.
  const float inf = std::numeric_limits<float>::infinity();
  // The largest finite float, about 3.40282347e38. The next step would be 2^128, and the cases
  // around it show where rounding turns into an infinity.
  const float max = std::numeric_limits<float>::max();
  struct Case {
    std::string text;
    float value;
  };
  // 3.4028235677973366e38 lies halfway between the largest float and 2^128, and the tie goes to
  // the even side, which is out of range and so an infinity. 3.40282356e38 is just below and still
  // gives the largest float. 1e-50 is under half of the smallest subnormal and becomes 0. 16777217
  // is 2^24 + 1 and ties down to 16777216.
  const std::vector<Case> cases = {
      {"0.85", 0.85f},
      {"16777217", 16777216.0f},
      {"-3", -3.0f},
      {"3.4028235e38", max},
      {"3.4028235677973366e38", inf},
      {"3.40282356e38", max},
      {"3.5e38", inf},
      {"-1e39", -inf},
      {"1e300", inf},
      {"1e-50", 0.0f},
      {"18446744073709551615", 18446744073709551616.0f},
  };
  for (const auto& c : cases) {
    json::Reader reader(c.text);
    // Starts at 1, which no case expects, so a read that reports success without storing a value
    // is caught, even where 0 is the right answer.
    float v = 1;
    ASSERT_TRUE(reader.read_f32(v) && reader.finish()) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

// An integer is rounded once, from its 64-bit value to the nearest f32 (ties to even).
// Rounding through a double first lands one step off for the marked cases: the double
// rounds to the halfway point, then the tie goes to the even neighbour.
TEST(JsonReader, IntegersGoStraightToTheNearestFloat32) {
  struct Case {
    std::string text;
    float value;
  };
  // A float has 24 significant bits, so from 2^60 upwards its values are 2^37 apart and 2^60 +
  // 2^36 is a halfway point. Doubles there are 256 apart, so going through one would drop the
  // final + 1, leave an exact tie and end at 2^60. The right answer is the next float, 2^60 +
  // 2^37, written 0x1.000002p60f. At 2^63 the same holds with a step of 2^40 and a halfway point
  // of 2^39.
  const std::vector<Case> cases = {
      {"1152921573326323713", 0x1.000002p60f},    // 2^60 + 2^36 + 1: via a double, 2^60
      {"1152921573326323712", 0x1p60f},           // 2^60 + 2^36, the tie itself: even
      {"1152921573326323711", 0x1p60f},           // just below the tie
      {"1152921710765277183", 0x1.000002p60f},    // 2^60 + 3 * 2^36 - 1: via a double, 2^60 + 2^38
      {"-1152921573326323713", -0x1.000002p60f},  // the same below zero
      {"-1152921710765277183", -0x1.000002p60f},
      {"9223372586610589697", 0x1.000002p63f},    // 2^63 + 2^39 + 1, beyond the signed range
      {"-9223371761976868863", -0x1.fffffep62f},  // -(2^63 - 2^38 - 1): via a double, -2^63
      {"-9223371761976868864", -0x1p63f},         // the tie: even
      {"18446744073709551615", 0x1p64f},          // the largest unsigned value
      {"9223372036854775807", 0x1p63f},           // the largest signed value
      {"-9223372036854775808", -0x1p63f},         // the smallest signed value
      {"-9223372036854775809", -0x1p63f},         // below it: a floating point value
      {"16777217", 16777216.0f},                  // 2^24 + 1, the first integer a float misses
      {"16777219", 16777220.0f},
      {"0", 0.0f},
  };
  for (const auto& c : cases) {
    json::Reader reader(c.text);
    float v = 1;
    ASSERT_TRUE(reader.read_f32(v) && reader.finish()) << c.text;
    // Exact equality is needed: EXPECT_FLOAT_EQ tolerates a few steps of difference and would let
    // the one-step error through that these cases look for.
    EXPECT_EQ(v, c.value) << c.text;
  }
  // The same rule for a list of floats in a record.
  json::Reader reader("[1152921573326323713,-1152921710765277183]");
  std::vector<float> list;
  // The list hands each element to read_f32, so the elements must be rounded just as the single
  // values above are.
  ASSERT_TRUE(reader.read_vector(list, [](json::Reader& r, float& v) { return r.read_f32(v); }));
  // ElementsAre checks the number of elements too, so a lost or an extra one fails here.
  EXPECT_THAT(list, ::testing::ElementsAre(0x1.000002p60f, -0x1.000002p60f));
}

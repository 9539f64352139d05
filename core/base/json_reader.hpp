// The one reader for request records: a one-pass pull parser over the request text,
// driven by a description of each record's fields. Its messages follow one family
// ("missing field `x` at line 1 column 2", "invalid type: integer `5`, expected a
// string at line 1 column 9", ...), each ending with the line and column of the fault,
// and a fault below the top level carries the path of the failing field
// (`messages[0].content`). The first fault in the text decides.
//
// This header stays free of std::expected so clang 14 (the fuzzer's compiler) can use it.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm::json {

struct ReadError {
  enum class Kind {
    syntax,  // not well-formed JSON: the 400 rejection
    data,    // well-formed but does not fit the record: the 422 rejection
  };
  Kind kind = Kind::syntax;
  // The field path ("" at the top level), e.g. "messages[0].content".
  std::string path;
  // The reader's message with its position, without the path:
  // "invalid type: integer `5`, expected a string at line 1 column 9".
  std::string message;
  // "path: message", or the message alone at the top level.
  std::string full() const { return path.empty() ? message : path + ": " + message; }
};

class Reader;

// How a field treats absence and null. In the array form of a record, a defaulted
// field may be left off the end; required and nullable ones must be given (null at
// least), or the record fails with "invalid length N, expected struct X with M elements".
// A defaulted std::optional member reads null as none (absent keeps the default).
enum class Presence {
  required,   // absent: "missing field `x`"; null: invalid type
  defaulted,  // absent: the record's default value stays; null: invalid type
  nullable,   // absent or null: none (the member keeps its default, normally an empty optional)
};

template <class T>
struct Field {
  std::string_view name;                  // the main name, used in messages
  std::vector<std::string_view> aliases;  // further names sharing the main name's slot
  Presence presence = Presence::required;
  // Reads the value at the reader's position into the record. Not called for null on
  // a nullable field. Returns false after the reader recorded a fault.
  std::function<bool(Reader&, T&)> read;
};

template <class T>
struct Record {
  std::string_view name;  // the record's type name, as in "expected struct Name"
  std::vector<Field<T>> fields;
};

class Reader {
 public:
  explicit Reader(std::string_view text);

  // Each value reader consumes exactly one JSON value (after leading white space) and
  // returns false with a recorded fault when the value is malformed or has another type.
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u16(std::uint16_t& out);
  bool read_i64(std::int64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_f32(float& out);   // any JSON number, rounded to f32
  bool read_f64(double& out);  // any JSON number
  // Any value as a generic value (objects keep every key; numbers keep their kind:
  // unsigned, signed or floating point).
  bool read_any(nlohmann::json& out);
  // Checks and skips one value (syntax and depth are still checked).
  bool skip_value();
  // Whether the next value is the literal null, without consuming it. A malformed
  // literal is left for the value reader to report.
  bool peek_null();
  // Consumes a null literal (call after peek_null() was true).
  bool read_null();

  // A JSON array; each(reader, index) reads one element. The element's path gets "[i]".
  bool read_array(const std::function<bool(Reader&, std::size_t)>& each);

  template <class T, class F>
  bool read_vector(std::vector<T>& out, F&& elem) {
    out.clear();
    return read_array([&](Reader& r, std::size_t) {
      T value{};
      if (!elem(r, value)) return false;
      out.push_back(std::move(value));
      return true;
    });
  }

  // null gives none; anything else is read by elem.
  template <class T, class F>
  bool read_optional(std::optional<T>& out, F&& elem) {
    if (peek_null()) {
      out.reset();
      return read_null();
    }
    T value{};
    if (!elem(*this, value)) return false;
    out = std::move(value);
    return true;
  }

  // A record given as an object (or as an array of its fields in declared order).
  template <class T>
  bool read_record(T& out, const Record<T>& record);

  // Records a data fault at the current position (after the value just read), with the
  // current path: for checks the value readers cannot make, e.g.
  // fail("unknown variant `x`, expected `a` or `b`"). The first fault stays: later
  // calls change nothing. All of these return false, so `return r.fail(...)` reads well.
  bool fail(std::string message);
  // "invalid value: {found}, expected {expected}" for the value just read.
  bool fail_invalid_value(std::string_view found, std::string_view expected);
  // Records a data fault whose position is only fixed once the enclosing record or
  // list has looked for its closing character (as for a value that matched none of
  // several accepted shapes): "data did not match any variant of untagged enum X".
  bool fail_deferred(std::string message);
  // Gives a deferred fault its position (the reader's current one). Container readers
  // do this themselves; parse_record and parse_value call it before handing out the error.
  void place_deferred();

  // A text that must be one of `variants` (a unit enumeration): anything but a string
  // is "expected value"; another text is "unknown variant `x`, expected `a` or `b`".
  bool read_variant(std::string& out, const std::vector<std::string_view>& variants);

  // After the top-level value: only white space may follow ("trailing characters").
  bool finish();

  const ReadError& error() const { return error_; }
  bool failed() const { return failed_; }

  // --- used by read_record; not for direct use -----------------------------------
  enum class Container { object, array, none };
  struct FieldSlot {
    std::string_view name;
    const std::vector<std::string_view>* aliases;
    Presence presence;
  };
  // Reads the record's structure, calling read_field(index) to read a field's value
  // at the reader's position; returns the filled-in flags or false.
  bool read_record_impl(std::string_view record_name, const std::vector<FieldSlot>& slots,
                        const std::function<bool(std::size_t)>& read_field);

 private:
  friend struct ReaderAccess;
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool deferred_ = false;  // error_ waits for its position
  ReadError error_;
  std::vector<std::string> path_;  // path segments: ".key" or "[i]"

 public:
  // Implementation helpers, public for the .cpp's free functions.
  std::size_t position() const { return pos_; }
  std::string_view text() const { return text_; }
  void push_path(std::string segment) { path_.push_back(std::move(segment)); }
  void push_key(std::string_view key);  // a member: joined with "."
  void push_index(std::size_t index);   // an element: "[i]"
  void pop_path() { path_.pop_back(); }
  std::string current_path() const;
  bool fail_at(ReadError::Kind kind, std::string message, std::size_t at);
  std::string position_text(std::size_t at) const;  // " at line L column C"
  void set_position(std::size_t pos) { pos_ = pos; }
  int& depth() { return depth_; }
};

template <class T>
bool Reader::read_record(T& out, const Record<T>& record) {
  std::vector<FieldSlot> slots;
  slots.reserve(record.fields.size());
  for (const auto& f : record.fields) slots.push_back({f.name, &f.aliases, f.presence});
  return read_record_impl(record.name, slots, [&](std::size_t i) { return record.fields[i].read(*this, out); });
}

// Reads a whole text as one record: the value, then only white space.
template <class T>
bool parse_record(std::string_view text, const Record<T>& record, T& out, ReadError& error) {
  Reader reader(text);
  if (reader.read_record(out, record) && reader.finish()) return true;
  reader.place_deferred();
  error = reader.error();
  return false;
}

// Reads a whole text as one generic value (the same syntax rules and messages).
bool parse_value(std::string_view text, nlohmann::json& out, ReadError& error);

namespace detail {
// The nearest f32 to a double; beyond the f32 range an infinity of the same sign.
float nearest_f32(double value);
}  // namespace detail

// Field helpers for the common member kinds: field("name", &T::member, Presence).
namespace detail {
template <class M>
bool read_member(Reader& r, M& m);
template <>
inline bool read_member(Reader& r, std::string& m) {
  return r.read_string(m);
}
template <>
inline bool read_member(Reader& r, bool& m) {
  return r.read_bool(m);
}
template <>
inline bool read_member(Reader& r, std::uint64_t& m) {
  return r.read_u64(m);
}
template <>
inline bool read_member(Reader& r, std::uint32_t& m) {
  return r.read_u32(m);
}
template <>
inline bool read_member(Reader& r, std::uint16_t& m) {
  return r.read_u16(m);
}
template <>
inline bool read_member(Reader& r, std::int64_t& m) {
  return r.read_i64(m);
}
template <>
inline bool read_member(Reader& r, std::int32_t& m) {
  return r.read_i32(m);
}
template <>
inline bool read_member(Reader& r, float& m) {
  return r.read_f32(m);
}
template <>
inline bool read_member(Reader& r, double& m) {
  return r.read_f64(m);
}
template <>
inline bool read_member(Reader& r, nlohmann::json& m) {
  return r.read_any(m);
}
}  // namespace detail

// A field stored in a plain member (std::string, bool, integers, floats, nlohmann::json),
// or in std::optional of one (then null reads as none), or std::vector of one.
template <class T, class M>
Field<T> field(std::string_view name, M T::*member, Presence presence = Presence::required,
               std::vector<std::string_view> aliases = {}) {
  Field<T> f;
  f.name = name;
  f.aliases = std::move(aliases);
  f.presence = presence;
  f.read = [member](Reader& r, T& record) -> bool {
    auto& m = record.*member;
    if constexpr (requires {
                    typename M::value_type;
                    m.has_value();
                  }) {
      return r.read_optional(m, [](Reader& rr, typename M::value_type& v) { return detail::read_member(rr, v); });
    } else if constexpr (requires {
                           typename M::value_type;
                           m.push_back(typename M::value_type{});
                         } &&
                         !std::is_same_v<M, std::string> && !std::is_same_v<M, nlohmann::json>) {
      return r.read_vector(m, [](Reader& rr, typename M::value_type& v) { return detail::read_member(rr, v); });
    } else {
      return detail::read_member(r, m);
    }
  };
  return f;
}

// A field read by a function of its own: field_with("inner", &T::inner,
// [](Reader& r, Inner& v) { return r.read_record(v, inner_record()); }, Presence::defaulted).
template <class T, class M, class F>
Field<T> field_with(std::string_view name, M T::*member, F read, Presence presence = Presence::required,
                    std::vector<std::string_view> aliases = {}) {
  Field<T> f;
  f.name = name;
  f.aliases = std::move(aliases);
  f.presence = presence;
  f.read = [member, read](Reader& r, T& record) -> bool { return read(r, record.*member); };
  return f;
}

}  // namespace hm::json

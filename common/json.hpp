// JSON for the engine: one document type for reading and writing.
//
// Reading follows the platform rules used across the engine's files and
// requests: member names match without regard to ASCII letter case, the last
// of duplicate members wins, unknown members are ignored, and a value of the
// wrong JSON type (a fraction or a string where an integer belongs) is an
// error. Objects keep their members in input order, duplicates included.
//
// Writing is ours, because the escaping is part of the file and wire formats:
// '<', '>' and '&' become \u003c, \u003e and \u0026, U+2028 and U+2029 are
// escaped, and invalid UTF-8 becomes \ufffd. Objects are written in the
// order of their members; SortedByKey() gives ascending byte order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tw::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A number that is not a 64-bit signed integer literal (a fraction, an
// exponent, or an integer out of range).
struct Number {
  double Value;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, Number, std::string, Array, Object>;

  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(Number n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }
  const Storage& Variant() const { return v_; }
  Storage& Variant() { return v_; }

  template <class T>
  const T* Get() const { return std::get_if<T>(&v_); }
  template <class T>
  T* Get() { return std::get_if<T>(&v_); }

  // The JSON kind as a word, for error texts ("string", "number", ...).
  std::string_view KindName() const;

 private:
  Storage v_;
};

struct Member {
  std::string Key;
  json::Value Value;
};

// Defined here, where Member is complete.
inline Value::Value() : v_(nullptr) {}
inline Value::Value(std::nullptr_t) : v_(nullptr) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::int64_t i) : v_(i) {}
inline Value::Value(Number n) : v_(n) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// Parses exactly one JSON value; anything but white space after it is an error.
Result<Value> Parse(std::string_view text);

// Parses the first JSON value of text and ignores whatever follows it.
Result<Value> ParseFirst(std::string_view text);

enum class Style { Compact, Indented };

// Encodes the value. Indented uses two spaces per level and no trailing newline.
std::string Encode(const Value& v, Style style = Style::Compact);

// Appends one JSON string literal with the engine's escaping.
void appendString(std::string& out, std::string_view s);

// The members in ascending byte order of their keys (stable for equal keys).
Object SortedByKey(Object members);

// The last member whose name matches key without regard to ASCII case, or null.
const Value* Find(const Object& obj, std::string_view key);

// Reads members of one object into typed fields. Absent members and null
// leave the field as it was and report "not present"; a value of another
// JSON type is an error.
class Fields {
 public:
  // Fails unless v is an object (or null, which reads as an empty object).
  static Result<Fields> Of(const Value& v);

  Result<bool> Str(std::string_view key, std::string& out) const;
  Result<bool> Integer(std::string_view key, std::int64_t& out) const;
  Result<bool> Boolean(std::string_view key, bool& out) const;

 private:
  explicit Fields(const Object* obj) : obj_(obj) {}
  const Object* obj_;
};

}  // namespace tw::json

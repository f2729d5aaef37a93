/*
 * Turns JSON text into Value trees and back, and reads typed fields out of objects. Parsing
 * repairs invalid UTF-8, then lets the nlohmann tokenizer drive Builder, which assembles
 * containers on a stack and keeps members in input order, duplicates included. Encoding walks the
 * tree recursively, with appendString doing the escaping. Lookups ignore ASCII case and settle
 * duplicates themselves: Find takes the last match, while the Fields readers go through all
 * matches in order.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace tw::json {

// The numbers follow the order of the variant's alternatives, so a change there must be repeated
// here. Integers and floating-point numbers share one name.
std::string_view Value::KindName() const {
  switch (v_.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: case 3: return "number";
    case 4: return "string";
    case 5: return "array";
    default: return "object";
  }
}

namespace {

// Counts open containers: 512 nested arrays parse and the 513th fails. The limit also bounds the
// recursion of encodeInto for parsed values.
constexpr std::size_t kMaxDepth = 512;

// Builds a Value from the tokenizer's events, keeping every member in input
// order. Containers under construction live on an explicit stack.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value Root;
  std::string Error;

  bool null() override { return add(nullptr); }
  bool boolean(bool b) override { return add(b); }
  bool number_integer(number_integer_t i) override { return add(static_cast<std::int64_t>(i)); }
  bool number_unsigned(number_unsigned_t u) override {
    // Values up to 9223372036854775807 stay exact integers. One more, 9223372036854775808, no
    // longer fits int64 and is kept as a double, which may round large values.
    if (u <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return add(static_cast<std::int64_t>(u));
    }
    return add(Number{static_cast<double>(u)});
  }
  bool number_float(number_float_t f, const string_t& /*text*/) override { return add(Number{f}); }
  bool string(string_t& s) override { return add(std::move(s)); }
  bool binary(binary_t& /*b*/) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t /*n*/) override { return open(Object{}); }
  bool key(string_t& k) override {
    // The key waits in its object's frame until the value is complete. A nested container gets a
    // frame of its own, so its keys cannot overwrite this one.
    stack_.back().Key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*n*/) override { return open(Array{}); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*last*/,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (const auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return fail(std::string(what));
  }

 private:
  struct Frame {
    Value Container;
    std::string Key;
  };
  std::vector<Frame> stack_;

  // Returning false tells the tokenizer to stop, and parseWith then reports the stored text.
  bool fail(std::string text) {
    Error = std::move(text);
    return false;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail("exceeded max depth");
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }
  // The frame is popped before add, so the finished container lands in its parent, or in Root when
  // none is left. For {"a":[1]}, the array goes under "a" first, then the object becomes Root.
  bool close() {
    Value done = std::move(stack_.back().Container);
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      Root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* arr = top.Container.Get<Array>()) {
      arr->push_back(std::move(v));
    } else {
      // The frames hold arrays or objects only, so a container that is not an array must be an
      // object with its key already set.
      top.Container.Get<Object>()->push_back(Member{std::move(top.Key), std::move(v)});
      top.Key.clear();
    }
    return true;
  }
};

// Invalid UTF-8 inside the input reads as U+FFFD, byte by byte.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    // Size 1 marks a byte that does not decode. A genuine U+FFFD in the input takes three bytes
    // and is copied unchanged.
    if (d.Rune == kReplacementChar && d.Size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.Size));
    }
    i += d.Size;
  }
  return out;
}

Result<Value> parseWith(std::string_view text, bool strict) {
  // Declared outside the if because text may point into it for the whole parse.
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = replaceInvalidUtf8(text);
    text = repaired;
  }
  Builder b;
  // With strict false the parse ends after the first value and ignores what follows: "1 x" gives
  // 1, while strict parsing rejects it.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                            nlohmann::json::input_format_t::json, strict);
  if (!ok) return Fail(Error::Msg("invalid JSON: " + (b.Error.empty() ? std::string("syntax error") : b.Error)));
  return std::move(b.Root);
}

void appendNumber(std::string& out, double d) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Writes the shortest digits that read back as the same double, so 0.1 stays "0.1". A whole
  // value such as 3.0 prints as "3" and parses back as an integer.
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// depth is the level of the container itself: its elements are indented one level deeper and its
// closing bracket returns to depth. Indented, [1] at depth 0 becomes "[", "  1" and "]" on three
// lines. Empty containers stay on one line as "[]" or "{}".
void encodeInto(std::string& out, const Value& v, Style style, int depth) {
  const bool indent = style == Style::Indented;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // The longest int64, -9223372036854775808, takes 20 characters.
          char buf[24];
          const auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, Number>) {
          appendNumber(out, x.Value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (indent) appendIndent(out, depth + 1);
            encodeInto(out, x[i], style, depth + 1);
          }
          if (indent && !x.empty()) appendIndent(out, depth);
          out.push_back(']');
        } else {
          out.push_back('{');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (indent) appendIndent(out, depth + 1);
            appendString(out, x[i].Key);
            out += indent ? ": " : ":";
            encodeInto(out, x[i].Value, style, depth + 1);
          }
          if (indent && !x.empty()) appendIndent(out, depth);
          out.push_back('}');
        }
      },
      v.Variant());
}

}  // namespace

Result<Value> Parse(std::string_view text) { return parseWith(text, true); }
Result<Value> ParseFirst(std::string_view text) { return parseWith(text, false); }

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // As a plain char, bytes from 0x80 up could be negative and would pass for ASCII in the test
    // below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // An undecodable byte is written as an escape and i moves on by one byte, so the output stays
    // valid UTF-8.
    if (d.Rune == kReplacementChar && d.Size == 1) {
      out += "\\ufffd";
    } else if (d.Rune == 0x2028 || d.Rune == 0x2029) {
      out += d.Rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.Size));
    }
    i += d.Size;
  }
  out.push_back('"');
}

std::string Encode(const Value& v, Style style) {
  std::string out;
  encodeInto(out, v, style, 0);
  return out;
}

Object SortedByKey(Object members) {
  // Equal keys keep their order: sort positions by (key, position).
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only positions move during the sort. The comparator reads the keys in members, so the members
  // are moved out afterwards.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return members[a].Key != members[b].Key ? members[a].Key < members[b].Key : a < b;
  });
  Object out;
  out.reserve(members.size());
  for (const std::size_t i : order) out.push_back(std::move(members[i]));
  return out;
}

// Searching from the back makes the last duplicate win: in {"a":1,"A":2} the key "a" finds 2. A
// null member is returned like any other, and the pointer refers into obj.
const Value* Find(const Object& obj, std::string_view key) {
  for (auto it = obj.rbegin(); it != obj.rend(); ++it) {
    if (EqualFoldAscii(it->Key, key)) return &it->Value;
  }
  return nullptr;
}

Result<Fields> Fields::Of(const Value& v) {
  // Null reads as an object without members. The empty object is static because Fields keeps a
  // pointer to it; for a real object, the Value must likewise outlive the Fields.
  static const Object kEmpty;
  if (v.IsNull()) return Fields(&kEmpty);
  const Object* obj = v.Get<Object>();
  if (obj == nullptr) return Fail(Error::Msg("json: cannot read " + std::string(v.KindName()) + " as an object"));
  return Fields(obj);
}

namespace {
Error typeError(std::string_view key, const Value& v, std::string_view want) {
  return Error::Msg("json: cannot read " + std::string(v.KindName()) + " into field " + std::string(key) +
                    " of type " + std::string(want));
}
}  // namespace

// Every matching member is applied in input order, as a streaming decoder
// would: null leaves the field alone, the last other value wins, and a
// member of the wrong type is an error even when a later one would fit.
template <class T>
Result<bool> readField(const Object& obj, std::string_view key, T& out, std::string_view want) {
  bool present = false;
  for (const Member& m : obj) {
    // Given {"n":1,"n":null} the result is 1, since null is skipped before the type check. Given
    // {"n":1,"n":"x"} the read fails, with out already set to 1.
    if (!EqualFoldAscii(m.Key, key) || m.Value.IsNull()) continue;
    const T* v = m.Value.Get<T>();
    if (v == nullptr) return Fail(typeError(key, m.Value, want));
    out = *v;
    present = true;
  }
  // False means that the key was missing or had only null values, and out keeps what the caller
  // put there.
  return present;
}

Result<bool> Fields::Str(std::string_view key, std::string& out) const {
  return readField(*obj_, key, out, "string");
}

Result<bool> Fields::Integer(std::string_view key, std::int64_t& out) const {
  // The type must match exactly: 1.5 or 1e3 is held as a Number, not an int64, and gives an error
  // instead of being converted.
  return readField(*obj_, key, out, "int64");
}

Result<bool> Fields::Boolean(std::string_view key, bool& out) const {
  return readField(*obj_, key, out, "bool");
}

}  // namespace tw::json

/*
 * Turns command-line arguments into typed variables. Registering a flag stores a raw pointer to
 * the caller's variable and writes the default through it at once; Parse then walks the arguments
 * left to right, looks up the name and has set() convert and store the value. Values are stored as
 * they are met, so when a later argument fails the earlier ones stay changed. Errors other than a
 * help request go through failWith, which prints before it returns. The targets and the error
 * stream must outlive the parse.
 */
#include "pc/flags/flags.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tw::flags {

namespace {

inline constexpr ErrorKind ErrSyntax{"parse error"};
inline constexpr ErrorKind ErrRange{"value out of range"};

// A double-quoted rendering of a command-line value for messages.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // As a signed char, a UTF-8 byte would be negative and pass the c < 0x20 test below; unsigned,
    // bytes from 0x80 up are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's d >= base test also rejects characters that are
  // no digit at all.
  return 99;
}

}  // namespace

// Strips sign and prefix, then gathers the magnitude in 128 bits. "-0x1F" becomes negative, base
// 16, digits "1F": 1 * 16 + 15 = 31, returned as -31.
Result<std::int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(ErrSyntax);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII capital, so 0X, 0O and 0B work too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // Only the 0 is dropped, so "010" reads "10" in base 8, which is 8. A lone "0" is too short
      // to get here and stays decimal.
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // '_' is allowed only with a prefix, and only between digits (or right
  // after the base prefix).
  bool lastUnderscore = false;
  bool sawDigit = false;
  unsigned __int128 value = 0;
  // The negative range reaches one further: 2^63 is allowed after '-', but only 2^63 - 1 without
  // it.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  bool overflow = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!prefixed || lastUnderscore) return Fail(ErrSyntax);
      lastUnderscore = true;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return Fail(ErrSyntax);
    lastUnderscore = false;
    sawDigit = true;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // The flag stays set, so it does not matter if value wraps on still longer input. Scanning
    // goes on so that a bad character later is reported as a syntax error, not as a range error.
    if (value > limit) overflow = true;
  }
  if (lastUnderscore) return Fail(ErrSyntax);
  if (!sawDigit) return Fail(ErrSyntax);
  if (overflow) return Fail(ErrRange);
  // Negated in 128 bits, because 2^63 itself does not fit in an int64_t while -2^63 does.
  if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(value));
  return static_cast<std::int64_t>(value);
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(ErrSyntax);
}

void FlagSet::StringFlag(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The default is kept as quoted text for the usage, so an empty one shows as "".
  flags_.push_back(Flag{std::move(name), Kind::String, target, quote(def), std::move(usage)});
}

void FlagSet::IntFlag(std::string name, std::int64_t* target, std::int64_t def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), Kind::Int, target, std::to_string(def), std::move(usage)});
}

void FlagSet::BoolFlag(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), Kind::Bool, target, def ? "true" : "false", std::move(usage)});
}

// A linear search; with a name registered twice the first entry wins. The pointer is into flags_,
// so registering another flag may invalidate it.
FlagSet::Flag* FlagSet::lookup(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

void FlagSet::PrintUsage() const {
  err_ << "Usage of " << name_ << ":\n";
  // Sorts pointers, which leaves flags_ in registration order and lets the method be const.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  for (const Flag* f : sorted) {
    const char* type = f->Kind == Kind::String ? "string" : (f->Kind == Kind::Int ? "int" : "bool");
    err_ << "  -" << f->Name << " " << type << "\n"
         << "    \t" << f->Usage << " (default " << f->DefText << ")\n";
  }
}

Status FlagSet::failWith(std::string message) {
  // Printing comes first, as the message is moved into the error below.
  err_ << message << "\n";
  PrintUsage();
  return Fail(Error::Msg(std::move(message)));
}

// Target is a void*, so the casts here are right only because each registration method pairs its
// Kind with the matching pointer type. A value that fails to parse leaves the target as it was.
Status FlagSet::set(Flag& f, std::string_view value) {
  switch (f.Kind) {
    case Kind::String:
      *static_cast<std::string*>(f.Target) = std::string(value);
      return {};
    case Kind::Int: {
      auto n = parseInt(value);
      if (!n) return failWith("invalid value " + quote(value) + " for flag -" + f.Name + ": " + n.error().Text());
      *static_cast<std::int64_t*>(f.Target) = *n;
      return {};
    }
    case Kind::Bool: {
      auto b = parseBool(value);
      if (!b) return failWith("invalid boolean value " + quote(value) + " for -" + f.Name + ": " + b.error().Text());
      *static_cast<bool*>(f.Target) = *b;
      return {};
    }
  }
  return {};
}

// Here i is the next argument not yet consumed. On an error Rest() stays empty, since it is filled
// only at the end.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag ("-" alone included)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-a=b=c" gives the name "a" and the value "b=c".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = lookup(name);
    if (f == nullptr) {
      // Checked only after the lookup fails, so a set may define its own "h" or "help".
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail(ErrHelp);
      }
      return failWith("flag provided but not defined: -" + std::string(name));
    }
    if (f->Kind == Kind::Bool) {
      // A bare boolean never takes the next argument: in "-version false" the flag becomes true
      // and "false" ends the flags.
      if (!hasValue) {
        *static_cast<bool*>(f->Target) = true;
        continue;
      }
    } else if (!hasValue) {
      if (i >= args.size()) return failWith("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like, even "--" or another flag's name.
      value = args[i++];
    }
    TW_RETURN_IF_ERROR(set(*f, value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace tw::flags

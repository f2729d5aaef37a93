// The engine's command-line flags.
//
// Each flag is written with one or two leading dashes, its value after a
// blank or after '='. A boolean flag is given bare, or as =true / =false.
// Parsing stops at the first argument that is not a flag ("-" alone counts
// as one) or after "--". A parse error, an undefined flag or -h / -help
// prints its message and the usage to the error stream and is returned.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tw::flags {

// Returned for -h / -help: the usage has been printed.
inline constexpr ErrorKind ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& err) : name_(std::move(name)), err_(err) {}

  void StringFlag(std::string name, std::string* target, std::string def, std::string usage);
  void IntFlag(std::string name, std::int64_t* target, std::int64_t def, std::string usage);
  void BoolFlag(std::string name, bool* target, bool def, std::string usage);

  // Parses args (without the program name). Targets hold their defaults
  // first, then the values given.
  Status Parse(const std::vector<std::string>& args);

  // The arguments left after the first non-flag.
  const std::vector<std::string>& Rest() const { return rest_; }

  // Writes "Usage of NAME:" and one entry per flag, sorted by name.
  void PrintUsage() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    std::string Name;
    FlagSet::Kind Kind;
    void* Target;
    std::string DefText;
    std::string Usage;
  };
  Flag* lookup(std::string_view name);
  Status failWith(std::string message);
  Status set(Flag& f, std::string_view value);

  std::string name_;
  std::ostream& err_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Integer text as the flags accept it: an optional sign, then decimal, or
// 0x / 0o / 0b / leading-0 prefixed digits; '_' may separate digits.
Result<std::int64_t> parseInt(std::string_view s);

// true: 1 t T TRUE true True; false: 0 f F FALSE false False.
Result<bool> parseBool(std::string_view s);

}  // namespace tw::flags

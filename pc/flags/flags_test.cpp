/*
 * Runs argument lists through a fresh FlagSet per case and compares the variables, the leftover
 * arguments and the exact error output. parseArgs does the setup for the FlagSet tests and returns
 * the results as one Parsed; the integer test calls parseInt directly.
 */
#include "pc/flags/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tw::flags {
namespace {

// The outcome of one parse: the four flag targets, then what Parse and the error stream left
// behind.
struct Parsed {
  std::string Dir;
  std::int64_t Port = 0;
  bool Version = false;
  bool Rebuild = false;
  std::vector<std::string> Rest;
  bool Ok = false;
  std::string Err;
};

// The flag set points into p and refers to err, so both are declared before it and outlive it. The
// flags are deliberately not registered in name order, which gives the sorting test something to
// check.
Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream err;
  FlagSet fs("quaybox", err);
  fs.StringFlag("target-dir", &p.Dir, "", "target directory for synced media");
  fs.IntFlag("listen-port", &p.Port, 0, "preferred listen port");
  fs.BoolFlag("version", &p.Version, false, "print version");
  fs.BoolFlag("rebuild-index", &p.Rebuild, false, "rebuild the sync index");
  p.Ok = fs.Parse(args).has_value();
  p.Rest = fs.Rest();
  p.Err = err.str();
  return p;
}

// Expected fields not touched by the arguments hold the registered defaults. In the "stray" case
// Port stays 0, because the -listen-port behind the stray word is never parsed.
TEST(Flags, AcceptedForms) {
  const struct {
    std::vector<std::string> Args;
    std::string Dir;
    std::int64_t Port;
    bool Version;
    std::vector<std::string> Rest;
  } cases[] = {
      {{"-target-dir", "/a"}, "/a", 0, false, {}},
      {{"--target-dir=/a"}, "/a", 0, false, {}},
      {{"--target-dir", "-x"}, "-x", 0, false, {}},  // a value may start with a dash
      {{"-target-dir="}, "", 0, false, {}},
      {{"--listen-port", "9000", "-version"}, "", 9000, true, {}},
      {{"-listen-port=-5"}, "", -5, false, {}},
      {{"-listen-port", "0x1F"}, "", 31, false, {}},
      {{"-listen-port", "010"}, "", 8, false, {}},
      {{"-version=false", "--version=true"}, "", 0, true, {}},
      {{"-version", "stray", "-listen-port", "1"}, "", 0, true, {"stray", "-listen-port", "1"}},
      {{"-version", "--", "-listen-port", "1"}, "", 0, true, {"-listen-port", "1"}},
      {{"-", "-version"}, "", 0, false, {"-", "-version"}},
      {{"-target-dir", "/a", "-target-dir", "/b"}, "/b", 0, false, {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parseArgs(c.Args);
    // Args[0] labels the failure, so a case needs at least one argument.
    ASSERT_TRUE(p.Ok) << c.Args[0] << ": " << p.Err;
    EXPECT_EQ(p.Dir, c.Dir) << c.Args[0];
    EXPECT_EQ(p.Port, c.Port) << c.Args[0];
    EXPECT_EQ(p.Version, c.Version) << c.Args[0];
    EXPECT_EQ(p.Rest, c.Rest) << c.Args[0];
  }
}

// A help request also counts as a failed parse, but it has no message of its own, so its first
// line is the usage heading.
TEST(Flags, ErrorsPrintTheMessageThenTheUsage) {
  const struct {
    std::vector<std::string> Args;
    std::string FirstLine;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--listen-port", "abc"}, "invalid value \"abc\" for flag -listen-port: parse error"},
      {{"--listen-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -listen-port: value out of range"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-target-dir"}, "flag needs an argument: -target-dir"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, "Usage of quaybox:"},
      {{"--help"}, "Usage of quaybox:"},
  };
  for (const auto& c : cases) {
    const Parsed p = parseArgs(c.Args);
    EXPECT_FALSE(p.Ok) << c.Args[0];
    // Compares the text up to the first newline; the usage that follows is only searched for its
    // heading.
    EXPECT_EQ(p.Err.substr(0, p.Err.find('\n')), c.FirstLine) << c.Args[0];
    EXPECT_NE(p.Err.find("Usage of quaybox:\n"), std::string::npos) << c.Args[0];
  }
}

// Pins the whole layout. Only the string default is quoted, which makes an empty one visible.
TEST(Flags, UsageListsTypeDefaultAndTextSortedByName) {
  const Parsed p = parseArgs({"-h"});
  EXPECT_EQ(p.Err,
            "Usage of quaybox:\n"
            "  -listen-port int\n    \tpreferred listen port (default 0)\n"
            "  -rebuild-index bool\n    \trebuild the sync index (default false)\n"
            "  -target-dir string\n    \ttarget directory for synced media (default \"\")\n"
            "  -version bool\n    \tprint version (default false)\n");
}

TEST(Flags, IntegerText) {
  // The two limits: 2^63 is accepted with a minus sign and refused without one.
  EXPECT_EQ(parseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(parseInt("9223372036854775808"));
  EXPECT_EQ(parseInt("0b101").value(), 5);
  // An underscore may directly follow the base prefix; 17 in octal is 1 * 8 + 7 = 15.
  EXPECT_EQ(parseInt("0o_17").value(), 15);
  EXPECT_EQ(parseInt("+7").value(), 7);
  // "08" has a digit outside base 8, "0x_" ends in an underscore with no digit, and "1_000" has an
  // underscore but no prefix.
  for (const char* bad : {"", "-", "0x", "08", "1.5", " 1", "1__0", "0x_", "12a", "1_000"}) EXPECT_FALSE(parseInt(bad)) << bad;
}

}  // namespace
}  // namespace tw::flags

#include "pc/flags/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tw::flags {
namespace {

struct Parsed {
  std::string dir;
  std::int64_t port = 0;
  bool version = false;
  bool rebuild = false;
  std::vector<std::string> rest;
  bool ok = false;
  std::string err;
};

Parsed parseArgs(const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream err;
  FlagSet fs("quaybox", err);
  fs.stringFlag("target-dir", &p.dir, "", "target directory for synced media");
  fs.intFlag("listen-port", &p.port, 0, "preferred listen port");
  fs.boolFlag("version", &p.version, false, "print version");
  fs.boolFlag("rebuild-index", &p.rebuild, false, "rebuild the sync index");
  p.ok = fs.parse(args).has_value();
  p.rest = fs.rest();
  p.err = err.str();
  return p;
}

TEST(Flags, AcceptedForms) {
  const struct {
    std::vector<std::string> args;
    std::string dir;
    std::int64_t port;
    bool version;
    std::vector<std::string> rest;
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
    const Parsed p = parseArgs(c.args);
    ASSERT_TRUE(p.ok) << c.args[0] << ": " << p.err;
    EXPECT_EQ(p.dir, c.dir) << c.args[0];
    EXPECT_EQ(p.port, c.port) << c.args[0];
    EXPECT_EQ(p.version, c.version) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
  }
}

TEST(Flags, ErrorsPrintTheMessageThenTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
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
    const Parsed p = parseArgs(c.args);
    EXPECT_FALSE(p.ok) << c.args[0];
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.firstLine) << c.args[0];
    EXPECT_NE(p.err.find("Usage of quaybox:\n"), std::string::npos) << c.args[0];
  }
}

TEST(Flags, UsageListsTypeDefaultAndTextSortedByName) {
  const Parsed p = parseArgs({"-h"});
  EXPECT_EQ(p.err,
            "Usage of quaybox:\n"
            "  -listen-port int\n    \tpreferred listen port (default 0)\n"
            "  -rebuild-index bool\n    \trebuild the sync index (default false)\n"
            "  -target-dir string\n    \ttarget directory for synced media (default \"\")\n"
            "  -version bool\n    \tprint version (default false)\n");
}

TEST(Flags, IntegerText) {
  EXPECT_EQ(parseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_FALSE(parseInt("9223372036854775808"));
  EXPECT_EQ(parseInt("0b101").value(), 5);
  EXPECT_EQ(parseInt("0o_17").value(), 15);
  EXPECT_EQ(parseInt("+7").value(), 7);
  for (const char* bad : {"", "-", "0x", "08", "1.5", " 1", "1__0", "0x_", "12a", "1_000"}) EXPECT_FALSE(parseInt(bad)) << bad;
}

}  // namespace
}  // namespace tw::flags

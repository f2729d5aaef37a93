/*
 * Pins the name cleaning and the TXT strings with sample inputs and exact results, order included.
 */
#include "pc/discovery/naming.hpp"

#include <gtest/gtest.h>

namespace tw::discovery {
namespace {

TEST(Naming, CleanHostname) {
  // Bytes outside ASCII are written as hex escapes. An invalid one such as FF is dropped just like
  // an accented letter, and a tab is dropped too instead of becoming a hyphen.
  const struct {
    std::string In, Want;
  } cases[] = {
      {"Jane's MacBook Pro", "Janes-MacBook-Pro"},
      {"MacBook Pro (2)", "MacBook-Pro-2"},
      {"a - - b", "a-b"},
      {" -x- ", "x"},
      {"\xE5\xBC\xA0\xE4\xB8\x89\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91", "Computer"},  // only Chinese letters
      {"---", "Computer"},
      {"", "Computer"},
      {"my_mac.local", "mymaclocal"},
      {"a \xE5\xBC\xA0 b", "a-b"},  // a dropped letter between spaces leaves one hyphen
      {"Caf\xC3\xA9 Bar", "Caf-Bar"},
      {"x\tY", "xY"},
      {"bad\xFF byte", "bad-byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanHostname(c.In), c.Want) << c.In;
}

TEST(Naming, ServiceNameAndTXT) {
  // Three spaces become one hyphen, which is then trimmed away, so the fallback name is used.
  EXPECT_EQ(ServiceName("   "), "Tidewell-Computer");
  EXPECT_EQ(TXTRecords("   ", ""), (std::vector<std::string>{"version=1", "api_version=1", "protocol=http"}));
  EXPECT_EQ(TXTRecords(" Jane's Mac \n", " lan_abc "),
            (std::vector<std::string>{"version=1", "api_version=1", "protocol=http", "computer_name=Jane's Mac",
                                      "service_id=lan_abc"}));
  EXPECT_EQ(TXTRecords("", "lan_1").back(), "service_id=lan_1");
}

}  // namespace
}  // namespace tw::discovery

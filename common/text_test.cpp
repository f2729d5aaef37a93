#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"  Jane's Mac \n", "Jane's Mac"},
      {"\t\r\n", ""},
      {"\xE3\x80\x80name\xC2\xA0", "name"},  // ideographic space, no-break space
      {"\xE6\x9D\x8E", "\xE6\x9D\x8E"},      // a CJK letter is not space
      {"x\xFF ", "x\xFF"},                   // an invalid byte is kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.In), c.Want) << c.In;
}

TEST(Text, RuneCountCountsInvalidBytesOneEach) {
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xE4\xB8\xAD\xE6\x96\x87"), 2u);
  EXPECT_EQ(RuneCount("\xFF\xFE"), 2u);
  EXPECT_EQ(RuneCount("\xED\xA0\x80"), 3u);  // an encoded surrogate is three bad bytes
  EXPECT_EQ(RuneCount("\xE4\xB8"), 2u);      // truncated sequence
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));        // overlong
  EXPECT_TRUE(ValidUTF8("\xF0\x9F\x98\x80"));
}

TEST(Text, HexAndFold) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(HexEncode(bytes), "00ab7f");
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(HexDigitValue(c), -1) << c;
  EXPECT_TRUE(EqualFoldAscii("Pairing_Code", "pairing_code"));
  EXPECT_FALSE(EqualFoldAscii("pairing_code", "pairing_cod"));
}

}  // namespace
}  // namespace tw

/*
 * Pins the base64url codec to fixed texts, in both directions, and to the inputs that decoding
 * must skip or refuse.
 */
#include "e2ee/encoding.hpp"

#include <gtest/gtest.h>

namespace tw::e2ee {
namespace {

TEST(Base64URL, EncodesWithoutPaddingInTheURLAlphabet) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  // The last case reaches both URL-specific characters: its 24 bits split into 62, 63, 62, 63.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64URL(AsBytes(c.In)), c.Want);
    auto back = DecodeBase64URL(c.Want);
    ASSERT_TRUE(back) << c.Want;
    EXPECT_EQ(AsText(*back), c.In);
  }
}

TEST(Base64URL, SkipsLineBreaksOnly) {
  // One break falls inside a group, after "Ym", so a skipped character must not count towards the
  // four.
  auto d = DecodeBase64URL("\r\nZm9v\r\nYm\nFy\r");
  ASSERT_TRUE(d);
  EXPECT_EQ(AsText(*d), "foobar");
}

TEST(Base64URL, RefusesEverythingElse) {
  // The element with an embedded NUL carries its length, because a view made from the bare literal
  // would end at the NUL.
  for (const std::string_view bad : std::initializer_list<std::string_view>{
           "Zg==",      // padding
           "Zm9v=",     // a lone '='
           "Zm9+",      // standard alphabet
           "Zm9/",      //
           "Zm 9v",     // space
           "Zm9v\t",    // tab
           std::string_view("Zm\0v", 4),
           "Zm9v\xc3\xa9",  // non-ASCII
           "Z",         // one character cannot hold a byte
           "Zm9vY",     //
       }) {
    auto d = DecodeBase64URL(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(Is(d.error(), ErrIllegalBase64));
    EXPECT_EQ(d.error().Text(), "illegal base64 data");
  }
}

}  // namespace
}  // namespace tw::e2ee

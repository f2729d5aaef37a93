/*
 * Checks the JSON writer against exact strings and the reader through typed member reads. The read
 * tests go from text through Parse to a Value, then through Fields::Of to single members. Fields
 * holds only a pointer into the parsed value, so that value must stay alive while members are
 * read. A member of the wrong type still parses; the error appears at the Fields call.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tw::json {
namespace {

TEST(JsonWrite, EscapesAsTheFormatsRequire) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"\b\f\x7f", "\"\\b\\f\x7f\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(Value(c.In)), c.Want) << c.In;
}

TEST(JsonWrite, CompactAndIndentedLayouts) {
  const Value v(Object{{"b", 1}, {"a", Array{true, nullptr}}, {"c", Object{}}, {"d", Array{}}});
  EXPECT_EQ(Encode(v), R"({"b":1,"a":[true,null],"c":{},"d":[]})");
  EXPECT_EQ(Encode(v, Style::Indented), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  EXPECT_EQ(Encode(Value(SortedByKey(*v.Get<Object>()))), R"({"a":[true,null],"b":1,"c":{},"d":[]})");
  // The minimum is written as a subtraction because 9223372036854775808 does not fit in int64_t
  // before the minus sign applies.
  EXPECT_EQ(Encode(Value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

TEST(JsonRead, MembersMatchWithoutCaseAndTheLastDuplicateWins) {
  auto v = Parse(R"({"Name":"first","NAME":"second","other":1,"name":null})");
  ASSERT_TRUE(v) << v.error().Text();
  auto f = Fields::Of(*v);
  ASSERT_TRUE(f);
  std::string name;
  ASSERT_TRUE(f->Str("name", name).value());
  EXPECT_EQ(name, "second");  // a later null leaves the value alone
  std::string missing = "kept";
  EXPECT_FALSE(f->Str("absent", missing).value());
  EXPECT_EQ(missing, "kept");
}

// The literal's form decides, not its value: 1.0 and 1e2 are whole numbers yet refused, and
// 9223372036854775808 is one past the int64_t maximum.
TEST(JsonRead, IntegersAreNotFractionsOrStrings) {
  const struct {
    std::string Doc;
    bool Ok;
    std::int64_t Want;
  } cases[] = {
      {R"({"n":5})", true, 5},
      {R"({"n":-3})", true, -3},
      {R"({"n":9223372036854775807})", true, 9223372036854775807},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":1.5})", false, 0},
      {R"({"n":1.0})", false, 0},
      {R"({"n":1e2})", false, 0},
      {R"({"n":"1"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":"x","n":2})", false, 0},  // a wrong type is an error even if a later one fits
  };
  for (const auto& c : cases) {
    auto v = Parse(c.Doc);
    ASSERT_TRUE(v) << c.Doc;
    std::int64_t n = 0;
    auto r = Fields::Of(*v)->Integer("n", n);
    EXPECT_EQ(r.has_value(), c.Ok) << c.Doc;
    if (c.Ok) {
      EXPECT_EQ(n, c.Want) << c.Doc;
    }
  }
}

TEST(JsonRead, StrictAndFirstValueParsing) {
  EXPECT_FALSE(Parse(R"({"a":1} x)"));
  EXPECT_TRUE(Parse(" {\"a\":1} \n"));
  EXPECT_TRUE(ParseFirst(R"({"a":1} trailing garbage)"));
  EXPECT_FALSE(ParseFirst(""));
  EXPECT_FALSE(Parse("{\"a\":"));
  EXPECT_FALSE(Fields::Of(*Parse("[1]")));
  // Invalid UTF-8 inside a string reads as U+FFFD.
  auto v = Parse("{\"s\":\"a\xFF\"}");
  ASSERT_TRUE(v);
  std::string s;
  ASSERT_TRUE(Fields::Of(*v)->Str("s", s));
  EXPECT_EQ(s, "a\xEF\xBF\xBD");
  // Escapes decode; our writer re-escapes the markup characters.
  auto e = Parse(R"("\u003c\u0026")");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e->Get<std::string>(), "<&");
}

// This many open brackets must come back as an error result; running out of stack would end the
// whole test run.
TEST(JsonRead, DeepNestingIsRefused) {
  EXPECT_FALSE(Parse(std::string(100000, '[')));
}

}  // namespace
}  // namespace tw::json

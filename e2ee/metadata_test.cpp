/*
 * Pins the rules of the metadata record and the exact bytes of the AAD records. The validation
 * tests start from one valid record and break it a case at a time, comparing error texts. The AAD
 * tests compare whole JSON strings, since a changed member order, space or escape would give
 * different authenticated bytes and sealed pieces would no longer open.
 */
#include "e2ee/metadata.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"
#include "e2ee/testing/sealer.hpp"

namespace tw::e2ee {
namespace {

// 16 digits four times over: the 64 lowercase hex digits that Validate demands.
const std::string kSHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Filled by position, so the values must follow the member order of Metadata. It passes Validate
// as it stands, which lets a case below blame its own edit for a failure.
Metadata valid() { return Metadata{1, "IMG_0001.JPG", "image/jpeg", "2024-05-01T08:30:00Z", kSHA, 10}; }

TEST(MetadataValidate, ChecksInOrderWithExactTexts) {
  // Some edits break several rules to pin the order. "schema 2" starts from an empty record, so
  // name, hash and size are wrong too, yet the schema error must win; "empty name" also sets size
  // 0 and must report the name. The NUL case passes length 8 because a plain literal would end at
  // the NUL. An empty Want means the record must pass.
  const struct {
    const char* Name;
    std::function<void(Metadata&)> Edit;
    std::string Want;
  } cases[] = {
      {"schema 2 before all else", [](Metadata& m) { m = Metadata{}; m.SchemaVersion = 2; }, "invalid metadata schema version"},
      {"schema 0", [](Metadata& m) { m.SchemaVersion = 0; }, "invalid metadata schema version"},
      {"empty name", [](Metadata& m) { m.OriginalFilename.clear(); m.PlainSize = 0; }, "invalid original filename"},
      {"slash", [](Metadata& m) { m.OriginalFilename = "DCIM/IMG.JPG"; }, "invalid original filename"},
      {"trailing slash", [](Metadata& m) { m.OriginalFilename = "IMG.JPG/"; }, "invalid original filename"},
      {"backslash", [](Metadata& m) { m.OriginalFilename = "\\IMG.JPG"; }, "invalid original filename"},
      {"NUL", [](Metadata& m) { m.OriginalFilename = std::string("ok\0x.jpg", 8); }, "invalid original filename"},
      {"line feed", [](Metadata& m) { m.OriginalFilename = "a\nb.jpg"; }, "invalid original filename"},
      {"C1 control", [](Metadata& m) { m.OriginalFilename = "a\xc2\x85.jpg"; }, "invalid original filename"},
      {"invalid UTF-8", [](Metadata& m) { m.OriginalFilename = "a\xff.jpg"; }, "invalid original filename"},
      {"uppercase hex", [](Metadata& m) { for (char& c : m.PlainSHA256) c = static_cast<char>(std::toupper(c)); },
       "invalid plain sha256"},
      {"63 digits", [](Metadata& m) { m.PlainSHA256.pop_back(); }, "invalid plain sha256"},
      {"65 digits", [](Metadata& m) { m.PlainSHA256 += "0"; }, "invalid plain sha256"},
      {"not hex", [](Metadata& m) { m.PlainSHA256[0] = 'g'; }, "invalid plain sha256"},
      {"size 0", [](Metadata& m) { m.PlainSize = 0; }, "invalid plain size"},
      {"size negative", [](Metadata& m) { m.PlainSize = -1; }, "invalid plain size"},
      {"names that pass", [](Metadata& m) { m.OriginalFilename = ".hidden name \xc3\xa9t\xc3\xa9..jpg"; }, ""},
      {"media type and time unchecked", [](Metadata& m) { m.MediaType = "??"; m.CreatedAt.clear(); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that edits do not add up.
    Metadata m = valid();
    c.Edit(m);
    const Status got = m.Validate();
    if (c.Want.empty()) {
      EXPECT_TRUE(got) << c.Name;
    } else {
      // Stops the test here, because error() may only be called on a failed result.
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
    }
  }
}

TEST(UnmarshalMetadata, ParsesThenValidates) {
  // Shows what the reader tolerates: a key in other letter case, an unknown member, members in any
  // order and a missing "created_at".
  auto ok = UnmarshalMetadata(R"({"Schema_Version":1,"original_filename":"a.jpg","plain_sha256":")" + kSHA +
                              R"(","plain_size":10,"extra":true,"media_type":"image/jpeg"})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->OriginalFilename, "a.jpg");
  EXPECT_EQ(ok->MediaType, "image/jpeg");
  EXPECT_EQ(ok->PlainSize, 10);

  // Well-formed JSON whose only broken rule is size 0, so the error must come from Validate and
  // not from the parser.
  auto invalid = UnmarshalMetadata(testing::MarshalMetadata(Metadata{1, "a.jpg", "", "", kSHA, 0}));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(Is(invalid.error(), ErrInvalidPlainSize));

  // A JSON error comes back as the reader gave it.
  const std::string notJSON = "{\"schema_version\":1,";
  auto bad = UnmarshalMetadata(notJSON);
  ASSERT_FALSE(bad);
  // The expected text is taken from the parser at run time, so this checks that the error is
  // passed on unchanged, whatever its wording.
  EXPECT_EQ(bad.error().Text(), json::Parse(notJSON).error().Text());
  EXPECT_FALSE(UnmarshalMetadata(R"({"plain_size":"10"})"));
}

Context abc() { return Context{"abc", "abc", "abc"}; }

TEST(AAD, RecordsAreCompactJSONInDeclaredOrder) {
  EXPECT_EQ(MetadataAAD(abc()).value(),
            R"({"version":"v3-e2ee-1","purpose":"metadata","task_id":"abc","source_device_id":"abc","target_computer_id":"abc"})");
  EXPECT_EQ(FileKeyAAD(Context{"t", "s", "c"}).value(),
            R"({"version":"v3-e2ee-1","purpose":"file_key_wrap","task_id":"t","source_device_id":"s","target_computer_id":"c"})");
  // 4294967296 is 2^32, one more than kMaxChunkIndex: the record writer itself does not apply that
  // limit, and the number is written in full.
  EXPECT_EQ(FileContentAAD(Context{"t", "s", "c"}, 4294967296).value(),
            R"({"version":"v3-e2ee-1","purpose":"file_content","task_id":"t","chunk_index":4294967296})");
  // With equal IDs the first two records differ only in purpose: "file_key_wrap" has 13 letters
  // and "metadata" 8, hence 117 against 112.
  EXPECT_EQ(MetadataAAD(abc())->size(), 112u);
  EXPECT_EQ(FileKeyAAD(abc())->size(), 117u);
  EXPECT_EQ(FileContentAAD(abc(), 0)->size(), 80u);
}

TEST(AAD, IDsAreEscapedAsTheFormatRequires) {
  const Context ctx{"a<b>&c\"\\/", "\b\f\n\r\t\x01\x1f", "\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\xf0\x9f\x93\xb7"};
  EXPECT_EQ(FileKeyAAD(ctx).value(),
            "{\"version\":\"v3-e2ee-1\",\"purpose\":\"file_key_wrap\","
            "\"task_id\":\"a\\u003cb\\u003e\\u0026c\\\"\\\\/\","
            "\"source_device_id\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\","
            "\"target_computer_id\":\"\\u2028\\u2029\xc3\xa9\xf0\x9f\x93\xb7\"}");
}

TEST(AAD, ChecksIndexThenContext) {
  // The first case breaks both rules, index -1 and an empty context, and must report the index.
  // FileContentAAD also refuses an empty device ID, although its record does not contain that ID.
  const struct {
    Result<std::string> Got;
    std::string Want;
  } cases[] = {
      {FileContentAAD(Context{}, -1), "negative chunk index"},
      {FileContentAAD(Context{"", "s", "c"}, 0), "empty context id"},
      {FileContentAAD(Context{"t", "", "c"}, 0), "empty context id"},
      {FileKeyAAD(Context{"t", "s", ""}), "empty context id"},
      {FileKeyAAD(Context{"t", "", "c"}), "empty context id"},
      {MetadataAAD(Context{"", "s", "c"}), "empty context id"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.Got) << c.Want;
    EXPECT_EQ(c.Got.error().Text(), c.Want);
  }
}

}  // namespace
}  // namespace tw::e2ee

/*
 * Tests the envelope's validation and its JSON reader. Two builders make a valid envelope for each
 * layout, and the validation table damages a fresh copy per case and compares the resulting error.
 * The reader tests use the same builders as expected values, once against handwritten JSON and
 * once through the testing writer. A builder that stopped being valid would therefore upset most
 * tests here.
 */
#include "e2ee/envelope.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "e2ee/encoding.hpp"
#include "e2ee/testing/sealer.hpp"

namespace tw::e2ee {
namespace {

// The default fill is nonzero, so 12 such bytes suit a plain nonce but not a base nonce, whose
// last four bytes must be zero.
std::string b64(std::size_t n, std::uint8_t fill = 7) { return EncodeBase64URL(Bytes(n, fill)); }

// Eight bytes of 9 followed by a four-byte counter. With last = 0 the nonce is acceptable; with
// last = 1 it ends in 00 00 00 01 and must be refused, although its length is right.
Bytes baseNonceWith(std::uint8_t last) {
  Bytes n(kNonceSize, 9);
  std::fill(n.begin() + 8, n.end(), 0);
  n[11] = last;
  return n;
}

// The sizes 32, 12 and 12 are the ones Validate demands. The 48 and 100 bytes of the sealed fields
// are free choices, since Validate only wants those to be non-empty.
Envelope chunked() {
  Envelope e;
  e.Version = kVersion;
  e.Algorithm = kAlgorithm;
  e.EphemeralPublicKey = b64(32);
  e.FileKeyNonce = b64(12);
  e.EncryptedFileKey = b64(48);
  e.MetadataNonce = b64(12);
  e.EncryptedMetadata = b64(100);
  e.ContentEncoding = kEncodingChunkedV1;
  e.ChunkSize = 4;
  e.ChunkCount = 3;
  e.BaseNonce = EncodeBase64URL(baseNonceWith(0));
  return e;
}

// Size, count and base nonce all have to be cleared, because a single-chunk envelope with any one
// of them set is refused.
Envelope single() {
  Envelope e = chunked();
  e.ContentEncoding = kEncodingSingleChunk;
  e.ChunkSize = 0;
  e.ChunkCount = 0;
  e.BaseNonce.clear();
  e.FileNonce = b64(12);
  return e;
}

TEST(EnvelopeValidate, AcceptsBothLayouts) {
  EXPECT_TRUE(chunked().Validate());
  EXPECT_TRUE(single().Validate());
}

// Several cases break two rules at once to pin the order of the checks. "algorithm" also spoils
// the file key nonce, yet the algorithm error must come out; "chunk size 0" also zeroes the count,
// and the size must win. Reordering the checks in Validate fails these cases even if each check
// still works.
TEST(EnvelopeValidate, FirstBrokenRuleWinsWithItsExactText) {
  const struct {
    const char* Name;
    // A function rather than a value, so one case's edit cannot leak into the next.
    Envelope (*Base)();
    std::function<void(Envelope&)> Edit;
    // Empty means that the edited envelope must still validate; Kind is null in that case.
    std::string Want;
    const ErrorKind* Kind;  // recognisable through the wrap
  } cases[] = {
      {"version digit", chunked, [](Envelope& e) { e.Version = "v3-e2ee-2"; }, "unsupported version", &ErrUnsupportedVersion},
      {"version space", chunked, [](Envelope& e) { e.Version = "v3-e2ee-1 "; }, "unsupported version", &ErrUnsupportedVersion},
      {"version before all else", chunked,
       [](Envelope& e) { e = Envelope{}; e.Version = "V3-E2EE-1"; e.ChunkSize = -1; },
       "unsupported version", &ErrUnsupportedVersion},
      {"algorithm", single, [](Envelope& e) { e.Algorithm = "x25519-hkdf-sha256-aes256gcm"; e.FileKeyNonce = "="; },
       "unsupported algorithm", &ErrUnsupportedAlgorithm},
      {"ephemeral key size", chunked, [](Envelope& e) { e.EphemeralPublicKey = b64(31); },
       "ephemeral public key: invalid size", &ErrInvalidSize},
      {"ephemeral key empty", chunked, [](Envelope& e) { e.EphemeralPublicKey.clear(); },
       "ephemeral public key: invalid size", &ErrInvalidSize},
      {"file key nonce padded", chunked, [](Envelope& e) { e.FileKeyNonce = b64(12) + "=="; },
       "file key nonce: illegal base64 data", &ErrIllegalBase64},
      {"file key nonce 16 bytes", chunked, [](Envelope& e) { e.FileKeyNonce = b64(16); },
       "file key nonce: invalid size", &ErrInvalidSize},
      {"metadata nonce", chunked, [](Envelope& e) { e.MetadataNonce = b64(24); },
       "metadata nonce: invalid size", &ErrInvalidSize},
      {"empty file key", chunked, [](Envelope& e) { e.EncryptedFileKey.clear(); }, "empty encrypted field",
       &ErrEmptyEncryptedField},
      {"empty metadata before encoding", chunked,
       [](Envelope& e) { e.EncryptedMetadata.clear(); e.ContentEncoding = "Chunked-v1"; },
       "empty encrypted field", &ErrEmptyEncryptedField},
      {"sealed fields are not decoded", chunked, [](Envelope& e) { e.EncryptedFileKey = "=not base64="; }, "", nullptr},
      {"chunked file nonce first", chunked, [](Envelope& e) { e.FileNonce = b64(12); e.ChunkSize = 0; },
       "chunked envelope has file nonce", &ErrChunkedFileNonce},
      {"chunk size 0", chunked, [](Envelope& e) { e.ChunkSize = 0; e.ChunkCount = 0; }, "invalid chunk size",
       &ErrInvalidChunkSize},
      {"chunk size negative", chunked, [](Envelope& e) { e.ChunkSize = -4; }, "invalid chunk size",
       &ErrInvalidChunkSize},
      {"chunk count 0", chunked, [](Envelope& e) { e.ChunkCount = 0; e.BaseNonce.clear(); }, "invalid chunk count",
       &ErrInvalidChunkCount},
      {"base nonce padded", chunked, [](Envelope& e) { e.BaseNonce += "="; }, "base nonce: illegal base64 data",
       &ErrIllegalBase64},
      {"base nonce counter", chunked, [](Envelope& e) { e.BaseNonce = EncodeBase64URL(baseNonceWith(1)); },
       "base nonce: base nonce counter must be zero", &ErrBaseNonceCounter},
      {"base nonce 8 bytes", chunked, [](Envelope& e) { e.BaseNonce = b64(8, 0); },
       "base nonce: invalid nonce length", &ErrInvalidNonceLength},
      {"base nonce missing", chunked, [](Envelope& e) { e.BaseNonce.clear(); }, "base nonce: invalid nonce length",
       &ErrInvalidNonceLength},
      {"single file nonce missing", single, [](Envelope& e) { e.FileNonce.clear(); e.ChunkSize = 1; },
       "file nonce: invalid size", &ErrInvalidSize},
      {"single file nonce bad", single, [](Envelope& e) { e.FileNonce[3] = '+'; }, "file nonce: illegal base64 data",
       &ErrIllegalBase64},
      {"single chunk size", single, [](Envelope& e) { e.ChunkSize = 1; }, "single-chunk envelope has chunked fields",
       &ErrSingleChunkFields},
      {"single chunk count", single, [](Envelope& e) { e.ChunkCount = -1; },
       "single-chunk envelope has chunked fields", &ErrSingleChunkFields},
      {"single base nonce", single, [](Envelope& e) { e.BaseNonce = "AAAA"; },
       "single-chunk envelope has chunked fields", &ErrSingleChunkFields},
      {"encoding case", chunked, [](Envelope& e) { e.ContentEncoding = "Chunked-V1"; },
       "unsupported content encoding", &ErrUnsupportedContentEncoding},
      {"encoding digit", chunked, [](Envelope& e) { e.ContentEncoding = "chunked-v2"; },
       "unsupported content encoding", &ErrUnsupportedContentEncoding},
      {"encoding empty", single, [](Envelope& e) { e.ContentEncoding.clear(); }, "unsupported content encoding",
       &ErrUnsupportedContentEncoding},
  };
  for (const auto& c : cases) {
    Envelope e = c.Base();
    c.Edit(e);
    const Status got = e.Validate();
    // Has to come before the checks below, which dereference Kind.
    if (c.Want.empty()) {
      EXPECT_TRUE(got) << c.Name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.Name;
    // The text pins the member name put in front by the wrap, such as "file key nonce: invalid
    // size"; the kind check shows that the cause underneath can still be told apart.
    EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
    EXPECT_TRUE(Is(got.error(), *c.Kind)) << c.Name;
  }
}

TEST(UnmarshalEnvelope, ReadsMembersInAnyOrderAndCase) {
  const Envelope want = chunked();
  // Puts the count first, varies the case of three names, and adds an unknown member with nested
  // content that has to be passed over whole. The null for "file_nonce" must read as empty text,
  // because chunked() leaves that member empty.
  const std::string json = R"({"CHUNK_COUNT":3,"base_nonce":")" + want.BaseNonce + R"(","Version":"v3-e2ee-1",)" +
                           R"("unknown":{"x":[1,2]},"algorithm":"x25519-hkdf-sha256-chacha20poly1305",)" +
                           R"("ephemeral_public_key":")" + want.EphemeralPublicKey + R"(","file_key_nonce":")" +
                           want.FileKeyNonce + R"(","encrypted_file_key":")" + want.EncryptedFileKey +
                           R"(","metadata_nonce":")" + want.MetadataNonce + R"(","encrypted_metadata":")" +
                           want.EncryptedMetadata + R"(","Content_Encoding":"chunked-v1","chunk_size":4,"file_nonce":null})";
  auto got = UnmarshalEnvelope(json);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);
}

TEST(UnmarshalEnvelope, WriterLeavesOutEmptyMembersAndRoundTrips) {
  // single() has a zero chunk size and an empty base nonce, so neither name may appear in the
  // text.
  const std::string s = testing::MarshalEnvelope(single());
  EXPECT_EQ(s.find("chunk_size"), std::string::npos);
  EXPECT_EQ(s.find("base_nonce"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // that also fixes the order of the first two members.
  EXPECT_EQ(s.rfind(R"({"version":"v3-e2ee-1","algorithm":)", 0), 0u);
  // Members the writer left out come back as their defaults, which is why the comparison of whole
  // envelopes holds for both layouts.
  for (const Envelope& e : {single(), chunked()}) {
    auto back = UnmarshalEnvelope(testing::MarshalEnvelope(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
  }
}

TEST(UnmarshalEnvelope, RefusesWhatIsNotAnEnvelopeObject) {
  // Covers a number given as text, a fraction where an integer belongs, a number where text
  // belongs, documents that are not objects, an object cut short, and text after a complete
  // object.
  for (const char* bad : {R"({"chunk_size":"4"})", R"({"chunk_size":4.5})", R"({"version":1})", "[1]", "\"x\"",
                          "{", R"({"version":"v3-e2ee-1"} x)"}) {
    EXPECT_FALSE(UnmarshalEnvelope(bad)) << bad;
  }
  // An empty object is readable, since no member is required at this stage; the missing version is
  // noticed only by Validate.
  auto empty = UnmarshalEnvelope("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Validate().error().Text(), "unsupported version");
}

}  // namespace
}  // namespace tw::e2ee

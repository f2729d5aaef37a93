/*
 * Checks the key pair's life in the configuration record: creation, reading back, repair of the
 * derived fields, refusal of bad stored texts and a failing random source. A fake random source
 * makes a drawn key predictable, and its call count shows when nothing was drawn. Copies of the
 * record taken before a call show what the call left alone. Expected keys, documents and
 * fingerprints come from the e2ee functions and not from literals.
 */
#include "pc/cloudkeys/cloudkeys.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "e2ee/encoding.hpp"
#include "e2ee/keys.hpp"
#include "e2ee/testing/sealer.hpp"

namespace tw::cloudkeys {
namespace {

using e2ee::Bytes;

// Fills every buffer with the same byte and counts the calls.
struct FixedRandom {
  std::uint8_t Value;
  // Points at the test's own counter, so that the const call operator can count and copies of the
  // functor share one count.
  int* Calls;
  Status operator()(std::span<std::uint8_t> buf) const {
    ++*Calls;
    std::ranges::fill(buf, Value);
    return {};
  }
};

TEST(Ensure, CreatesAnUnclampedPairOnceAndThenReadsItBack) {
  appconfig::Config cfg;
  int calls = 0;
  // All bits set: clamping would clear the low three bits of the first byte
  // and the top bit of the last, so a clamped key would read back differently.
  auto first = Ensure(cfg, FixedRandom{0xFF, &calls});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(first->ConfigChanged);
  EXPECT_EQ(first->PrivateKey, Bytes(32, 0xFF));
  EXPECT_EQ(first->PublicKey, e2ee::testing::KeyPairFromPrivate(Bytes(32, 0xFF)).PublicKey);
  EXPECT_EQ(cfg.CloudComputerPrivateKey, e2ee::EncodeBase64URL(Bytes(32, 0xFF)));
  // 32 bytes are ten groups of three (40 characters) and two bytes over (3 characters), without
  // padding: 43.
  EXPECT_EQ(cfg.CloudComputerPrivateKey.size(), 43u);
  EXPECT_EQ(cfg.CloudComputerPublicKey, e2ee::EncodeBase64URL(first->PublicKey));
  EXPECT_EQ(cfg.CloudComputerPublicKey.size(), 43u);
  EXPECT_EQ(cfg.CloudComputerPublicKeyDoc, *e2ee::EncodePublicKeyDocument(first->PublicKey));
  EXPECT_EQ(cfg.CloudComputerPublicKeyDoc.size(), 228u);
  EXPECT_EQ(cfg.CloudComputerKeyFingerprint, *e2ee::Fingerprint(first->PublicKey));
  EXPECT_EQ(cfg.CloudComputerKeyFingerprint.size(), 22u);
  EXPECT_EQ(first->PublicKeyDoc, cfg.CloudComputerPublicKeyDoc);
  EXPECT_EQ(first->Fingerprint, cfg.CloudComputerKeyFingerprint);

  const appconfig::Config saved = cfg;
  // Another fill byte than the first call's, so a second draw would show as a different key as
  // well as in the count.
  auto again = Ensure(cfg, FixedRandom{0x01, &calls});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(calls, 1);  // nothing drawn
  EXPECT_FALSE(again->ConfigChanged);
  EXPECT_EQ(cfg, saved);
  EXPECT_EQ(again->PrivateKey, first->PrivateKey);
  EXPECT_EQ(again->PublicKey, first->PublicKey);
  EXPECT_EQ(again->PublicKeyDoc, first->PublicKeyDoc);
  EXPECT_EQ(again->Fingerprint, first->Fingerprint);
}

TEST(Ensure, RepairsMissingOrStaleDerivedFieldsWithoutTouchingTheKeys) {
  const auto pair = e2ee::testing::KeyPairFromSeed(5);
  const std::string doc = *e2ee::EncodePublicKeyDocument(pair.PublicKey);
  const std::string fp = *e2ee::Fingerprint(pair.PublicKey);
  // Each row gives the derived fields as stored and whether Ensure has to report a change. One
  // wrong field is enough for true, and the row with both fields right must give false, or the
  // caller would save the file for nothing.
  const struct {
    const char* Name;
    std::string Doc, Fingerprint;
    bool Changed;
  } cases[] = {
      {"both missing", "", "", true},
      {"stale document", "old-document", fp, true},
      {"stale fingerprint", doc, "old", true},
      {"up to date", doc, fp, false},
  };
  for (const auto& c : cases) {
    appconfig::Config cfg;
    cfg.CloudComputerPrivateKey = e2ee::EncodeBase64URL(pair.PrivateKey);
    cfg.CloudComputerPublicKey = e2ee::EncodeBase64URL(pair.PublicKey);
    cfg.CloudComputerPublicKeyDoc = c.Doc;
    cfg.CloudComputerKeyFingerprint = c.Fingerprint;
    const appconfig::Config before = cfg;
    int calls = 0;
    // The fill byte does not matter here, since a stored pair means that nothing is drawn.
    auto km = Ensure(cfg, FixedRandom{0, &calls});
    ASSERT_TRUE(km) << c.Name << ": " << km.error().Text();
    EXPECT_EQ(calls, 0) << c.Name;
    EXPECT_EQ(km->ConfigChanged, c.Changed) << c.Name;
    EXPECT_EQ(cfg.CloudComputerPrivateKey, before.CloudComputerPrivateKey) << c.Name;
    EXPECT_EQ(cfg.CloudComputerPublicKey, before.CloudComputerPublicKey) << c.Name;
    EXPECT_EQ(cfg.CloudComputerPublicKeyDoc, doc) << c.Name;
    EXPECT_EQ(cfg.CloudComputerKeyFingerprint, fp) << c.Name;
    EXPECT_EQ(km->PrivateKey, pair.PrivateKey) << c.Name;
  }
}

TEST(Ensure, StoredPairIsTrustedAsStored) {
  // A public key that does not belong to the private key is not recomputed.
  const auto a = e2ee::testing::KeyPairFromSeed(1);
  const auto b = e2ee::testing::KeyPairFromSeed(2);
  appconfig::Config cfg;
  cfg.CloudComputerPrivateKey = e2ee::EncodeBase64URL(a.PrivateKey);
  cfg.CloudComputerPublicKey = e2ee::EncodeBase64URL(b.PublicKey);
  auto km = Ensure(cfg);
  ASSERT_TRUE(km);
  EXPECT_EQ(km->PublicKey, b.PublicKey);
  // The derived fields follow the stored public key, so this mixed pair gets the fingerprint of b.
  EXPECT_EQ(km->Fingerprint, *e2ee::Fingerprint(b.PublicKey));
}

TEST(Ensure, RefusesBadStoredKeys) {
  const std::string good = e2ee::EncodeBase64URL(Bytes(32, 7));
  // 33 bytes are eleven whole groups of three, so 44 characters: well-formed base64url that only
  // the check of the decoded length refuses. The 31-byte keys below are the same case on the short
  // side.
  const std::string long44 = e2ee::EncodeBase64URL(Bytes(33, 7));
  ASSERT_EQ(long44.size(), 44u);
  // Taken from the decoder itself, so the test does not fix its wording. The "=" is refused
  // because the stored form has no padding; "+" and "/" belong to the other base64 alphabet.
  const std::string decoderError = e2ee::DecodeBase64URL("abc=").error().Text();
  const struct {
    const char* Name;
    std::string Priv, Pub;
    std::string Want;
  } cases[] = {
      {"private only", good, "", "invalid cloud computer key length"},
      {"public only", "", good, "invalid cloud computer key length"},
      {"33-byte private key", long44, good, "invalid cloud computer key length"},
      {"31-byte public key", good, e2ee::EncodeBase64URL(Bytes(31, 7)), "invalid cloud computer key length"},
      {"private key not base64url", "abc=", good, decoderError},
      {"public key not base64url", good, "a+b", decoderError},
      // Both texts are decoded before their lengths are checked.
      {"31-byte public key, private key not base64url", "a/b", e2ee::EncodeBase64URL(Bytes(31, 7)), decoderError},
  };
  for (const auto& c : cases) {
    appconfig::Config cfg;
    cfg.CloudComputerPrivateKey = c.Priv;
    cfg.CloudComputerPublicKey = c.Pub;
    const appconfig::Config before = cfg;
    auto km = Ensure(cfg);
    ASSERT_FALSE(km) << c.Name;
    EXPECT_EQ(km.error().Text(), c.Want) << c.Name;
    // A refusal must not replace or repair anything: the stored texts stay as they were found.
    EXPECT_EQ(cfg, before) << c.Name;
  }
  appconfig::Config cfg;
  cfg.CloudComputerPrivateKey = "abc=";
  // The public text is still empty here, but the private text is decoded first, so its error is
  // the one returned.
  EXPECT_TRUE(Is(Ensure(cfg).error(), e2ee::ErrIllegalBase64));
  cfg.CloudComputerPrivateKey = long44;
  cfg.CloudComputerPublicKey = good;
  EXPECT_TRUE(Is(Ensure(cfg).error(), ErrInvalidKeyLength));
}

TEST(Ensure, RandomFailureLeavesTheRecordUnchanged) {
  appconfig::Config cfg;
  // A stale derived field, so that the comparison below would also notice a refresh that ran in
  // spite of the failure.
  cfg.CloudComputerPublicKeyDoc = "old";
  const appconfig::Config before = cfg;
  static constexpr ErrorKind kErrNoEntropy{"getrandom: no entropy"};
  auto km = Ensure(cfg, [](std::span<std::uint8_t>) -> Status { return Fail(kErrNoEntropy); });
  ASSERT_FALSE(km);
  EXPECT_TRUE(Is(km.error(), kErrNoEntropy));
  EXPECT_EQ(cfg, before);
}

TEST(FillDerived, RefusesKeysOfTheWrongLength) {
  appconfig::Config cfg;
  // The private key has the right length; the 31-byte public key is what the e2ee functions
  // refuse, hence their error kind and not this module's.
  auto km = fillDerived(cfg, Bytes(32, 1), Bytes(31, 1), true);
  ASSERT_FALSE(km);
  EXPECT_TRUE(Is(km.error(), e2ee::ErrInvalidKeyLength));
  // Nothing was written, although the call was told that the record had already changed.
  EXPECT_EQ(cfg, appconfig::Config{});
}

}  // namespace
}  // namespace tw::cloudkeys

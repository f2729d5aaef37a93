// Files sealed by the independent sender (tools/e2ee_sender.py, Python and
// python3-cryptography) must decrypt here byte for byte. The committed
// vectors in testdata/vectors.json are regenerated, identically, with
//   /usr/bin/python3 tools/e2ee_sender.py vectors --out e2ee/testdata
// The environment variable E2EE_VECTORS names another vectors file instead;
// the e2ee_sender_random test points it at freshly generated random vectors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/internal.hpp"
#include "e2ee/keys.hpp"

namespace tw::e2ee {
namespace {

// An E2EE_VECTORS that is set but empty counts as unset.
std::string vectorsPath() {
  if (const char* p = std::getenv("E2EE_VECTORS"); p != nullptr && *p != '\0') return p;
  return std::string(E2EE_TESTDATA_DIR) + "/vectors.json";
}

json::Value loadVectors() {
  std::ifstream in(vectorsPath(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = json::Parse(ss.str());
  // ADD_FAILURE marks the test as failed without returning, which a function with a return value
  // needs; the caller then goes on with a default json::Value.
  if (!doc) ADD_FAILURE() << vectorsPath() << ": " << doc.error().Text();
  return doc ? *doc : json::Value();
}

// A missing key and a value that is not a string both come back as an empty string, so a gap in
// the vectors shows up as a mismatch instead of a null dereference.
std::string str(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(o, key);
  return v != nullptr && v->Get<std::string>() != nullptr ? *v->Get<std::string>() : std::string();
}

Bytes bytes(const json::Object& o, std::string_view key) { return DecodeBase64URL(str(o, key)).value(); }

// The envelope as a cloud task carries it: base64url of its JSON, or the JSON.
Result<Envelope> envelopeOf(const std::string& text) {
  // Text that decodes as base64url but holds no envelope falls through to the plain JSON attempt,
  // whose error is then the one returned.
  if (auto raw = DecodeBase64URL(text)) {
    if (auto env = UnmarshalEnvelope(AsText(*raw))) return env;
  }
  return UnmarshalEnvelope(text);
}

// Compares the fingerprint, the associated data and the wrap key before decrypting, so a
// disagreement between the two implementations shows at the step where it starts. ASSERT guards
// results that later lines dereference; EXPECT lets the remaining comparisons run.
TEST(Vectors, IndependentSenderAndThisLibraryAgree) {
  const json::Value doc = loadVectors();
  const json::Value* list = doc.IsObject() ? json::Find(*doc.Get<json::Object>(), "vectors") : nullptr;
  ASSERT_TRUE(list != nullptr && list->Get<json::Array>() != nullptr);
  // Without this an empty list would pass with nothing compared.
  ASSERT_FALSE(list->Get<json::Array>()->empty());

  for (const json::Value& item : *list->Get<json::Array>()) {
    const json::Object& v = *item.Get<json::Object>();
    SCOPED_TRACE(str(v, "name"));
    const Bytes priv = bytes(v, "computer_private_key");
    const Bytes pub = bytes(v, "computer_public_key");
    const Context ctx{str(v, "task_id"), str(v, "source_device_id"), str(v, "target_computer_id")};

    EXPECT_EQ(Fingerprint(pub).value(), str(v, "fingerprint"));
    EXPECT_EQ(EncodePublicKeyDocument(pub).value(), str(v, "public_key_document"));
    EXPECT_EQ(FileKeyAAD(ctx).value(), str(v, "file_key_aad"));
    EXPECT_EQ(MetadataAAD(ctx).value(), str(v, "metadata_aad"));
    EXPECT_EQ(FileContentAAD(ctx, 0).value(), str(v, "content_aad_0"));

    auto env = envelopeOf(str(v, "envelope"));
    ASSERT_TRUE(env) << env.error().Text();
    ASSERT_TRUE(env->Validate()) << env->Validate().error().Text();
    const Bytes ephemeral = DecodeBase64URL(env->EphemeralPublicKey).value();
    // The ephemeral key is passed twice: once as the peer of the key agreement and once as input
    // to the HKDF info. The sealer's call differs in the first role, where the computer's public
    // key is the peer.
    auto wrap = deriveWrapKey(ctx, priv, ephemeral, ephemeral, pub);
    ASSERT_TRUE(wrap);
    EXPECT_EQ(EncodeBase64URL(wrap->View()), str(v, "wrap_key"));

    const Bytes sealed = bytes(v, "sealed");
    const Bytes plaintext = bytes(v, "plaintext");
    Metadata md;
    if (env->ContentEncoding == kEncodingSingleChunk) {
      auto out = DecryptSingleChunk(DecryptInput{ctx, priv, pub, str(v, "encrypted_file_key"), *env, sealed});
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->Plaintext, plaintext);
      md = out->Metadata;
    } else {
      // The chunked path delivers its plaintext through the writer, so the bytes are compared
      // there, and the reported size is checked separately.
      SpanReader reader(sealed);
      Bytes written;
      BufferWriter writer(written);
      auto out = DecryptChunked(reader, writer, DecryptChunkedInput{ctx, priv, pub, str(v, "encrypted_file_key"), *env});
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(out->PlainSize, static_cast<std::int64_t>(plaintext.size()));
      EXPECT_EQ(written, plaintext);
      md = out->Metadata;
    }
    const json::Object& want = *json::Find(v, "metadata")->Get<json::Object>();
    EXPECT_EQ(md.SchemaVersion, 1);
    EXPECT_EQ(md.OriginalFilename, str(want, "original_filename"));
    EXPECT_EQ(md.MediaType, str(want, "media_type"));
    EXPECT_EQ(md.CreatedAt, str(want, "created_at"));
    EXPECT_EQ(md.PlainSHA256, str(want, "plain_sha256"));
    // Checked against the length of the decoded plaintext, not against the size written in the
    // vector's own metadata.
    EXPECT_EQ(md.PlainSize, static_cast<std::int64_t>(plaintext.size()));
  }
}

}  // namespace
}  // namespace tw::e2ee

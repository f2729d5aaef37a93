/*
 * Builds a complete encrypted delivery in memory, envelope and content, from a plaintext and a
 * seed. Seal draws the ephemeral key, the file key and the nonces from one SeededRandom, derives
 * the wrap key, and then encrypts the file key, the metadata and the content, each with its own
 * associated data. The order of the draws decides which bytes each value gets, so moving one
 * changes the output for the same seed. Failures leave as exceptions through broken, not as a
 * Result.
 */
#include "e2ee/testing/sealer.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/json.hpp"
#include "common/text.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee::testing {

namespace {

// Test code: a failure here is a broken test setup, not an input error.
[[noreturn]] void broken(const std::string& what) { throw std::runtime_error("sealer: " + what); }

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) broken(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) broken("sha256");
  return out;
}

// Returns the ciphertext followed by the tag, so an empty plaintext gives the tag alone. Key and
// nonce reach OpenSSL as bare pointers without a length, so callers must pass 32 and 12 bytes.
Bytes sealMessage(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + kTagSize);
  int len = 0;
  int finalLen = 0;
  // The associated data goes in first, with a null output pointer, because the cipher must take it
  // before the message. The chain stops at the first failing step, and the context is freed below
  // on either path.
  const bool ok = c != nullptr && EVP_EncryptInit_ex2(c, EVP_chacha20_poly1305(), key.data(), nonce.data(), nullptr) == 1 &&
                  EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(c, out.data() + len, &finalLen) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) broken("chacha20-poly1305 seal");
  return out;
}

}  // namespace

// Each block hashes 16 bytes, seed then counter, into 32, and the unused tail of the last block is
// dropped. Two calls of Next(16) therefore use two counter values and do not give the same bytes
// as one Next(32).
Bytes SeededRandom::Next(std::size_t n) {
  Bytes out;
  while (out.size() < n) {
    std::uint8_t block[16];
    std::memcpy(block, &seed_, 8);
    std::memcpy(block + 8, &counter_, 8);
    ++counter_;
    const Bytes d = sha256(ByteView(block, sizeof block));
    out.insert(out.end(), d.begin(), d.begin() + std::min<std::size_t>(d.size(), n - out.size()));
  }
  return out;
}

KeyPair KeyPairFromPrivate(ByteView privateKey) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  Bytes pub(kKeySize);
  std::size_t len = pub.size();
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == kKeySize;
  EVP_PKEY_free(key);
  if (!ok) broken("x25519 public key");
  return KeyPair{Bytes(privateKey.begin(), privateKey.end()), std::move(pub)};
}

KeyPair KeyPairFromSeed(std::uint64_t seed) { return KeyPairFromPrivate(SeededRandom(seed).Next(kKeySize)); }

// The fixed creation time keeps the record repeatable: it depends on the plaintext and the
// filename alone.
Metadata MetadataFor(ByteView plaintext, std::string filename) {
  return Metadata{1, std::move(filename), "image/jpeg", "2024-05-01T08:30:00Z", HexEncode(sha256(plaintext)),
                  static_cast<std::int64_t>(plaintext.size())};
}

Sealed Seal(ByteView plaintext, const SealOptions& opts) {
  SeededRandom rng(opts.Seed);
  const Context& ctx = opts.Context;
  const KeyPair ephemeral = KeyPairFromPrivate(rng.Next(kKeySize));
  const Bytes fileKey = rng.Next(kKeySize);
  const Bytes fileKeyNonce = rng.Next(kNonceSize);
  const Bytes metadataNonce = rng.Next(kNonceSize);

  // X25519 agrees on the same secret from either side, so the receiver's
  // derivation run with the ephemeral private key and the computer's public
  // key gives the sender's wrap key.
  const SecretBytes wrapKey = must(deriveWrapKey(ctx, ephemeral.PrivateKey, opts.ComputerPublicKey,
                                                 ephemeral.PublicKey, opts.ComputerPublicKey),
                                   "wrap key");
  // MetadataJSON wins over Metadata and is not parsed here, so a test can seal a record that is
  // malformed.
  const std::string metadataJSON =
      opts.MetadataJSON ? *opts.MetadataJSON : MarshalMetadata(opts.Metadata ? *opts.Metadata : MetadataFor(plaintext));

  Sealed out;
  Envelope& env = out.Envelope;
  env.Version = kVersion;
  env.Algorithm = kAlgorithm;
  env.EphemeralPublicKey = EncodeBase64URL(ephemeral.PublicKey);
  env.FileKeyNonce = EncodeBase64URL(fileKeyNonce);
  env.EncryptedFileKey =
      EncodeBase64URL(sealMessage(wrapKey.View(), fileKeyNonce, fileKey, AsBytes(must(FileKeyAAD(ctx), "aad"))));
  env.MetadataNonce = EncodeBase64URL(metadataNonce);
  env.EncryptedMetadata = EncodeBase64URL(
      sealMessage(fileKey, metadataNonce, AsBytes(metadataJSON), AsBytes(must(MetadataAAD(ctx), "aad"))));

  if (!opts.Chunked) {
    // This is the fifth draw, as the base nonce is in the chunked form, so both forms share the
    // earlier keys and nonces for one seed.
    const Bytes fileNonce = rng.Next(kNonceSize);
    env.FileNonce = EncodeBase64URL(fileNonce);
    env.ContentEncoding = kEncodingSingleChunk;
    out.Content = sealMessage(fileKey, fileNonce, plaintext, AsBytes(must(FileContentAAD(ctx, 0), "aad")));
    return out;
  }

  Bytes baseNonce = rng.Next(kNonceSize);
  // Only the first eight bytes stay random; the rest is zero before ChunkNonce derives each
  // chunk's nonce from this base and the index.
  std::fill(baseNonce.begin() + 8, baseNonce.end(), 0);
  env.ContentEncoding = kEncodingChunkedV1;
  env.ChunkSize = opts.ChunkSize;
  env.BaseNonce = EncodeBase64URL(baseNonce);
  std::int64_t index = 0;
  // ChunkSize must be positive, since it is the loop's step. Ten bytes at size 4 give chunks of 4,
  // 4 and 2 bytes with indexes 0 to 2, a ChunkCount of 3 and three tags in the content. An empty
  // plaintext gives no chunk at all and a count of 0.
  for (std::size_t off = 0; off < plaintext.size(); off += static_cast<std::size_t>(opts.ChunkSize), ++index) {
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(opts.ChunkSize), plaintext.size() - off);
    // The index goes into both the nonce and the associated data, which ties a sealed chunk to its
    // position.
    const Nonce nonce = must(ChunkNonce(baseNonce, index), "chunk nonce");
    const Bytes sealed =
        sealMessage(fileKey, nonce, plaintext.subspan(off, len), AsBytes(must(FileContentAAD(ctx, index), "aad")));
    out.Content.insert(out.Content.end(), sealed.begin(), sealed.end());
  }
  env.ChunkCount = index;
  return out;
}

std::string MarshalEnvelope(const Envelope& env) {
  json::Object o{
      {"version", env.Version},
      {"algorithm", env.Algorithm},
      {"ephemeral_public_key", env.EphemeralPublicKey},
      {"file_key_nonce", env.FileKeyNonce},
      {"encrypted_file_key", env.EncryptedFileKey},
      {"metadata_nonce", env.MetadataNonce},
      {"encrypted_metadata", env.EncryptedMetadata},
  };
  // The optional members are pushed one by one around content_encoding to keep the member order.
  // An envelope from Seal thus has either file_nonce or the chunk members, not both.
  if (!env.FileNonce.empty()) o.push_back({"file_nonce", env.FileNonce});
  o.push_back({"content_encoding", env.ContentEncoding});
  if (env.ChunkSize != 0) o.push_back({"chunk_size", env.ChunkSize});
  if (env.ChunkCount != 0) o.push_back({"chunk_count", env.ChunkCount});
  if (!env.BaseNonce.empty()) o.push_back({"base_nonce", env.BaseNonce});
  return json::Encode(json::Value(std::move(o)));
}

std::string MarshalMetadata(const Metadata& md) {
  return json::Encode(json::Value(json::Object{
      {"schema_version", md.SchemaVersion},
      {"original_filename", md.OriginalFilename},
      {"media_type", md.MediaType},
      {"created_at", md.CreatedAt},
      {"plain_sha256", md.PlainSHA256},
      {"plain_size", md.PlainSize},
  }));
}

}  // namespace tw::e2ee::testing

/*
 * Turns a 32-byte public key into two texts: a truncated hash, and a JSON document that carries
 * the key together with that hash. Both refuse any other key length before doing any work, and
 * both end in base64url.
 */
#include "e2ee/keys.hpp"

#include <openssl/evp.h>

#include <array>

#include "common/json.hpp"
#include "e2ee/encoding.hpp"

namespace tw::e2ee {

Result<std::string> Fingerprint(ByteView publicKey) {
  if (publicKey.size() != kKeySize) return Fail(ErrInvalidKeyLength);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The three parts are hashed with no separator; the first two are constants, so only the key
  // varies. A failed step skips the rest, and EVP_MD_CTX_free accepts a null context.
  const bool ok = md != nullptr && EVP_DigestInit_ex2(md, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md, kVersion.data(), kVersion.size()) == 1 &&
                  EVP_DigestUpdate(md, kAlgorithm.data(), kAlgorithm.size()) == 1 &&
                  EVP_DigestUpdate(md, publicKey.data(), publicKey.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest.data(), &len) == 1;
  EVP_MD_CTX_free(md);
  if (!ok || len != 32) return Fail(ErrCryptoBackend);
  return EncodeBase64URL(ByteView(digest.data(), 16));
}

Result<std::string> EncodePublicKeyDocument(ByteView publicKey) {
  if (publicKey.size() != kKeySize) return Fail(ErrInvalidKeyLength);
  TW_ASSIGN_OR_RETURN(std::string fingerprint, Fingerprint(publicKey));
  const PublicKeyDocument doc{std::string(kVersion), std::string(kAlgorithm), EncodeBase64URL(publicKey),
                              std::move(fingerprint)};
  // The order of this list is the byte order of the JSON: 171 bytes, hence 171 / 3 * 4 = 228
  // characters.
  const std::string text = json::Encode(json::Value(json::Object{
      {"version", doc.Version},
      {"algorithm", doc.Algorithm},
      {"public_key", doc.PublicKey},
      {"fingerprint", doc.Fingerprint},
  }));
  return EncodeBase64URL(AsBytes(text));
}

}  // namespace tw::e2ee

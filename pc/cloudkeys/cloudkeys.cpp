/*
 * Ensure either decodes the two stored key texts or draws 32 random bytes and derives the public
 * key from them through OpenSSL. Both ways end in fillDerived, which refreshes the document and
 * fingerprint in the record and copies the keys into the result. Ensure's own private key buffer
 * is wiped by a guard on every return, the result's copy by its destructor. When a pair is drawn,
 * the record is touched only after the random source and the derivation have succeeded.
 */
#include "pc/cloudkeys/cloudkeys.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "e2ee/encoding.hpp"
#include "e2ee/keys.hpp"

namespace tw::cloudkeys {

namespace {

// Key bytes that are wiped when they go out of scope.
struct Wiped {
  explicit Wiped(e2ee::Bytes& b) : Bytes(b) {}
  ~Wiped() {
    if (!Bytes.empty()) OPENSSL_cleanse(Bytes.data(), Bytes.size());
  }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  // A reference, not a copy: the buffer must be declared before its guard, so that it still exists
  // when the guard wipes it.
  e2ee::Bytes& Bytes;
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// X25519 of the private key and the base point 9 (OpenSSL clamps a copy).
Result<e2ee::Bytes> publicKeyOf(e2ee::ByteView privateKey) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  e2ee::Bytes pub(e2ee::kKeySize);
  std::size_t len = pub.size();
  // len goes in as the buffer's room and comes back as the bytes written; a null key ends the test
  // before it is used.
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != e2ee::kKeySize) {
    // Empties this thread's OpenSSL error queue, so that a later, unrelated call does not report
    // this failure.
    ERR_clear_error();
    return Fail(e2ee::ErrCryptoBackend);
  }
  return pub;
}

}  // namespace

KeyMaterial::~KeyMaterial() {
  if (!PrivateKey.empty()) OPENSSL_cleanse(PrivateKey.data(), PrivateKey.size());
}

Result<KeyMaterial> fillDerived(appconfig::Config& cfg, e2ee::ByteView privateKey, e2ee::ByteView publicKey,
                                bool changed) {
  // Both texts are made before the record is written, so a public key that is refused here leaves
  // the record as it was.
  TW_ASSIGN_OR_RETURN(auto doc, e2ee::EncodePublicKeyDocument(publicKey));
  TW_ASSIGN_OR_RETURN(auto fingerprint, e2ee::Fingerprint(publicKey));
  if (cfg.CloudComputerPublicKeyDoc != doc) {
    cfg.CloudComputerPublicKeyDoc = doc;
    changed = true;
  }
  if (cfg.CloudComputerKeyFingerprint != fingerprint) {
    cfg.CloudComputerKeyFingerprint = fingerprint;
    changed = true;
  }
  KeyMaterial km;
  km.PrivateKey.assign(privateKey.begin(), privateKey.end());
  km.PublicKey.assign(publicKey.begin(), publicKey.end());
  km.PublicKeyDoc = std::move(doc);
  km.Fingerprint = std::move(fingerprint);
  km.ConfigChanged = changed;
  return km;
}

Result<KeyMaterial> Ensure(appconfig::Config& cfg, const RandomSource& random) {
  // One text is enough to come this way: a half-stored pair then fails the length check below, and
  // is not overwritten by a new pair.
  if (!cfg.CloudComputerPrivateKey.empty() || !cfg.CloudComputerPublicKey.empty()) {
    TW_ASSIGN_OR_RETURN(auto priv, e2ee::DecodeBase64URL(cfg.CloudComputerPrivateKey));
    const Wiped wipePriv(priv);
    TW_ASSIGN_OR_RETURN(auto pub, e2ee::DecodeBase64URL(cfg.CloudComputerPublicKey));
    if (priv.size() != e2ee::kKeySize || pub.size() != e2ee::kKeySize) return Fail(ErrInvalidKeyLength);
    return fillDerived(cfg, priv, pub, false);
  }

  e2ee::Bytes priv(e2ee::kKeySize);
  const Wiped wipePriv(priv);
  TW_RETURN_IF_ERROR(random(priv));
  TW_ASSIGN_OR_RETURN(auto pub, publicKeyOf(priv));
  cfg.CloudComputerPrivateKey = e2ee::EncodeBase64URL(priv);
  cfg.CloudComputerPublicKey = e2ee::EncodeBase64URL(pub);
  return fillDerived(cfg, priv, pub, true);
}

}  // namespace tw::cloudkeys

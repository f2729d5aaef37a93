// The computer's long-lived X25519 key pair for cloud receiving, kept in the
// engine's configuration record: created on first use, read back later, and
// its public-key document and fingerprint derived from it.
//
// Nothing here writes the configuration file: the record is changed in
// memory and the caller learns through ConfigChanged that it must be saved.
// The record is changed without locking; the caller guards it.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/random.hpp"
#include "e2ee/format.hpp"
#include "pc/appconfig/appconfig.hpp"

namespace tw::cloudkeys {

// A stored key text that does not decode to exactly 32 bytes, or a record
// that holds only one of the two key texts.
inline constexpr ErrorKind ErrInvalidKeyLength{"invalid cloud computer key length"};

struct KeyMaterial {
  e2ee::Bytes PrivateKey;    // 32 bytes as drawn (not clamped); wiped on destruction
  e2ee::Bytes PublicKey;     // 32 bytes
  std::string PublicKeyDoc;  // the encoded public-key document, 228 characters
  std::string Fingerprint;   // 22 characters
  bool ConfigChanged = false;  // this call changed one of the four key fields

  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial&) = default;
  KeyMaterial(KeyMaterial&&) noexcept = default;
  KeyMaterial& operator=(const KeyMaterial&) = default;
  KeyMaterial& operator=(KeyMaterial&&) noexcept = default;
  ~KeyMaterial();
};

// The stored pair when either key text is set (decoded, both 32 bytes,
// trusted as stored: the public key is not recomputed); otherwise a new pair
// from 32 random bytes, stored as unpadded base64url. The derived document
// and fingerprint are then brought up to date (fillDerived). A failure of
// the random source leaves the record unchanged.
Result<KeyMaterial> Ensure(appconfig::Config& cfg, const RandomSource& random = SystemRandom);

// Stores the document and fingerprint of publicKey where they differ from
// the record, setting the changed flag, and gives the key material.
Result<KeyMaterial> fillDerived(appconfig::Config& cfg, e2ee::ByteView privateKey, e2ee::ByteView publicKey,
                                bool changed);

}  // namespace tw::cloudkeys

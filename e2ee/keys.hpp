// The receiver's public-key document and the key fingerprint.
#pragma once

#include <string>

#include "common/error.hpp"
#include "e2ee/format.hpp"

namespace tw::e2ee {

struct PublicKeyDocument {
  std::string Version;      // "version"
  std::string Algorithm;    // "algorithm"
  std::string PublicKey;    // "public_key", base64url of the 32-byte key
  std::string Fingerprint;  // "fingerprint"
};

// The first 16 bytes of SHA-256(version | algorithm | key) as base64url:
// 22 characters. The key must have exactly 32 bytes.
Result<std::string> Fingerprint(ByteView publicKey);

// The base64url text of the document's compact JSON (version, algorithm,
// public_key, fingerprint in that order): 228 characters for any 32-byte key.
Result<std::string> EncodePublicKeyDocument(ByteView publicKey);

}  // namespace tw::e2ee

// The wrap key of one delivery: X25519, then HKDF-SHA256 over the shared
// secret with the delivery's context.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "e2ee/internal.hpp"
#include "e2ee/openssl.hpp"

namespace tw::e2ee {

namespace {

Status hmacSHA256(ByteView key, ByteView data, std::uint8_t out[32]) {
  unsigned int len = 0;
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &len) == nullptr ||
      len != 32) {
    return backendError();
  }
  return {};
}

}  // namespace

// Written on HMAC because OpenSSL's HKDF caps the info at a fixed buffer,
// and the info here carries the task ID, whose length the cloud chooses.
Status hkdfSHA256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * 32) return Fail(ErrCryptoBackend);
  static constexpr std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt);  // RFC 5869: no salt means HashLen zero bytes
  SecretBytes prk(32);
  TW_RETURN_IF_ERROR(hmacSHA256(salt, ikm, prk.data()));
  SecretBytes block(info.size() + 32 + 1);  // T(i-1) | info | i
  SecretBytes t(32);
  std::size_t tLen = 0;
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    std::memcpy(block.data(), t.data(), tLen);
    if (!info.empty()) std::memcpy(block.data() + tLen, info.data(), info.size());
    block.data()[tLen + info.size()] = static_cast<std::uint8_t>(i);
    TW_RETURN_IF_ERROR(hmacSHA256(prk.View(), ByteView(block.data(), tLen + info.size() + 1), t.data()));
    tLen = 32;
    const std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  return {};
}

Result<SecretBytes> deriveWrapKey(const Context& ctx, ByteView computerPrivateKey, ByteView peerPublicKey,
                                  ByteView ephemeralPublicKey, ByteView computerPublicKey) {
  if (computerPrivateKey.size() != kKeySize || peerPublicKey.size() != kKeySize ||
      ephemeralPublicKey.size() != kKeySize || computerPublicKey.size() != kKeySize) {
    return Fail(ErrInvalidKeyLength);
  }

  SecretBytes shared(kKeySize);
  {
    PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, computerPrivateKey.data(), kKeySize));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), kKeySize));
    if (priv == nullptr || peer == nullptr) return backendError();
    PkeyCtxPtr derive(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    if (derive == nullptr || EVP_PKEY_derive_init(derive.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(derive.get(), peer.get(), 0) != 1) {
      return backendError();
    }
    std::size_t len = shared.size();
    // OpenSSL refuses the derivation exactly when the result is all zero
    // (a low-order peer key); the check below keeps that rule explicit.
    if (EVP_PKEY_derive(derive.get(), shared.data(), &len) != 1) return backendError(ErrLowOrderPoint);
    if (len != kKeySize) return backendError();
    if (allZero(shared.View())) return Fail(ErrLowOrderPoint);
  }

  SHA256 saltHash;
  saltHash.Update(AsBytes(kSaltLabel));
  saltHash.Update(AsBytes(ctx.TargetComputerID));
  saltHash.Update(AsBytes(ctx.SourceDeviceID));
  TW_ASSIGN_OR_RETURN(const auto salt, saltHash.Finish());

  Bytes info;
  info.reserve(kWrapInfoLabel.size() + ctx.TaskID.size() + 2 * kKeySize);
  for (const ByteView part : {AsBytes(kWrapInfoLabel), AsBytes(ctx.TaskID), ephemeralPublicKey, computerPublicKey}) {
    info.insert(info.end(), part.begin(), part.end());
  }

  SecretBytes wrapKey(kKeySize);
  TW_RETURN_IF_ERROR(hkdfSHA256(shared.View(), salt, info, wrapKey.Span()));
  return wrapKey;
}

}  // namespace tw::e2ee

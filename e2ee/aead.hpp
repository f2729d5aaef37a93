// ChaCha20-Poly1305 opening, in steps, for messages too long to hold in
// memory whole. Internal to e2ee.
//
// An Aead belongs to one thread at a time; it is reused for message after
// message.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/error.hpp"
#include "e2ee/format.hpp"
#include "e2ee/openssl.hpp"

namespace tw::e2ee {

// One cipher fetched once per decryption; the context is reused for every
// message. A message is opened in three steps (begin, any number of
// updates, finish with its tag), so that a long message never has to be in
// memory whole. Plaintext is produced in pieces so that the digest can read
// each piece while it is still in the cache.
class Aead {
 public:
  Aead() : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {}

  Status begin(ByteView key, ByteView nonce, ByteView aad) {
    if (key.size() != kKeySize) return Fail(ErrCipherKeyLength);
    if (nonce.size() != kNonceSize) return Fail(ErrCipherNonceLength);
    if (cipher_ == nullptr || ctx_ == nullptr) return backendError();
    if (EVP_DecryptInit_ex2(ctx_.get(), cipher_.get(), key.data(), nonce.data(), nullptr) != 1) return backendError();
    if (!update(nullptr, aad.data(), aad.size(), nullptr)) return backendError();
    return {};
  }

  // Decrypts n bytes at in into out (which may equal in), feeding the
  // plaintext to hash when one is given. The plaintext is unauthenticated
  // until Finish() succeeds.
  Status Decrypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out, SHA256* hash) {
    if (!update(out, in, n, hash)) return backendError();
    return {};
  }

  // Checks the message's tag.
  Status Finish(const std::uint8_t tagBytes[kTagSize]) {
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, tagBytes, kTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return backendError();
    std::uint8_t none[1];
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(ctx_.get(), none, &finalLen) <= 0) return backendError(ErrMessageAuthentication);
    if (finalLen != 0) return backendError();
    return {};
  }

  // Opens inLen sealed bytes at in into out (which may equal in). Returns
  // the plaintext length.
  Result<std::size_t> Open(ByteView key, ByteView nonce, ByteView aad, const std::uint8_t* in, std::size_t inLen,
                           std::uint8_t* out) {
    TW_RETURN_IF_ERROR(begin(key, nonce, aad));
    if (inLen < kTagSize) return Fail(ErrMessageAuthentication);
    const std::size_t len = inLen - kTagSize;
    TW_RETURN_IF_ERROR(Decrypt(in, len, out, nullptr));
    TW_RETURN_IF_ERROR(Finish(in + len));
    return len;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  // Decrypts (or, with out null, authenticates) n bytes in pieces.
  bool update(std::uint8_t* out, const std::uint8_t* in, std::size_t n, SHA256* hash) {
    while (n > 0) {
      const std::size_t step = std::min(n, kPiece);
      int outLen = 0;
      if (EVP_DecryptUpdate(ctx_.get(), out, &outLen, in, static_cast<int>(step)) != 1) return false;
      if (out != nullptr) {
        if (static_cast<std::size_t>(outLen) != step) return false;
        if (hash != nullptr) hash->Update(ByteView(out, step));
        out += step;
      }
      in += step;
      n -= step;
    }
    return true;
  }

  std::unique_ptr<EVP_CIPHER, CipherFree> cipher_;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
};

}  // namespace tw::e2ee

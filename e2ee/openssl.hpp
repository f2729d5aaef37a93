// Owned OpenSSL handles and the SHA-256 digest that the e2ee code builds
// on, with the rule for failed OpenSSL calls. Internal to e2ee.
//
// Every object here belongs to one thread at a time.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "e2ee/format.hpp"

namespace tw::e2ee {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A failed OpenSSL call leaves entries in the thread's error queue, where
// other users of OpenSSL on the same thread (TLS) would find them.
inline std::unexpected<Error> backendError(const ErrorKind& kind = ErrCryptoBackend) {
  ERR_clear_error();
  return Fail(kind);
}

class SHA256 {
 public:
  SHA256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(ByteView data) {
    if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  Result<std::array<std::uint8_t, 32>> Finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) return backendError();
    ok_ = false;
    return out;
  }

 private:
  MdCtxPtr ctx_;
  bool ok_ = false;
};

}  // namespace tw::e2ee

// Opening one ChaCha20-Poly1305 message held in memory.
#include "e2ee/aead.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

namespace {

// One message opened into a fresh buffer of type Out (Bytes or SecretBytes).
template <class Out>
Result<Out> openInto(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  Aead aead;
  Out out(sealed.size() >= kTagSize ? sealed.size() - kTagSize : 0);
  TW_RETURN_IF_ERROR(aead.Open(key, nonce, aad, sealed.data(), sealed.size(), out.data()));
  return out;
}

}  // namespace

Result<Bytes> open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return openInto<Bytes>(key, nonce, sealed, aad);
}

Result<SecretBytes> openSecret(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return openInto<SecretBytes>(key, nonce, sealed, aad);
}

}  // namespace tw::e2ee

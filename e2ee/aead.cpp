// Opening one ChaCha20-Poly1305 message held in memory.
#include "e2ee/aead.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

Result<Bytes> open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  Aead aead;
  Bytes out(sealed.size() >= TagSize ? sealed.size() - TagSize : 0);
  auto n = aead.open(key, nonce, aad, sealed.data(), sealed.size(), out.data());
  if (!n) return fail(n.error());
  return out;
}

Result<SecretBytes> openSecret(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  Aead aead;
  SecretBytes out(sealed.size() >= TagSize ? sealed.size() - TagSize : 0);
  auto n = aead.open(key, nonce, aad, sealed.data(), sealed.size(), out.data());
  if (!n) return fail(n.error());
  return out;
}

}  // namespace tw::e2ee

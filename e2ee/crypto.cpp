#include "e2ee/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

// --- Key bytes -------------------------------------------------------------

SecretBytes::SecretBytes(std::size_t size) : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::wipe() {
  if (data_ != nullptr && size_ > 0) OPENSSL_cleanse(data_.get(), size_);
}

void SecretBytes::shrink(std::size_t n) {
  if (n >= size_) return;
  OPENSSL_cleanse(data_.get() + n, size_ - n);
  size_ = n;
}

namespace {

// --- OpenSSL handles ----------------------------------------------------------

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
std::unexpected<Error> backendError(const ErrorKind& kind = ErrCryptoBackend) {
  ERR_clear_error();
  return fail(kind);
}

// --- SHA-256 ------------------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(ByteView data) {
    if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  Result<std::array<std::uint8_t, 32>> finish() {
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
  if (out.size() > 255 * 32) return fail(ErrCryptoBackend);
  static constexpr std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt);  // RFC 5869: no salt means HashLen zero bytes
  SecretBytes prk(32);
  if (auto ok = hmacSHA256(salt, ikm, prk.data()); !ok) return ok;
  SecretBytes block(info.size() + 32 + 1);  // T(i-1) | info | i
  SecretBytes t(32);
  std::size_t tLen = 0;
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    std::memcpy(block.data(), t.data(), tLen);
    if (!info.empty()) std::memcpy(block.data() + tLen, info.data(), info.size());
    block.data()[tLen + info.size()] = static_cast<std::uint8_t>(i);
    if (auto ok = hmacSHA256(prk.view(), ByteView(block.data(), tLen + info.size() + 1), t.data()); !ok) return ok;
    tLen = 32;
    const std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  return {};
}

namespace {

// --- ChaCha20-Poly1305 ----------------------------------------------------------

// One cipher fetched once per decryption; the context is reused for every
// message. A message is opened in three steps (begin, any number of
// updates, finish with its tag), so that a long message never has to be in
// memory whole. Plaintext is produced in pieces so that the digest can read
// each piece while it is still in the cache.
class Aead {
 public:
  Aead() : cipher_(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {}

  Status begin(ByteView key, ByteView nonce, ByteView aad) {
    if (key.size() != KeySize) return fail(ErrCipherKeyLength);
    if (nonce.size() != NonceSize) return fail(ErrCipherNonceLength);
    if (cipher_ == nullptr || ctx_ == nullptr) return backendError();
    if (EVP_DecryptInit_ex2(ctx_.get(), cipher_.get(), key.data(), nonce.data(), nullptr) != 1) return backendError();
    if (!update(nullptr, aad.data(), aad.size(), nullptr)) return backendError();
    return {};
  }

  // Decrypts n bytes at in into out (which may equal in), feeding the
  // plaintext to hash when one is given. The plaintext is unauthenticated
  // until finish() succeeds.
  Status decrypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out, Sha256* hash) {
    if (!update(out, in, n, hash)) return backendError();
    return {};
  }

  // Checks the message's tag.
  Status finish(const std::uint8_t tagBytes[TagSize]) {
    std::uint8_t tag[TagSize];
    std::memcpy(tag, tagBytes, TagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, TagSize, tag) != 1) return backendError();
    std::uint8_t none[1];
    int finalLen = 0;
    if (EVP_DecryptFinal_ex(ctx_.get(), none, &finalLen) <= 0) return backendError(ErrMessageAuthentication);
    if (finalLen != 0) return backendError();
    return {};
  }

  // Opens inLen sealed bytes at in into out (which may equal in). Returns
  // the plaintext length.
  Result<std::size_t> open(ByteView key, ByteView nonce, ByteView aad, const std::uint8_t* in, std::size_t inLen,
                           std::uint8_t* out) {
    if (auto ok = begin(key, nonce, aad); !ok) return fail(ok.error());
    if (inLen < TagSize) return fail(ErrMessageAuthentication);
    const std::size_t len = inLen - TagSize;
    if (auto ok = decrypt(in, len, out, nullptr); !ok) return fail(ok.error());
    if (auto ok = finish(in + len); !ok) return fail(ok.error());
    return len;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;

  // Decrypts (or, with out null, authenticates) n bytes in pieces.
  bool update(std::uint8_t* out, const std::uint8_t* in, std::size_t n, Sha256* hash) {
    while (n > 0) {
      const std::size_t step = std::min(n, kPiece);
      int outLen = 0;
      if (EVP_DecryptUpdate(ctx_.get(), out, &outLen, in, static_cast<int>(step)) != 1) return false;
      if (out != nullptr) {
        if (static_cast<std::size_t>(outLen) != step) return false;
        if (hash != nullptr) hash->update(ByteView(out, step));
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

bool allZero(ByteView b) {
  std::uint8_t acc = 0;
  for (const std::uint8_t v : b) acc |= v;
  return acc == 0;
}

}  // namespace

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

// --- Nonces and chunk counts ------------------------------------------------------

Status validateBaseNonce(ByteView baseNonce) {
  if (baseNonce.size() != NonceSize) return fail(ErrInvalidNonceLength);
  if (!allZero(baseNonce.subspan(8))) return fail(ErrBaseNonceCounter);
  return {};
}

Result<Nonce> ChunkNonce(ByteView baseNonce, std::int64_t index) {
  if (auto ok = validateBaseNonce(baseNonce); !ok) return fail(ok.error());
  if (index < 0) return fail(ErrNegativeChunkIndex);
  if (index > kMaxChunkIndex) return fail(ErrChunkIndexTooLarge);
  Nonce n{};
  std::memcpy(n.data(), baseNonce.data(), 8);
  const auto counter = static_cast<std::uint32_t>(index);
  n[8] = static_cast<std::uint8_t>(counter >> 24);
  n[9] = static_cast<std::uint8_t>(counter >> 16);
  n[10] = static_cast<std::uint8_t>(counter >> 8);
  n[11] = static_cast<std::uint8_t>(counter);
  return n;
}

Result<std::int64_t> chunkCountForSize(std::int64_t plainSize, std::int64_t chunkSize) {
  if (plainSize <= 0) return fail(ErrInvalidPlainSize);
  if (chunkSize <= 0) return fail(ErrInvalidChunkSize);
  const std::int64_t count = plainSize / chunkSize + (plainSize % chunkSize != 0 ? 1 : 0);
  if (count > kMaxChunkIndex + 1) return fail(ErrChunkCountTooLarge);
  return count;
}

// --- Wrap key ---------------------------------------------------------------------

Result<SecretBytes> deriveWrapKey(const Context& ctx, ByteView computerPrivateKey, ByteView peerPublicKey,
                                  ByteView ephemeralPublicKey, ByteView computerPublicKey) {
  if (computerPrivateKey.size() != KeySize || peerPublicKey.size() != KeySize ||
      ephemeralPublicKey.size() != KeySize || computerPublicKey.size() != KeySize) {
    return fail(ErrInvalidKeyLength);
  }

  SecretBytes shared(KeySize);
  {
    PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, computerPrivateKey.data(), KeySize));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), KeySize));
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
    if (len != KeySize) return backendError();
    if (allZero(shared.view())) return fail(ErrLowOrderPoint);
  }

  Sha256 saltHash;
  saltHash.update(asBytes(kSaltLabel));
  saltHash.update(asBytes(ctx.TargetComputerID));
  saltHash.update(asBytes(ctx.SourceDeviceID));
  auto salt = saltHash.finish();
  if (!salt) return fail(salt.error());

  Bytes info;
  info.reserve(kWrapInfoLabel.size() + ctx.TaskID.size() + 2 * KeySize);
  for (const ByteView part : {asBytes(kWrapInfoLabel), asBytes(ctx.TaskID), ephemeralPublicKey, computerPublicKey}) {
    info.insert(info.end(), part.begin(), part.end());
  }

  SecretBytes wrapKey(KeySize);
  if (auto ok = hkdfSHA256(shared.view(), *salt, info, wrapKey.span()); !ok) return fail(ok.error());
  return wrapKey;
}

// --- Decryption -------------------------------------------------------------------

// What both layouts share: the unwrapped file key, the opened metadata, the
// decoded content nonce (the file nonce, or the base nonce of a chunked
// file) and what the content stage needs of the input.
struct OpenedFile::State {
  SecretBytes fileKey;
  Metadata metadata;
  Bytes contentNonce;
  Context context;
  bool chunked = false;
  std::int64_t chunkSize = 0;   // chunked only
  std::int64_t chunkCount = 1;  // sealed messages
  std::string contentAAD0;      // single-chunk only
};

OpenedFile::OpenedFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
OpenedFile::OpenedFile(OpenedFile&&) noexcept = default;
OpenedFile& OpenedFile::operator=(OpenedFile&&) noexcept = default;
OpenedFile::~OpenedFile() = default;

const Metadata& OpenedFile::metadata() const { return s_->metadata; }
bool OpenedFile::chunked() const { return s_->chunked; }

std::uint64_t OpenedFile::sealedSize() const {
  // plain_size < 2^63 and at most 2^32 messages: no overflow in 64 bits.
  return static_cast<std::uint64_t>(s_->metadata.PlainSize) + static_cast<std::uint64_t>(s_->chunkCount) * TagSize;
}

namespace {

// Steps 1 to 7 of DecryptChunked, or 1 to 8 of DecryptSingleChunk.
Result<OpenedFile> openFile(const Context& ctx, ByteView computerPrivateKey, ByteView computerPublicKey,
                            const std::string& cloudEncryptedFileKey, const Envelope& env, bool chunked) {
  if (auto ok = env.Validate(); !ok) return fail(ok.error());
  // From the clear text alone, before any key work.
  if (chunked && env.ChunkSize > kMaxChunkSize) return fail(ErrChunkSizeTooLarge);
  if (cloudEncryptedFileKey != env.EncryptedFileKey) return fail(ErrEncryptedFileKeyMismatch);
  if (computerPrivateKey.size() != KeySize || computerPublicKey.size() != KeySize) {
    return fail(ErrInvalidKeyLength);
  }

  Bytes decoded[6];
  const std::string* texts[6] = {&env.EphemeralPublicKey, &env.FileKeyNonce,      &env.EncryptedFileKey,
                                 &env.MetadataNonce,      &env.EncryptedMetadata, chunked ? &env.BaseNonce : &env.FileNonce};
  for (int i = 0; i < 6; ++i) {
    auto d = DecodeBase64URL(*texts[i]);
    if (!d) return fail(d.error());
    decoded[i] = std::move(*d);
  }
  const Bytes& ephemeral = decoded[0];

  auto u = std::make_unique<OpenedFile::State>();
  auto wrapKey = deriveWrapKey(ctx, computerPrivateKey, ephemeral, ephemeral, computerPublicKey);
  if (!wrapKey) return fail(wrapKey.error());
  auto fileKeyAAD = FileKeyAAD(ctx);
  if (!fileKeyAAD) return fail(fileKeyAAD.error());
  auto metadataAAD = MetadataAAD(ctx);
  if (!metadataAAD) return fail(metadataAAD.error());
  if (!chunked) {
    auto aad = FileContentAAD(ctx, 0);
    if (!aad) return fail(aad.error());
    u->contentAAD0 = std::move(*aad);
  }

  {
    auto fileKey = openSecret(wrapKey->view(), decoded[1], decoded[2], asBytes(*fileKeyAAD));
    *wrapKey = SecretBytes();  // the wrap key has done its only job
    if (!fileKey) return fail(fileKey.error());
    u->fileKey = std::move(*fileKey);
  }
  auto metadataJSON = open(u->fileKey.view(), decoded[3], decoded[4], asBytes(*metadataAAD));
  if (!metadataJSON) return fail(metadataJSON.error());
  auto metadata = UnmarshalMetadata(asText(*metadataJSON));
  if (!metadata) return fail(metadata.error());
  u->metadata = std::move(*metadata);
  u->contentNonce = std::move(decoded[5]);
  u->context = ctx;
  u->chunked = chunked;

  if (chunked) {
    auto count = chunkCountForSize(u->metadata.PlainSize, env.ChunkSize);
    if (!count) return fail(count.error());
    if (*count != env.ChunkCount) return fail(ErrChunkCountMismatch);
    u->chunkSize = env.ChunkSize;
    u->chunkCount = *count;
  }
  return OpenedFile(std::move(u));
}

bool matches(const Metadata& md, const std::array<std::uint8_t, 32>& digest, std::int64_t size) {
  return hexEncode(digest) == md.PlainSHA256 && size == md.PlainSize;
}

}  // namespace

Result<OpenedFile> OpenFile(const DecryptChunkedInput& in) {
  return openFile(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey, in.Envelope,
                  in.Envelope.ContentEncoding == kEncodingChunkedV1);
}

namespace {

// Opens sealed messages read from a stream in fixed pieces, hashing the
// plaintext and handing it to the writer as it is decrypted: memory stays at
// one piece whatever the message length. The plaintext of a message reaches
// the writer before its tag is checked; a failed message makes everything
// written void, as every error does.
class MessageStream {
 public:
  // Bytes of sealed content read and opened at a time.
  static constexpr std::size_t kPiece = 256 * 1024;

  MessageStream(ByteReader& reader, ByteWriter& writer)
      : reader_(reader), writer_(writer), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kPiece + TagSize)) {}

  // One message of the content: its ciphertext and its 16-byte tag.
  // exact: the message is exactly maxLen bytes, and an input that ends
  // before is an error (ErrEndOfInput when nothing of the message was
  // there, else ErrUnexpectedEndOfInput). Otherwise the message is the
  // input up to its end or up to maxLen bytes, whichever comes first, its
  // last 16 bytes the tag (fewer than 16 fail authentication).
  // Returns the plaintext length. A write error is returned only once the
  // tag has been checked, so an unauthentic message is reported as such.
  Result<std::uint64_t> open(ByteView key, ByteView nonce, ByteView aad, std::uint64_t maxLen, bool exact) {
    if (auto ok = aead_.begin(key, nonce, aad); !ok) return fail(ok.error());
    std::uint8_t* buf = buf_.get();
    std::size_t held = 0;  // bytes in buf not decrypted yet: the last TagSize may be the tag
    std::uint64_t total = 0;
    std::optional<Error> writeErr;
    for (;;) {
      const std::uint64_t want = std::min<std::uint64_t>(kPiece + TagSize - held, maxLen - total);
      if (want == 0) break;
      auto n = reader_.read(std::span(buf + held, static_cast<std::size_t>(want)));
      if (!n) return fail(n.error());
      if (*n == 0) {
        ended_ = true;
        break;
      }
      held += std::min<std::size_t>(*n, static_cast<std::size_t>(want));
      total += std::min<std::size_t>(*n, static_cast<std::size_t>(want));
      if (held <= TagSize) continue;
      const std::size_t len = held - TagSize;
      if (auto ok = aead_.decrypt(buf, len, buf, &hash_); !ok) return fail(ok.error());
      if (!writeErr) {
        auto took = writer_.write(ByteView(buf, len));
        if (!took) {
          writeErr = took.error();
        } else if (*took != len) {
          writeErr = Error(ErrShortWrite);
        }
      }
      std::memmove(buf, buf + len, TagSize);
      held = TagSize;
    }
    if (exact && total < maxLen) return fail(total == 0 ? ErrEndOfInput : ErrUnexpectedEndOfInput);
    if (held < TagSize) return fail(ErrMessageAuthentication);
    if (auto ok = aead_.finish(buf); !ok) return fail(ok.error());
    if (writeErr) return fail(*writeErr);
    written_ += total - TagSize;
    return total - TagSize;
  }

  // After the last message: one more byte is extra data.
  Status expectEnd() {
    if (ended_) return {};
    std::uint8_t extra = 0;
    auto n = reader_.read(std::span(&extra, 1));
    if (!n) return fail(n.error());
    if (*n != 0) return fail(ErrExtraCiphertextData);
    return {};
  }

  // The plaintext's digest and length against the metadata.
  Result<DecryptChunkedOutput> check(const Metadata& md) {
    auto digest = hash_.finish();
    if (!digest) return fail(digest.error());
    if (!matches(md, *digest, written_)) return fail(ErrPlaintextMetadataMismatch);
    return DecryptChunkedOutput{md, written_};
  }

 private:
  ByteReader& reader_;
  ByteWriter& writer_;
  Aead aead_;
  Sha256 hash_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::int64_t written_ = 0;
  bool ended_ = false;  // the reader said the input has ended
};

}  // namespace

Result<DecryptOutput> DecryptSingleChunkContent(const OpenedFile& file, ByteView ciphertext) {
  const OpenedFile::State& u = file.state();
  if (u.chunked) return fail(ErrUnsupportedContentEncoding);
  // The whole ciphertext is the message, whatever its length.
  DecryptOutput out{u.metadata, {}};
  out.Plaintext.reserve(ciphertext.size() >= TagSize ? ciphertext.size() - TagSize : 0);
  SpanReader reader(ciphertext);
  BufferWriter writer(out.Plaintext);
  MessageStream stream(reader, writer);
  if (auto n = stream.open(u.fileKey.view(), u.contentNonce, asBytes(u.contentAAD0), ciphertext.size(), false); !n) {
    return fail(n.error());
  }
  if (auto ok = stream.check(u.metadata); !ok) return fail(ok.error());
  return out;
}

Result<DecryptOutput> DecryptSingleChunk(const DecryptInput& in) {
  auto file = openFile(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey, in.Envelope,
                       false);
  if (!file) return fail(file.error());
  return DecryptSingleChunkContent(*file, in.Ciphertext);
}

Result<DecryptChunkedOutput> DecryptChunkedContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer) {
  const OpenedFile::State& u = file.state();
  if (!u.chunked) return fail(ErrUnsupportedContentEncoding);
  const Metadata& md = u.metadata;
  MessageStream stream(reader, writer);
  std::int64_t written = 0;
  for (std::int64_t index = 0; index < u.chunkCount; ++index) {
    const std::int64_t plainLen = std::min(u.chunkSize, md.PlainSize - written);
    auto nonce = ChunkNonce(u.contentNonce, index);
    if (!nonce) return fail(nonce.error());
    auto aad = FileContentAAD(u.context, index);
    if (!aad) return fail(aad.error());
    auto opened = stream.open(u.fileKey.view(), *nonce, asBytes(*aad), static_cast<std::uint64_t>(plainLen) + TagSize,
                              true);
    if (!opened) return fail(opened.error());
    if (*opened != static_cast<std::uint64_t>(plainLen)) return fail(ErrChunkSizeMismatch);
    written += plainLen;
  }
  if (auto ok = stream.expectEnd(); !ok) return fail(ok.error());
  return stream.check(md);
}

Result<DecryptChunkedOutput> DecryptContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer) {
  const OpenedFile::State& u = file.state();
  if (u.chunked) return DecryptChunkedContent(file, reader, writer);
  MessageStream stream(reader, writer);
  if (auto n = stream.open(u.fileKey.view(), u.contentNonce, asBytes(u.contentAAD0), file.sealedSize(), false); !n) {
    return fail(n.error());
  }
  if (auto ok = stream.expectEnd(); !ok) return fail(ok.error());
  return stream.check(u.metadata);
}

Result<DecryptChunkedOutput> DecryptChunked(ByteReader& reader, ByteWriter& writer, const DecryptChunkedInput& in) {
  auto file = openFile(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey, in.Envelope,
                       true);
  if (!file) return fail(file.error());
  return DecryptChunkedContent(*file, reader, writer);
}

}  // namespace tw::e2ee

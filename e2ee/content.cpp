// The second stage of a decryption: the sealed content opened as a stream,
// message by message, into the caller's writer, and checked against the
// metadata; and the one-call decryptions that run both stages.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "e2ee/aead.hpp"
#include "e2ee/opened_file.hpp"

namespace tw::e2ee {

namespace {

bool matches(const Metadata& md, const std::array<std::uint8_t, 32>& digest, std::int64_t size) {
  return HexEncode(digest) == md.PlainSHA256 && size == md.PlainSize;
}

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
      : reader_(reader), writer_(writer), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kPiece + kTagSize)) {}

  // One message of the content: its ciphertext and its 16-byte tag.
  // exact: the message is exactly maxLen bytes, and an input that ends
  // before is an error (ErrEndOfInput when nothing of the message was
  // there, else ErrUnexpectedEndOfInput). Otherwise the message is the
  // input up to its end or up to maxLen bytes, whichever comes first, its
  // last 16 bytes the tag (fewer than 16 fail authentication).
  // Returns the plaintext length. A write error is returned only once the
  // tag has been checked, so an unauthentic message is reported as such.
  Result<std::uint64_t> Open(ByteView key, ByteView nonce, ByteView aad, std::uint64_t maxLen, bool exact) {
    if (auto ok = aead_.begin(key, nonce, aad); !ok) return Fail(ok.error());
    std::uint8_t* buf = buf_.get();
    std::size_t held = 0;  // bytes in buf not decrypted yet: the last kTagSize may be the tag
    std::uint64_t total = 0;
    std::optional<Error> writeErr;
    for (;;) {
      const std::uint64_t want = std::min<std::uint64_t>(kPiece + kTagSize - held, maxLen - total);
      if (want == 0) break;
      auto n = reader_.Read(std::span(buf + held, static_cast<std::size_t>(want)));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        ended_ = true;
        break;
      }
      held += std::min<std::size_t>(*n, static_cast<std::size_t>(want));
      total += std::min<std::size_t>(*n, static_cast<std::size_t>(want));
      if (held <= kTagSize) continue;
      const std::size_t len = held - kTagSize;
      if (auto ok = aead_.Decrypt(buf, len, buf, &hash_); !ok) return Fail(ok.error());
      if (!writeErr) {
        auto took = writer_.Write(ByteView(buf, len));
        if (!took) {
          writeErr = took.error();
        } else if (*took != len) {
          writeErr = Error(ErrShortWrite);
        }
      }
      std::memmove(buf, buf + len, kTagSize);
      held = kTagSize;
    }
    if (exact && total < maxLen) return Fail(total == 0 ? ErrEndOfInput : ErrUnexpectedEndOfInput);
    if (held < kTagSize) return Fail(ErrMessageAuthentication);
    if (auto ok = aead_.Finish(buf); !ok) return Fail(ok.error());
    if (writeErr) return Fail(*writeErr);
    written_ += total - kTagSize;
    return total - kTagSize;
  }

  // After the last message: one more byte is extra data.
  Status ExpectEnd() {
    if (ended_) return {};
    std::uint8_t extra = 0;
    auto n = reader_.Read(std::span(&extra, 1));
    if (!n) return Fail(n.error());
    if (*n != 0) return Fail(ErrExtraCiphertextData);
    return {};
  }

  // The plaintext's digest and length against the metadata.
  Result<DecryptChunkedOutput> Check(const Metadata& md) {
    auto digest = hash_.Finish();
    if (!digest) return Fail(digest.error());
    if (!matches(md, *digest, written_)) return Fail(ErrPlaintextMetadataMismatch);
    return DecryptChunkedOutput{md, written_};
  }

 private:
  ByteReader& reader_;
  ByteWriter& writer_;
  Aead aead_;
  SHA256 hash_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::int64_t written_ = 0;
  bool ended_ = false;  // the reader said the input has ended
};

}  // namespace

Result<DecryptOutput> DecryptSingleChunkContent(const OpenedFile& file, ByteView ciphertext) {
  const OpenedFile::State& u = file.GetState();
  if (u.Chunked) return Fail(ErrUnsupportedContentEncoding);
  // The whole ciphertext is the message, whatever its length.
  DecryptOutput out{u.Metadata, {}};
  out.Plaintext.reserve(ciphertext.size() >= kTagSize ? ciphertext.size() - kTagSize : 0);
  SpanReader reader(ciphertext);
  BufferWriter writer(out.Plaintext);
  MessageStream stream(reader, writer);
  if (auto n = stream.Open(u.FileKey.View(), u.ContentNonce, AsBytes(u.ContentAAD0), ciphertext.size(), false); !n) {
    return Fail(n.error());
  }
  if (auto ok = stream.Check(u.Metadata); !ok) return Fail(ok.error());
  return out;
}

Result<DecryptOutput> DecryptSingleChunk(const DecryptInput& in) {
  auto file = openEnvelope(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey,
                           in.Envelope, false);
  if (!file) return Fail(file.error());
  return DecryptSingleChunkContent(*file, in.Ciphertext);
}

Result<DecryptChunkedOutput> DecryptChunkedContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer) {
  const OpenedFile::State& u = file.GetState();
  if (!u.Chunked) return Fail(ErrUnsupportedContentEncoding);
  const Metadata& md = u.Metadata;
  MessageStream stream(reader, writer);
  std::int64_t written = 0;
  for (std::int64_t index = 0; index < u.ChunkCount; ++index) {
    const std::int64_t plainLen = std::min(u.ChunkSize, md.PlainSize - written);
    auto nonce = ChunkNonce(u.ContentNonce, index);
    if (!nonce) return Fail(nonce.error());
    auto aad = FileContentAAD(u.Context, index);
    if (!aad) return Fail(aad.error());
    auto opened = stream.Open(u.FileKey.View(), *nonce, AsBytes(*aad), static_cast<std::uint64_t>(plainLen) + kTagSize,
                              true);
    if (!opened) return Fail(opened.error());
    if (*opened != static_cast<std::uint64_t>(plainLen)) return Fail(ErrChunkSizeMismatch);
    written += plainLen;
  }
  if (auto ok = stream.ExpectEnd(); !ok) return Fail(ok.error());
  return stream.Check(md);
}

Result<DecryptChunkedOutput> DecryptContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer) {
  const OpenedFile::State& u = file.GetState();
  if (u.Chunked) return DecryptChunkedContent(file, reader, writer);
  MessageStream stream(reader, writer);
  if (auto n = stream.Open(u.FileKey.View(), u.ContentNonce, AsBytes(u.ContentAAD0), file.SealedSize(), false); !n) {
    return Fail(n.error());
  }
  if (auto ok = stream.ExpectEnd(); !ok) return Fail(ok.error());
  return stream.Check(u.Metadata);
}

Result<DecryptChunkedOutput> DecryptChunked(ByteReader& reader, ByteWriter& writer, const DecryptChunkedInput& in) {
  auto file = openEnvelope(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey, in.CloudEncryptedFileKey,
                           in.Envelope, true);
  if (!file) return Fail(file.error());
  return DecryptChunkedContent(*file, reader, writer);
}

}  // namespace tw::e2ee

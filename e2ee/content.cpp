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
    TW_RETURN_IF_ERROR(aead_.begin(key, nonce, aad));
    std::uint8_t* buf = buf_.get();
    std::size_t held = 0;  // bytes in buf not decrypted yet: the last kTagSize may be the tag
    std::uint64_t total = 0;
    std::optional<Error> writeErr;
    for (;;) {
      const std::uint64_t want = std::min<std::uint64_t>(kPiece + kTagSize - held, maxLen - total);
      if (want == 0) break;
      TW_ASSIGN_OR_RETURN(const std::size_t n, reader_.Read(std::span(buf + held, static_cast<std::size_t>(want))));
      if (n == 0) {
        ended_ = true;
        break;
      }
      held += std::min<std::size_t>(n, static_cast<std::size_t>(want));
      total += std::min<std::size_t>(n, static_cast<std::size_t>(want));
      if (held <= kTagSize) continue;
      const std::size_t len = held - kTagSize;
      TW_RETURN_IF_ERROR(aead_.Decrypt(buf, len, buf, &hash_));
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
    TW_RETURN_IF_ERROR(aead_.Finish(buf));
    if (writeErr) return Fail(*writeErr);
    written_ += total - kTagSize;
    return total - kTagSize;
  }

  // After the last message: one more byte is extra data.
  Status ExpectEnd() {
    if (ended_) return {};
    std::uint8_t extra = 0;
    TW_ASSIGN_OR_RETURN(const std::size_t n, reader_.Read(std::span(&extra, 1)));
    if (n != 0) return Fail(ErrExtraCiphertextData);
    return {};
  }

  // The plaintext's digest and length against the metadata.
  Result<DecryptChunkedOutput> Check(const Metadata& md) {
    TW_ASSIGN_OR_RETURN(const auto digest, hash_.Finish());
    if (!matches(md, digest, written_)) return Fail(ErrPlaintextMetadataMismatch);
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
  TW_RETURN_IF_ERROR(stream.Open(u.FileKey.View(), u.ContentNonce, AsBytes(u.ContentAAD0), ciphertext.size(), false));
  TW_RETURN_IF_ERROR(stream.Check(u.Metadata));
  return out;
}

Result<DecryptOutput> DecryptSingleChunk(const DecryptInput& in) {
  TW_ASSIGN_OR_RETURN(const OpenedFile file, openEnvelope(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey,
                                                         in.CloudEncryptedFileKey, in.Envelope, false));
  return DecryptSingleChunkContent(file, in.Ciphertext);
}

Result<DecryptChunkedOutput> DecryptChunkedContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer) {
  const OpenedFile::State& u = file.GetState();
  if (!u.Chunked) return Fail(ErrUnsupportedContentEncoding);
  const Metadata& md = u.Metadata;
  MessageStream stream(reader, writer);
  std::int64_t written = 0;
  for (std::int64_t index = 0; index < u.ChunkCount; ++index) {
    const std::int64_t plainLen = std::min(u.ChunkSize, md.PlainSize - written);
    TW_ASSIGN_OR_RETURN(const auto nonce, ChunkNonce(u.ContentNonce, index));
    TW_ASSIGN_OR_RETURN(const auto aad, FileContentAAD(u.Context, index));
    const std::uint64_t sealedLen = static_cast<std::uint64_t>(plainLen) + kTagSize;
    TW_ASSIGN_OR_RETURN(const std::uint64_t opened, stream.Open(u.FileKey.View(), nonce, AsBytes(aad), sealedLen, true));
    if (opened != static_cast<std::uint64_t>(plainLen)) return Fail(ErrChunkSizeMismatch);
    written += plainLen;
  }
  TW_RETURN_IF_ERROR(stream.ExpectEnd());
  return stream.Check(md);
}

Result<DecryptChunkedOutput> DecryptContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer) {
  const OpenedFile::State& u = file.GetState();
  if (u.Chunked) return DecryptChunkedContent(file, reader, writer);
  MessageStream stream(reader, writer);
  TW_RETURN_IF_ERROR(stream.Open(u.FileKey.View(), u.ContentNonce, AsBytes(u.ContentAAD0), file.SealedSize(), false));
  TW_RETURN_IF_ERROR(stream.ExpectEnd());
  return stream.Check(u.Metadata);
}

Result<DecryptChunkedOutput> DecryptChunked(ByteReader& reader, ByteWriter& writer, const DecryptChunkedInput& in) {
  TW_ASSIGN_OR_RETURN(const OpenedFile file, openEnvelope(in.Context, in.ComputerPrivateKey, in.ComputerPublicKey,
                                                         in.CloudEncryptedFileKey, in.Envelope, true));
  return DecryptChunkedContent(file, reader, writer);
}

}  // namespace tw::e2ee

// Decryption of one end-to-end encrypted file: derive the wrap key, unwrap
// the file key, open and check the metadata, open the content and check it
// against the metadata.
//
// Keys live only for one call and are wiped afterwards. The operations keep
// no state and may run on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "e2ee/envelope.hpp"
#include "e2ee/format.hpp"
#include "e2ee/metadata.hpp"
#include "e2ee/stream.hpp"

namespace tw::e2ee {

// A single-chunk file: the whole sealed content is in memory. The byte
// fields are views; what they point to must outlive the call.
struct DecryptInput {
  e2ee::Context Context;
  ByteView ComputerPrivateKey;     // 32 bytes
  ByteView ComputerPublicKey;      // 32 bytes
  std::string CloudEncryptedFileKey;  // the wrapped key as the cloud task reports it
  e2ee::Envelope Envelope;
  ByteView Ciphertext;
};

struct DecryptOutput {
  e2ee::Metadata Metadata;
  Bytes Plaintext;
};

// A chunked file: the sealed content comes from a ByteReader.
struct DecryptChunkedInput {
  e2ee::Context Context;
  ByteView ComputerPrivateKey;
  ByteView ComputerPublicKey;
  std::string CloudEncryptedFileKey;
  e2ee::Envelope Envelope;
};

struct DecryptChunkedOutput {
  e2ee::Metadata Metadata;
  std::int64_t PlainSize = 0;  // plaintext bytes written
};

using Nonce = std::array<std::uint8_t, kNonceSize>;

Result<DecryptOutput> DecryptSingleChunk(const DecryptInput& in);

// A file whose envelope is checked, whose file key is unwrapped and whose
// metadata is opened and checked, before any sealed content is needed: the
// first stage of a decryption on its own. A caller that must know the
// metadata, or how long the sealed content is, before it fetches or stores
// the content opens the file first and decrypts its content second.
// DecryptSingleChunk and DecryptChunked are these two stages run back to
// back, with the same results and errors.
//
// Holds the file key (wiped when the file is destroyed). Movable, not
// copyable.
class OpenedFile {
 public:
  OpenedFile(OpenedFile&&) noexcept;
  OpenedFile& operator=(OpenedFile&&) noexcept;
  ~OpenedFile();

  const e2ee::Metadata& Metadata() const;
  bool Chunked() const;

  // The exact length of the sealed content that the envelope and the
  // metadata call for: "plain_size" plus 16 bytes of tag per sealed message
  // (one message for a single-chunk file, one per chunk otherwise).
  std::uint64_t SealedSize() const;

  // Built by OpenFile and the decryption operations only.
  struct State;
  explicit OpenedFile(std::unique_ptr<State> s);
  const State& GetState() const { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// The first stage for the layout that the envelope's "content_encoding"
// names: everything DecryptChunked does before it reads the first chunk
// (chunk count check included) for "chunked-v1", everything
// DecryptSingleChunk does before it opens the content for any other value
// (an unknown encoding fails the envelope check, the first step of both).
// A chunked envelope whose "chunk_size" is above kMaxChunkSize fails with
// ErrChunkSizeTooLarge right after the envelope check.
Result<OpenedFile> OpenFile(const DecryptChunkedInput& in);

// The second stage of a chunked file: the steps of DecryptChunked from the
// first chunk on. A single-chunk file fails with ErrUnsupportedContentEncoding.
Result<DecryptChunkedOutput> DecryptChunkedContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer);

// The second stage of either layout as a stream, for content that may be
// larger than memory. Chunked: DecryptChunkedContent. Single-chunk: the
// message is the input up to its end or up to SealedSize() bytes; a byte
// beyond that fails with ErrExtraCiphertextData once the message opened;
// then the digest and length are checked as DecryptSingleChunk does.
Result<DecryptChunkedOutput> DecryptContent(const OpenedFile& file, ByteReader& reader, ByteWriter& writer);

// The second stage of a single-chunk file: opens the sealed content (all of
// it is the message) and checks it against the metadata. A chunked file
// fails with ErrUnsupportedContentEncoding.
Result<DecryptOutput> DecryptSingleChunkContent(const OpenedFile& file, ByteView ciphertext);

// Streams the sealed chunks from reader to writer, hashing as it goes.
// Plaintext already written stays in the writer when an error is returned;
// the caller must treat it as void.
//
// Memory: a fixed buffer of 256 KiB, whatever "chunk_size" and "plain_size"
// say. Each chunk is read and opened in pieces of that size, so a chunk's
// plaintext reaches the writer before the chunk's tag is checked (a chunk
// whose tag fails still fails the call with the cipher's error, and a write
// error is reported only once the chunk's tag has been checked).
Result<DecryptChunkedOutput> DecryptChunked(ByteReader& reader, ByteWriter& writer,
                                            const DecryptChunkedInput& in);

// The nonce of one chunk: the first 8 bytes of the base nonce, then the index
// as a 32-bit big-endian counter. Chunk 0 uses the base nonce itself.
Result<Nonce> ChunkNonce(ByteView baseNonce, std::int64_t index);

}  // namespace tw::e2ee

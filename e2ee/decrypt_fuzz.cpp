// Decrypts files that were sealed properly and then damaged, or replaced by
// arbitrary bytes, under lying envelopes and metadata. Decryption must never
// crash, never read past the end of its input, and never succeed with
// anything but the original plaintext; an undamaged file must open.
//
// Input layout (short inputs are padded with zeros):
//   [0]      bit 0: chunked; bits 1-3: damage (see below)
//   [1..2]   chunk size - 1 (big-endian), for sealing
//   [3..6]   a 32-bit parameter of the damage (position, length, count)
//   [7..14]  a 64-bit value for the lying fields
//   [15..]   the plaintext (one byte "x" when empty); for damage 5 the
//            sealed stream itself
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "e2ee/crypto.hpp"
#include "e2ee/testing/sealer.hpp"

namespace {

using namespace tw;
using namespace tw::e2ee;

enum Damage : std::uint8_t {
  KNone = 0,
  KTruncate = 1,     // drop the last `param` bytes
  KAppend = 2,       // append `param % 64` bytes
  KFlip = 3,         // flip one bit at `param`
  KSwap = 4,         // swap chunk 0 with chunk `param`
  KReplace = 5,      // the sealed stream is the raw input tail
  KEnvelopeLie = 6,  // chunk_size := value, chunk_count := param
  KMetadataLie = 7,  // sealed metadata claims plain_size := value
};

// Checks that no read is empty and that none goes on after the input ended.
class StrictReader final : public ByteReader {
 public:
  explicit StrictReader(ByteView data) : inner_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty() || ended_) std::abort();
    auto n = inner_.Read(buf);
    ended_ = n && *n == 0;
    return n;
  }

 private:
  SpanReader inner_;
  bool ended_ = false;
};

std::uint64_t bigEndian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::KeyPair kComputer = testing::KeyPairFromSeed(42);
  static const Context kCtx{"task-1", "device-1", "computer-1"};

  std::uint8_t head[15] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  const bool chunked = (head[0] & 1) != 0;
  const auto damage = static_cast<Damage>((head[0] >> 1) & 7);
  const std::int64_t chunkSize = static_cast<std::int64_t>(bigEndian(head + 1, 2)) + 1;
  const std::uint32_t param = static_cast<std::uint32_t>(bigEndian(head + 3, 4));
  const auto value = static_cast<std::int64_t>(bigEndian(head + 7, 8));
  const ByteView tail = size > sizeof head ? ByteView(data + sizeof head, size - sizeof head) : ByteView();
  const Bytes plaintext = tail.empty() || damage == KReplace ? Bytes{'x'} : Bytes(tail.begin(), tail.end());

  testing::SealOptions opts;
  opts.Context = kCtx;
  opts.ComputerPublicKey = kComputer.PublicKey;
  opts.Chunked = chunked;
  opts.ChunkSize = chunkSize;
  if (damage == KMetadataLie) {
    Metadata md = testing::MetadataFor(plaintext);
    md.PlainSize = value;
    opts.Metadata = md;
  }
  testing::Sealed s = testing::Seal(plaintext, opts);
  Bytes& c = s.Content;
  const std::size_t sealedChunk = static_cast<std::size_t>(chunkSize) + kTagSize;
  switch (damage) {
    case KTruncate: c.resize(c.size() - std::min<std::size_t>(param, c.size())); break;
    case KAppend: c.insert(c.end(), param % 64, 0xA5); break;
    case KFlip:
      if (!c.empty()) c[(param / 8) % c.size()] ^= static_cast<std::uint8_t>(1u << (param % 8));
      break;
    case KSwap:
      if (chunked && c.size() >= 2 * sealedChunk) {
        const std::size_t other = 1 + param % (c.size() / sealedChunk - 1);
        std::swap_ranges(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(sealedChunk),
                         c.begin() + static_cast<std::ptrdiff_t>(other * sealedChunk));
      }
      break;
    case KReplace: c.assign(tail.begin(), tail.end()); break;
    case KEnvelopeLie:
      s.Envelope.ChunkSize = value;
      s.Envelope.ChunkCount = param;
      break;
    case KNone:
    case KMetadataLie: break;
  }

  Bytes out;
  Result<Metadata> md = Fail(ErrCryptoBackend);
  if (chunked) {
    StrictReader reader(c);
    BufferWriter writer(out);
    auto r = DecryptChunked(reader, writer,
                            DecryptChunkedInput{kCtx, kComputer.PrivateKey, kComputer.PublicKey,
                                                s.Envelope.EncryptedFileKey, s.Envelope});
    if (r) {
      if (r->PlainSize != static_cast<std::int64_t>(out.size())) std::abort();
      md = r->Metadata;
    }
  } else {
    auto r = DecryptSingleChunk(
        DecryptInput{kCtx, kComputer.PrivateKey, kComputer.PublicKey, s.Envelope.EncryptedFileKey, s.Envelope, c});
    if (r) {
      out = std::move(r->Plaintext);
      md = r->Metadata;
    }
  }
  if (md) {
    if (out != plaintext || !(*md == testing::MetadataFor(plaintext))) std::abort();
  } else if (damage == KNone) {
    std::abort();
  }
  return 0;
}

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
  kNone = 0,
  kTruncate = 1,     // drop the last `param` bytes
  kAppend = 2,       // append `param % 64` bytes
  kFlip = 3,         // flip one bit at `param`
  kSwap = 4,         // swap chunk 0 with chunk `param`
  kReplace = 5,      // the sealed stream is the raw input tail
  kEnvelopeLie = 6,  // chunk_size := value, chunk_count := param
  kMetadataLie = 7,  // sealed metadata claims plain_size := value
};

// Checks that no read is empty and that none goes on after the input ended.
class StrictReader final : public ByteReader {
 public:
  explicit StrictReader(ByteView data) : inner_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty() || ended_) std::abort();
    auto n = inner_.read(buf);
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
  static const testing::KeyPair computer = testing::keyPairFromSeed(42);
  static const Context ctx{"task-1", "device-1", "computer-1"};

  std::uint8_t head[15] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  const bool chunked = (head[0] & 1) != 0;
  const auto damage = static_cast<Damage>((head[0] >> 1) & 7);
  const std::int64_t chunkSize = static_cast<std::int64_t>(bigEndian(head + 1, 2)) + 1;
  const std::uint32_t param = static_cast<std::uint32_t>(bigEndian(head + 3, 4));
  const auto value = static_cast<std::int64_t>(bigEndian(head + 7, 8));
  const ByteView tail = size > sizeof head ? ByteView(data + sizeof head, size - sizeof head) : ByteView();
  const Bytes plaintext = tail.empty() || damage == kReplace ? Bytes{'x'} : Bytes(tail.begin(), tail.end());

  testing::SealOptions opts;
  opts.context = ctx;
  opts.computerPublicKey = computer.PublicKey;
  opts.chunked = chunked;
  opts.chunkSize = chunkSize;
  if (damage == kMetadataLie) {
    Metadata md = testing::metadataFor(plaintext);
    md.PlainSize = value;
    opts.metadata = md;
  }
  testing::Sealed s = testing::seal(plaintext, opts);
  Bytes& c = s.content;
  const std::size_t sealedChunk = static_cast<std::size_t>(chunkSize) + TagSize;
  switch (damage) {
    case kTruncate: c.resize(c.size() - std::min<std::size_t>(param, c.size())); break;
    case kAppend: c.insert(c.end(), param % 64, 0xA5); break;
    case kFlip:
      if (!c.empty()) c[(param / 8) % c.size()] ^= static_cast<std::uint8_t>(1u << (param % 8));
      break;
    case kSwap:
      if (chunked && c.size() >= 2 * sealedChunk) {
        const std::size_t other = 1 + param % (c.size() / sealedChunk - 1);
        std::swap_ranges(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(sealedChunk),
                         c.begin() + static_cast<std::ptrdiff_t>(other * sealedChunk));
      }
      break;
    case kReplace: c.assign(tail.begin(), tail.end()); break;
    case kEnvelopeLie:
      s.envelope.ChunkSize = value;
      s.envelope.ChunkCount = param;
      break;
    case kNone:
    case kMetadataLie: break;
  }

  Bytes out;
  Result<Metadata> md = fail(ErrCryptoBackend);
  if (chunked) {
    StrictReader reader(c);
    BufferWriter writer(out);
    auto r = DecryptChunked(reader, writer,
                            DecryptChunkedInput{ctx, computer.PrivateKey, computer.PublicKey,
                                                s.envelope.EncryptedFileKey, s.envelope});
    if (r) {
      if (r->PlainSize != static_cast<std::int64_t>(out.size())) std::abort();
      md = r->Metadata;
    }
  } else {
    auto r = DecryptSingleChunk(
        DecryptInput{ctx, computer.PrivateKey, computer.PublicKey, s.envelope.EncryptedFileKey, s.envelope, c});
    if (r) {
      out = std::move(r->Plaintext);
      md = r->Metadata;
    }
  }
  if (md) {
    if (out != plaintext || !(*md == testing::metadataFor(plaintext))) std::abort();
  } else if (damage == kNone) {
    std::abort();
  }
  return 0;
}

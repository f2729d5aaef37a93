/*
 * Checks the decryption steps from the smallest up: chunk nonces, chunk counts, key derivation and
 * the cipher first, then whole files. The whole-file tests seal a short text with testing::Seal,
 * damage the envelope, metadata, content, keys or streams, and run the result through the
 * decryption operations. They compare the exact error text, and for streams often also how much
 * plaintext reached the writer and how much input was left unread. Several table rows break two
 * things at once, so the expected error also fixes which check comes first; reordering checks in
 * the implementation fails those rows. Google Test builds a new Decrypt fixture for each test, so
 * no state passes between them.
 */
#include "e2ee/crypto.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "common/text.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/internal.hpp"
#include "e2ee/testing/sealer.hpp"

namespace tw::e2ee {
namespace {

using testing::KeyPair;
using testing::Sealed;
using testing::SealOptions;

// Turns pairs of hex digits into bytes, so "a1" becomes 161. The bound i + 1 < size drops an odd
// last digit and makes an empty string give no bytes. std::stoi throws when a pair does not start
// with a number.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A 12-byte base nonce: eight distinct bytes, then a four-byte counter of zero. The argument lands
// in the lowest counter byte, so base(1) is a base whose counter is not zero.
Bytes base(std::uint8_t last = 0) {
  Bytes n = hex("a1a2a3a4a5a6a7a800000000");
  n[11] = last;
  return n;
}

// The indexes are chosen to expose byte order and width: 256 must carry into the third counter
// byte, 0x01020304 has four different bytes, and 4294967295 is the largest index that fits in 32
// bits.
TEST(ChunkNonce, PutsTheIndexBigEndianIntoTheLastFourBytes) {
  const struct {
    std::int64_t Index;
    std::string Want;
  } cases[] = {
      {0, "a1a2a3a4a5a6a7a800000000"},
      {1, "a1a2a3a4a5a6a7a800000001"},
      {256, "a1a2a3a4a5a6a7a800000100"},
      {0x01020304, "a1a2a3a4a5a6a7a801020304"},
      {4294967295, "a1a2a3a4a5a6a7a8ffffffff"},
  };
  for (const auto& c : cases) {
    auto n = ChunkNonce(base(), c.Index);
    ASSERT_TRUE(n) << c.Index;
    EXPECT_EQ(HexEncode(*n), c.Want);
  }
}

// 4294967296 is the first index that no longer fits the counter. The bases of 8 and 13 bytes fall
// on either side of the required 12. The last row sets a counter byte other than the lowest, so a
// check of the final byte alone would not pass.
TEST(ChunkNonce, RefusesBadBaseAndIndex) {
  const struct {
    Bytes Base;
    std::int64_t Index;
    std::string Want;
  } cases[] = {
      {base(), 4294967296, "chunk index too large"},
      {base(), std::numeric_limits<std::int64_t>::max(), "chunk index too large"},
      {base(), -1, "negative chunk index"},
      {base(1), -1, "base nonce counter must be zero"},  // the base is checked first
      {hex("a1a2a3a4a5a6a7a8"), 0, "invalid nonce length"},
      {hex("a1a2a3a4a5a6a7a80000000000"), 0, "invalid nonce length"},
      {hex("a1a2a3a4a5a6a7a800010000"), 0, "base nonce counter must be zero"},
  };
  for (const auto& c : cases) {
    auto n = ChunkNonce(c.Base, c.Index);
    ASSERT_FALSE(n) << c.Want;
    EXPECT_EQ(n.error().Text(), c.Want);
  }
}

// Rounding up must not overflow: for kMax / kMax the usual (plain + chunk - 1) / chunk would
// exceed 64 bits, yet the answer is 1. The limit is 4294967296 chunks, one more than the largest
// index, because indexes start at 0. The row {-1, 0} has two bad values and shows that the plain
// size is checked first.
TEST(ChunkCount, RoundsUpWithinThe32BitCounter) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t Plain, Chunk;
    std::int64_t Want;
    std::string Err;
  } cases[] = {
      {10, 4, 3, ""},
      {8, 4, 2, ""},
      {1, kMax, 1, ""},
      {kMax, kMax, 1, ""},
      {4294967296, 1, 4294967296, ""},
      {4294967297, 1, 0, "chunk count too large"},
      {kMax, 1, 0, "chunk count too large"},
      {0, 4, 0, "invalid plain size"},
      {-1, 0, 0, "invalid plain size"},
      {5, 0, 0, "invalid chunk size"},
      {5, -3, 0, "invalid chunk size"},
  };
  for (const auto& c : cases) {
    auto n = chunkCountForSize(c.Plain, c.Chunk);
    // An empty Err marks a row that must succeed. On the failing rows Want is a filler and is not
    // compared.
    if (c.Err.empty()) {
      ASSERT_TRUE(n) << c.Plain << "/" << c.Chunk;
      EXPECT_EQ(*n, c.Want);
    } else {
      ASSERT_FALSE(n) << c.Plain << "/" << c.Chunk;
      EXPECT_EQ(n.error().Text(), c.Err);
    }
  }
}

// The arguments are the input key, the salt, the info and the output buffer, whose size sets how
// much is derived. 42 bytes need a second SHA-256 block, 32 + 10, so the chaining between blocks
// is covered as well as the first block.
TEST(Hkdf, MatchesTheStandardsTestCase) {
  // RFC 5869, test case 1 (two output blocks).
  Bytes okm(42);
  ASSERT_TRUE(hkdfSHA256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(HexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The first row has a wrong key, nonce and message, the second a wrong nonce and message: the key
// length is checked first, then the nonce length, then the message. Input shorter than the 16-byte
// tag, even empty input, gives the same error as a forged tag, so callers need no separate length
// case.
TEST(Open, CipherErrors) {
  const Bytes key(32, 1), nonce(12, 2);
  const struct {
    Bytes Key, Nonce, Sealed;
    std::string Want;
  } cases[] = {
      {Bytes(31, 1), Bytes(5), Bytes(3), "chacha20poly1305: bad key length"},
      {key, Bytes(24, 2), Bytes(3), "chacha20poly1305: bad nonce length"},
      {key, nonce, Bytes(15), "chacha20poly1305: message authentication failed"},
      {key, nonce, Bytes(0), "chacha20poly1305: message authentication failed"},
      {key, nonce, Bytes(40, 9), "chacha20poly1305: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto got = open(c.Key, c.Nonce, c.Sealed, {});
    ASSERT_FALSE(got) << c.Want;
    EXPECT_EQ(got.error().Text(), c.Want);
  }
}

// Each length case spoils one argument and leaves the others at 32 bytes, so the error can come
// only from that one.
TEST(DeriveWrapKey, RefusesWrongLengthsAndLowOrderPoints) {
  const KeyPair kp = testing::KeyPairFromSeed(1);
  const Context ctx{"t", "s", "c"};
  const Bytes k32(32, 5), k31(31, 5);
  EXPECT_TRUE(Is(deriveWrapKey(ctx, k31, k32, k32, k32).error(), ErrInvalidKeyLength));
  EXPECT_TRUE(Is(deriveWrapKey(ctx, k32, k32, k32, Bytes(33)).error(), ErrInvalidKeyLength));
  EXPECT_TRUE(Is(deriveWrapKey(ctx, k32, k32, k31, k32).error(), ErrInvalidKeyLength));
  // u = 0 and u = 1 are points of small order: the shared secret is all zero.
  Bytes one(32, 0);
  one[0] = 1;
  // The peer keys have the right length, so the refusal comes from the key agreement itself.
  // Accepting such a point would give a shared secret that anyone can predict, and a wrap key that
  // no longer depends on the private key.
  for (const Bytes& peer : {Bytes(32, 0), one}) {
    auto got = deriveWrapKey(ctx, kp.PrivateKey, peer, peer, kp.PublicKey);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "x25519: low order point");
  }
}

// --- Whole files ------------------------------------------------------------------

// A reader over memory that can fail.
class TestReader final : public ByteReader {
 public:
  explicit TestReader(ByteView data) : inner_(data) {}
  // The failure is decided before the read, from what is left at that moment, so a read that
  // starts above the threshold may still go past it. With FailAfter = 0 the content is delivered
  // whole and the read that would report the end fails instead. MaxRead cuts requests down to
  // force short reads.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (FailAfter && inner_.Remaining() <= *FailAfter) return Fail(Error::Msg("disk gone"));
    return inner_.Read(buf.first(std::min(buf.size(), MaxRead)));
  }
  std::uint64_t Remaining() const { return inner_.Remaining(); }
  std::optional<std::uint64_t> FailAfter;  // fail once this few bytes are left
  std::size_t MaxRead = std::numeric_limits<std::size_t>::max();  // short reads

 private:
  SpanReader inner_;
};

// A writer that can fail in two ways: FailWith returns an error and stores nothing, while Room
// takes part of the data and reports the smaller count as a success. The second is what a caller
// has to detect as a short write.
class TestWriter final : public ByteWriter {
 public:
  Result<std::size_t> Write(ByteView data) override {
    if (FailWith) return Fail(*FailWith);
    // With Room = 6 and writes of 4 bytes, the first stores 4 and the second stores 2 and returns
    // 2. Later writes return 0.
    const std::size_t n = std::min(data.size(), Room);
    Room -= n;
    Out.insert(Out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Bytes Out;
  std::size_t Room = std::numeric_limits<std::size_t>::max();
  std::optional<Error> FailWith;
};

// Holds the receiving computer's key pair, the context and the text the whole-file tests share.
// The inputs built here hold views of this key pair, so they must not outlive the fixture.
class Decrypt : public ::testing::Test {
 protected:
  const KeyPair computer = testing::KeyPairFromSeed(100);
  const Context ctx{"abc", "abc", "abc"};
  const std::string ten = "0123456789";

  // With the default chunk size of 4, the ten-byte text splits into chunks of 4, 4 and 2: two full
  // ones and a short last one.
  SealOptions options(bool chunked = true, std::int64_t chunkSize = 4) const {
    SealOptions o;
    o.Context = ctx;
    o.ComputerPublicKey = computer.PublicKey;
    o.Chunked = chunked;
    o.ChunkSize = chunkSize;
    return o;
  }

  // Passes the envelope's own wrapped key as the one the cloud reports, so the comparison of the
  // two succeeds unless a test changes one. Also serves single-chunk envelopes, since OpenFile
  // takes this type for both layouts.
  DecryptChunkedInput chunkedInput(const Envelope& env) const {
    return DecryptChunkedInput{ctx, computer.PrivateKey, computer.PublicKey, env.EncryptedFileKey, env};
  }

  struct Run {
    // The type needs its tw:: qualifier because the member has the same name.
    tw::Result<DecryptChunkedOutput> Result;
    Bytes Written;
    std::uint64_t Left;  // bytes the reader still had
  };
  // Runs one decryption with a reader and writer that do not fail. The written bytes are copied
  // out and the unread count is taken after the call, so the result stays valid once both streams
  // are gone.
  Run runChunked(const DecryptChunkedInput& in, ByteView content) const {
    TestReader reader(content);
    TestWriter writer;
    auto r = DecryptChunked(reader, writer, in);
    return Run{std::move(r), writer.Out, reader.Remaining()};
  }
  Run runChunked(const Sealed& s) const { return runChunked(chunkedInput(s.Envelope), s.Content); }

  // Gives "success" for a good run, so a table can compare one string and an unexpected success
  // shows up as a readable mismatch.
  static std::string errorOf(const Run& r) { return r.Result ? "success" : r.Result.error().Text(); }
};

// Each chunk carries its own 16-byte tag, which gives the sealed sizes: 10 + 3 * 16 = 58, and 8 +
// 2 * 16 = 40 when the text divides evenly.
TEST_F(Decrypt, ChunkedLayoutIsFourFourTwo) {
  const Sealed s = testing::Seal(AsBytes(ten), options());
  EXPECT_EQ(s.Envelope.ChunkCount, 3);
  EXPECT_EQ(s.Content.size(), 58u);  // 20 + 20 + 18
  const Run r = runChunked(s);
  ASSERT_TRUE(r.Result) << errorOf(r);
  EXPECT_EQ(r.Result->PlainSize, 10);
  EXPECT_EQ(r.Result->Metadata, testing::MetadataFor(AsBytes(ten)));
  EXPECT_EQ(AsText(r.Written), ten);

  const Sealed even = testing::Seal(AsBytes("01234567"), options());
  EXPECT_EQ(even.Envelope.ChunkCount, 2);  // no empty final chunk
  EXPECT_EQ(even.Content.size(), 40u);
  EXPECT_TRUE(runChunked(even).Result);

  {
    TestReader trickle(s.Content);  // three bytes per read at most
    // A sealed chunk of 20 bytes now takes at least seven reads. Decryption must keep reading
    // until the chunk is complete and not take a short read for the end of the input.
    trickle.MaxRead = 3;
    Bytes out;
    BufferWriter writer(out);
    ASSERT_TRUE(DecryptChunked(trickle, writer, chunkedInput(s.Envelope)));
    EXPECT_EQ(AsText(out), ten);
  }

  // The only chunk is also the last, so it may be far shorter than the chunk size: 1 + 16 = 17
  // bytes, though the envelope allows 1 << 20.
  const Sealed one = testing::Seal(AsBytes("x"), options(true, 1 << 20));
  EXPECT_EQ(one.Content.size(), 17u);
  EXPECT_EQ(AsText(runChunked(one).Written), "x");
}

TEST_F(Decrypt, ChunkedStreamFaults) {
  const Sealed s = testing::Seal(AsBytes(ten), options());
  // Edits a copy, so every row starts from the same intact content.
  auto with = [&](auto edit) {
    Bytes c = s.Content;
    edit(c);
    return c;
  };
  // The sealed chunks cover bytes 0-19, 20-39 and 40-57. Cut to 40 bytes, the input stops between
  // chunks and gives "end of input"; cut to 57, it stops inside one and gives "unexpected end of
  // input", with 17 - 16 = 1 byte of the last chunk written, 9 in all. Swapped chunks fail at once
  // because the nonce depends on the position. Bytes 42-57 are the last tag, so both flips leave
  // all ten plaintext bytes written.
  const struct {
    const char* Name;
    Bytes Content;
    std::string Want;
    // Plaintext handed to the writer before the error: chunks are opened in
    // pieces, so the failing chunk's decrypted bytes are there too (void, as
    // everything written is when an error comes back).
    std::size_t Written;
  } cases[] = {
      {"one byte more", with([](Bytes& c) { c.push_back(0); }), "extra ciphertext data", 10},
      {"one byte less", with([](Bytes& c) { c.pop_back(); }), "unexpected end of input", 9},
      {"last chunk missing", with([](Bytes& c) { c.resize(40); }), "end of input", 8},
      {"empty", Bytes{}, "end of input", 0},
      {"chunks swapped",
       with([](Bytes& c) { std::swap_ranges(c.begin(), c.begin() + 20, c.begin() + 20); }),
       "chacha20poly1305: message authentication failed", 4},
      {"last chunk flipped", with([](Bytes& c) { c[45] ^= 1; }), "chacha20poly1305: message authentication failed", 10},
      {"tag flipped", with([](Bytes& c) { c[57] ^= 0x80; }), "chacha20poly1305: message authentication failed", 10},
  };
  for (const auto& c : cases) {
    const Run r = runChunked(chunkedInput(s.Envelope), c.Content);
    EXPECT_EQ(errorOf(r), c.Want) << c.Name;
    EXPECT_EQ(r.Written.size(), c.Written) << c.Name;
  }
}

TEST_F(Decrypt, ChunkedEnvelopeAndMetadataFaults) {
  const Sealed s = testing::Seal(AsBytes(ten), options());
  const Sealed other = testing::Seal(AsBytes(ten), [&] {
    SealOptions o = options();
    o.Context.TaskID = "abd";
    o.Seed = 7;
    return o;
  }());
  // Seals the true text under metadata that was edited first. The tags therefore verify, and only
  // the checks of content against metadata can catch the lie.
  auto lying = [&](std::function<void(Metadata&)> edit) {
    SealOptions o = options();
    Metadata md = testing::MetadataFor(AsBytes(ten));
    edit(md);
    o.Metadata = md;
    return testing::Seal(AsBytes(ten), o);
  };
  // Applies one edit to an otherwise valid input for the given file. The envelope is copied but
  // the keys are views, which is why the stranger's key pair is a named local that outlives the
  // table.
  auto input = [&](std::function<void(DecryptChunkedInput&)> edit, const Sealed& from) {
    DecryptChunkedInput in = chunkedInput(from.Envelope);
    edit(in);
    return in;
  };
  const KeyPair stranger = testing::KeyPairFromSeed(101);
  // 11 bytes in chunks of 4 still make 3 chunks, so the count check passes. The last chunk is then
  // expected to hold 3 + 16 = 19 bytes but has 18, and the stream ends too soon.
  const Sealed sizeLie = lying([](Metadata& m) { m.PlainSize = 11; });
  // Swaps the first hex digit for a different one, so the digest stays well formed and is certain
  // to be wrong.
  const Sealed hashLie = lying([](Metadata& m) { m.PlainSHA256[0] = m.PlainSHA256[0] == '0' ? '1' : '0'; });
  // One more than the 2^32 chunks a counter can number, once the row below sets the chunk size to
  // 1.
  const Sealed countLie = lying([](Metadata& m) { m.PlainSize = 4294967297; });
  SealOptions badJSON = options();
  badJSON.MetadataJSON = "{\"schema_version\":1";
  SealOptions schema2 = options();
  schema2.MetadataJSON = R"({"schema_version":2})";

  // "chunk size lie" changes size and count together: 10 bytes in chunks of 5 make 2, so the count
  // check passes and the first tag fails after 5 bytes are written. "cloud key differs" also
  // empties the private key, which shows that the wrapped keys are compared before key lengths are
  // checked. "metadata not JSON" takes its expected text from UnmarshalMetadata, so it tests that
  // the parser's error comes through unchanged.
  const struct {
    const char* Name;
    DecryptChunkedInput In;
    // A reference, so the sealed files named in the rows must stay alive until the loop has
    // finished.
    const Bytes& Content;
    std::string Want;
    std::size_t Written;
    bool Untouched;  // nothing was read
  } cases[] = {
      {"count mismatch", input([](auto& in) { in.Envelope.ChunkCount = 2; }, s), s.Content, "chunk count mismatch", 0, true},
      {"chunk size lie", input([](auto& in) { in.Envelope.ChunkSize = 5; in.Envelope.ChunkCount = 2; }, s), s.Content,
       "chacha20poly1305: message authentication failed", 5, false},
      {"invalid envelope", input([](auto& in) { in.Envelope.Version = "v3"; }, s), s.Content, "unsupported version", 0, true},
      {"cloud key differs", input([](auto& in) { in.CloudEncryptedFileKey += "A"; in.ComputerPrivateKey = {}; }, s),
       s.Content, "encrypted file key mismatch", 0, true},
      {"short private key", input([&](auto& in) { in.ComputerPrivateKey = ByteView(computer.PrivateKey).first(31); }, s),
       s.Content, "invalid key length", 0, true},
      {"short public key", input([&](auto& in) { in.ComputerPublicKey = {}; }, s), s.Content, "invalid key length", 0,
       true},
      {"other computer", input([&](auto& in) { in.ComputerPrivateKey = stranger.PrivateKey; in.ComputerPublicKey = stranger.PublicKey; }, s),
       s.Content, "chacha20poly1305: message authentication failed", 0, true},
      {"other source device", input([](auto& in) { in.Context.SourceDeviceID = "abd"; }, s), s.Content,
       "chacha20poly1305: message authentication failed", 0, true},
      {"empty context", input([](auto& in) { in.Context.TargetComputerID.clear(); }, s), s.Content, "empty context id", 0, true},
      {"chunks of another task", input([](auto&) {}, s), other.Content,
       "chacha20poly1305: message authentication failed", 4, false},
      {"size lie", input([](auto&) {}, sizeLie), sizeLie.Content, "unexpected end of input", 10, false},
      {"hash lie", input([](auto&) {}, hashLie), hashLie.Content, "plaintext metadata mismatch", 10, false},
      {"count too large", input([](auto& in) { in.Envelope.ChunkSize = 1; }, countLie), countLie.Content,
       "chunk count too large", 0, true},
      {"metadata not JSON", input([](auto&) {}, testing::Seal(AsBytes(ten), badJSON)), s.Content,
       UnmarshalMetadata("{\"schema_version\":1").error().Text(), 0, true},
      {"metadata schema", input([](auto&) {}, testing::Seal(AsBytes(ten), schema2)), s.Content,
       "invalid metadata schema version", 0, true},
  };
  for (const auto& c : cases) {
    const Run r = runChunked(c.In, c.Content);
    EXPECT_EQ(errorOf(r), c.Want) << c.Name;
    EXPECT_EQ(r.Written.size(), c.Written) << c.Name;
    // These faults must be found before the content is touched, so the reader still has every
    // byte. Rows without the flag make no claim about what was read.
    if (c.Untouched) {
      EXPECT_EQ(r.Left, c.Content.size()) << c.Name;
    }
  }
}

TEST_F(Decrypt, ChunkSizeAboveTheCapFailsBeforeAnyKeyWork) {
  // The metadata and envelope agree on one chunk of 2^40 bytes; only 58
  // sealed bytes exist. The envelope is refused from its clear text, before
  // the key is unwrapped and before anything is read.
  SealOptions o = options();
  Metadata md = testing::MetadataFor(AsBytes(ten));
  md.PlainSize = std::int64_t{1} << 40;
  o.Metadata = md;
  Sealed s = testing::Seal(AsBytes(ten), o);
  // The envelope is edited after sealing. That does not disturb the opening of the key or the
  // metadata, as the case at the cap shows by getting as far as the content.
  s.Envelope.ChunkSize = std::int64_t{1} << 40;
  s.Envelope.ChunkCount = 1;
  Run r = runChunked(s);
  EXPECT_EQ(errorOf(r), "chunk size too large");
  EXPECT_TRUE(Is(r.Result.error(), ErrChunkSizeTooLarge));
  EXPECT_EQ(r.Left, 58u);
  // An empty private key would give "invalid key length" if the keys were looked at first.
  DecryptChunkedInput strangerKey = chunkedInput(s.Envelope);
  strangerKey.ComputerPrivateKey = {};
  EXPECT_EQ(errorOf(runChunked(strangerKey, s.Content)), "chunk size too large");

  // At the cap itself the chunk is accepted and read in fixed pieces: the
  // short input ends it, however large the chunk claims to be.
  md.PlainSize = kMaxChunkSize;
  o.Metadata = md;
  s = testing::Seal(AsBytes(ten), o);
  s.Envelope.ChunkSize = kMaxChunkSize;
  s.Envelope.ChunkCount = 1;
  r = runChunked(s);
  EXPECT_EQ(errorOf(r), "unexpected end of input");
  EXPECT_EQ(r.Left, 0u);
}

TEST_F(Decrypt, ReaderAndWriterErrorsComeBackUnchanged) {
  const Sealed s = testing::Seal(AsBytes(ten), options());
  {
    TestReader reader(s.Content);
    // After two chunks 58 - 40 = 18 bytes are left, which is below the threshold; before the
    // second chunk 38 are left, which is above it. So 8 plaintext bytes are written before the
    // failure.
    reader.FailAfter = 20;  // fails once the first two chunks are read
    TestWriter writer;
    auto r = DecryptChunked(reader, writer, chunkedInput(s.Envelope));
    EXPECT_EQ(r.error().Text(), "disk gone");
    EXPECT_EQ(writer.Out.size(), 8u);
  }
  {
    TestReader reader(s.Content);
    // All chunks have opened by then, but a failed read must not pass for a proper end of input.
    reader.FailAfter = 0;  // fails at the check for extra data
    TestWriter writer;
    EXPECT_EQ(DecryptChunked(reader, writer, chunkedInput(s.Envelope)).error().Text(), "disk gone");
  }
  {
    TestReader reader(s.Content);
    TestWriter writer;
    // The error number must survive the trip, so that a caller can still tell a full disk from
    // damaged data.
    writer.FailWith = Error::Sys("write", "/tmp/x", 28);
    auto r = DecryptChunked(reader, writer, chunkedInput(s.Envelope));
    EXPECT_EQ(r.error().Errnum(), 28);
  }
  {
    TestReader reader(s.Content);
    TestWriter writer;
    // The second chunk's write takes only 2 of its 4 bytes. The writer reports no error, so it is
    // the decryption that has to turn the low count into ErrShortWrite.
    writer.Room = 6;
    auto r = DecryptChunked(reader, writer, chunkedInput(s.Envelope));
    EXPECT_EQ(r.error().Text(), "short write");
    EXPECT_TRUE(Is(r.error(), ErrShortWrite));
    EXPECT_EQ(writer.Out.size(), 6u);
  }
}

TEST_F(Decrypt, SingleChunk) {
  const Sealed s = testing::Seal(AsBytes(ten), options(false));
  EXPECT_EQ(s.Content.size(), 26u);
  const DecryptInput good{ctx, computer.PrivateKey, computer.PublicKey, s.Envelope.EncryptedFileKey, s.Envelope,
                          s.Content};
  auto ok = DecryptSingleChunk(good);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(AsText(ok->Plaintext), ten);
  EXPECT_EQ(ok->Metadata.PlainSHA256, testing::MetadataFor(AsBytes(ten)).PlainSHA256);

  SealOptions lie = options(false);
  Metadata md = testing::MetadataFor(AsBytes(ten));
  md.PlainSize = 11;
  lie.Metadata = md;
  const Sealed sizeLie = testing::Seal(AsBytes(ten), lie);
  Bytes flipped = s.Content;
  flipped[3] ^= 4;
  const KeyPair stranger = testing::KeyPairFromSeed(101);
  Envelope lowOrder = s.Envelope;
  lowOrder.EphemeralPublicKey = EncodeBase64URL(Bytes(32, 0));
  Envelope chunkedEnv = testing::Seal(AsBytes(ten), options()).Envelope;
  Envelope undecodable = s.Envelope;  // validation does not decode the sealed fields
  undecodable.EncryptedMetadata = "ab=c";

  // The size lie gives a different error here than in the chunked layout: the message is opened
  // whole, and only then is its length of 10 compared with the 11 in the metadata. "cloud key
  // differs" and "short private key" use the same 31-byte key, which shows that the wrapped keys
  // are compared first. The inputs hold views, so the altered contents and keys are named locals.
  const struct {
    const char* Name;
    DecryptInput In;
    std::string Want;
  } cases[] = {
      {"size lie", {ctx, computer.PrivateKey, computer.PublicKey, sizeLie.Envelope.EncryptedFileKey, sizeLie.Envelope,
                    sizeLie.Content}, "plaintext metadata mismatch"},
      {"flipped", {ctx, computer.PrivateKey, computer.PublicKey, s.Envelope.EncryptedFileKey, s.Envelope, flipped},
       "chacha20poly1305: message authentication failed"},
      {"too short", {ctx, computer.PrivateKey, computer.PublicKey, s.Envelope.EncryptedFileKey, s.Envelope,
                     ByteView(s.Content).first(15)}, "chacha20poly1305: message authentication failed"},
      {"other task", {Context{"abd", "abc", "abc"}, computer.PrivateKey, computer.PublicKey,
                      s.Envelope.EncryptedFileKey, s.Envelope, s.Content},
       "chacha20poly1305: message authentication failed"},
      {"other computer", {ctx, stranger.PrivateKey, stranger.PublicKey, s.Envelope.EncryptedFileKey, s.Envelope,
                          s.Content}, "chacha20poly1305: message authentication failed"},
      {"low order ephemeral key", {ctx, computer.PrivateKey, computer.PublicKey, s.Envelope.EncryptedFileKey, lowOrder,
                                   s.Content}, "x25519: low order point"},
      {"cloud key differs", {ctx, ByteView(computer.PrivateKey).first(31), computer.PublicKey, "x", s.Envelope, s.Content},
       "encrypted file key mismatch"},
      {"short private key", {ctx, ByteView(computer.PrivateKey).first(31), computer.PublicKey,
                             s.Envelope.EncryptedFileKey, s.Envelope, s.Content}, "invalid key length"},
      {"sealed field not base64url", {ctx, computer.PrivateKey, computer.PublicKey, s.Envelope.EncryptedFileKey,
                                      undecodable, s.Content}, "illegal base64 data"},
      // A chunked envelope has no file nonce: the cipher refuses the empty nonce.
      {"chunked envelope", {ctx, computer.PrivateKey, computer.PublicKey, chunkedEnv.EncryptedFileKey, chunkedEnv,
                            s.Content}, "chacha20poly1305: bad nonce length"},
  };
  for (const auto& c : cases) {
    auto got = DecryptSingleChunk(c.In);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
  }
}

// Splitting a decryption into two stages must change neither results nor errors. Each second stage
// must also refuse a file of the other layout, and the chunked one must do so without reading from
// its reader.
TEST_F(Decrypt, OpenFileThenContentMatchesTheOneStepOperations) {
  const Sealed chunked = testing::Seal(AsBytes(ten), options());
  const Sealed single = testing::Seal(AsBytes(ten), options(false));

  auto c = OpenFile(chunkedInput(chunked.Envelope));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->Chunked());
  EXPECT_EQ(c->Metadata(), testing::MetadataFor(AsBytes(ten)));
  EXPECT_EQ(c->SealedSize(), chunked.Content.size());  // 10 + 3 tags
  TestReader reader(chunked.Content);
  TestWriter writer;
  auto out = DecryptChunkedContent(*c, reader, writer);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->PlainSize, 10);
  EXPECT_EQ(AsText(writer.Out), ten);
  EXPECT_EQ(DecryptSingleChunkContent(*c, single.Content).error().Text(), "unsupported content encoding");

  auto s = OpenFile(chunkedInput(single.Envelope));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->Chunked());
  EXPECT_EQ(s->SealedSize(), single.Content.size());  // 10 + one tag
  auto plain = DecryptSingleChunkContent(*s, single.Content);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(AsText(plain->Plaintext), ten);
  TestReader unused(chunked.Content);
  EXPECT_EQ(DecryptChunkedContent(*s, unused, writer).error().Text(), "unsupported content encoding");
  EXPECT_EQ(unused.Remaining(), chunked.Content.size());

  // The first stage fails exactly as the one-step operations do, content unread.
  Envelope countLie = chunked.Envelope;
  countLie.ChunkCount = 2;
  Envelope badVersion = single.Envelope;
  badVersion.Version = "v3";
  Envelope unknown = chunked.Envelope;
  // Differs from the known name only in case, so the match must be exact. In the loop below it
  // counts as not chunked and is compared with DecryptSingleChunk, whose envelope check refuses
  // it.
  unknown.ContentEncoding = "Chunked-v1";
  for (const Envelope& env : {countLie, badVersion, unknown}) {
    auto opened = OpenFile(chunkedInput(env));
    ASSERT_FALSE(opened);
    const std::string want = env.ContentEncoding == kEncodingChunkedV1
                                 ? errorOf(runChunked(chunkedInput(env), chunked.Content))
                                 : DecryptSingleChunk(DecryptInput{ctx, computer.PrivateKey, computer.PublicKey,
                                                                   env.EncryptedFileKey, env, single.Content})
                                       .error()
                                       .Text();
    EXPECT_EQ(opened.error().Text(), want);
  }
}

// The streaming second stage of a single-chunk file: the message is the
// input up to SealedSize() bytes, read in pieces, with the results of
// DecryptSingleChunk, and a byte beyond it is extra data.
TEST_F(Decrypt, SingleChunkContentAsAStream) {
  // At 256 KiB per piece, 700000 bytes take at least three pieces, so cipher and digest state must
  // carry over from one to the next.
  const std::string big(700000, 'p');  // several pieces
  const Sealed s = testing::Seal(AsBytes(big), options(false));
  auto file = OpenFile(chunkedInput(s.Envelope));
  ASSERT_TRUE(file) << file.error().Text();
  // Each run gets a new reader and writer but the same opened file, so one OpenedFile must serve
  // repeated decryptions.
  auto run = [&](ByteView content, std::size_t maxRead = SIZE_MAX) {
    TestReader reader(content);
    reader.MaxRead = maxRead;
    TestWriter writer;
    auto out = DecryptContent(*file, reader, writer);
    return std::pair{out ? std::string("success") : out.error().Text(), writer.Out.size()};
  };
  EXPECT_EQ(run(s.Content), (std::pair<std::string, std::size_t>{"success", big.size()}));
  EXPECT_EQ(run(s.Content, 1000).first, "success");
  Bytes longer = s.Content;
  longer.push_back(0);
  EXPECT_EQ(run(longer).first, "extra ciphertext data");
  Bytes flipped = s.Content;
  // The changed byte lies in the first piece, yet the error can come only at the end, when the tag
  // over the whole message is checked.
  flipped[123456] ^= 1;
  EXPECT_EQ(run(flipped).first, "chacha20poly1305: message authentication failed");
  EXPECT_EQ(run(ByteView(s.Content).first(15)).first, "chacha20poly1305: message authentication failed");
  // Shorter content whose tag still verifies: sealed one byte shorter than the metadata says.
  SealOptions lie = options(false);
  Metadata md = testing::MetadataFor(AsBytes(big));
  // SealedSize() is now one more than the content holds. In this layout the end of the input ends
  // the message, so the tag still verifies and the length check against the metadata has to catch
  // the difference.
  md.PlainSize += 1;
  lie.Metadata = md;
  const Sealed sizeLie = testing::Seal(AsBytes(big), lie);
  auto lying = OpenFile(chunkedInput(sizeLie.Envelope));
  ASSERT_TRUE(lying);
  TestReader reader(sizeLie.Content);
  TestWriter writer;
  EXPECT_EQ(DecryptContent(*lying, reader, writer).error().Text(), "plaintext metadata mismatch");

  // A write error is reported once the message's tag was checked.
  for (const bool forged : {false, true}) {
    TestReader r(forged ? flipped : s.Content);
    TestWriter w;
    w.FailWith = Error::Msg("disk full");
    auto out = DecryptContent(*file, r, w);
    EXPECT_EQ(out.error().Text(), forged ? "chacha20poly1305: message authentication failed" : "disk full");
  }
}

// Shrinking keeps the leading bytes, so after the move index 15 is the last valid one and still
// holds the fill value. The source must end up empty, with a size of 0, so that the secret has one
// owner.
TEST(SecretBytes, MovesAndShrinks) {
  SecretBytes a(32);
  std::fill(a.Span().begin(), a.Span().end(), 0xAA);
  a.Shrink(16);
  EXPECT_EQ(a.size(), 16u);
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(b.data()[15], 0xAA);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is defined
}

}  // namespace
}  // namespace tw::e2ee

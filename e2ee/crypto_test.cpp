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

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes base(std::uint8_t last = 0) {
  Bytes n = hex("a1a2a3a4a5a6a7a800000000");
  n[11] = last;
  return n;
}

TEST(ChunkNonce, PutsTheIndexBigEndianIntoTheLastFourBytes) {
  const struct {
    std::int64_t index;
    std::string want;
  } cases[] = {
      {0, "a1a2a3a4a5a6a7a800000000"},
      {1, "a1a2a3a4a5a6a7a800000001"},
      {256, "a1a2a3a4a5a6a7a800000100"},
      {0x01020304, "a1a2a3a4a5a6a7a801020304"},
      {4294967295, "a1a2a3a4a5a6a7a8ffffffff"},
  };
  for (const auto& c : cases) {
    auto n = ChunkNonce(base(), c.index);
    ASSERT_TRUE(n) << c.index;
    EXPECT_EQ(hexEncode(*n), c.want);
  }
}

TEST(ChunkNonce, RefusesBadBaseAndIndex) {
  const struct {
    Bytes base;
    std::int64_t index;
    std::string want;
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
    auto n = ChunkNonce(c.base, c.index);
    ASSERT_FALSE(n) << c.want;
    EXPECT_EQ(n.error().text(), c.want);
  }
}

TEST(ChunkCount, RoundsUpWithinThe32BitCounter) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t plain, chunk;
    std::int64_t want;
    std::string err;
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
    auto n = chunkCountForSize(c.plain, c.chunk);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.plain << "/" << c.chunk;
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n) << c.plain << "/" << c.chunk;
      EXPECT_EQ(n.error().text(), c.err);
    }
  }
}

TEST(Hkdf, MatchesTheStandardsTestCase) {
  // RFC 5869, test case 1 (two output blocks).
  Bytes okm(42);
  ASSERT_TRUE(hkdfSHA256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), okm));
  EXPECT_EQ(hexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Open, CipherErrors) {
  const Bytes key(32, 1), nonce(12, 2);
  const struct {
    Bytes key, nonce, sealed;
    std::string want;
  } cases[] = {
      {Bytes(31, 1), Bytes(5), Bytes(3), "chacha20poly1305: bad key length"},
      {key, Bytes(24, 2), Bytes(3), "chacha20poly1305: bad nonce length"},
      {key, nonce, Bytes(15), "chacha20poly1305: message authentication failed"},
      {key, nonce, Bytes(0), "chacha20poly1305: message authentication failed"},
      {key, nonce, Bytes(40, 9), "chacha20poly1305: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto got = open(c.key, c.nonce, c.sealed, {});
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DeriveWrapKey, RefusesWrongLengthsAndLowOrderPoints) {
  const KeyPair kp = testing::keyPairFromSeed(1);
  const Context ctx{"t", "s", "c"};
  const Bytes k32(32, 5), k31(31, 5);
  EXPECT_TRUE(is(deriveWrapKey(ctx, k31, k32, k32, k32).error(), ErrInvalidKeyLength));
  EXPECT_TRUE(is(deriveWrapKey(ctx, k32, k32, k32, Bytes(33)).error(), ErrInvalidKeyLength));
  EXPECT_TRUE(is(deriveWrapKey(ctx, k32, k32, k31, k32).error(), ErrInvalidKeyLength));
  // u = 0 and u = 1 are points of small order: the shared secret is all zero.
  Bytes one(32, 0);
  one[0] = 1;
  for (const Bytes& peer : {Bytes(32, 0), one}) {
    auto got = deriveWrapKey(ctx, kp.PrivateKey, peer, peer, kp.PublicKey);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "x25519: low order point");
  }
}

// --- Whole files ------------------------------------------------------------------

// A reader over memory that can fail.
class TestReader final : public ByteReader {
 public:
  explicit TestReader(ByteView data) : inner_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (failAfter && inner_.remaining() <= *failAfter) return fail(Error::msg("disk gone"));
    return inner_.read(buf.first(std::min(buf.size(), maxRead)));
  }
  std::uint64_t remaining() const { return inner_.remaining(); }
  std::optional<std::uint64_t> failAfter;  // fail once this few bytes are left
  std::size_t maxRead = std::numeric_limits<std::size_t>::max();  // short reads

 private:
  SpanReader inner_;
};

class TestWriter final : public ByteWriter {
 public:
  Result<std::size_t> write(ByteView data) override {
    if (failWith) return fail(*failWith);
    const std::size_t n = std::min(data.size(), room);
    room -= n;
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Bytes out;
  std::size_t room = std::numeric_limits<std::size_t>::max();
  std::optional<Error> failWith;
};

class Decrypt : public ::testing::Test {
 protected:
  const KeyPair computer = testing::keyPairFromSeed(100);
  const Context ctx{"abc", "abc", "abc"};
  const std::string ten = "0123456789";

  SealOptions options(bool chunked = true, std::int64_t chunkSize = 4) const {
    SealOptions o;
    o.context = ctx;
    o.computerPublicKey = computer.PublicKey;
    o.chunked = chunked;
    o.chunkSize = chunkSize;
    return o;
  }

  DecryptChunkedInput chunkedInput(const Envelope& env) const {
    return DecryptChunkedInput{ctx, computer.PrivateKey, computer.PublicKey, env.EncryptedFileKey, env};
  }

  struct Run {
    Result<DecryptChunkedOutput> result;
    Bytes written;
    std::uint64_t left;  // bytes the reader still had
  };
  Run runChunked(const DecryptChunkedInput& in, ByteView content) const {
    TestReader reader(content);
    TestWriter writer;
    auto r = DecryptChunked(reader, writer, in);
    return Run{std::move(r), writer.out, reader.remaining()};
  }
  Run runChunked(const Sealed& s) const { return runChunked(chunkedInput(s.envelope), s.content); }

  static std::string errorOf(const Run& r) { return r.result ? "success" : r.result.error().text(); }
};

TEST_F(Decrypt, ChunkedLayoutIsFourFourTwo) {
  const Sealed s = testing::seal(asBytes(ten), options());
  EXPECT_EQ(s.envelope.ChunkCount, 3);
  EXPECT_EQ(s.content.size(), 58u);  // 20 + 20 + 18
  const Run r = runChunked(s);
  ASSERT_TRUE(r.result) << errorOf(r);
  EXPECT_EQ(r.result->PlainSize, 10);
  EXPECT_EQ(r.result->Metadata, testing::metadataFor(asBytes(ten)));
  EXPECT_EQ(asText(r.written), ten);

  const Sealed even = testing::seal(asBytes("01234567"), options());
  EXPECT_EQ(even.envelope.ChunkCount, 2);  // no empty final chunk
  EXPECT_EQ(even.content.size(), 40u);
  EXPECT_TRUE(runChunked(even).result);

  {
    TestReader trickle(s.content);  // three bytes per read at most
    trickle.maxRead = 3;
    Bytes out;
    BufferWriter writer(out);
    ASSERT_TRUE(DecryptChunked(trickle, writer, chunkedInput(s.envelope)));
    EXPECT_EQ(asText(out), ten);
  }

  const Sealed one = testing::seal(asBytes("x"), options(true, 1 << 20));
  EXPECT_EQ(one.content.size(), 17u);
  EXPECT_EQ(asText(runChunked(one).written), "x");
}

TEST_F(Decrypt, ChunkedStreamFaults) {
  const Sealed s = testing::seal(asBytes(ten), options());
  auto with = [&](auto edit) {
    Bytes c = s.content;
    edit(c);
    return c;
  };
  const struct {
    const char* name;
    Bytes content;
    std::string want;
    // Plaintext handed to the writer before the error: chunks are opened in
    // pieces, so the failing chunk's decrypted bytes are there too (void, as
    // everything written is when an error comes back).
    std::size_t written;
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
    const Run r = runChunked(chunkedInput(s.envelope), c.content);
    EXPECT_EQ(errorOf(r), c.want) << c.name;
    EXPECT_EQ(r.written.size(), c.written) << c.name;
  }
}

TEST_F(Decrypt, ChunkedEnvelopeAndMetadataFaults) {
  const Sealed s = testing::seal(asBytes(ten), options());
  const Sealed other = testing::seal(asBytes(ten), [&] {
    SealOptions o = options();
    o.context.TaskID = "abd";
    o.seed = 7;
    return o;
  }());
  auto lying = [&](std::function<void(Metadata&)> edit) {
    SealOptions o = options();
    Metadata md = testing::metadataFor(asBytes(ten));
    edit(md);
    o.metadata = md;
    return testing::seal(asBytes(ten), o);
  };
  auto input = [&](std::function<void(DecryptChunkedInput&)> edit, const Sealed& from) {
    DecryptChunkedInput in = chunkedInput(from.envelope);
    edit(in);
    return in;
  };
  const KeyPair stranger = testing::keyPairFromSeed(101);
  const Sealed sizeLie = lying([](Metadata& m) { m.PlainSize = 11; });
  const Sealed hashLie = lying([](Metadata& m) { m.PlainSHA256[0] = m.PlainSHA256[0] == '0' ? '1' : '0'; });
  const Sealed countLie = lying([](Metadata& m) { m.PlainSize = 4294967297; });
  SealOptions badJSON = options();
  badJSON.metadataJSON = "{\"schema_version\":1";
  SealOptions schema2 = options();
  schema2.metadataJSON = R"({"schema_version":2})";

  const struct {
    const char* name;
    DecryptChunkedInput in;
    const Bytes& content;
    std::string want;
    std::size_t written;
    bool untouched;  // nothing was read
  } cases[] = {
      {"count mismatch", input([](auto& in) { in.Envelope.ChunkCount = 2; }, s), s.content, "chunk count mismatch", 0, true},
      {"chunk size lie", input([](auto& in) { in.Envelope.ChunkSize = 5; in.Envelope.ChunkCount = 2; }, s), s.content,
       "chacha20poly1305: message authentication failed", 5, false},
      {"invalid envelope", input([](auto& in) { in.Envelope.Version = "v3"; }, s), s.content, "unsupported version", 0, true},
      {"cloud key differs", input([](auto& in) { in.CloudEncryptedFileKey += "A"; in.ComputerPrivateKey = {}; }, s),
       s.content, "encrypted file key mismatch", 0, true},
      {"short private key", input([&](auto& in) { in.ComputerPrivateKey = ByteView(computer.PrivateKey).first(31); }, s),
       s.content, "invalid key length", 0, true},
      {"short public key", input([&](auto& in) { in.ComputerPublicKey = {}; }, s), s.content, "invalid key length", 0,
       true},
      {"other computer", input([&](auto& in) { in.ComputerPrivateKey = stranger.PrivateKey; in.ComputerPublicKey = stranger.PublicKey; }, s),
       s.content, "chacha20poly1305: message authentication failed", 0, true},
      {"other source device", input([](auto& in) { in.Context.SourceDeviceID = "abd"; }, s), s.content,
       "chacha20poly1305: message authentication failed", 0, true},
      {"empty context", input([](auto& in) { in.Context.TargetComputerID.clear(); }, s), s.content, "empty context id", 0, true},
      {"chunks of another task", input([](auto&) {}, s), other.content,
       "chacha20poly1305: message authentication failed", 4, false},
      {"size lie", input([](auto&) {}, sizeLie), sizeLie.content, "unexpected end of input", 10, false},
      {"hash lie", input([](auto&) {}, hashLie), hashLie.content, "plaintext metadata mismatch", 10, false},
      {"count too large", input([](auto& in) { in.Envelope.ChunkSize = 1; }, countLie), countLie.content,
       "chunk count too large", 0, true},
      {"metadata not JSON", input([](auto&) {}, testing::seal(asBytes(ten), badJSON)), s.content,
       UnmarshalMetadata("{\"schema_version\":1").error().text(), 0, true},
      {"metadata schema", input([](auto&) {}, testing::seal(asBytes(ten), schema2)), s.content,
       "invalid metadata schema version", 0, true},
  };
  for (const auto& c : cases) {
    const Run r = runChunked(c.in, c.content);
    EXPECT_EQ(errorOf(r), c.want) << c.name;
    EXPECT_EQ(r.written.size(), c.written) << c.name;
    if (c.untouched) {
      EXPECT_EQ(r.left, c.content.size()) << c.name;
    }
  }
}

TEST_F(Decrypt, ChunkSizeAboveTheCapFailsBeforeAnyKeyWork) {
  // The metadata and envelope agree on one chunk of 2^40 bytes; only 58
  // sealed bytes exist. The envelope is refused from its clear text, before
  // the key is unwrapped and before anything is read.
  SealOptions o = options();
  Metadata md = testing::metadataFor(asBytes(ten));
  md.PlainSize = std::int64_t{1} << 40;
  o.metadata = md;
  Sealed s = testing::seal(asBytes(ten), o);
  s.envelope.ChunkSize = std::int64_t{1} << 40;
  s.envelope.ChunkCount = 1;
  Run r = runChunked(s);
  EXPECT_EQ(errorOf(r), "chunk size too large");
  EXPECT_TRUE(is(r.result.error(), ErrChunkSizeTooLarge));
  EXPECT_EQ(r.left, 58u);
  DecryptChunkedInput strangerKey = chunkedInput(s.envelope);
  strangerKey.ComputerPrivateKey = {};
  EXPECT_EQ(errorOf(runChunked(strangerKey, s.content)), "chunk size too large");

  // At the cap itself the chunk is accepted and read in fixed pieces: the
  // short input ends it, however large the chunk claims to be.
  md.PlainSize = kMaxChunkSize;
  o.metadata = md;
  s = testing::seal(asBytes(ten), o);
  s.envelope.ChunkSize = kMaxChunkSize;
  s.envelope.ChunkCount = 1;
  r = runChunked(s);
  EXPECT_EQ(errorOf(r), "unexpected end of input");
  EXPECT_EQ(r.left, 0u);
}

TEST_F(Decrypt, ReaderAndWriterErrorsComeBackUnchanged) {
  const Sealed s = testing::seal(asBytes(ten), options());
  {
    TestReader reader(s.content);
    reader.failAfter = 20;  // fails once the first two chunks are read
    TestWriter writer;
    auto r = DecryptChunked(reader, writer, chunkedInput(s.envelope));
    EXPECT_EQ(r.error().text(), "disk gone");
    EXPECT_EQ(writer.out.size(), 8u);
  }
  {
    TestReader reader(s.content);
    reader.failAfter = 0;  // fails at the check for extra data
    TestWriter writer;
    EXPECT_EQ(DecryptChunked(reader, writer, chunkedInput(s.envelope)).error().text(), "disk gone");
  }
  {
    TestReader reader(s.content);
    TestWriter writer;
    writer.failWith = Error::sys("write", "/tmp/x", 28);
    auto r = DecryptChunked(reader, writer, chunkedInput(s.envelope));
    EXPECT_EQ(r.error().errnum(), 28);
  }
  {
    TestReader reader(s.content);
    TestWriter writer;
    writer.room = 6;
    auto r = DecryptChunked(reader, writer, chunkedInput(s.envelope));
    EXPECT_EQ(r.error().text(), "short write");
    EXPECT_TRUE(is(r.error(), ErrShortWrite));
    EXPECT_EQ(writer.out.size(), 6u);
  }
}

TEST_F(Decrypt, SingleChunk) {
  const Sealed s = testing::seal(asBytes(ten), options(false));
  EXPECT_EQ(s.content.size(), 26u);
  const DecryptInput good{ctx, computer.PrivateKey, computer.PublicKey, s.envelope.EncryptedFileKey, s.envelope,
                          s.content};
  auto ok = DecryptSingleChunk(good);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(asText(ok->Plaintext), ten);
  EXPECT_EQ(ok->Metadata.PlainSHA256, testing::metadataFor(asBytes(ten)).PlainSHA256);

  SealOptions lie = options(false);
  Metadata md = testing::metadataFor(asBytes(ten));
  md.PlainSize = 11;
  lie.metadata = md;
  const Sealed sizeLie = testing::seal(asBytes(ten), lie);
  Bytes flipped = s.content;
  flipped[3] ^= 4;
  const KeyPair stranger = testing::keyPairFromSeed(101);
  Envelope lowOrder = s.envelope;
  lowOrder.EphemeralPublicKey = EncodeBase64URL(Bytes(32, 0));
  Envelope chunkedEnv = testing::seal(asBytes(ten), options()).envelope;
  Envelope undecodable = s.envelope;  // validation does not decode the sealed fields
  undecodable.EncryptedMetadata = "ab=c";

  const struct {
    const char* name;
    DecryptInput in;
    std::string want;
  } cases[] = {
      {"size lie", {ctx, computer.PrivateKey, computer.PublicKey, sizeLie.envelope.EncryptedFileKey, sizeLie.envelope,
                    sizeLie.content}, "plaintext metadata mismatch"},
      {"flipped", {ctx, computer.PrivateKey, computer.PublicKey, s.envelope.EncryptedFileKey, s.envelope, flipped},
       "chacha20poly1305: message authentication failed"},
      {"too short", {ctx, computer.PrivateKey, computer.PublicKey, s.envelope.EncryptedFileKey, s.envelope,
                     ByteView(s.content).first(15)}, "chacha20poly1305: message authentication failed"},
      {"other task", {Context{"abd", "abc", "abc"}, computer.PrivateKey, computer.PublicKey,
                      s.envelope.EncryptedFileKey, s.envelope, s.content},
       "chacha20poly1305: message authentication failed"},
      {"other computer", {ctx, stranger.PrivateKey, stranger.PublicKey, s.envelope.EncryptedFileKey, s.envelope,
                          s.content}, "chacha20poly1305: message authentication failed"},
      {"low order ephemeral key", {ctx, computer.PrivateKey, computer.PublicKey, s.envelope.EncryptedFileKey, lowOrder,
                                   s.content}, "x25519: low order point"},
      {"cloud key differs", {ctx, ByteView(computer.PrivateKey).first(31), computer.PublicKey, "x", s.envelope, s.content},
       "encrypted file key mismatch"},
      {"short private key", {ctx, ByteView(computer.PrivateKey).first(31), computer.PublicKey,
                             s.envelope.EncryptedFileKey, s.envelope, s.content}, "invalid key length"},
      {"sealed field not base64url", {ctx, computer.PrivateKey, computer.PublicKey, s.envelope.EncryptedFileKey,
                                      undecodable, s.content}, "illegal base64 data"},
      // A chunked envelope has no file nonce: the cipher refuses the empty nonce.
      {"chunked envelope", {ctx, computer.PrivateKey, computer.PublicKey, chunkedEnv.EncryptedFileKey, chunkedEnv,
                            s.content}, "chacha20poly1305: bad nonce length"},
  };
  for (const auto& c : cases) {
    auto got = DecryptSingleChunk(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST_F(Decrypt, OpenFileThenContentMatchesTheOneStepOperations) {
  const Sealed chunked = testing::seal(asBytes(ten), options());
  const Sealed single = testing::seal(asBytes(ten), options(false));

  auto c = OpenFile(chunkedInput(chunked.envelope));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->chunked());
  EXPECT_EQ(c->metadata(), testing::metadataFor(asBytes(ten)));
  EXPECT_EQ(c->sealedSize(), chunked.content.size());  // 10 + 3 tags
  TestReader reader(chunked.content);
  TestWriter writer;
  auto out = DecryptChunkedContent(*c, reader, writer);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->PlainSize, 10);
  EXPECT_EQ(asText(writer.out), ten);
  EXPECT_EQ(DecryptSingleChunkContent(*c, single.content).error().text(), "unsupported content encoding");

  auto s = OpenFile(chunkedInput(single.envelope));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->chunked());
  EXPECT_EQ(s->sealedSize(), single.content.size());  // 10 + one tag
  auto plain = DecryptSingleChunkContent(*s, single.content);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(asText(plain->Plaintext), ten);
  TestReader unused(chunked.content);
  EXPECT_EQ(DecryptChunkedContent(*s, unused, writer).error().text(), "unsupported content encoding");
  EXPECT_EQ(unused.remaining(), chunked.content.size());

  // The first stage fails exactly as the one-step operations do, content unread.
  Envelope countLie = chunked.envelope;
  countLie.ChunkCount = 2;
  Envelope badVersion = single.envelope;
  badVersion.Version = "v3";
  Envelope unknown = chunked.envelope;
  unknown.ContentEncoding = "Chunked-v1";
  for (const Envelope& env : {countLie, badVersion, unknown}) {
    auto opened = OpenFile(chunkedInput(env));
    ASSERT_FALSE(opened);
    const std::string want = env.ContentEncoding == kEncodingChunkedV1
                                 ? errorOf(runChunked(chunkedInput(env), chunked.content))
                                 : DecryptSingleChunk(DecryptInput{ctx, computer.PrivateKey, computer.PublicKey,
                                                                   env.EncryptedFileKey, env, single.content})
                                       .error()
                                       .text();
    EXPECT_EQ(opened.error().text(), want);
  }
}

// The streaming second stage of a single-chunk file: the message is the
// input up to sealedSize() bytes, read in pieces, with the results of
// DecryptSingleChunk, and a byte beyond it is extra data.
TEST_F(Decrypt, SingleChunkContentAsAStream) {
  const std::string big(700000, 'p');  // several pieces
  const Sealed s = testing::seal(asBytes(big), options(false));
  auto file = OpenFile(chunkedInput(s.envelope));
  ASSERT_TRUE(file) << file.error().text();
  auto run = [&](ByteView content, std::size_t maxRead = SIZE_MAX) {
    TestReader reader(content);
    reader.maxRead = maxRead;
    TestWriter writer;
    auto out = DecryptContent(*file, reader, writer);
    return std::pair{out ? std::string("success") : out.error().text(), writer.out.size()};
  };
  EXPECT_EQ(run(s.content), (std::pair<std::string, std::size_t>{"success", big.size()}));
  EXPECT_EQ(run(s.content, 1000).first, "success");
  Bytes longer = s.content;
  longer.push_back(0);
  EXPECT_EQ(run(longer).first, "extra ciphertext data");
  Bytes flipped = s.content;
  flipped[123456] ^= 1;
  EXPECT_EQ(run(flipped).first, "chacha20poly1305: message authentication failed");
  EXPECT_EQ(run(ByteView(s.content).first(15)).first, "chacha20poly1305: message authentication failed");
  // Shorter content whose tag still verifies: sealed one byte shorter than the metadata says.
  SealOptions lie = options(false);
  Metadata md = testing::metadataFor(asBytes(big));
  md.PlainSize += 1;
  lie.metadata = md;
  const Sealed sizeLie = testing::seal(asBytes(big), lie);
  auto lying = OpenFile(chunkedInput(sizeLie.envelope));
  ASSERT_TRUE(lying);
  TestReader reader(sizeLie.content);
  TestWriter writer;
  EXPECT_EQ(DecryptContent(*lying, reader, writer).error().text(), "plaintext metadata mismatch");

  // A write error is reported once the message's tag was checked.
  for (const bool forged : {false, true}) {
    TestReader r(forged ? flipped : s.content);
    TestWriter w;
    w.failWith = Error::msg("disk full");
    auto out = DecryptContent(*file, r, w);
    EXPECT_EQ(out.error().text(), forged ? "chacha20poly1305: message authentication failed" : "disk full");
  }
}

TEST(SecretBytes, MovesAndShrinks) {
  SecretBytes a(32);
  std::fill(a.span().begin(), a.span().end(), 0xAA);
  a.shrink(16);
  EXPECT_EQ(a.size(), 16u);
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(b.data()[15], 0xAA);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from state is defined
}

}  // namespace
}  // namespace tw::e2ee

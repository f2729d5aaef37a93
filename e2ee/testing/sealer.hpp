// A sender for tests, benchmarks and fuzz targets: seals files as a phone
// does, with randomness drawn from a seed so that every run is repeatable.
// The engine never seals; this code is linked only into test programs. The
// independent sender of tools/e2ee_sender.py checks it against a second
// implementation through the vectors in e2ee/testdata.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "e2ee/envelope.hpp"
#include "e2ee/format.hpp"
#include "e2ee/metadata.hpp"

namespace tw::e2ee::testing {

// Bytes derived from a seed (SHA-256 of seed and counter): repeatable, not secret.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : seed_(seed) {}
  Bytes Next(std::size_t n);

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
};

struct KeyPair {
  Bytes PrivateKey;
  Bytes PublicKey;
};

// The X25519 key pair of 32 private bytes.
KeyPair KeyPairFromPrivate(ByteView privateKey);
KeyPair KeyPairFromSeed(std::uint64_t seed);

// The metadata a phone would send for plaintext.
Metadata MetadataFor(ByteView plaintext, std::string filename = "IMG_0001.JPG");

struct SealOptions {
  e2ee::Context Context;
  Bytes ComputerPublicKey;
  bool Chunked = true;
  std::int64_t ChunkSize = 4;  // plaintext bytes per chunk when chunked
  // Sealed in place of MetadataFor(plaintext) when set.
  std::optional<e2ee::Metadata> Metadata;
  // Sealed verbatim in place of any metadata record when set.
  std::optional<std::string> MetadataJSON;
  std::uint64_t Seed = 1;
};

struct Sealed {
  e2ee::Envelope Envelope;
  Bytes Content;  // the sealed content: one message, or the chunks in order
};

// Seals plaintext for the computer key of opts. The envelope's chunk fields
// describe the chunking that was used; tests edit them to lie.
Sealed Seal(ByteView plaintext, const SealOptions& opts);

// Compact JSON of the records in their declared member order, with the
// envelope's optional members left out when empty or zero.
std::string MarshalEnvelope(const Envelope& env);
std::string MarshalMetadata(const Metadata& md);

}  // namespace tw::e2ee::testing

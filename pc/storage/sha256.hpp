// SHA-256 of a stream of bytes for the media store.
//
// Hashing is the costliest step of receiving a file, so once a stream has
// grown past a few MiB the digest is computed on a thread of its own: each
// update copies the bytes into one of a few fixed blocks and returns, and
// the hashing thread takes the full blocks in order while the caller goes
// on reading the next bytes and writing these to disk. Short streams are
// hashed on the caller's thread and never start one.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"

namespace tw::storage {

class SHA256 {
 public:
  // Bytes hashed on the caller's thread before the hashing thread starts.
  static constexpr std::uint64_t kInlineBytes = std::uint64_t{4} << 20;
  static constexpr std::size_t kBlockSize = std::size_t{256} << 10;
  static constexpr std::size_t kBlocks = 4;

  // inlineBytes: how much to hash on the caller's thread first (tests set 0
  // to use the hashing thread from the first byte).
  explicit SHA256(std::uint64_t inlineBytes = kInlineBytes);
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  Status Update(std::span<const char> data);

  // The lower-case hex digest of everything given. Once only.
  Result<std::string> Hex();

 private:
  struct Worker;

  Status hashHere(std::span<const char> data);

  EVP_MD_CTX* ctx_;
  bool ok_ = false;
  std::uint64_t inlineBytes_;
  std::uint64_t total_ = 0;
  std::unique_ptr<Worker> worker_;  // set once the stream outgrew inlineBytes_
};

}  // namespace tw::storage

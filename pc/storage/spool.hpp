// Content that arrives before its description (an upload form whose file
// part comes first): kept in memory up to kSpoolMemoryLimit, then in a
// temporary file, and stored once the description is known. Internal to
// pc/storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pc/storage/store_impl.hpp"

namespace tw::storage::detail {

// Spooled content held in memory in fixed blocks: growing never copies and
// never holds two buffers at once, so memory stays at the content's size.
struct MemoryBlocks {
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> Blocks;
  std::size_t Size = 0;

  void Append(std::span<const char> data);
  Status WriteTo(TempFile& file) const;
  void Clear();
};

struct Spool {
  MemoryBlocks Mem;
  TempFile File;
  SpaceWatch Watch;
  SHA256 Hash;
  std::int64_t Size = 0;
  std::optional<Error> Err;  // a failed write; memory and file are gone

  // Appends and hashes (see Incoming::Write).
  Status Write(Service::Impl& impl, std::string_view requestID, std::span<const char> data);

  // Stores the content: the duplicate rule (bytes already in the spool's
  // file count as available room), a failed write, size and hash; an
  // on-disk spool is renamed into place, an in-memory one written to a
  // temporary file first. The spool is empty afterwards, whatever the outcome.
  Result<SaveResult> Save(Service::Impl& impl, std::string_view requestID, const SaveRequest& req,
                          const CancelToken& cancel, SaveResult* filled);

  // Frees the memory and removes the file.
  void Discard();

 private:
  Status append(Service::Impl& impl, std::string_view requestID, std::span<const char> data);
  // Moves what is in memory into a new temporary file.
  Status spill(Service::Impl& impl, std::string_view requestID);
};

}  // namespace tw::storage::detail

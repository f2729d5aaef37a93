// The store's temporary files: created exclusively (0600) inside the
// temporary area, registered as in use while a save holds them, and removed
// unless they are moved into place.
//
// A TempFile is owned by one save at a time; the registry may be shared by
// any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/fsys/env.hpp"
#include "pc/storage/flusher.hpp"

namespace tw::storage::detail {

// The temporary files that saves in progress hold. A file is created and
// registered under one lock, and the sweep of stale files decides and
// removes under the same lock, so it never removes a file in use, nor one
// created after it looked.
class TempRegistry {
 public:
  explicit TempRegistry(fsys::Env& fs) : fs_(fs) {}

  // Creates path exclusively (0600) and registers it: the descriptor.
  Result<int> Create(const std::string& path);
  void Drop(const std::string& path);
  // Removes path when it is a regular file modified before cutoff and not in use.
  Result<bool> RemoveIfStale(const std::string& path, TimePoint cutoff);

  fsys::Env& Fs() const { return fs_; }

 private:
  fsys::Env& fs_;
  std::mutex mu_;
  std::set<std::string> inUse_;
};

// An open temporary file. Unless it is moved away (forget), it is closed and
// removed when the object goes away. Its calls go through the registry's Env.
struct TempFile {
  int FD = -1;
  std::string Path;
  std::shared_ptr<TempRegistry> Registry;  // where path is registered as in use
  std::uint64_t Written = 0;  // bytes appended
  std::uint64_t Started = 0;  // bytes whose writeback has been started
  std::unique_ptr<BackgroundFlush> Flusher;  // once the file is large

  TempFile() = default;
  TempFile(int f, std::string p, std::shared_ptr<TempRegistry> r) : FD(f), Path(std::move(p)), Registry(std::move(r)) {}
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile() { Discard(); }

  bool Open() const { return FD >= 0; }

  // Writes at the end and, every few MiB, starts the writeback of the new
  // pages without waiting for it; a large file is also flushed in the
  // background as it grows. The disk then works while the rest of the
  // content arrives and is hashed, and the flush before the rename finds
  // little left to do. Writeback errors surface in that flush.
  Status Append(std::span<const char> data);

  // Everything written is on disk (file data, not the name).
  Status Flush();

  // Sets the modification time (seconds since 1970).
  Status SetModTime(std::int64_t secs);

  // Flushes and closes the file, which stays to be moved into place.
  Status FlushAndClose();

  // Closes and removes the file.
  void Discard();

  // The file has been removed or moved away: no longer ours.
  void Forget();
};

}  // namespace tw::storage::detail

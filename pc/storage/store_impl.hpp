// What the store's files share: the table of saves in progress, the watch
// on free space as a temporary file grows, and the service's state with the
// steps every save goes through. Internal to pc/storage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/cancel.hpp"
#include "pc/storage/sha256.hpp"
#include "pc/storage/storage.hpp"
#include "pc/storage/temp_file.hpp"

namespace tw::storage {

namespace detail {

// Saves of the same content (SHA-256 and size) in progress. A save holds
// its entry from before its duplicate check until its file is indexed or
// the save has failed, so a second save of that content waits and then
// finds the first one's row.
class InFlight {
 public:
  static constexpr auto kCancelCheck = std::chrono::milliseconds(100);
  using Key = std::pair<std::string, std::int64_t>;

  class Claim {
   public:
    Claim() = default;
    Claim(InFlight* t, Key k) : table_(t), key_(std::move(k)) {}
    Claim(Claim&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)) {}
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        Release();
        table_ = std::exchange(o.table_, nullptr);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Claim() { Release(); }
    bool Held() const { return table_ != nullptr; }
    void Release() {
      if (table_ != nullptr) std::exchange(table_, nullptr)->drop(key_);
    }

   private:
    InFlight* table_ = nullptr;
    Key key_;
  };

  // Waits until no other save holds the key, then holds it. A cancelled
  // token ends the wait (within kCancelCheck) with an empty claim.
  Claim Acquire(std::string_view sha256, std::int64_t size, const CancelToken& cancel) {
    Key key{std::string(sha256), size};
    std::unique_lock lock(mu_);
    while (busy_.contains(key)) {
      if (cancel.Cancelled()) return {};
      cv_.wait_for(lock, kCancelCheck);
    }
    busy_.insert(key);
    return Claim(this, std::move(key));
  }

  // Holds the key when it is free; an empty claim otherwise.
  Claim TryAcquire(std::string_view sha256, std::int64_t size) {
    Key key{std::string(sha256), size};
    std::lock_guard lock(mu_);
    if (busy_.contains(key)) return {};
    busy_.insert(key);
    return Claim(this, std::move(key));
  }

 private:
  void drop(const Key& key) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Key> busy_;
};

// What a save has settled before content is written: the claim on its
// content, or the "skipped" result.
struct Prepared {
  std::optional<SaveResult> Skipped;
  InFlight::Claim Claim;
};

SaveResult resultFor(const SaveRequest& req, std::string_view status, std::string storedPath);

}  // namespace detail

struct Service::Impl {
  std::string TargetDir;
  std::string TempDir;
  std::shared_ptr<index::DB> DB;
  ServiceOptions Opt;
  fsys::Env& Fs;
  detail::InFlight Inflight;
  std::shared_ptr<detail::TempRegistry> Temps = std::make_shared<detail::TempRegistry>(Fs);

  explicit Impl(ServiceOptions opt) : Opt(std::move(opt)), Fs(*Opt.Fs) {}

  // Room for n more bytes with the reserve left over.
  Status Room(std::uint64_t n);

  // The duplicate rule for a row found by (sha256, size), with the content's
  // claim held: the row's file exists, or the row is removed.
  Result<bool> IndexedFileExists(const index::MediaItem& row);

  // Claim, duplicate rule, free space, temporary area. spooled counts bytes
  // already in a temporary file of this file system.
  Result<detail::Prepared> Prepare(const SaveRequest& req, std::uint64_t spooled, const CancelToken& cancel);

  Status EnsureTempDir();

  // Creates a new temporary file exclusively; an existing name gets a
  // distinguishing part: <base>-1.upload, <base>-2.upload, ...
  Result<detail::TempFile> OpenTemp(std::string_view requestID);

  // Whether path exists (stat); ENOENT is "no", any other failure an error.
  Result<bool> FileExists(const std::string& path);

  // The content is what the request declares: size first, then hash.
  static Status Verify(const SaveRequest& req, std::int64_t count, SHA256& hash);

  // Takes a verified temporary file to its place: modification time,
  // flush, no-replace move, directory flush, index row. Every failure
  // before the index leaves nothing behind; with ErrIndexWriteFailed the
  // file is stored and *filled (when given) receives the result.
  Result<SaveResult> Place(const SaveRequest& req, detail::TempFile& tmp, SaveResult* filled);

 private:
  Status insertMediaWithRetry(const index::MediaItem& item);
};

namespace detail {

// Asks for room as a temporary file grows: for all that is still expected,
// and again every kSpaceCheckStep bytes, so that other writers to the same
// file system (other saves, the index, the log) cannot push it past the
// reserve unnoticed.
struct SpaceWatch {
  std::uint64_t Expected = 0;   // the size the file is expected to reach; 0: unknown
  bool Bounded = false;         // the file never grows past expected
  std::uint64_t NextCheck = 0;  // the file may grow to this size before asking again

  // Before size + n bytes are in the file.
  Status Before(Service::Impl& impl, std::uint64_t size, std::uint64_t n);
};

// Content described before its first byte, streamed into its temporary
// file as it arrives.
struct Stream {
  SaveRequest Req;
  InFlight::Claim Claim;
  TempFile Tmp;
  SpaceWatch Watch;
  SHA256 Hash;
  std::int64_t Received = 0;
  std::optional<Error> Err;  // a failed write; the temporary file is gone

  Status Write(Service::Impl& impl, std::span<const char> data);
  // Verifies, places and indexes; the temporary file and the claim go
  // whatever the outcome.
  Result<SaveResult> Commit(Service::Impl& impl, SaveResult* filled);
};

}  // namespace detail

}  // namespace tw::storage

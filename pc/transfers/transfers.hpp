// The uploads in flight: LAN uploads and cloud tasks register here while
// their bytes arrive, so that the loopback transfers endpoint can list them.
//
// Registering and unregistering take a lock; counting bytes does not (one
// relaxed atomic add per piece read), so the upload path stays as fast as
// it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/timefmt.hpp"

namespace tw::transfers {

// Where a transfer comes from.
inline constexpr std::string_view kSourceLAN = "lan";
inline constexpr std::string_view kSourceCloud = "cloud";

// One transfer as the endpoint reports it.
struct Snapshot {
  std::uint64_t ID = 0;        // unique for the life of the registry
  std::string Source;          // kSourceLAN or kSourceCloud
  std::string Name;            // the original file name; empty until known
  std::int64_t Received = 0;   // bytes received so far
  std::int64_t Size = 0;       // bytes expected; 0 when not known
  TimePoint Since;             // when the transfer began
};

class Registry;

// One registered transfer; unregisters itself when destroyed. An empty
// handle (default-constructed or moved from) does nothing.
class Transfer {
 public:
  Transfer() = default;
  ~Transfer();
  Transfer(Transfer&& other) noexcept;
  Transfer& operator=(Transfer&& other) noexcept;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Counts n more bytes received. Lock-free.
  void Add(std::uint64_t n) noexcept;
  // Names the file and its expected size once they are known.
  void Describe(const std::string& name, std::int64_t size);

  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class Registry;
  struct Entry;
  struct Shared;
  Transfer(std::shared_ptr<Shared> shared, std::shared_ptr<Entry> entry)
      : shared_(std::move(shared)), entry_(std::move(entry)) {}
  void reset() noexcept;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Entry> entry_;
};

class Registry {
 public:
  explicit Registry(Clock clock = SystemNow);

  // Registers a transfer; it is listed until the returned handle goes away.
  // At most kMaxListed transfers are listed at once; further ones are
  // counted but not listed.
  Transfer begin(std::string_view source, std::string name = {}, std::int64_t size = 0);

  // The transfers in flight, oldest first.
  std::vector<Snapshot> List() const;

  static constexpr std::size_t kMaxListed = 64;

 private:
  std::shared_ptr<Transfer::Shared> shared_;
};

}  // namespace tw::transfers

/*
 * Keeps a bounded list of running transfers that handles enter and leave by themselves. begin
 * builds an entry and gives it to a handle, which adds bytes without locking, fills in the name
 * and size under the mutex, and takes the entry off the list when reset. List copies the entries
 * into snapshots under the same mutex. Handles share ownership of the list state, so they may
 * outlive the Registry.
 */
#include "pc/transfers/transfers.hpp"

#include <algorithm>
#include <list>

namespace tw::transfers {

struct Transfer::Entry {
  std::uint64_t ID = 0;
  std::string Source;
  TimePoint Since;
  std::atomic<std::uint64_t> Received{0};
  // Guarded by Shared::mu.
  std::string Name;
  std::int64_t Size = 0;
  bool Listed = false;
};

struct Transfer::Shared {
  tw::Clock Clock;
  mutable std::mutex Mu;
  std::uint64_t NextID = 1;
  std::list<std::shared_ptr<Entry>> Entries;  // oldest first
};

Transfer::~Transfer() { reset(); }

Transfer::Transfer(Transfer&& other) noexcept
    : shared_(std::move(other.shared_)), entry_(std::move(other.entry_)) {}

Transfer& Transfer::operator=(Transfer&& other) noexcept {
  if (this != &other) {
    reset();
    shared_ = std::move(other.shared_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Transfer::reset() noexcept {
  if (!entry_) return;
  // Listed is settled before begin returns the handle and does not change after, so it is read
  // without the lock. The lock's scope ends before shared_ is released, since that release may
  // destroy the mutex.
  if (entry_->Listed) {
    std::lock_guard lock(shared_->Mu);
    shared_->Entries.remove(entry_);
  }
  entry_.reset();
  shared_.reset();
}

void Transfer::Add(std::uint64_t n) noexcept {
  if (entry_) entry_->Received.fetch_add(n, std::memory_order_relaxed);
}

void Transfer::Describe(const std::string& name, std::int64_t size) {
  if (!entry_) return;
  std::lock_guard lock(shared_->Mu);
  entry_->Name = name;
  // A negative size is stored as 0, the value for unknown.
  entry_->Size = std::max<std::int64_t>(size, 0);
}

Registry::Registry(Clock clock) : shared_(std::make_shared<Transfer::Shared>()) {
  shared_->Clock = std::move(clock);
}

Transfer Registry::begin(std::string_view source, std::string name, std::int64_t size) {
  auto entry = std::make_shared<Transfer::Entry>();
  entry->Source = std::string(source);
  entry->Since = shared_->Clock();
  entry->Name = std::move(name);
  entry->Size = std::max<std::int64_t>(size, 0);
  std::lock_guard lock(shared_->Mu);
  entry->ID = shared_->NextID++;
  // A flood of connections cannot grow the list without bound; the
  // transfers beyond it still count their bytes.
  if (shared_->Entries.size() < kMaxListed) {
    entry->Listed = true;
    shared_->Entries.push_back(entry);
  }
  return Transfer(shared_, std::move(entry));
}

std::vector<Snapshot> Registry::List() const {
  std::vector<Snapshot> out;
  std::lock_guard lock(shared_->Mu);
  out.reserve(shared_->Entries.size());
  for (const auto& e : shared_->Entries) {
    // The counter is unsigned and the snapshot field signed, so a larger count is capped at
    // INT64_MAX instead of turning negative.
    const auto received = static_cast<std::int64_t>(
        std::min<std::uint64_t>(e->Received.load(std::memory_order_relaxed), INT64_MAX));
    out.push_back(Snapshot{.ID = e->ID,
                           .Source = e->Source,
                           .Name = e->Name,
                           .Received = received,
                           .Size = e->Size,
                           .Since = e->Since});
  }
  return out;
}

}  // namespace tw::transfers

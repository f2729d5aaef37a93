#include "pc/transfers/transfers.hpp"

#include <algorithm>
#include <list>

namespace tw::transfers {

struct Transfer::Entry {
  std::uint64_t id = 0;
  std::string source;
  TimePoint since;
  std::atomic<std::uint64_t> received{0};
  // Guarded by Shared::mu.
  std::string name;
  std::int64_t size = 0;
  bool listed = false;
};

struct Transfer::Shared {
  Clock clock;
  mutable std::mutex mu;
  std::uint64_t nextID = 1;
  std::list<std::shared_ptr<Entry>> entries;  // oldest first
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
  if (entry_->listed) {
    std::lock_guard lock(shared_->mu);
    shared_->entries.remove(entry_);
  }
  entry_.reset();
  shared_.reset();
}

void Transfer::add(std::uint64_t n) noexcept {
  if (entry_) entry_->received.fetch_add(n, std::memory_order_relaxed);
}

void Transfer::describe(const std::string& name, std::int64_t size) {
  if (!entry_) return;
  std::lock_guard lock(shared_->mu);
  entry_->name = name;
  entry_->size = std::max<std::int64_t>(size, 0);
}

Registry::Registry(Clock clock) : shared_(std::make_shared<Transfer::Shared>()) {
  shared_->clock = std::move(clock);
}

Transfer Registry::begin(std::string_view source, std::string name, std::int64_t size) {
  auto entry = std::make_shared<Transfer::Entry>();
  entry->source = std::string(source);
  entry->since = shared_->clock();
  entry->name = std::move(name);
  entry->size = std::max<std::int64_t>(size, 0);
  std::lock_guard lock(shared_->mu);
  entry->id = shared_->nextID++;
  // A flood of connections cannot grow the list without bound; the
  // transfers beyond it still count their bytes.
  if (shared_->entries.size() < kMaxListed) {
    entry->listed = true;
    shared_->entries.push_back(entry);
  }
  return Transfer(shared_, std::move(entry));
}

std::vector<Snapshot> Registry::list() const {
  std::vector<Snapshot> out;
  std::lock_guard lock(shared_->mu);
  out.reserve(shared_->entries.size());
  for (const auto& e : shared_->entries) {
    const auto received = static_cast<std::int64_t>(
        std::min<std::uint64_t>(e->received.load(std::memory_order_relaxed), INT64_MAX));
    out.push_back(Snapshot{.ID = e->id,
                           .Source = e->source,
                           .Name = e->name,
                           .Received = received,
                           .Size = e->size,
                           .Since = e->since});
  }
  return out;
}

}  // namespace tw::transfers

#include "pc/cloudreceive/failed_tasks.hpp"

#include <algorithm>

#include "pc/cloudreceive/cloudreceive.hpp"

namespace tw::cloudreceive {

namespace {

// At most n bytes of s, not ending inside a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

}  // namespace

// Long or unusual IDs are remembered by their digest, as their temporary
// object is named.
std::string FailedTasks::keyOf(std::string_view taskID) { return tempObjectName(taskID); }

void FailedTasks::BeginListing() {
  std::lock_guard lock(mu_);
  ++listing_;
}

bool FailedTasks::Listed(std::string_view taskID) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(taskID));
  if (it == entries_.end()) return true;
  it->second.Seen = listing_;
  return it->second.Failures < kFailuresBeforeDeferral || it->second.RetryAt <= clock_();
}

void FailedTasks::ForgetUnlisted() {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [this](const auto& kv) { return kv.second.Seen != listing_; });
}

bool FailedTasks::Deferred(std::string_view taskID) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(keyOf(taskID));
  return it != entries_.end() && it->second.Failures >= kFailuresBeforeDeferral;
}

bool FailedTasks::Failed(std::string_view taskID, const Error& err) {
  std::lock_guard lock(mu_);
  std::string key = keyOf(taskID);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxEntries) {
      // Room is made by the task nearest its first try, never a deferred one
      // before the others.
      auto victim = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.Failures < b.second.Failures; });
      entries_.erase(victim);
    }
    Entry fresh;
    fresh.ShownID = cut(taskID, kMaxShownIDBytes);
    fresh.Seen = listing_;
    it = entries_.emplace(std::move(key), std::move(fresh)).first;
  }
  Entry& e = it->second;
  e.Failures = std::min(e.Failures + 1, 1 << 20);
  e.Error = cut(err.Text(), kMaxShownErrorBytes);
  if (e.Failures < kFailuresBeforeDeferral) return false;
  // An hour after the third failure, doubling with each one after it.
  const int doublings = std::min(e.Failures - kFailuresBeforeDeferral, 5);
  const auto delay = std::min<std::chrono::hours>(kFirstDelay * (1 << doublings), kMaxDelay);
  e.RetryAt = clock_() + delay;
  return true;
}

void FailedTasks::Succeeded(std::string_view taskID) {
  std::lock_guard lock(mu_);
  entries_.erase(keyOf(taskID));
}

std::vector<DeferredTask> FailedTasks::Deferred(std::size_t limit, std::size_t& total) const {
  std::lock_guard lock(mu_);
  std::vector<DeferredTask> out;
  for (const auto& [key, e] : entries_) {
    if (e.Failures >= kFailuresBeforeDeferral) out.push_back({e.ShownID, e.Error, e.Failures, e.RetryAt});
  }
  total = out.size();
  std::sort(out.begin(), out.end(), [](const DeferredTask& a, const DeferredTask& b) {
    return a.RetryAt != b.RetryAt ? a.RetryAt < b.RetryAt : a.TaskID < b.TaskID;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace tw::cloudreceive

/*
 * Limits wrong pairing codes with two kinds of state under one mutex: a record per address,
 * holding its failures and locks, and two queues of failure times shared by all addresses. Admit
 * only reads these counts to give a verdict. The caller checks the code itself and then reports
 * the outcome through RecordFailure, which charges the queues and may lock the address, or
 * RecordSuccess. Admit and RecordFailure first drop expired entries, so the sizes of the queues
 * can be compared directly with the budget. Methods ending in Locked expect mu_ to be held
 * already.
 */
#include "pc/auth/pairing_limiter.hpp"

#include <iterator>
#include <utility>

namespace tw::auth {

void PairingLimiter::forgetQuietLocked(TimePoint now) {
  while (!hour_.empty() && hour_.front() <= now - kBudgetWindow) hour_.pop_front();
  while (!fresh_.empty() && fresh_.front() <= now - kRemember) fresh_.pop_front();
  // The addresses are looked through once a minute, not at every attempt.
  if (now < nextSweep_ && now >= nextSweep_ - kSweepEvery) return;
  // The check above also lets a sweep through when the clock was set back by more than a minute,
  // so sweeping does not stop until the old time comes round again.
  nextSweep_ = now + kSweepEvery;
  for (auto it = clients_.begin(); it != clients_.end();) {
    const Client& c = it->second;
    // Admit treats an address without a record as fresh, so a record has to stay for the full
    // kRemember even when its lock ended long ago.
    const bool quiet = c.LockedUntil <= now && c.LastFailure <= now - kRemember;
    it = quiet ? clients_.erase(it) : std::next(it);
  }
}

std::chrono::seconds PairingLimiter::lockedForLocked(const std::string& client, TimePoint now) const {
  const auto it = clients_.find(client);
  if (it == clients_.end()) return std::chrono::seconds(0);
  const auto left = it->second.LockedUntil - now;
  if (left <= TimePoint::duration::zero()) return std::chrono::seconds(0);
  // Rounding up keeps a running lock from reading as zero: 200 ms left gives 1 s, and Admit still
  // answers Locked.
  return std::chrono::ceil<std::chrono::seconds>(left);
}

std::chrono::seconds PairingLimiter::LockedFor(const std::string& client) {
  std::lock_guard lock(mu_);
  return lockedForLocked(client, clock_());
}

PairingLimiter::Verdict PairingLimiter::Admit(const std::string& client) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  forgetQuietLocked(now);
  if (lockedForLocked(client, now) > std::chrono::seconds(0)) return Verdict::Locked;
  if (std::cmp_less(hour_.size(), budget_.PerHour)) return Verdict::Check;
  // An address remembered here sent a wrong code within kRemember.
  const bool freshClient = !clients_.contains(client);
  // With the defaults, once ten failures fall within the hour, an address with a record gets
  // OverBudget, while one without is checked until fresh_ holds 200 entries.
  return freshClient && std::cmp_less(fresh_.size(), budget_.FreshPerDay) ? Verdict::Check : Verdict::OverBudget;
}

PairingLimiter::Failure PairingLimiter::RecordFailure(const std::string& client) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  forgetQuietLocked(now);
  Failure out;

  if (std::cmp_less(hour_.size(), budget_.PerHour)) {
    hour_.push_back(now);
    // True just for the failure that fills the queue, the tenth by default; later ones go to
    // fresh_ until an old entry expires.
    out.BudgetUsedUp = std::cmp_equal(hour_.size(), budget_.PerHour);
  } else {
    fresh_.push_back(now);
  }

  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= kMaxClients) {
      auto quietest = clients_.begin();
      for (auto c = clients_.begin(); c != clients_.end(); ++c) {
        // A lock's end counts as activity, so an address still locked is not dropped merely
        // because its last failure is old.
        if (std::max(c->second.LastFailure, c->second.LockedUntil) <
            std::max(quietest->second.LastFailure, quietest->second.LockedUntil)) {
          quietest = c;
        }
      }
      clients_.erase(quietest);
    }
    it = clients_.emplace(client, Client{}).first;
  }
  Client& c = it->second;
  // An hour without a wrong code clears the address's locks.
  if (c.LockedUntil <= now && c.LastFailure <= now - kForget) c = Client{};
  // A pause of kWindow restarts the count but keeps Locks, so the next lock is still longer than
  // the last.
  if (c.Failures > 0 && c.LastFailure <= now - kWindow) c.Failures = 0;
  c.LastFailure = now;
  if (++c.Failures >= kPerClient) {
    c.Failures = 0;
    ++c.Locks;
    auto length = std::chrono::duration_cast<std::chrono::seconds>(kFirstLock);
    // The third lock takes two doublings: 60, 120, 240 s. The fifth reaches 960 s and is cut to
    // 900 below. Stopping at kMaxLock also keeps a large Locks from overflowing the length.
    for (int i = 1; i < c.Locks && length < kMaxLock; ++i) length *= 2;
    length = std::min(length, std::chrono::duration_cast<std::chrono::seconds>(kMaxLock));
    c.LockedUntil = now + length;
    out.LockedFor = length;
    out.LockNumber = c.Locks;
  }
  return out;
}

void PairingLimiter::RecordSuccess(const std::string& client) {
  std::lock_guard lock(mu_);
  // Clears the address's failures and locks; what it already added to hour_ and fresh_ stays
  // charged.
  clients_.erase(client);
}

}  // namespace tw::auth

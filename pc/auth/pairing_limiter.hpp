// Limits on wrong pairing codes, per address and from all addresses
// together. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "common/timefmt.hpp"

namespace tw::auth {

// How many wrong codes from all addresses together are checked. 10 an hour
// and 200 fresh a day: at most 440 codes checked a day. With 10^6 codes and
// at most two accepted at once (see Manager) the chance of a hit stays
// below 440 * 2 / 10^6 < 1/1000 a day.
struct PairingBudget {
  int PerHour = 10;
  int FreshPerDay = 200;
};

// Wrong pairing codes. An address that sends kPerClient wrong codes, each
// within kWindow of the one before, is locked: the first time for
// kFirstLock, every further time twice as long as the time before, up to
// kMaxLock. Attempts during a lock are refused and not counted. An address
// that has sent no wrong code for kForget (and is not locked) starts afresh,
// as does one that sends the right code.
//
// All addresses together: at most the budget's PerHour wrong codes are
// checked within kBudgetWindow. Beyond that only addresses that sent no
// wrong code within kRemember are still checked, at most FreshPerDay of
// their wrong codes a day; everyone else is refused unchecked until the budget frees up. So the
// codes strangers can try in a day are bounded whatever addresses they
// use, and the owner, whose phone has sent no wrong code, is still checked.
// At most kMaxClients addresses are followed; the one quiet longest makes
// room for a new one.
class PairingLimiter {
 public:
  static constexpr int kPerClient = 5;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kFirstLock{60};
  static constexpr std::chrono::seconds kMaxLock{15 * 60};
  static constexpr std::chrono::hours kForget{1};
  static constexpr std::chrono::hours kBudgetWindow{1};
  static constexpr std::chrono::hours kRemember{24};
  static constexpr std::size_t kMaxClients = 4096;

  enum class Verdict { Check, Locked, OverBudget };

  struct Failure {
    std::chrono::seconds LockedFor{0};  // non-zero: this failure locked the address
    int LockNumber = 0;                 // 1 for the address's first lock, 2 for its second...
    bool BudgetUsedUp = false;          // this failure used the last of the hour's budget
  };

  explicit PairingLimiter(Clock clock = SystemNow, PairingBudget budget = {})
      : clock_(std::move(clock)), budget_(budget) {}
  // Whether client's code may be checked now.
  Verdict Admit(const std::string& client);
  // Whole seconds (rounded up) left of client's lock; zero when it may try.
  std::chrono::seconds LockedFor(const std::string& client);
  // Counts a wrong code from client, which Admit let through.
  Failure RecordFailure(const std::string& client);
  void RecordSuccess(const std::string& client);

 private:
  struct Client {
    int Failures = 0;  // since the last lock
    int Locks = 0;
    TimePoint LastFailure{};
    TimePoint LockedUntil{};
  };
  void forgetQuietLocked(TimePoint now);
  std::chrono::seconds lockedForLocked(const std::string& client, TimePoint now) const;
  std::mutex mu_;
  Clock clock_;
  const PairingBudget budget_;
  std::deque<TimePoint> hour_;   // wrong codes from everywhere within kBudgetWindow, oldest first
  std::deque<TimePoint> fresh_;  // wrong codes beyond the budget within a day
  std::map<std::string, Client> clients_;
  static constexpr std::chrono::minutes kSweepEvery{1};
  TimePoint nextSweep_{};
};

}  // namespace tw::auth

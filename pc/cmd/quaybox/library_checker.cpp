/*
 * Checks the files of the target folder against the index on one background thread, when a check
 * is due or asked for. The thread sleeps in loop until the time from nextDue or a StartNow
 * request, then runOne takes up an unfinished check or begins a new one. Progress goes to the
 * database, to survive a restart, and to state_, for Snapshot. mu_ guards state_, startNow_ and
 * retryAt_, which the thread shares with callers. A failed check moves retryAt_ and leaves the
 * thread running.
 */
#include "pc/cmd/quaybox/library_checker.hpp"

#include <cstdio>

#include "pc/logging/logging.hpp"
#include "pc/transfers/transfers.hpp"
#include "pc/verify/verify.hpp"

namespace tw::quaybox {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A check that failed (the index unreadable, the folder gone) is tried
// again after this long, not in a loop.
constexpr std::chrono::hours kRetryAfterFailure{1};

// "2024-05-01T08:30:00Z" as a point in time; nothing when it is not one.
std::optional<TimePoint> parseRFC3339(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char z = 0;
  // All seven fields must be read and the last must be 'Z'. A fraction is therefore refused: in
  // "08:30:00.5Z" the character after the seconds is '.'.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &z) != 7 || z != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec};
}

std::string countsText(const index::LibraryCheck& c) {
  return "intact " + std::to_string(c.Intact) + ", changed " + std::to_string(c.Changed) + ", missing " +
         std::to_string(c.Missing) + ", unreadable " + std::to_string(c.Unreadable) + ", unindexed " +
         std::to_string(c.Unindexed);
}

}  // namespace

LibraryChecker::LibraryChecker(std::shared_ptr<index::DB> db, std::string targetDir,
                               std::shared_ptr<logging::Logger> logger, std::shared_ptr<transfers::Registry> transfers,
                               Settings settings)
    : db_(std::move(db)),
      targetDir_(std::move(targetDir)),
      logger_(std::move(logger)),
      transfers_(std::move(transfers)),
      settings_(std::move(settings)),
      started_(SteadyClock::now()) {
  // No lock is needed yet, because the thread starts only on the next line, once all it uses is in
  // place.
  if (auto last = db_->LastLibraryCheck(); last) state_.Last = std::move(*last);
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

LibraryChecker::~LibraryChecker() {
  thread_.request_stop();  // wakes the wait, and the check stops at the next file
  if (thread_.joinable()) thread_.join();
}

// Returns false while a check runs, and the request is not queued. Two calls before the thread
// wakes both return true but lead to one check, as they set the same flag.
bool LibraryChecker::StartNow() {
  std::lock_guard lock(mu_);
  if (state_.Running) return false;
  startNow_ = true;
  wake_.notify_all();
  return true;
}

server::LibraryCheckSnapshot LibraryChecker::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// An interval of zero or less gives no due time, so only StartNow begins a check. Otherwise the
// time is never before the start delay or a pending retry has passed. With an interval of 7 days
// and a check finished 3 days ago, the next is due in 4; an overdue one falls back to the earliest
// time allowed.
std::optional<SteadyClock::time_point> LibraryChecker::nextDue() const {
  if (settings_.IntervalDays <= 0) return std::nullopt;
  SteadyClock::time_point earliest = started_ + settings_.StartDelay;
  std::optional<index::LibraryCheck> last;
  {
    std::lock_guard lock(mu_);
    earliest = std::max(earliest, retryAt_);
    last = state_.Last;
  }
  auto unfinished = db_->UnfinishedLibraryCheck();
  // An unreadable record, an unfinished check or no earlier check at all makes it due as soon as
  // allowed.
  if (!unfinished || *unfinished || !last) return earliest;
  const std::optional<TimePoint> finished = parseRFC3339(last->FinishedAt);
  if (!finished) return earliest;
  const auto dueIn = *finished + std::chrono::days{settings_.IntervalDays} - settings_.Now();
  return std::max(earliest, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(dueIn));
}

void LibraryChecker::loop(const std::stop_token& stop) {
  // Everything this thread starts (the hashing threads) inherits it.
  if (settings_.IdlePriority) std::ignore = verify::LowerPriority();
  while (!stop.stop_requested()) {
    // Called before the lock is taken, since nextDue locks mu_ itself.
    const auto due = nextDue();
    {
      std::unique_lock lock(mu_);
      const auto asked = [this] { return startNow_; };
      if (due) {
        wake_.wait_until(lock, stop, *due, asked);
      } else {
        wake_.wait(lock, stop, asked);
      }
      if (stop.stop_requested()) return;
      // Cleared under the same lock that sets Running, so StartNow sees either a request still
      // waiting or a check under way.
      startNow_ = false;
      state_.Running = true;
    }
    try {
      runOne(stop);
    } catch (...) {
      // Nothing may leave the thread; the check is tried again later.
      std::lock_guard lock(mu_);
      retryAt_ = SteadyClock::now() + kRetryAfterFailure;
    }
    std::lock_guard lock(mu_);
    state_.Running = false;
  }
}

void LibraryChecker::runOne(const std::stop_token& stop) {
  // Locks mu_, so it must not be called while that is held.
  const auto failed = [this](const Error& err) {
    logging::WriteEvent(logger_, logging::LibraryCheckCompleted(logging::Level::Error, targetDir_, 0, err.Text()));
    std::lock_guard lock(mu_);
    retryAt_ = SteadyClock::now() + kRetryAfterFailure;
  };
  // An unfinished check (the service stopped or was killed during it) is
  // taken up after its last kept page.
  auto unfinished = db_->UnfinishedLibraryCheck();
  if (!unfinished) return failed(unfinished.error());
  index::LibraryCheck from;
  if (*unfinished) {
    from = std::move(**unfinished);
  } else {
    auto begun = verify::Begin(*db_, settings_.Now);
    if (!begun) return failed(begun.error());
    from = std::move(*begun);
  }
  {
    std::lock_guard lock(mu_);
    state_.Checked = from.Checked();
    state_.Total = from.Total;
  }

  std::optional<index::LibraryCheck> latest;
  SteadyClock::time_point savedAt{};  // the first page is kept at once
  verify::Options opt;
  opt.PageSize = kPageSize;
  opt.Stop = stop;
  opt.Now = settings_.Now;
  opt.Busy = [this] { return transfers_ != nullptr && !transfers_->List().empty(); };
  opt.Progress = [&](const index::LibraryCheck& s) {
    // Remembered at each report, though the database is written at most once per kSaveEvery; a run
    // that ends early saves this copy.
    latest = s;
    {
      std::lock_guard lock(mu_);
      state_.Checked = s.Checked();
    }
    if (SteadyClock::now() - savedAt >= kSaveEvery) {
      std::ignore = db_->SaveLibraryCheck(s);  // kept at the next page otherwise
      savedAt = SteadyClock::now();
    }
  };
  opt.Problem = [this](const index::CheckProblem& p, const std::string& detail) {
    logging::WriteEvent(logger_, logging::LibraryCheckProblem(p.Name, p.Kind, detail));
  };
  auto res = verify::Run(targetDir_, *db_, std::move(from), opt);
  if (!res) {
    // Kept, so that the next run takes it up after the last whole page.
    if (latest) std::ignore = db_->SaveLibraryCheck(*latest);
    // A stop is no failure: it is neither logged nor followed by the retry delay.
    if (!Is(res.error(), verify::ErrStopped)) failed(res.error());
    return;
  }
  // Saved before it is published, so a failed save leaves the previous result in Last and
  // schedules a retry.
  if (auto st = db_->SaveLibraryCheck(*res); !st) return failed(st.error());
  // Unindexed files do not count as problems: a check that finds only those is logged as Info,
  // with their number in the text.
  const bool problems = res->Changed + res->Missing + res->Unreadable > 0;
  logging::WriteEvent(logger_, logging::LibraryCheckCompleted(problems ? logging::Level::Warn : logging::Level::Info,
                                                              targetDir_, res->Checked(), countsText(*res)));
  std::lock_guard lock(mu_);
  state_.Checked = res->Checked();
  state_.Last = std::move(*res);
}

}  // namespace tw::quaybox

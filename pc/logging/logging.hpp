// The engine's event log: one JSON object per line, one file per day.
//
// New opens (or creates) "sync-YYYY-MM-DD.log" in the log directory, the date
// being the local date of the start; the same file is used until the first
// event of a later local day, which opens that day's file. WriteEvent
// turns an Event (event.hpp) into its line and appends it with a single
// write, so lines from concurrent callers never interleave. Cleanup removes
// log files older than the retention at start-up.
//
// What a client can make the engine write is bounded: every value is cut to
// a bounded length (a marker shows the cut), events of one kind from one
// client address are written a few times per interval and then summed up in
// one line (failures, page views, checks; never the events that record a
// change), and one day's file stops growing at a size cap after one line
// that says so. The last part of the cap is kept for the events that record
// a change (a save, a pairing, a reset, cloud receiving switched, the start
// and the stop), so those are written however much else a day brings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/logging/event.hpp"

namespace tw::logging {

// What bounds the log.
struct Limits {
  // Bytes one day's file may reach; the line that says the cap was reached
  // is the last one and fits within it.
  std::size_t DayCapBytes = 128u << 20;
  // Failure events (names ending in "_failed" that carry a client address)
  // of one name from one address: this many are written per interval, the
  // rest are counted and summed up in one line once the interval is over.
  int FailureBurst = 5;
  std::chrono::seconds FailureInterval{60};
  // The same for the other events with a client address that record no
  // change: page views (a person reloads a few times a minute), and the
  // phone's checks and upload starts (hundreds a minute while it syncs).
  int ViewBurst = 30;
  int ClientBurst = 600;
  // Bytes at the end of the day's cap that only events that record a
  // change may use (at most half the cap). A quarter of 128 MiB holds some
  // 100,000 saves.
  std::size_t ChangeReserveBytes = 32u << 20;
  // Addresses followed one by one; beyond this many, the failures of further
  // addresses share one count per event name.
  std::size_t TrackedClients = 1024;
};

// Appends whole lines to the day's file. Safe for concurrent use: each line
// goes out in one write(2) on an O_APPEND descriptor under a mutex. The
// logger owns the descriptor; after Close (or a write failure) lines are
// dropped silently.
class Logger {
 public:
  // Takes ownership of fd, an open descriptor with O_APPEND on path, the
  // file of the local day of openedAt in dir.
  Logger(std::string dir, int fd, std::string path, TimePoint openedAt, Clock clock, Limits limits = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the event unless it is dropped (rate limit, cap).
  void Write(const Event& event);

  // Writes the summaries still owed for suppressed failures, then closes
  // the file; later writes do nothing. Returns the close error.
  Status Close();

  TimePoint Now() const { return clock_(); }
  // The file written now.
  std::string Path() const;

 private:
  struct Window {
    TimePoint Start;
    int Written = 0;
    std::int64_t Suppressed = 0;
    logging::Level Level;
  };
  using Key = std::pair<EventName, std::string>;  // event, client address
  // By the event's text, then the address: summaries due at the same moment
  // are written in that order.
  struct KeyOrder {
    bool operator()(const Key& a, const Key& b) const;
  };

  // Moves to the file of now's local day once that day has begun.
  void rollOverLocked(TimePoint now);
  // False when the event is beyond its client's burst.
  bool admitLocked(const Event& event, TimePoint now);
  int burstFor(EventName name) const;
  std::string summaryLine(const Key& key, const Window& w, TimePoint now) const;
  // Writes the summaries of finished windows (of all windows when all).
  void flushSummariesLocked(TimePoint now, bool all);
  // Appends one line, or the cap line instead when it would pass the cap
  // (for a line that records no change, the cap less the reserve).
  void appendLocked(TimePoint now, std::string_view text, bool change = false);
  void setCapsLocked();

  mutable std::mutex mu_;
  const std::string dir_;
  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;  // of the current file
  bool capped_ = false;     // the cap line is in the current file
  bool othersCapped_ = false;  // only changes are written to the current file
  TimePoint nextDay_;       // local midnight after the current file's day
  const Clock clock_;
  const Limits limits_;
  std::map<Key, Window, KeyOrder> windows_;
  TimePoint nextScan_{};
};

// The file name for a start at t: "sync-" + local date + ".log".
std::string logFileName(TimePoint t);

// Creates logDir (and parents) with mode 0700, sets it to 0700, opens the
// file for the local date of now for appending with mode 0600 and sets the
// file to 0600. clock gives the time of events written without one.
Result<std::shared_ptr<Logger>> New(const std::string& logDir, TimePoint now, Clock clock = SystemNow,
                                    Limits limits = {});

// Writes one event. Nothing is reported: a closed logger or a failed write
// leaves no line. A null logger does nothing.
void WriteEvent(Logger& logger, Event event);
void WriteEvent(const std::shared_ptr<Logger>& logger, Event event);

// Deletes every non-directory entry named sync-*.log whose modification time
// is before now moved back by retentionDays calendar days (same local clock
// time). A missing directory is success; the first failure is returned.
Status Cleanup(const std::string& logDir, TimePoint now, int retentionDays);

}  // namespace tw::logging

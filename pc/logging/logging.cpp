/*
 * Appends events to one file per local day, within a size cap and a rate limit per client, and
 * deletes old files. Write does its steps under mu_ in a fixed order: change to the new day's file
 * if due, write summaries of windows that have ended, decide whether the event is admitted, then
 * append it. Lines held back are only counted, and the count is written later as one summary line.
 * The methods ending in Locked expect the caller to hold mu_. Cleanup works on the folder alone
 * and needs no Logger.
 */
#include "pc/logging/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "common/fsutil.hpp"

namespace tw::logging {

namespace {

// Retention beyond this many days is treated as this many, so the date
// arithmetic below cannot overflow.
constexpr int kMaxRetentionDays = 1000000;

// Room kept below the cap for the line that says the cap was reached.
constexpr std::size_t kCapLineRoom = 512;

// Failures whose summaries are due are looked for at most this often; the
// window of the failure being written is always checked.
constexpr std::chrono::seconds kSummaryScanInterval{1};

// Events that are rate-limited per client: all that name the client but
// those that record a change.
bool isClientLimited(const Event& e) { return !stripPort(e.ClientIP).empty() && !recordsChange(e.Name); }

// A plain holder that closes nothing: whoever receives it must close FD or hand it on, as New does
// to the Logger.
struct DayFile {
  int FD;
  std::string Path;
};

Result<DayFile> openDayFile(const std::string& dir, TimePoint t) {
  const std::string path = (dir == "/" ? "" : dir) + "/" + logFileName(t);
  // O_APPEND continues the file of an earlier start on the same day.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  // The mode given to open counts only when the file is created, so a file that already exists
  // gets its permissions set here.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Error::Sys("chmod", path, err));
  }
  return DayFile{fd, path};
}

// When the size cannot be read the file counts as empty, and the caps then cover only what is
// written from here on.
std::uint64_t fileSize(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The first moment of the local day after the one t falls on.
TimePoint nextLocalMidnight(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // mktime carries the overflow over: 31 January becomes 32 January, which it turns into 1
  // February.
  local.tm_mday += 1;
  // Lets mktime work out whether summer time applies at the new date; today's flag would be an
  // hour off when the clocks change in between.
  local.tm_isdst = -1;
  const std::time_t next = std::mktime(&local);
  if (next == static_cast<std::time_t>(-1)) return t + std::chrono::hours(24);
  return std::chrono::system_clock::from_time_t(next);
}

// The root stays "/", and "logs//" becomes "logs".
std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

TimePoint fromTimespec(const struct timespec& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
}

// now moved back by days calendar days in local time, keeping the clock time.
TimePoint calendarDaysBack(TimePoint now, int days) {
  days = std::clamp(days, -kMaxRetentionDays, kMaxRetentionDays);
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  // std::tm holds whole seconds only, so the rest is set aside and added back at the end.
  const auto fraction = now - whole;
  std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&secs, &local);
  // The day may drop to zero or below, and mktime borrows from the month before: 5 days back from
  // 3 March gives day -2, which is 26 February in a year without a leap day.
  local.tm_mday -= days;
  local.tm_isdst = -1;
  const std::time_t back = std::mktime(&local);
  return std::chrono::system_clock::from_time_t(back) + fraction;
}

// Checks the two ends of the name, not the date between them, so Cleanup may remove any file named
// this way. It must keep matching what logFileName makes.
bool isLogFileName(std::string_view name) { return name.starts_with("sync-") && name.ends_with(".log"); }

}  // namespace

// Takes over fd, which Close gives back to the system. The caps can be set without the lock, as no
// other thread knows the object yet.
Logger::Logger(std::string dir, int fd, std::string path, TimePoint openedAt, Clock clock, Limits limits)
    : dir_(std::move(dir)),
      fd_(fd),
      path_(std::move(path)),
      size_(fileSize(fd)),
      nextDay_(nextLocalMidnight(openedAt)),
      clock_(std::move(clock)),
      limits_(limits) {
  setCapsLocked();
}

void Logger::setCapsLocked() {
  // A file filled by an earlier start of the same day stays closed.
  capped_ = size_ + kCapLineRoom >= limits_.DayCapBytes;
  // The reserve never takes more than half the cap. With a cap of 10000 and a reserve of 2000,
  // other events stop from size 7488 and changes from 9488.
  othersCapped_ = size_ + kCapLineRoom >= limits_.DayCapBytes - std::min(limits_.ChangeReserveBytes, limits_.DayCapBytes / 2);
}

// A destructor has no one to report a failed close to; Close says it to callers that ask.
Logger::~Logger() { std::ignore = Close(); }

// Returns a copy, since a rollover may replace path_ as soon as the lock is released.
std::string Logger::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Logger::Write(const Event& event) {
  std::lock_guard lock(mu_);
  // After Close events are dropped silently.
  if (fd_ < 0) return;
  const TimePoint now = clock_();
  rollOverLocked(now);
  flushSummariesLocked(now, false);
  if (!admitLocked(event, now)) return;
  // The event's own Time shows only in the line; the day's file and the rate windows go by the
  // logger's clock.
  appendLocked(now, formatEvent(event, event.Time.value_or(now)), recordsChange(event.Name));
}

void Logger::rollOverLocked(TimePoint now) {
  if (now < nextDay_) return;
  // Moved on before the file is opened, so a failed open is not tried again on every write.
  nextDay_ = nextLocalMidnight(now);
  // When the new day's file cannot be opened the old one is kept until the
  // next day.
  auto next = openDayFile(dir_, now);
  if (!next) return;
  ::close(std::exchange(fd_, next->FD));
  path_ = std::move(next->Path);
  // The new day's file may already hold lines, so size and caps are taken afresh from it.
  size_ = fileSize(fd_);
  setCapsLocked();
}

// Orders by the written event text, then by address, so the order of the enumerators plays no
// part. The empty address comes first within its event.
bool Logger::KeyOrder::operator()(const Key& a, const Key& b) const {
  return std::pair(eventNameText(a.first), std::string_view(a.second)) <
         std::pair(eventNameText(b.first), std::string_view(b.second));
}

int Logger::burstFor(EventName name) const {
  if (eventNameText(name).ends_with("_failed")) return limits_.FailureBurst;
  return name == EventName::AdminViewed ? limits_.ViewBurst : limits_.ClientBurst;
}

// Gives each pair of event and client a window: the first events up to the burst pass, the rest
// are counted. With a burst of 3, ten events in one window give 3 admitted and 7 suppressed.
bool Logger::admitLocked(const Event& event, TimePoint now) {
  if (!isClientLimited(event)) return true;
  Key key{event.Name, cutValue(stripPort(event.ClientIP), kMaxIDBytes)};
  auto it = windows_.find(key);
  if (it == windows_.end() && windows_.size() >= limits_.TrackedClients) {
    // Keeps windows_ bounded: once it is full, new addresses share one window per event. The empty
    // key cannot clash with a real client, because events without an address never get this far.
    key.second.clear();  // the shared count of addresses not followed one by one
    it = windows_.find(key);
  }
  if (it != windows_.end()) {
    Window& w = it->second;
    // A start that lies in the future means the clock was set back; the window ends then too, or
    // it could hold events back for far longer than the interval.
    if (now - w.Start >= limits_.FailureInterval || now < w.Start) {
      if (w.Suppressed > 0) appendLocked(now, summaryLine(it->first, w, now));
      windows_.erase(it);
      it = windows_.end();
    }
  }
  // The summary later takes its level from the event that opened the window.
  if (it == windows_.end()) it = windows_.emplace(key, Window{.Start = now, .Level = event.Level}).first;
  Window& w = it->second;
  if (w.Written < burstFor(event.Name)) {
    ++w.Written;
    return true;
  }
  ++w.Suppressed;
  return false;
}

// The result goes straight to appendLocked, so a summary is never rate-limited itself. For the
// shared window the address is empty and client_ip is left out.
std::string Logger::summaryLine(const Key& key, const Window& w, TimePoint now) const {
  const std::string from = key.second.empty() ? "other addresses" : "this address";
  const Event summary{
      .Time = now,
      .Level = w.Level,
      .Name = key.first,
      .ClientIP = key.second,
      .ErrorCode = "events_suppressed",
      .ErrorMessage = std::to_string(w.Suppressed) + " more " + std::string(eventNameText(key.first)) +
                      " events from " + from + " within " + std::to_string(limits_.FailureInterval.count()) +
                      " s were not written",
  };
  return formatEvent(summary, now);
}

// With all set, as Close does, windows still running are ended too, so that their counts are not
// lost.
void Logger::flushSummariesLocked(TimePoint now, bool all) {
  if (!all && now < nextScan_) return;
  nextScan_ = now + kSummaryScanInterval;
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Window& w = it->second;
    if (!all && now - w.Start < limits_.FailureInterval && now >= w.Start) {
      ++it;
      continue;
    }
    if (w.Suppressed > 0) appendLocked(now, summaryLine(it->first, w, now));
    // Windows that held nothing back are removed as well, which makes room for new clients.
    it = windows_.erase(it);
  }
}

void Logger::appendLocked(TimePoint now, std::string_view text, bool change) {
  if (fd_ < 0 || capped_ || text.empty() || (othersCapped_ && !change)) return;
  std::string line;
  const std::size_t reserve = std::min(limits_.ChangeReserveBytes, limits_.DayCapBytes / 2);
  // Counts the line, its newline and the room for the cap line. With a cap of 10000, a reserve of
  // 2000, size 7400 and a text of 100, that is 8013 > 8000: the event is dropped and the cap line
  // written in its place.
  if (!change && size_ + text.size() + 1 + kCapLineRoom > limits_.DayCapBytes - reserve) {
    // Other events stop here; the rest of the cap is the changes'.
    othersCapped_ = true;
    line = formatEvent(LogCapped("this day's log reached " + std::to_string(limits_.DayCapBytes - reserve) +
                                 " bytes; until the next day only events that record a change are written"),
                       now);
  } else if (size_ + text.size() + 1 + kCapLineRoom > limits_.DayCapBytes) {
    // The last line of the day's file says why it ends.
    capped_ = true;
    line = formatEvent(LogCapped("this day's log reached its size cap of " + std::to_string(limits_.DayCapBytes) +
                                 " bytes; nothing more is written to it until the next day"),
                       now);
  } else {
    line.reserve(text.size() + 1);
    line.append(text);
  }
  line.push_back('\n');
  std::size_t off = 0;
  // A write may take only part of the line; size_ grows by what really reached the file.
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line, and the caller is not told.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

Status Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  // Must come before fd_ is cleared, since appendLocked writes nothing without it.
  flushSummariesLocked(clock_(), true);
  // Cleared even if close fails, so a second Close, such as the destructor's, does nothing and
  // reports success.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail(Error::Sys("close", path_, errno));
  return {};
}

std::string logFileName(TimePoint t) { return "sync-" + FormatLocal(t, "%Y-%m-%d") + ".log"; }

Result<std::shared_ptr<Logger>> New(const std::string& logDir, TimePoint now, Clock clock, Limits limits) {
  const std::string dir = trimTrailingSlashes(logDir);
  TW_RETURN_IF_ERROR(MkdirAll(dir, 0700));
  // MkdirAll may find the folder already there with wider permissions, so they are set here in
  // either case.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(Error::Sys("chmod", dir, errno));
  TW_ASSIGN_OR_RETURN(auto file, openDayFile(dir, now));
  return std::make_shared<Logger>(dir, file.FD, std::move(file.Path), now, std::move(clock), limits);
}

void WriteEvent(Logger& logger, Event event) { logger.Write(event); }

// A null logger is allowed and means the event is not recorded.
void WriteEvent(const std::shared_ptr<Logger>& logger, Event event) {
  if (logger) WriteEvent(*logger, std::move(event));
}

// Goes by the time of last change, not by the date in the name. The first failure ends the pass
// and leaves the remaining files in place.
Status Cleanup(const std::string& logDir, TimePoint now, int retentionDays) {
  const std::string dir = trimTrailingSlashes(logDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // No folder means there is nothing to clean up.
    if (errno == ENOENT) return {};
    return Fail(Error::Sys("open", dir, errno));
  }
  struct Closer {
    DIR* D;
    ~Closer() { ::closedir(D); }
  } closer{d};

  const TimePoint cutoff = calendarDaysBack(now, retentionDays);
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) return Fail(Error::Sys("readdirent", dir, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!isLogFileName(name) || entry->d_type == DT_DIR) continue;
    const std::string path = prefix + std::string(name);
    struct stat st{};
    // lstat looks at a symbolic link itself, so its own age decides and unlink removes the link,
    // not its target.
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Sys("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) continue;  // file systems that report no d_type
    // A file changed exactly at the cutoff is kept.
    if (fromTimespec(st.st_mtim) < cutoff) {
      if (::unlink(path.c_str()) != 0) return Fail(Error::Sys("remove", path, errno));
    }
  }
  return {};
}

}  // namespace tw::logging

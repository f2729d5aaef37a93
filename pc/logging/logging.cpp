#include "pc/logging/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "common/fsutil.hpp"
#include "common/json.hpp"

namespace tw::logging {

namespace {

constexpr std::array<std::string_view, 20> kEventNames = {
    "service_started",       "service_stopped",         "startup_failed",
    "pair_success",          "pair_failed",             "auth_failed",
    "exists_checked",        "upload_started",          "upload_saved",
    "upload_skipped",        "upload_failed",           "index_rebuild_started",
    "index_rebuild_completed", "index_rebuild_failed",  "admin_viewed",
    "binding_reset",         "cloud_receive_enabled",   "cloud_receive_completed",
    "cloud_receive_failed",  "cloud_receive_setup_failed",
};

constexpr std::size_t kTokenPrefixBytes = 6;

// Retention beyond this many days is treated as this many, so the date
// arithmetic below cannot overflow.
constexpr int kMaxRetentionDays = 1000000;

void addIfSet(json::Object& obj, std::string_view key, std::string_view value) {
  if (!value.empty()) obj.push_back({std::string(key), json::Value(value)});
}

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
  const auto fraction = now - whole;
  std::time_t secs = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_mday -= days;
  local.tm_isdst = -1;
  const std::time_t back = std::mktime(&local);
  return std::chrono::system_clock::from_time_t(back) + fraction;
}

bool isLogFileName(std::string_view name) { return name.starts_with("sync-") && name.ends_with(".log"); }

}  // namespace

bool acceptedEventName(std::string_view name) {
  return std::find(kEventNames.begin(), kEventNames.end(), name) != kEventNames.end();
}

std::string_view stripPort(std::string_view v) {
  const std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return v;
  std::string_view host;
  std::size_t noOpenFrom = 0;
  std::size_t noCloseFrom = 0;
  if (v.front() == '[') {
    const std::size_t close = v.find(']');
    // The ']' must sit right before the last ':'.
    if (close == std::string_view::npos || close + 1 != colon) return v;
    host = v.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = v.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return v;  // a bare IPv6 address
  }
  if (v.substr(noOpenFrom).find('[') != std::string_view::npos) return v;
  if (v.substr(noCloseFrom).find(']') != std::string_view::npos) return v;
  return host;
}

std::optional<std::string> formatEvent(const Event& event, TimePoint now) {
  if (!acceptedEventName(event.Event)) return std::nullopt;

  json::Object obj;
  obj.push_back({"time", json::Value(formatRFC3339(event.Time.value_or(now)))});
  obj.push_back({"level", json::Value(event.Level)});
  obj.push_back({"event", json::Value(event.Event)});
  addIfSet(obj, "request_id", event.RequestID);
  addIfSet(obj, "device_id", event.DeviceID);
  addIfSet(obj, "client_ip", stripPort(event.ClientIP));
  addIfSet(obj, "original_filename", event.OriginalFilename);
  addIfSet(obj, "media_type", event.MediaType);
  addIfSet(obj, "stored_path", event.StoredPath);
  addIfSet(obj, "sha256", event.SHA256);
  if (event.FileSize > 0) obj.push_back({"file_size", json::Value(event.FileSize)});
  addIfSet(obj, "error_code", event.ErrorCode);
  addIfSet(obj, "error_message", event.ErrorMessage);
  if (event.Event == "auth_failed") {
    addIfSet(obj, "token_prefix", std::string_view(event.DeviceToken).substr(0, kTokenPrefixBytes));
  }
  return json::encode(json::Value(json::sortedByKey(std::move(obj))));
}

Logger::Logger(int fd, std::string path, Clock clock) : fd_(fd), path_(std::move(path)), clock_(std::move(clock)) {}

Logger::~Logger() { (void)Close(); }

void Logger::writeLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');

  std::lock_guard lock(mu_);
  std::size_t off = 0;
  while (fd_ >= 0 && off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

Status Logger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(Error::sys("close", path_, errno));
  return {};
}

std::string logFileName(TimePoint t) { return "sync-" + formatLocal(t, "%Y-%m-%d") + ".log"; }

Result<std::shared_ptr<Logger>> New(const std::string& logDir, TimePoint now, Clock clock) {
  const std::string dir = trimTrailingSlashes(logDir);
  if (auto st = mkdirAll(dir, 0700); !st) return fail(st.error());
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::sys("chmod", dir, errno));

  const std::string path = (dir == "/" ? "" : dir) + "/" + logFileName(now);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::sys("open", path, errno));
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::sys("chmod", path, err));
  }
  return std::make_shared<Logger>(fd, path, std::move(clock));
}

void WriteEvent(Logger& logger, Event event) {
  if (!acceptedEventName(event.Event)) return;
  const auto line = formatEvent(event, event.Time ? *event.Time : logger.now());
  if (!line) return;
  logger.writeLine(*line);
}

void WriteEvent(const std::shared_ptr<Logger>& logger, Event event) {
  if (logger) WriteEvent(*logger, std::move(event));
}

Status Cleanup(const std::string& logDir, TimePoint now, int retentionDays) {
  const std::string dir = trimTrailingSlashes(logDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return fail(Error::sys("open", dir, errno));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};

  const TimePoint cutoff = calendarDaysBack(now, retentionDays);
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) return fail(Error::sys("readdirent", dir, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (!isLogFileName(name) || entry->d_type == DT_DIR) continue;
    const std::string path = prefix + std::string(name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::sys("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) continue;  // file systems that report no d_type
    if (fromTimespec(st.st_mtim) < cutoff) {
      if (::unlink(path.c_str()) != 0) return fail(Error::sys("remove", path, errno));
    }
  }
  return {};
}

}  // namespace tw::logging

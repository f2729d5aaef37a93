/*
 * Exercises the event log from the text of a line up to files on disk. The LoggingFormat tests and
 * two of the LoggingBounds tests call the pure functions formatEvent, stripPort and cutValue with
 * fixed input; the others go through New, WriteEvent and Cleanup on a temporary directory and read
 * the files back. Time is an input in most tests: a fixed instant, or a ClockedLog whose clock the
 * test moves forward to end rate windows and days. File names follow the local date, so a test
 * that depends on the zone holds a ScopedTZ before it opens its logger.
 */
#include "pc/logging/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testutil.hpp"
#include "common/json.hpp"

namespace tw::logging {
namespace {

using tw::testing::ReadAll;
using tw::testing::WriteFile;

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

// 2024-05-01T08:30:00Z
const TimePoint kMay1 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + hours(8) + std::chrono::minutes(30);

// A fresh directory for one test, removed with its contents when the object goes. Declare it
// before a logger that writes into it, so that the logger is destroyed first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-logging-XXXXXX").string();
    // mkdtemp replaces the X's in place and returns a pointer into the same buffer, so the
    // template must be a writable string and the result is copied into path_ before tmpl goes out
    // of scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    fs::remove_all(path_, ec);
  }
  // Joins as plain text, so the result can be compared character by character with what
  // Logger::Path returns.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}



// The mask 07777 drops the file type and keeps the permission bits along with set-id and sticky,
// so a stray special bit also fails a comparison with 0600 or 0700. If stat fails, the test is
// marked failed and the zeroed struct yields 0.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets access and modification time alike, to the nanosecond. The split into seconds and remainder
// needs a time from 1970 on, since an earlier one would give a negative nanosecond part. ASSERT_EQ
// leaves only this helper on failure; the calling test runs on.
void setMtime(const std::string& path, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  // The old value is copied before setenv, because the pointer from getenv may not outlive the
  // change. TZ belongs to the whole process, so no other thread may use local time while the zone
  // is switched.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again rather than set to an empty text, which
  // the C library would treat as a zone setting of its own.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at the start.
  std::optional<std::string> old_;
};

// The event carries its own time while the time passed in is the epoch, so the expected 08:30
// shows which of them wins. The token prefix stands after "time", outside the sorted keys, and
// holds the first six characters of the token.
TEST(LoggingFormat, FullLineHasSortedKeysAndOmitsSecrets) {
  Event ev{
      .Time = kMay1,
      .Level = Level::Info,
      .Name = EventName::AuthFailed,
      .RequestID = "req_1",
      .DeviceID = "dev-A",
      .ClientIP = "[fe80::1]:8080",
      .OriginalFilename = "a<b>&c.jpg",
      .MediaType = "image/jpeg",
      .StoredPath = "/t/a.jpg",
      .SHA256 = "ab",
      .FileSize = 7,
      .ErrorCode = "unauthorized",
      .ErrorMessage = "bad \"token\"",
      .DeviceToken = "0123456789abcdef0123456789abcdef01234567",
  };
  EXPECT_EQ(formatEvent(ev, TimePoint{}),
            R"({"client_ip":"fe80::1","device_id":"dev-A","error_code":"unauthorized",)"
            R"("error_message":"bad \"token\"","event":"auth_failed","file_size":7,"level":"info",)"
            R"("media_type":"image/jpeg","original_filename":"a\u003cb\u003e\u0026c.jpg","request_id":"req_1",)"
            R"("sha256":"ab","stored_path":"/t/a.jpg","time":"2024-05-01T08:30:00Z","token_prefix":"012345"})");
}

// A name or a level given as text does not compile: the log writes only the
// events it knows, at the levels they are made with.
template <class E>
concept TakesTextName = requires(E e) { e.Name = "upload_done"; };
template <class E>
concept TakesTextLevel = requires(E e) { e.Level = "warning"; };
// Evaluated at compile time: if either member began to accept a string literal, this file would no
// longer build.
static_assert(!TakesTextName<Event> && !TakesTextLevel<Event>);

// The events from the maker functions have no time, so kMay1, passed as now, fills it in. The case
// with its own time is 30 hours and 999 ms later: it prints as 14:30:00 on May 2, the fraction
// being cut off and not rounded up.
TEST(LoggingFormat, FieldRules) {
  const struct {
    const char* Name;
    Event Ev;
    std::string Want;
  } cases[] = {
      {"event without fields", ServiceStopped(),
       R"({"event":"service_stopped","level":"info","time":"2024-05-01T08:30:00Z"})"},
      {"zero file size omitted", CloudReceiveCompleted(0),
       R"({"event":"cloud_receive_completed","level":"info","time":"2024-05-01T08:30:00Z"})"},
      {"negative file size omitted", CloudReceiveCompleted(-3),
       R"({"event":"cloud_receive_completed","level":"info","time":"2024-05-01T08:30:00Z"})"},
      {"token of another event never written",
       {.Level = Level::Info, .Name = EventName::PairSuccess, .DeviceToken = "abcdefgh"},
       R"({"event":"pair_success","level":"info","time":"2024-05-01T08:30:00Z"})"},
      {"short token written whole", AuthFailed({}, "abc"),
       R"({"event":"auth_failed","level":"warn","time":"2024-05-01T08:30:00Z","token_prefix":"abc"})"},
      {"empty token leaves no key", AuthFailed({}, ""),
       R"({"event":"auth_failed","level":"warn","time":"2024-05-01T08:30:00Z"})"},
      {"caller time wins over now",
       {.Time = kMay1 + hours(30) + std::chrono::milliseconds(999),
        .Level = Level::Info,
        .Name = EventName::ServiceStopped},
       R"({"event":"service_stopped","level":"info","time":"2024-05-02T14:30:00Z"})"},
      {"invalid utf-8 replaced", StartupFailed("bad \xff byte"),
       R"({"error_message":"bad \ufffd byte","event":"startup_failed","level":"error","time":"2024-05-01T08:30:00Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatEvent(c.Ev, kMay1), c.Want) << c.Name;
  }
}

// Each event with the level it is made with and the fields it carries, as
// the lines that readers of the log already parse.
TEST(LoggingFormat, EachEventHasItsNameLevelAndFields) {
  // The port is given here but missing from the expected text below, so each case with a requester
  // also checks its removal.
  const Requester by{.RequestID = "r1", .DeviceID = "d1", .ClientIP = "192.0.2.7:5000"};
  const MediaFile file{.OriginalFilename = "a.jpg", .MediaType = "image/jpeg", .SHA256 = "ab", .FileSize = 3};
  // The expected lines are put together from pieces in key order: client_ip and device_id sort
  // before error_code and event, so this piece comes first.
  const std::string who = R"("client_ip":"192.0.2.7","device_id":"d1",)";
  // Holds "level" as well, because it sorts between file_size and media_type; the piece therefore
  // fits only events of level info.
  const std::string what = R"("file_size":3,"level":"info","media_type":"image/jpeg","original_filename":"a.jpg",)"
                           R"("request_id":"r1","sha256":"ab",)";
  // Left without a closing brace, since a token prefix may still follow the time.
  const std::string at = R"("time":"2024-05-01T08:30:00Z")";
  const struct {
    Event Ev;
    std::string Want;
  } cases[] = {
      {ServiceStarted("/t"), R"({"event":"service_started","level":"info","stored_path":"/t",)" + at + "}"},
      {ServiceStopped(), R"({"event":"service_stopped","level":"info",)" + at + "}"},
      {StartupFailed("m"), R"({"error_message":"m","event":"startup_failed","level":"error",)" + at + "}"},
      {PairSuccess(by), "{" + who + R"("event":"pair_success","level":"info","request_id":"r1",)" + at + "}"},
      {PairFailed(by, "c", "m"),
       "{" + who + R"("error_code":"c","error_message":"m","event":"pair_failed","level":"warn","request_id":"r1",)" +
           at + "}"},
      {PairingCodeChanged(by, Level::Error, "m"),
       "{" + who + R"("error_message":"m","event":"pairing_code_changed","level":"error","request_id":"r1",)" + at +
           "}"},
      {AuthFailed(by, "0123456789"),
       "{" + who + R"("event":"auth_failed","level":"warn","request_id":"r1",)" + at + R"(,"token_prefix":"012345"})"},
      {ExistsChecked(by, file), "{" + who + R"("event":"exists_checked",)" + what + at + "}"},
      {UploadStarted(by, file), "{" + who + R"("event":"upload_started",)" + what + at + "}"},
      {UploadSaved(by, file, "/t/a.jpg"),
       "{" + who + R"("event":"upload_saved",)" + what + R"("stored_path":"/t/a.jpg",)" + at + "}"},
      {UploadSkipped(by, file, "/t/a.jpg"),
       "{" + who + R"("event":"upload_skipped",)" + what + R"("stored_path":"/t/a.jpg",)" + at + "}"},
      {AdminViewed(by), "{" + who + R"("event":"admin_viewed","level":"info","request_id":"r1",)" + at + "}"},
      {BindingReset(by), "{" + who + R"("event":"binding_reset","level":"info","request_id":"r1",)" + at + "}"},
      {CloudReceiveEnabled("pc-1"),
       R"({"device_id":"pc-1","event":"cloud_receive_enabled","level":"info",)" + at + "}"},
      {CloudReceiveCompleted(4), R"({"event":"cloud_receive_completed","file_size":4,"level":"info",)" + at + "}"},
      {CloudReceiveFailed("m"), R"({"error_message":"m","event":"cloud_receive_failed","level":"error",)" + at + "}"},
      {CloudReceiveSetupFailed("m"),
       R"({"error_message":"m","event":"cloud_receive_setup_failed","level":"error",)" + at + "}"},
      {LibraryCheckProblem("a.jpg", "changed", "m"),
       R"({"error_code":"changed","error_message":"m","event":"library_check_problem","level":"warn",)"
       R"("stored_path":"a.jpg",)" + at + "}"},
      {LibraryCheckCompleted(Level::Warn, "/t", 9, "m"),
       R"({"error_message":"m","event":"library_check_completed","file_size":9,"level":"warn","stored_path":"/t",)" +
           at + "}"},
      {LogCapped("m"), R"({"error_message":"m","event":"log_capped","level":"warn",)" + at + "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatEvent(c.Ev, kMay1), c.Want);
  }
}

// A port is removed only where the split is unambiguous: one colon after a plain host, or a colon
// directly after the closing bracket of a bracketed address. Other shapes come back unchanged, so
// "[fe80::1]x:80" keeps its ending, while "host:" loses just the colon.
TEST(LoggingFormat, ClientIPPortRemoval) {
  const struct {
    const char* In;
    const char* Want;
  } cases[] = {
      {"192.168.1.20:8080", "192.168.1.20"},
      {"192.168.1.20", "192.168.1.20"},
      {"[fe80::1]:8080", "fe80::1"},
      {"[fe80::1%en0]:1", "fe80::1%en0"},
      {"fe80::1", "fe80::1"},        // bare IPv6: too many colons, unchanged
      {"[fe80::1]", "[fe80::1]"},    // no port
      {"[fe80::1]x:80", "[fe80::1]x:80"},
      {"a]b:80", "a]b:80"},
      {"host:", "host"},
      {":8080", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stripPort(c.In), c.Want) << c.In;
  }
  // ":8080" is not empty when the event is made but becomes so once the port is gone; the key is
  // left out on the stripped value.
  EXPECT_EQ(formatEvent(AdminViewed({.ClientIP = ":8080"}), kMay1),
            R"({"event":"admin_viewed","level":"info","time":"2024-05-01T08:30:00Z"})");
}

// File date and line time use different zones on purpose: an event of 20:30 UTC on May 1 stands in
// the file of May 2 when local time is eight hours ahead.
TEST(Logging, FileNameUsesLocalDateAndLineUsesUTC) {
  ScopedTZ tz("UTC-8");  // POSIX form of UTC+08:00
  TempDir tmp;
  const TimePoint evening = kMay1 + hours(12);  // 2024-05-01T20:30:00Z, local 2024-05-02 04:30
  auto logger = New(tmp.Path(), evening, [&] { return evening; });
  ASSERT_TRUE(logger) << logger.error().Text();
  EXPECT_EQ((*logger)->Path(), tmp / "sync-2024-05-02.log");
  WriteEvent(*logger, ServiceStopped());
  EXPECT_EQ(readLines(tmp / "sync-2024-05-02.log"),
            std::vector<std::string>{R"({"event":"service_stopped","level":"info","time":"2024-05-01T20:30:00Z"})"});
}

TEST(Logging, NewCreatesPrivateDirectoryAndFile) {
  TempDir tmp;
  // With a mask of 0 the system takes no bits away, so the modes checked below come from New
  // itself. The mask is process-wide and is put back before the first ASSERT, which could leave
  // the test early.
  const mode_t oldMask = ::umask(0);
  const std::string dir = tmp / "home/.tidewell/logs";
  auto logger = New(dir, kMay1);
  ::umask(oldMask);
  ASSERT_TRUE(logger) << logger.error().Text();
  EXPECT_EQ(modeOf(dir), 0700u);
  // The name is spelled out here instead of calling logFileName, so that a change of the naming
  // pattern shows up.
  EXPECT_EQ(modeOf(dir + "/sync-" + FormatLocal(kMay1, "%Y-%m-%d") + ".log"), 0600u);
}

// A mode passed at creation has no effect on a directory or file that is already there, so this
// passes only if New sets both modes explicitly.
TEST(Logging, NewTightensExistingDirectoryAndFile) {
  TempDir tmp;
  const std::string dir = tmp / "logs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask; chmod makes the starting mode 0755 whatever the mask is.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string file = dir + "/" + logFileName(kMay1);
  WriteFile(file, "earlier\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  // The trailing slash checks that New also accepts a directory written this way.
  auto logger = New(dir + "/", kMay1);
  ASSERT_TRUE(logger) << logger.error().Text();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
}

// A regular file stands where the parent directory should be, which makes creation fail even for a
// privileged user. The error must name the step that failed.
TEST(Logging, NewFailsWhenDirectoryCannotBeMade) {
  TempDir tmp;
  WriteFile(tmp / "plain", "x");
  auto logger = New(tmp / "plain/logs", kMay1);
  ASSERT_FALSE(logger);
  EXPECT_NE(logger.error().Text().find("mkdir"), std::string::npos) << logger.error().Text();
}

TEST(Logging, SameDayAppendsNextDayStartsNewFile) {
  TempDir tmp;
  {
    // The block ends this logger's life before the next one opens the same file, as in a restart.
    auto first = New(tmp.Path(), kMay1, [] { return kMay1; });
    ASSERT_TRUE(first);
    WriteEvent(*first, ServiceStarted("/t"));
  }
  {
    const TimePoint later = kMay1 + hours(1);
    auto second = New(tmp.Path(), later, [=] { return later; });
    ASSERT_TRUE(second);
    WriteEvent(*second, ServiceStopped());
  }
  const std::string day1 = tmp / logFileName(kMay1);
  EXPECT_EQ(readLines(day1).size(), 2u);
  // The second line carries 08:30 plus one hour, which shows that the restart appended after the
  // old line instead of replacing it.
  EXPECT_NE(readLines(day1)[1].find("09:30:00Z"), std::string::npos);

  const TimePoint nextDay = kMay1 + hours(24);
  auto third = New(tmp.Path(), nextDay, [=] { return nextDay; });
  ASSERT_TRUE(third);
  ASSERT_NE((*third)->Path(), day1);
  WriteEvent(*third, ServiceStarted(""));
  EXPECT_EQ(readLines((*third)->Path()).size(), 1u);
  EXPECT_EQ(readLines(day1).size(), 2u);
}

TEST(Logging, WritesAfterCloseLeaveNoLine) {
  TempDir tmp;
  auto logger = New(tmp.Path(), kMay1);
  ASSERT_TRUE(logger);
  // Taken while the logger is open, so the check below does not rely on what Path returns after
  // Close.
  const std::string path = (*logger)->Path();
  ASSERT_TRUE((*logger)->Close());
  WriteEvent(*logger, ServiceStopped());
  // Closing twice must succeed, so an explicit Close may be followed by another one.
  EXPECT_TRUE((*logger)->Close());
  EXPECT_EQ(ReadAll(path), "");
  WriteEvent(std::shared_ptr<Logger>(), ServiceStopped());
}

// Eight threads write 400 events each, 3,200 lines in all. The events have no client address, so
// no burst applies, and the 1,072 large ones come to some 6.4 MB at most, far below the default
// day cap; a missing line is therefore a real loss.
TEST(Logging, ConcurrentWritersNeverInterleave) {
  TempDir tmp;
  auto logger = New(tmp.Path(), kMay1);
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  // Large events make a torn or split write visible.
  const std::string bulk(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        WriteEvent(*logger, {.Level = Level::Info,
                             .Name = EventName::UploadSaved,
                             .RequestID = std::to_string(t) + "-" + std::to_string(i),
                             .ErrorMessage = (i % 3 == 0) ? bulk : std::string("short")});
      }
    });
  }
  for (auto& th : threads) th.join();

  // The path is read only after the writing: no clock was passed to New, so the logger runs on
  // system time and its first event moves it from the May file to the current day's.
  const auto lines = readLines((*logger)->Path());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const auto& line : lines) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v && v->IsObject()) << line.substr(0, 120);
    const json::Value* id = json::Find(*v->Get<json::Object>(), "request_id");
    ASSERT_NE(id, nullptr);
    ids.insert(*id->Get<std::string>());
  }
  // The ids are "thread-index" and unique, so a set as large as the number of lines rules out a
  // line written twice in place of another.
  EXPECT_EQ(ids.size(), lines.size());
}

// The limit applies to the kept text, and the marker comes on top: seven bytes cut at 6 give 6 + 3
// + 10 = 19 bytes. The number in the marker counts what was dropped, including bytes given up to
// reach a character boundary. For "abcd" and a euro sign at 6, the cut moves back to 4 and reports
// 3. A first character wider than the limit leaves the marker alone.
TEST(LoggingBounds, CutKeepsWholeCharactersAndMarksTheCut) {
  const std::string euro = "\xE2\x82\xAC";          // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";     // 4 bytes
  const std::string ellipsis = "\xE2\x80\xA6";
  const struct {
    std::string In;
    std::size_t Max;
    std::string Want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef" + ellipsis + "[+1 bytes]"},
      {"abcd" + euro, 6, "abcd" + ellipsis + "[+3 bytes]"},           // cut inside the euro sign
      {"ab" + euro + "x", 5, "ab" + euro + ellipsis + "[+1 bytes]"},  // cut right after it
      {"a" + emoji + emoji, 7, "a" + emoji + ellipsis + "[+4 bytes]"},
      {"ab\xff\xfe" "cd", 3, "ab\xff" + ellipsis + "[+3 bytes]"},  // invalid bytes count one by one
      {emoji, 3, ellipsis + "[+4 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutValue(c.In, c.Max), c.Want) << c.In << " / " << c.Max;
  }
}

TEST(LoggingBounds, ClientChosenValuesAreCutInTheLine) {
  // 30 KB of a repeated two-byte character: every cut falls on a boundary
  // only if it is made on one on purpose.
  std::string huge;
  while (huge.size() < 30000) huge += "\xC3\xA9<";
  const Event ev{.Level = Level::Warn,
                 .Name = EventName::AuthFailed,
                 .RequestID = huge,
                 .DeviceID = huge,
                 .ClientIP = huge,
                 .OriginalFilename = huge,
                 .MediaType = huge,
                 .StoredPath = huge,
                 .SHA256 = huge,
                 .ErrorCode = huge,
                 .ErrorMessage = huge,
                 .DeviceToken = huge};
  const std::string line = formatEvent(ev, kMay1);
  // One uncut value would already break this bound, since huge has 30,000 bytes and each "<" in it
  // grows to six when escaped.
  EXPECT_LT(line.size(), 30000u);
  auto v = json::Parse(line);
  ASSERT_TRUE(v && v->IsObject()) << line.substr(0, 200);
  // formatEvent writes invalid UTF-8 as this escape, so finding it would mean that a cut had left
  // half a character behind.
  EXPECT_EQ(line.find("\\ufffd"), std::string::npos) << "a character was split";
  const auto& obj = *v->Get<json::Object>();
  for (const char* key : {"request_id", "device_id", "client_ip", "media_type", "sha256", "error_code"}) {
    const std::string& value = *json::Find(obj, key)->Get<std::string>();
    // Parsing has undone the escapes, so this measures the value itself. The 20 bytes leave room
    // for the marker: 3 for the ellipsis and 14 for a five-digit count with its text, 17 in all.
    EXPECT_LE(value.size(), kMaxIDBytes + 20) << key;
    EXPECT_TRUE(value.ends_with(" bytes]")) << key;
  }
  for (const char* key : {"original_filename", "stored_path", "error_message"}) {
    const std::string& value = *json::Find(obj, key)->Get<std::string>();
    EXPECT_LE(value.size(), kMaxTextBytes + 20) << key;
    EXPECT_GT(value.size(), kMaxTextBytes - 3) << key;
  }
  // The prefix is measured in bytes: two rounds of the three-byte pattern make six. Unlike the
  // other values it carries no marker.
  EXPECT_EQ(*json::Find(obj, "token_prefix")->Get<std::string>(), "\xC3\xA9<\xC3\xA9<");
}

// A logger on a clock the test moves.
struct ClockedLog {
  // Member order matters: Logger comes last and is destroyed first, while the directory and the
  // clock value it refers to still exist.
  TempDir Tmp;
  TimePoint Now = kMay1;
  std::shared_ptr<logging::Logger> Logger;
  // The clock reads Now through this, so the object must stay where it was built; a copy's logger
  // would still follow the original's clock.
  explicit ClockedLog(Limits limits = {}) { Logger = New(Tmp.Path(), Now, [this] { return Now; }, limits).value(); }
  // Reads the file of the first day only, whatever day the clock has reached, and works out its
  // name in the zone in force at the call.
  std::vector<std::string> Lines() const { return readLines(Tmp / logFileName(kMay1)); }
};

// The added port is stripped again before events are counted, and the empty token leaves no key,
// so lines differ only in address and request id.
Event authFailed(const std::string& ip, const std::string& rid = "r") {
  return AuthFailed({.RequestID = rid, .DeviceID = "d", .ClientIP = ip + ":5000"}, "");
}

TEST(LoggingBounds, RepeatedFailuresFromOneClientAreSummedUp) {
  ScopedTZ tz("UTC0");
  ClockedLog log;
  for (int i = 0; i < 40; ++i) WriteEvent(*log.Logger, authFailed("192.0.2.1", "a" + std::to_string(i)));
  for (int i = 0; i < 2; ++i) WriteEvent(*log.Logger, authFailed("192.0.2.2", "b" + std::to_string(i)));
  // Successes are never limited.
  for (int i = 0; i < 8; ++i) {
    // Checks are counted apart from failures of the same address and have a burst of 600 by
    // default, so all eight are written although the failures are already held back.
    WriteEvent(*log.Logger, ExistsChecked({.ClientIP = "192.0.2.1"}, {}));
  }
  auto lines = log.Lines();
  // Of the 40 failures from the first address 5 are written and 35 counted; the second address
  // stays under its own burst with 2.
  ASSERT_EQ(lines.size(), 5u + 2u + 8u);
  EXPECT_NE(lines[4].find(R"("request_id":"a4")"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find(R"("request_id":"b0")"), std::string::npos) << lines[5];

  // Within the interval nothing more; after it, the count comes first, then
  // the new failure opens a new window.
  log.Now += seconds(59);
  // At 59 seconds the window is still open, so this failure is only counted and brings the total
  // to 36.
  WriteEvent(*log.Logger, authFailed("192.0.2.1", "late"));
  EXPECT_EQ(log.Lines().size(), 15u);
  log.Now += seconds(2);
  WriteEvent(*log.Logger, authFailed("192.0.2.1", "next"));
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[15],
            R"({"client_ip":"192.0.2.1","error_code":"events_suppressed","error_message":"36 more auth_failed events )"
            R"(from this address within 60 s were not written","event":"auth_failed","level":"warn",)"
            R"("time":"2024-05-01T08:31:01Z"})");
  EXPECT_NE(lines[16].find(R"("request_id":"next")"), std::string::npos);

  // Counts still owed are written when the log closes.
  for (int i = 0; i < 9; ++i) WriteEvent(*log.Logger, authFailed("192.0.2.1"));
  ASSERT_TRUE(log.Logger->Close());
  lines = log.Lines();
  // "next" used one of the new window's five places, so four of the nine are written and five are
  // counted; Close adds the one summary.
  ASSERT_EQ(lines.size(), 17u + 4u + 1u);
  EXPECT_NE(lines.back().find(R"("error_message":"5 more auth_failed)"), std::string::npos) << lines.back();
}

// The events are sent as pair, auth, admin, so the order found in the file cannot come from the
// order of writing. With both bursts at 1, the first round writes three lines and the next two
// leave a count of 2 for each name.
TEST(LoggingBounds, SummariesDueTogetherComeInOrderOfEventName) {
  ScopedTZ tz("UTC0");
  ClockedLog log(Limits{.FailureBurst = 1, .ViewBurst = 1});
  for (int i = 0; i < 3; ++i) {
    WriteEvent(*log.Logger, PairFailed({.ClientIP = "192.0.2.9"}, "c", "m"));
    WriteEvent(*log.Logger, AuthFailed({.ClientIP = "192.0.2.9"}, ""));
    WriteEvent(*log.Logger, AdminViewed({.ClientIP = "192.0.2.9"}));
  }
  ASSERT_TRUE(log.Logger->Close());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& [i, name] : {std::pair{3, "admin_viewed"}, {4, "auth_failed"}, {5, "pair_failed"}}) {
    EXPECT_NE(lines[i].find(std::string("2 more ") + name + " events"), std::string::npos) << lines[i];
  }
}

// Five addresses fail three times each. The two tracked ones write 1 and count 2; the other three
// share a single window, so of their 9 failures 1 is written and 8 are counted. The shared summary
// has no client_ip because it stands for no single address.
TEST(LoggingBounds, AddressesBeyondTheTrackedOnesShareOneCount) {
  ScopedTZ tz("UTC0");
  ClockedLog log(Limits{.FailureBurst = 1, .TrackedClients = 2});
  for (int round = 0; round < 3; ++round) {
    for (int a = 1; a <= 5; ++a) WriteEvent(*log.Logger, authFailed("198.51.100." + std::to_string(a)));
  }
  // Two addresses on their own, one line each; the other three share one.
  EXPECT_EQ(log.Lines().size(), 3u);
  ASSERT_TRUE(log.Logger->Close());
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  const auto shared = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("error_message":"8 more auth_failed events from other addresses)") != std::string::npos &&
           l.find("client_ip") == std::string::npos;
  });
  EXPECT_EQ(shared, 1);
}

TEST(LoggingBounds, ADaysFileStopsAtItsCapUntilTheNextDay) {
  ScopedTZ tz("UTC0");
  constexpr std::size_t kCap = 4096;
  // The default reserve of 32 MiB is larger than this cap, so it is limited to half of it. Saves
  // record a change and may fill the file up to the full 4,096 bytes.
  ClockedLog log(Limits{.DayCapBytes = kCap});
  // A line here takes about 125 bytes, so 100 of them would need three times the cap.
  for (int i = 0; i < 100; ++i) {
    WriteEvent(*log.Logger,
               UploadSaved({.ClientIP = "192.0.2.1"}, {.OriginalFilename = "IMG_" + std::to_string(i) + ".jpg"}, ""));
  }
  const std::string day1 = log.Tmp / logFileName(kMay1);
  auto lines = log.Lines();
  ASSERT_GT(lines.size(), 5u);
  EXPECT_LE(fs::file_size(day1), kCap);
  EXPECT_EQ(lines.back(),
            R"({"error_message":"this day's log reached its size cap of 4096 bytes; nothing more is written to it )"
            R"(until the next day","event":"log_capped","level":"warn","time":"2024-05-01T08:30:00Z"})");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].find("upload_saved"), std::string::npos);

  // A restart on the same day adds nothing to the full file.
  {
    // The new logger has to count the bytes already in the file: starting from zero, it would
    // write past the cap or add a second cap line.
    auto again = New(log.Tmp.Path(), log.Now, [&] { return log.Now; }, Limits{.DayCapBytes = kCap}).value();
    WriteEvent(*again, ServiceStarted(""));
  }
  EXPECT_EQ(log.Lines(), lines);

  // The next day's first event opens that day's file.
  log.Now += hours(16);  // 2024-05-02T00:30Z
  WriteEvent(*log.Logger, ServiceStopped());
  EXPECT_EQ(log.Lines(), lines);
  EXPECT_EQ(log.Logger->Path(), log.Tmp / "sync-2024-05-02.log");
  EXPECT_EQ(readLines(log.Logger->Path()).size(), 1u);
}

TEST(LoggingBounds, FloodsOfAnyKindLeaveRoomForChanges) {
  ScopedTZ tz("UTC0");
  constexpr std::size_t kCap = 64 * 1024;
  // Leaves 48 KiB for events that record no change and 16 KiB that only changes may use.
  ClockedLog log(Limits{.DayCapBytes = kCap, .ChangeReserveBytes = 16 * 1024});
  const auto count = [&](std::string_view what) {
    const auto lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  // Thousands of page views a second from the owner's address: thirty a
  // minute are written, the rest summed up.
  for (int i = 0; i < 5000; ++i) WriteEvent(*log.Logger, AdminViewed({.ClientIP = "127.0.0.1"}));
  // The remaining 4,970 views are still only a count; their summary, which bears the same event
  // name, is not written while the window is open.
  EXPECT_EQ(count(R"("event":"admin_viewed")"), 30);
  log.Now += seconds(61);
  // Failures and views from many addresses, each within its own burst, fill
  // the part of the day that is not kept for changes; one line says so.
  for (int a = 0; a < 500; ++a) {
    // The quotient and remainder give 500 different addresses, fewer than the 1,024 followed one
    // by one, so no window is shared and only the size limit can stop these lines.
    const std::string ip = "198.51." + std::to_string(a / 250) + "." + std::to_string(a % 250);
    for (int i = 0; i < 5; ++i) WriteEvent(*log.Logger, authFailed(ip));
    WriteEvent(*log.Logger, AdminViewed({.ClientIP = ip}));
  }
  EXPECT_EQ(count("only events that record a change are written"), 1);
  const auto sizeAtStop = fs::file_size(log.Tmp / logFileName(kMay1));
  EXPECT_LE(sizeAtStop, kCap - 16 * 1024);
  // The first failure of a new address is within its burst, so its absence, checked below, is due
  // to the reserve alone.
  WriteEvent(*log.Logger, authFailed("203.0.113.1"));
  // Every change is still written, a pairing and a save first among them.
  WriteEvent(*log.Logger, PairSuccess({.DeviceID = "phone-001", .ClientIP = "192.0.2.50"}));
  for (int i = 0; i < 20; ++i) {
    WriteEvent(*log.Logger,
               UploadSaved({.ClientIP = "192.0.2.50"}, {.OriginalFilename = "IMG_" + std::to_string(i) + ".jpg"}, ""));
  }
  EXPECT_EQ(count(R"("event":"pair_success")"), 1);
  EXPECT_EQ(count(R"("event":"upload_saved")"), 20);
  EXPECT_EQ(count("203.0.113.1"), 0);
  EXPECT_LE(fs::file_size(log.Tmp / logFileName(kMay1)), kCap);
}

// Age is judged by modification time, not by the date in the name: both dated files are from 2020,
// yet the one changed 29 days ago stays. Ages of 29 and 31 days keep clear of the 30-day limit, so
// a clock change of an hour in the local zone cannot tip the result.
TEST(LoggingCleanup, RemovesOnlyOldLogFiles) {
  TempDir tmp;
  const TimePoint now = std::chrono::system_clock::now();
  const auto daysAgo = [&](int d) { return now - hours(24 * d); };
  const struct {
    const char* Name;
    bool Dir;
    int AgeDays;
    bool Kept;
  } entries[] = {
      {"sync-2020-01-01.log", false, 31, false},
      {"sync-2020-01-02.log", false, 29, true},
      {"sync-notes.txt", false, 400, true},
      {"other.log", false, 400, true},
      {"sync-old.log", true, 400, true},
  };
  for (const auto& e : entries) {
    const std::string path = tmp / e.Name;
    if (e.Dir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      WriteFile(path, "x\n");
    }
    // Must come after the entry is created, since writing a file sets its modification time to the
    // present.
    setMtime(path, daysAgo(e.AgeDays));
  }
  ASSERT_TRUE(Cleanup(tmp.Path(), now, 30));
  for (const auto& e : entries) {
    EXPECT_EQ(fs::exists(tmp / e.Name), e.Kept) << e.Name;
  }
}

// The comparison is strict: a file exactly 30 days old stays and one a second older goes. In UTC0
// a calendar day is always 24 hours, so the cutoff computed here, 2024-04-01 08:30, matches the
// one reached by calendar days.
TEST(LoggingCleanup, CutoffIsSameClockTimeCalendarDaysBack) {
  TempDir tmp;
  ScopedTZ tz("UTC0");
  const TimePoint now = kMay1;
  const TimePoint cutoff = now - hours(24 * 30);
  WriteFile(tmp / "sync-a.log", "x\n");
  WriteFile(tmp / "sync-b.log", "x\n");
  setMtime(tmp / "sync-a.log", cutoff - seconds(1));
  setMtime(tmp / "sync-b.log", cutoff);
  ASSERT_TRUE(Cleanup(tmp.Path(), now, 30));
  EXPECT_FALSE(fs::exists(tmp / "sync-a.log"));
  EXPECT_TRUE(fs::exists(tmp / "sync-b.log"));
}

TEST(LoggingCleanup, MissingDirectoryIsSuccessOtherFailuresAreNot) {
  TempDir tmp;
  EXPECT_TRUE(Cleanup(tmp / "nope", kMay1, 30));
  WriteFile(tmp / "file", "x");
  // A regular file in place of the directory is a failure to read it and must be reported; only a
  // path that does not exist counts as nothing to do.
  EXPECT_FALSE(Cleanup(tmp / "file", kMay1, 30));
}

}  // namespace
}  // namespace tw::logging

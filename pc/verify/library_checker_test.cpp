#include "pc/verify/library_checker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/testutil.hpp"
#include "pc/logging/logging.hpp"
#include "pc/rebuild/rebuild.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::verify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::testing::ReadAll;
using tw::testing::TempDir;
using tw::testing::WriteFile;

// Five indexed files, b.jpg since edited; an event log beside them.
struct Service {
  TempDir Tmp;
  std::string Dir = Tmp.Sub("photos");
  std::shared_ptr<index::DB> DB;
  std::shared_ptr<logging::Logger> Log;
  std::shared_ptr<transfers::Registry> Transfers = std::make_shared<transfers::Registry>();

  Service() {
    fs::create_directory(Dir);
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"}) WriteFile(Dir + "/" + n, n);
    DB = index::DB::Open(Dir + "/.tidewell-index.sqlite").value();
    if (!rebuild::Run(Dir, *DB)) ADD_FAILURE() << "rebuild failed";
    WriteFile(Dir + "/b.jpg", "edited");
    Log = logging::New(Tmp.Sub("logs"), SystemNow()).value();
  }
  LibraryChecker::Settings CheckSettings(std::int64_t days) const {
    // Normal priority: on a busy test machine an idle-priority check may
    // not get a processor for a long time.
    return {.IntervalDays = days, .StartDelay = 0ms, .Now = SystemNow, .IdlePriority = false};
  }
  std::string LogText() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(Tmp.Sub("logs"))) all += ReadAll(e.path().string());
    return all;
  }
};

// Waits up to 20 s for the checker to have a finished check other than `not`.
std::optional<index::LibraryCheck> waitForResult(const LibraryChecker& c, const std::string& notStartedAt = "") {
  for (int i = 0; i < 400; ++i) {
    const auto s = c.Snapshot();
    if (!s.Running && s.Last && s.Last->StartedAt != notStartedAt) return s.Last;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(LibraryChecker, StartsOnRequestPausesWhileReceivingAndKeepsTheResult) {
  Service svc;
  auto upload = svc.Transfers->begin("lan", "IMG_1.jpg", 100);
  LibraryChecker checker(svc.DB, svc.Dir, svc.Log, svc.Transfers, svc.CheckSettings(0));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(checker.Snapshot().Running);  // 0 days: nothing scheduled
  ASSERT_TRUE(checker.StartNow());
  std::this_thread::sleep_for(800ms);
  const auto paused = checker.Snapshot();
  EXPECT_TRUE(paused.Running);
  EXPECT_EQ(paused.Checked, 0);
  EXPECT_FALSE(checker.StartNow());  // already running

  upload = {};  // the upload ends
  auto last = waitForResult(checker);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Intact, 4);
  EXPECT_EQ(last->Changed, 1);
  EXPECT_EQ(last->Problems, (std::vector<index::CheckProblem>{{"changed", svc.Dir + "/b.jpg"}}));
  EXPECT_EQ(svc.DB->LastLibraryCheck().value(), last);
  const std::string log = svc.LogText();
  EXPECT_NE(log.find(R"({"error_code":"changed","error_message":"size 6, indexed 5","event":"library_check_problem",)"
                     R"("level":"warn","stored_path":")" + svc.Dir + "/b.jpg\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("event":"library_check_completed","file_size":5,"level":"warn")"), std::string::npos) << log;
}

// A service killed during a check leaves its last kept state in the index;
// the next start takes it up from there (the same start time, the counts
// carried on) instead of starting again.
TEST(LibraryChecker, TakesUpTheUnfinishedCheckOfAKilledService) {
  Service svc;
  const index::LibraryCheck kept{.StartedAt = "2024-01-01T00:00:00Z", .LastID = 2, .Total = 5, .Intact = 2};
  ASSERT_TRUE(svc.DB->SaveLibraryCheck(kept));
  LibraryChecker checker(svc.DB, svc.Dir, svc.Log, svc.Transfers, svc.CheckSettings(30));
  auto last = waitForResult(checker);
  ASSERT_TRUE(last);
  // Rows 1 and 2 (a.jpg, and b.jpg edited since) were checked before the
  // kill and are not read again: only c, d and e are added.
  EXPECT_EQ(last->StartedAt, kept.StartedAt);
  EXPECT_EQ(last->Intact, 5);
  EXPECT_EQ(last->Changed, 0);
  EXPECT_EQ(svc.DB->UnfinishedLibraryCheck().value(), std::nullopt);
}

// Scheduled checks: none before the start delay, none when the last is
// recent, one when it is older than the interval.
TEST(LibraryChecker, RunsWhenTheIntervalHasPassed) {
  Service svc;
  const auto stamp = [](TimePoint t) { return FormatRFC3339(t); };
  index::LibraryCheck old{.StartedAt = stamp(SystemNow() - std::chrono::days{31}),
                          .FinishedAt = stamp(SystemNow() - std::chrono::days{31})};
  ASSERT_TRUE(svc.DB->SaveLibraryCheck(old));
  {
    auto s = svc.CheckSettings(30);
    s.StartDelay = 10min;
    LibraryChecker checker(svc.DB, svc.Dir, svc.Log, svc.Transfers, s);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(checker.Snapshot().Last->StartedAt, old.StartedAt);  // too soon after start-up
  }
  {
    LibraryChecker checker(svc.DB, svc.Dir, svc.Log, svc.Transfers, svc.CheckSettings(30));
    auto last = waitForResult(checker, old.StartedAt);
    ASSERT_TRUE(last);
  }
  {
    const auto recent = svc.DB->LastLibraryCheck().value();
    LibraryChecker checker(svc.DB, svc.Dir, svc.Log, svc.Transfers, svc.CheckSettings(30));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(checker.Snapshot().Last, recent);  // checked today: next one in 30 days
  }
}

}  // namespace
}  // namespace tw::verify

/*
 * Checks the cloud receive status, the periodic loop and the controller that switches it on and
 * off, with fake task sources in place of a cloud service. The fixture's receivers share one
 * source, whose listing counter tells how many passes have begun. What the loop and controller did
 * is read back from the shared status, the saved configuration and the log file. Loops run on
 * threads of their own, so the tests poll in short sleeps, up to a limit, before they assert.
 */
#include "pc/cmd/quaybox/cloud.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "common/testutil.hpp"
#include "pc/index/index.hpp"

namespace tw::quaybox {
namespace {

using namespace std::chrono_literals;

TEST(CloudStatus, TimesAndTransitions) {
  // 1714552200 is 2024-05-01T08:30:00Z. The added 500 ms must show as ".5" without trailing zeros,
  // nanoseconds show all nine digits, and a whole second shows no fraction.
  TimePoint now = TimePoint(std::chrono::seconds(1714552200)) + 500ms;
  // The clock reads now by reference, so assigning to now later moves the status's time.
  CloudReceiveStatus st([&] { return now; });
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "");
  st.MarkResult(Error::Msg("boom"));
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "2024-05-01T08:30:00.5Z");
  EXPECT_EQ(st.Snapshot().LastReceiveError, "boom");
  now = TimePoint(std::chrono::seconds(1714552201)) + std::chrono::nanoseconds(123456789);
  st.MarkResult(std::nullopt);
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "2024-05-01T08:30:01.123456789Z");
  EXPECT_EQ(st.Snapshot().LastReceiveError, "");
  now = TimePoint(std::chrono::seconds(1714552202));
  st.MarkResult(Error::Msg("again"));
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "2024-05-01T08:30:02Z");
  st.MarkEnabled(true);
  EXPECT_TRUE(st.Snapshot().Enabled && st.Snapshot().Active);
  st.MarkDisabled();
  const auto s = st.Snapshot();
  EXPECT_FALSE(s.Enabled || s.Active);
  EXPECT_EQ(s.LastReceiveError, "");
  EXPECT_EQ(s.LastReceiveAt, "2024-05-01T08:30:02Z");  // kept
}

// A task source with no tasks that counts the passes.
class EmptySource : public cloudclient::TaskSource {
 public:
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> Lists{0};
  Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken&, const std::string&) override {
    ++Lists;
    return std::vector<cloudclient::Task>{};
  }
  Status DownloadObject(const CancelToken&, const std::string&, std::uint64_t,
                        const std::function<Status(std::span<const char>)>&) override {
    // An empty listing gives a pass nothing to download or complete, so a call that gets here
    // fails.
    return Fail(Error::Msg("unused"));
  }
  Status CompleteTask(const CancelToken&, const std::string&, const std::string&) override {
    return Fail(Error::Msg("unused"));
  }
};

class Cloud : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it as the members are initialised in
  // order; it is also destroyed last, after the database and the logger.
  testing::TempDir dir;
  std::string cfgPath = dir.Sub("home/.tidewell/config.json");
  std::shared_ptr<index::DB> db = index::DB::Open(dir.Sub("idx.sqlite")).value();
  std::shared_ptr<storage::Service> store = std::make_shared<storage::Service>(dir.Path(), db);
  std::shared_ptr<logging::Logger> logger = logging::New(dir.Sub("logs"), SystemNow()).value();
  std::shared_ptr<CloudReceiveStatus> status = std::make_shared<CloudReceiveStatus>();
  std::shared_ptr<EmptySource> source = std::make_shared<EmptySource>();
  appconfig::Config cfg;

  void SetUp() override {
    cfg.PairingCode = "123456";
    // Set so that a test can tell that switching off keeps the private key while the other cloud
    // settings are cleared.
    cfg.CloudComputerPrivateKey = "kept-private";
    ASSERT_TRUE(appconfig::Save(cfgPath, cfg));
  }
  // Uses whatever source points to at the time of the call, so a test that swaps the source must
  // do so before a receiver is built. The keys are filler: no test here lists a task that would
  // need them.
  std::shared_ptr<cloudreceive::Receiver> receiver() {
    auto r = std::make_shared<cloudreceive::Receiver>();
    r->Client = source;
    r->Storage = *store;
    r->ComputerID = "comp-1";
    r->ComputerPrivateKey = e2ee::Bytes(32, 1);
    r->ComputerPublicKey = e2ee::Bytes(32, 2);
    return r;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::ifstream in(logger->Path());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Cloud, LoopRunsAtOnceThenOnItsIntervalAndLogsQuietPassesOnlyFirst) {
  CancelSource cancel;
  const auto began = std::chrono::steady_clock::now();
  std::thread loop([&] { runCloudReceiveLoop(cancel.Token(), receiver(), status, logger, 40ms); });
  // Wait for a few passes however slow the machine is, then check none came early.
  for (int i = 0; i < 1000 && source->Lists < 4; ++i) std::this_thread::sleep_for(10ms);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const int seen = source->Lists;
  cancel.Cancel();
  const auto start = std::chrono::steady_clock::now();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // cancelled without waiting a tick
  EXPECT_GE(seen, 4);
  // With 130 ms elapsed, 130 / 40 gives 3 whole ticks, so at most 4 passes may have been seen.
  EXPECT_LE(seen, elapsed / 40ms + 1);  // the first pass at once, then no more than one a tick
  const auto lines = events();
  ASSERT_EQ(lines.size(), 1u);  // only the first, empty pass
  EXPECT_NE(lines[0].find(R"("event":"cloud_receive_completed")"), std::string::npos);
  EXPECT_EQ(lines[0].find("file_size"), std::string::npos);
  EXPECT_EQ(status->Snapshot().LastReceiveError, "");
  EXPECT_NE(status->Snapshot().LastReceiveAt, "");
}

// A task source whose listing hangs until the pass is cancelled.
class HangingSource : public EmptySource {
 public:
  // Counts before it hangs, so a test can tell that a pass is inside the listing. It then waits in
  // steps of 5 ms until the token is cancelled and fails with the cancellation error.
  Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken& cancel, const std::string&) override {
    ++Lists;
    while (!cancel.WaitFor(5ms)) {
    }
    return Fail(cloudclient::ErrCancelled);
  }
};

// Covers two ways to stop a running loop: Disable, and an Enable whose setup fails. In both, the
// controller writes the status while the old pass is still unwinding, and that pass must not
// replace it with its own cancellation error.
TEST_F(Cloud, AStoppedLoopLeavesTheStatusToWhoeverStoppedIt) {
  auto hanging = std::make_shared<HangingSource>();
  source = hanging;
  for (const bool switchOff : {false, true}) {
    bool failSetup = false;
    CloudReceiveController c(
        cfgPath, cfg, store, status, logger,
        [&](const CancelToken&, const std::string&, appconfig::Config&, std::shared_ptr<storage::Service>,
            const std::string&) -> Result<CloudReceiver> {
          if (failSetup) return Fail(Error::Msg("token expired"));
          return CloudReceiver{receiver(), {}};
        },
        {});
    // Both rounds share this counter; without the reset the second round's wait would end before
    // its own pass had begun.
    hanging->Lists = 0;
    ASSERT_TRUE(c.Enable("https://relay", "tok", "user-1", "Mac"));
    for (int i = 0; i < 500 && hanging->Lists == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hanging->Lists, 1);  // the first pass hangs in its listing
    if (switchOff) {
      ASSERT_TRUE(c.Disable());
    } else {
      failSetup = true;
      // The failing setup still stops the loop that was running, and its error is what the status
      // must keep showing.
      EXPECT_FALSE(c.Enable("", "", "", "Mac"));
    }
    // Let the cancelled pass end before looking.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status->Snapshot().LastReceiveError, switchOff ? "" : "token expired");
  }
  // A pass cut off by cancellation is not logged as a failure either.
  for (const auto& l : events()) EXPECT_EQ(l.find("cloud_receive_failed"), std::string::npos) << l;
}

// Replaces both the setup and the loop with fakes: the setup records the settings it was given,
// and the loop only records its token and stays counted in running until it is cancelled. That
// shows which loop is alive after each switch.
TEST_F(Cloud, ControllerSwitchesOnAndOff) {
  std::vector<std::string> setups;
  std::atomic<int> running{0};
  std::vector<CancelToken> tokens;
  // Guards tokens, since an old and a new loop may be on different threads at the same time.
  std::mutex mu;
  bool failSetup = false;
  CloudReceiveController c(
      cfgPath, cfg, store, status, logger,
      [&](const CancelToken&, const std::string&, appconfig::Config& conf, std::shared_ptr<storage::Service>,
          const std::string& name) -> Result<CloudReceiver> {
        // Joined into one string so that a single comparison covers all the inputs; an empty
        // computer id shows as two bars in a row.
        setups.push_back(conf.CloudBaseURL + "|" + conf.CloudToken + "|" + conf.CloudUserID + "|" +
                         conf.CloudComputerID + "|" + name);
        if (failSetup) return Fail(Error::Msg("Cloud HTTP 状态码异常：401"));
        // The id is written into the configuration passed in, numbered by call: the first setup
        // gives "comp-1", which Enable must then return and save.
        conf.CloudComputerID = "comp-" + std::to_string(setups.size());
        CloudReceiver r;
        r.Receiver = receiver();
        r.Keys.Fingerprint = "fp";
        return r;
      },
      [&](CancelToken t, std::shared_ptr<cloudreceive::Receiver>, std::shared_ptr<CloudReceiveStatus>,
          std::shared_ptr<logging::Logger>) {
        {
          std::lock_guard lock(mu);
          tokens.push_back(t);
        }
        ++running;
        // Ends at cancellation; the 30 s limit keeps a loop that is not cancelled from waiting
        // forever.
        t.WaitFor(30s);
        --running;
      });

  auto id = c.Enable("https://relay", "tok", "user-1", "Mac");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ComputerID, "comp-1");
  EXPECT_EQ(id->KeyFingerprint, "fp");
  EXPECT_TRUE(status->Snapshot().Enabled && status->Snapshot().Active);
  EXPECT_EQ(appconfig::Load(cfgPath)->CloudComputerID, "comp-1");
  // Let the first loop start, so the first token recorded is its own.
  for (int i = 0; i < 200 && running != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running, 1);
  // A second enable with another user clears the computer id first and replaces the loop.
  id = c.Enable("", "", "user-2", "Mac");
  ASSERT_TRUE(id);
  // The empty URL and token kept their earlier values, while the change from user-1 to user-2
  // dropped "comp-1" before the setup ran.
  EXPECT_EQ(setups[1], "https://relay|tok|user-2||Mac");
  const auto bothStarted = [&] {
    std::lock_guard lock(mu);
    return tokens.size() == 2;
  };
  // A count of 1 alone proves nothing, as it also holds while only the first loop runs. Two
  // recorded tokens together with that count mean that the second started and the first ended.
  for (int i = 0; i < 200 && !(bothStarted() && running == 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(tokens.front().Cancelled());
  EXPECT_FALSE(tokens.back().Cancelled());

  // A failing setup: switched on but not receiving, the error shown and logged.
  failSetup = true;
  EXPECT_FALSE(c.Enable("", "", "", "Mac"));
  auto s = status->Snapshot();
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.LastReceiveError, "Cloud HTTP 状态码异常：401");
  for (int i = 0; i < 200 && running != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 0);

  ASSERT_TRUE(c.Disable());
  s = status->Snapshot();
  EXPECT_FALSE(s.Enabled || s.Active);
  const auto saved = appconfig::Load(cfgPath).value();
  EXPECT_EQ(saved.CloudBaseURL, "");
  EXPECT_EQ(saved.CloudComputerID, "");
  EXPECT_EQ(saved.CloudComputerPrivateKey, "kept-private");
  // The caller's configuration object is cleared too, not just the file.
  EXPECT_EQ(cfg.CloudToken, "");

  std::vector<std::string> names;
  for (const auto& l : events()) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"re("event":"([a-z_]+)")re"))) names.push_back(m[1]);
  }
  // Disable adds no event of its own: two successful enables and the failed one account for the
  // whole log.
  EXPECT_EQ(names, (std::vector<std::string>{"cloud_receive_enabled", "cloud_receive_enabled", "cloud_receive_setup_failed"}));
  EXPECT_NE(events()[0].find(R"("device_id":"comp-1")"), std::string::npos);
}

}  // namespace
}  // namespace tw::quaybox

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
  TimePoint now = TimePoint(std::chrono::seconds(1714552200)) + 500ms;
  CloudReceiveStatus st([&] { return now; });
  EXPECT_EQ(st.snapshot().lastReceiveAt, "");
  st.markResult(Error::msg("boom"));
  EXPECT_EQ(st.snapshot().lastReceiveAt, "2024-05-01T08:30:00.5Z");
  EXPECT_EQ(st.snapshot().lastReceiveError, "boom");
  now = TimePoint(std::chrono::seconds(1714552201)) + std::chrono::nanoseconds(123456789);
  st.markResult(std::nullopt);
  EXPECT_EQ(st.snapshot().lastReceiveAt, "2024-05-01T08:30:01.123456789Z");
  EXPECT_EQ(st.snapshot().lastReceiveError, "");
  now = TimePoint(std::chrono::seconds(1714552202));
  st.markResult(Error::msg("again"));
  EXPECT_EQ(st.snapshot().lastReceiveAt, "2024-05-01T08:30:02Z");
  st.markEnabled(true);
  EXPECT_TRUE(st.snapshot().enabled && st.snapshot().active);
  st.markDisabled();
  const auto s = st.snapshot();
  EXPECT_FALSE(s.enabled || s.active);
  EXPECT_EQ(s.lastReceiveError, "");
  EXPECT_EQ(s.lastReceiveAt, "2024-05-01T08:30:02Z");  // kept
}

// A task source with no tasks that counts the passes.
class EmptySource : public cloudclient::TaskSource {
 public:
  std::atomic<int> lists{0};
  Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken&, const std::string&) override {
    ++lists;
    return std::vector<cloudclient::Task>{};
  }
  Status DownloadObject(const CancelToken&, const std::string&, std::uint64_t,
                        const std::function<Status(std::span<const char>)>&) override {
    return fail(Error::msg("unused"));
  }
  Status CompleteTask(const CancelToken&, const std::string&, const std::string&) override {
    return fail(Error::msg("unused"));
  }
};

class Cloud : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string cfgPath = dir.sub("home/.tidewell/config.json");
  std::shared_ptr<index::DB> db = index::DB::Open(dir.sub("idx.sqlite")).value();
  std::shared_ptr<storage::Service> store = std::make_shared<storage::Service>(dir.path(), db);
  std::shared_ptr<logging::Logger> logger = logging::New(dir.sub("logs"), systemNow()).value();
  std::shared_ptr<CloudReceiveStatus> status = std::make_shared<CloudReceiveStatus>();
  std::shared_ptr<EmptySource> source = std::make_shared<EmptySource>();
  appconfig::Config cfg;

  void SetUp() override {
    cfg.PairingCode = "123456";
    cfg.CloudComputerPrivateKey = "kept-private";
    ASSERT_TRUE(appconfig::Save(cfgPath, cfg));
  }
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
    std::ifstream in(logger->path());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Cloud, LoopRunsAtOnceThenOnItsIntervalAndLogsQuietPassesOnlyFirst) {
  CancelSource cancel;
  const auto began = std::chrono::steady_clock::now();
  std::thread loop([&] { runCloudReceiveLoop(cancel.token(), receiver(), status, logger, 40ms); });
  // Wait for a few passes however slow the machine is, then check none came early.
  for (int i = 0; i < 1000 && source->lists < 4; ++i) std::this_thread::sleep_for(10ms);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const int seen = source->lists;
  cancel.cancel();
  const auto start = std::chrono::steady_clock::now();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // cancelled without waiting a tick
  EXPECT_GE(seen, 4);
  EXPECT_LE(seen, elapsed / 40ms + 1);  // the first pass at once, then no more than one a tick
  const auto lines = events();
  ASSERT_EQ(lines.size(), 1u);  // only the first, empty pass
  EXPECT_NE(lines[0].find(R"("event":"cloud_receive_completed")"), std::string::npos);
  EXPECT_EQ(lines[0].find("file_size"), std::string::npos);
  EXPECT_EQ(status->snapshot().lastReceiveError, "");
  EXPECT_NE(status->snapshot().lastReceiveAt, "");
}

// A task source whose listing hangs until the pass is cancelled.
class HangingSource : public EmptySource {
 public:
  Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken& cancel, const std::string&) override {
    ++lists;
    while (!cancel.waitFor(5ms)) {
    }
    return fail(cloudclient::ErrCancelled);
  }
};

TEST_F(Cloud, AStoppedLoopLeavesTheStatusToWhoeverStoppedIt) {
  auto hanging = std::make_shared<HangingSource>();
  source = hanging;
  for (const bool switchOff : {false, true}) {
    bool failSetup = false;
    CloudReceiveController c(
        cfgPath, cfg, store, status, logger,
        [&](const CancelToken&, const std::string&, appconfig::Config&, std::shared_ptr<storage::Service>,
            const std::string&) -> Result<CloudReceiver> {
          if (failSetup) return fail(Error::msg("token expired"));
          return CloudReceiver{receiver(), {}};
        },
        {});
    hanging->lists = 0;
    ASSERT_TRUE(c.enable("https://relay", "tok", "user-1", "Mac"));
    for (int i = 0; i < 500 && hanging->lists == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hanging->lists, 1);  // the first pass hangs in its listing
    if (switchOff) {
      ASSERT_TRUE(c.disable());
    } else {
      failSetup = true;
      EXPECT_FALSE(c.enable("", "", "", "Mac"));
    }
    // Let the cancelled pass end before looking.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(status->snapshot().lastReceiveError, switchOff ? "" : "token expired");
  }
  for (const auto& l : events()) EXPECT_EQ(l.find("cloud_receive_failed"), std::string::npos) << l;
}

TEST_F(Cloud, ControllerSwitchesOnAndOff) {
  std::vector<std::string> setups;
  std::atomic<int> running{0};
  std::vector<CancelToken> tokens;
  std::mutex mu;
  bool failSetup = false;
  CloudReceiveController c(
      cfgPath, cfg, store, status, logger,
      [&](const CancelToken&, const std::string&, appconfig::Config& conf, std::shared_ptr<storage::Service>,
          const std::string& name) -> Result<CloudReceiver> {
        setups.push_back(conf.CloudBaseURL + "|" + conf.CloudToken + "|" + conf.CloudUserID + "|" +
                         conf.CloudComputerID + "|" + name);
        if (failSetup) return fail(Error::msg("Cloud HTTP 状态码异常：401"));
        conf.CloudComputerID = "comp-" + std::to_string(setups.size());
        CloudReceiver r;
        r.receiver = receiver();
        r.keys.Fingerprint = "fp";
        return r;
      },
      [&](CancelToken t, std::shared_ptr<cloudreceive::Receiver>, std::shared_ptr<CloudReceiveStatus>,
          std::shared_ptr<logging::Logger>) {
        {
          std::lock_guard lock(mu);
          tokens.push_back(t);
        }
        ++running;
        t.waitFor(30s);
        --running;
      });

  auto id = c.enable("https://relay", "tok", "user-1", "Mac");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->computerID, "comp-1");
  EXPECT_EQ(id->keyFingerprint, "fp");
  EXPECT_TRUE(status->snapshot().enabled && status->snapshot().active);
  EXPECT_EQ(appconfig::Load(cfgPath)->CloudComputerID, "comp-1");
  // Let the first loop start, so the first token recorded is its own.
  for (int i = 0; i < 200 && running != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running, 1);
  // A second enable with another user clears the computer id first and replaces the loop.
  id = c.enable("", "", "user-2", "Mac");
  ASSERT_TRUE(id);
  EXPECT_EQ(setups[1], "https://relay|tok|user-2||Mac");
  const auto bothStarted = [&] {
    std::lock_guard lock(mu);
    return tokens.size() == 2;
  };
  for (int i = 0; i < 200 && !(bothStarted() && running == 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(tokens.front().cancelled());
  EXPECT_FALSE(tokens.back().cancelled());

  // A failing setup: switched on but not receiving, the error shown and logged.
  failSetup = true;
  EXPECT_FALSE(c.enable("", "", "", "Mac"));
  auto s = status->snapshot();
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.lastReceiveError, "Cloud HTTP 状态码异常：401");
  for (int i = 0; i < 200 && running != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 0);

  ASSERT_TRUE(c.disable());
  s = status->snapshot();
  EXPECT_FALSE(s.enabled || s.active);
  const auto saved = appconfig::Load(cfgPath).value();
  EXPECT_EQ(saved.CloudBaseURL, "");
  EXPECT_EQ(saved.CloudComputerID, "");
  EXPECT_EQ(saved.CloudComputerPrivateKey, "kept-private");
  EXPECT_EQ(cfg.CloudToken, "");

  std::vector<std::string> names;
  for (const auto& l : events()) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"re("event":"([a-z_]+)")re"))) names.push_back(m[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cloud_receive_enabled", "cloud_receive_enabled", "cloud_receive_setup_failed"}));
  EXPECT_NE(events()[0].find(R"("device_id":"comp-1")"), std::string::npos);
}

}  // namespace
}  // namespace tw::quaybox

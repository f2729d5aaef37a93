/*
 * Checks the receive status, the account merge rules, the receive loop and the controller that
 * starts and stops it. The Cloud fixture builds a real configuration store, storage, index and
 * logger in a temporary directory, while the relay is replaced by task sources that return nothing
 * or hang, or by a loopback socket. Controller tests pass in their own setup function, and some
 * their own loop, then watch the status, the saved file and the event log. Since loops run on
 * their own threads, the tests poll with an upper limit before they check.
 */
#include "pc/cloudreceive/controller.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <fstream>
#include <regex>

#include "common/testutil.hpp"
#include "pc/cloudclient/transporterrors.hpp"
#include "pc/cloudreceive/error_code.hpp"
#include "pc/cloudreceive/receive_loop.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"

namespace tw::cloudreceive {
namespace {

using namespace std::chrono_literals;

// A TCP socket on a free loopback port, and that port's URL; the caller
// closes it (nothing listens there then) or listens on it (nothing answers).
int loopbackSocket(std::string& url) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so bind picks a free one, and getsockname then reads
  // back which it was.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  return fd;
}

// The clock is a lambda over now, so each step sets its own time. 1714552200 is
// 2024-05-01T08:30:00Z; the fraction is printed without trailing zeros, so 500 ms gives ".5",
// 123456789 ns gives all nine digits, and a whole second gives none.
TEST(CloudStatus, TimesAndTransitions) {
  TimePoint now = TimePoint(std::chrono::seconds(1714552200)) + 500ms;
  ReceiveStatus st([&] { return now; });
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "");
  st.MarkResult(Error::Msg("boom"));
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "2024-05-01T08:30:00.5Z");
  EXPECT_EQ(st.Snapshot().LastReceiveError, "boom");
  now = TimePoint(std::chrono::seconds(1714552201)) + std::chrono::nanoseconds(123456789);
  // An empty result is a success: it moves the time forward and clears the earlier error.
  st.MarkResult(std::nullopt);
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "2024-05-01T08:30:01.123456789Z");
  EXPECT_EQ(st.Snapshot().LastReceiveError, "");
  now = TimePoint(std::chrono::seconds(1714552202));
  st.MarkResult(Error::Msg("again"));
  EXPECT_EQ(st.Snapshot().LastReceiveAt, "2024-05-01T08:30:02Z");
  st.MarkEnabled(true);
  EXPECT_TRUE(st.Snapshot().Enabled && st.Snapshot().Active);
  // Switching off drops the error but not the time of the last pass.
  st.MarkDisabled();
  const auto s = st.Snapshot();
  EXPECT_FALSE(s.Enabled || s.Active);
  EXPECT_EQ(s.LastReceiveError, "");
  EXPECT_EQ(s.LastReceiveAt, "2024-05-01T08:30:02Z");  // kept
}

// The status gives each recorded failure a code from the kinds it carries,
// whatever its text says.
TEST(CloudStatus, ErrorCodeFollowsTheKindNotTheText) {
  // A relay address where nothing listens.
  std::string url;
  // The socket is bound to learn a free port and closed without ever listening, so the connection
  // below is refused.
  const int fd = loopbackSocket(url);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto refused = cloudclient::New(url, "tok").ListTasks(CancelToken::Never(), "comp-1");
  ASSERT_FALSE(refused);

  struct Case {
    const char* Name;
    std::optional<Error> Err;
    std::string_view Code;
  };
  // The wrapped case shows that added context keeps the kind. "Object gone" is a 404 like the
  // unknown computer, yet must come out as a plain failure, which depends on the order of the
  // checks in ErrorCodeOf. The last case has text that sounds like several kinds but carries none.
  const Case cases[] = {
      {"none", std::nullopt, ""},
      {"refused", refused.error(), kErrorUnreachable},
      {"refused, wrapped", Error::Wrap("list tasks", refused.error()), kErrorUnreachable},
      {"computer unknown", cloudclient::APIError{404, "not_found", "computer not found"}.AsError(),
       kErrorComputerUnknown},
      {"invalid request", cloudclient::APIError{400, "invalid_request", "Invalid request"}.AsError(),
       kErrorComputerUnknown},
      {"object gone", cloudclient::APIError{404, "object_not_found", "object not found"}.AsError(), kErrorFailed},
      {"other reply", cloudclient::APIError{500, "internal", "internal failure"}.AsError(), kErrorFailed},
      {"words alone", Error::Msg("task not found: connection refused, timed out, offline"), kErrorFailed},
  };
  ReceiveStatus st;
  for (const Case& c : cases) {
    st.MarkResult(c.Err);
    EXPECT_EQ(st.Snapshot().LastReceiveErrorCode, c.Code) << c.Name;
    EXPECT_EQ(st.Snapshot().LastReceiveError, c.Err ? c.Err->Text() : "") << c.Name;
  }
  // The code must go together with the error text when receiving is switched off.
  st.MarkResult(Error::Msg("boom"));
  st.MarkDisabled();
  EXPECT_EQ(st.Snapshot().LastReceiveErrorCode, "");
}

TEST(CloudAccount, MergeRules) {
  const struct {
    std::string StoredUser, StoredComputer;
    std::string URL, Token, Computer, User;
    std::string WantUser, WantComputer;
  } cases[] = {
      {"u1", "c1", "", "", "", "u1", "u1", "c1"},   // same user keeps the computer
      {"u1", "c1", "", "", "", "u2", "u2", ""},     // another user clears it
      {"u1", "c1", "", "", "c9", "u2", "u2", "c9"}, // unless a computer id is given
      {"", "c1", "", "", "", "u2", "u2", "c1"},     // no stored user: nothing to clear
      {"u1", "c1", "", "", "", "", "u1", "c1"},     // empty flags change nothing
  };
  for (const auto& c : cases) {
    appconfig::Config cfg;
    cfg.CloudUserID = c.StoredUser;
    cfg.CloudComputerID = c.StoredComputer;
    cfg.CloudBaseURL = "https://old";
    // URL and Token are empty in each row, so the stored base URL must survive whichever user or
    // computer is given.
    MergeAccount(cfg, {.BaseURL = c.URL, .Token = c.Token, .UserID = c.User, .ComputerID = c.Computer});
    EXPECT_EQ(cfg.CloudUserID, c.WantUser);
    EXPECT_EQ(cfg.CloudComputerID, c.WantComputer);
    EXPECT_EQ(cfg.CloudBaseURL, "https://old");
  }
  // The opposite case: values that are given replace what is stored, here starting from an empty
  // configuration.
  appconfig::Config cfg;
  MergeAccount(cfg, {.BaseURL = "https://new", .Token = "tok"});
  EXPECT_EQ(cfg.CloudBaseURL, "https://new");
  EXPECT_EQ(cfg.CloudToken, "tok");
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
    // With an empty listing there is no task to download or complete, so a call here would turn up
    // as a failed pass.
    return Fail(Error::Msg("unused"));
  }
  Status CompleteTask(const CancelToken&, const std::string&, const std::string&) override {
    return Fail(Error::Msg("unused"));
  }
};

// Members are initialised in the order they are declared, and the later ones use the earlier: dir
// comes before the paths, db before store, and cfgPath and initial before config. Moving one up
// would have it read a member that is not built yet.
class Cloud : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string cfgPath = dir.Sub("home/.tidewell/config.json");
  std::shared_ptr<index::DB> db = index::DB::Open(dir.Sub("idx.sqlite")).value();
  std::shared_ptr<storage::Service> store = std::make_shared<storage::Service>(dir.Path(), db);
  std::shared_ptr<logging::Logger> logger = logging::New(dir.Sub("logs"), SystemNow()).value();
  std::shared_ptr<ReceiveStatus> status = std::make_shared<ReceiveStatus>();
  std::shared_ptr<EmptySource> source = std::make_shared<EmptySource>();
  // The private key is a marker: the switch-off test looks for it in the saved file to see that
  // the key pair outlives the account.
  appconfig::Config initial = [] {
    appconfig::Config c;
    c.PairingCode = "123456";
    c.CloudComputerPrivateKey = "kept-private";
    return c;
  }();
  appconfig::Store config{cfgPath, initial};

  // Puts the same configuration on disk as the store holds in memory, so both start out equal.
  void SetUp() override { ASSERT_TRUE(appconfig::Save(cfgPath, initial)); }
  // Without a loop argument Run stays empty, and the Controller then falls back to the real
  // RunLoop.
  Controller::Parts parts(Controller::Setup setup, Controller::Loop loop = {}) {
    return {.Store = store, .Status = status, .Logger = logger, .SetUp = std::move(setup), .Run = std::move(loop)};
  }
  // Takes source as it is at the time of the call, so a test that wants another source must assign
  // it before Enable.
  std::shared_ptr<Receiver> receiver() {
    auto r = std::make_shared<Receiver>();
    r->Client = source;
    r->Storage = *store;
    r->ComputerID = "comp-1";
    r->ComputerPrivateKey = e2ee::Bytes(32, 1);
    r->ComputerPublicKey = e2ee::Bytes(32, 2);
    return r;
  }
  // One string for each line of the log file, in the order written.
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
  // Calls RunLoop directly, without a Controller, to give it a 40 ms interval.
  std::thread loop([&] { RunLoop(cancel.Token(), receiver(), status, logger, 40ms); });
  // Wait for a few passes however slow the machine is, then check none came early.
  for (int i = 0; i < 1000 && source->Lists < 4; ++i) std::this_thread::sleep_for(10ms);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const int seen = source->Lists;
  cancel.Cancel();
  const auto start = std::chrono::steady_clock::now();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // cancelled without waiting a tick
  EXPECT_GE(seen, 4);
  // Four passes need three full intervals: 120 ms / 40 ms + 1 = 4. A loop that did not wait
  // between passes would go far over this.
  EXPECT_LE(seen, elapsed / 40ms + 1);  // the first pass at once, then no more than one a tick
  const auto lines = events();
  // At least four passes ran, so a second line would mean that later empty passes are logged too.
  ASSERT_EQ(lines.size(), 1u);  // only the first, empty pass
  EXPECT_NE(lines[0].find(R"("event":"cloud_receive_completed")"), std::string::npos);
  EXPECT_EQ(lines[0].find("file_size"), std::string::npos);
  EXPECT_EQ(status->Snapshot().LastReceiveError, "");
  EXPECT_NE(status->Snapshot().LastReceiveAt, "");
}

// A task source whose listing hangs until the pass is cancelled.
class HangingSource : public EmptySource {
 public:
  Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken& cancel, const std::string&) override {
    ++Lists;
    // WaitFor returns true once the token is cancelled, so this leaves the loop within about 5 ms
    // of the cancel and never by itself.
    while (!cancel.WaitFor(5ms)) {
    }
    return Fail(cloudclient::ErrCancelled);
  }
};

// A cancelled pass still returns an error, after the status already belongs to whoever cancelled
// it. That late error must neither overwrite the newer state nor be logged as a failed receive.
TEST_F(Cloud, AStoppedLoopLeavesTheStatusToWhoeverStoppedIt) {
  auto hanging = std::make_shared<HangingSource>();
  source = hanging;
  // The first round replaces the loop through an Enable whose setup fails, the second stops it
  // through Disable. Each round has its own Controller, whose destructor joins the loop, so no
  // pass from the first round counts in the second.
  for (const bool switchOff : {false, true}) {
    // Declared before the controller, because the setup lambda refers to it.
    bool failSetup = false;
    Controller c(config, parts([&](const CancelToken&, appconfig::Store&, std::shared_ptr<storage::Service>,
                                   const std::string&) -> Result<ReadyReceiver> {
      if (failSetup) return Fail(Error::Msg("token expired"));
      return ReadyReceiver{receiver(), {}};
    }));
    // The source is shared by both rounds, so the count has to start again from zero.
    hanging->Lists = 0;
    ASSERT_TRUE(c.Enable({.BaseURL = "https://relay", .Token = "tok", .UserID = "user-1"}, "Mac"));
    for (int i = 0; i < 500 && hanging->Lists == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(hanging->Lists, 1);  // the first pass hangs in its listing
    if (switchOff) {
      ASSERT_TRUE(c.Disable());
    } else {
      failSetup = true;
      EXPECT_FALSE(c.Enable({}, "Mac"));
    }
    // Let the cancelled pass end before looking.
    std::this_thread::sleep_for(100ms);
    // Had the cancelled pass recorded its result, its own error would stand here instead of the
    // empty text or the setup's.
    EXPECT_EQ(status->Snapshot().LastReceiveError, switchOff ? "" : "token expired");
  }
  // The log is shared too, so this covers both rounds. The failed setup is logged under a
  // different event name.
  for (const auto& l : events()) EXPECT_EQ(l.find("cloud_receive_failed"), std::string::npos) << l;
}

// Walks one controller through switching on, switching to another user, a failing setup and
// switching off. The replacement loop records its token and waits on it, so the test can tell
// which loop was cancelled and how many still run.
TEST_F(Cloud, ControllerSwitchesOnAndOff) {
  std::vector<std::string> setups;
  std::atomic<int> running{0};
  std::vector<CancelToken> tokens;
  // Guards tokens, which the loop threads append to. setups needs no lock, as the setup runs
  // inside Enable on the test's own thread.
  std::mutex mu;
  bool failSetup = false;
  Controller c(
      config,
      parts(
          [&](const CancelToken&, appconfig::Store& store, std::shared_ptr<storage::Service>,
              const std::string& name) -> Result<ReadyReceiver> {
            const appconfig::Config conf = store.Running();
            // Records the configuration as the setup finds it, which shows that the account was
            // merged before the setup ran.
            setups.push_back(conf.CloudBaseURL + "|" + conf.CloudToken + "|" + conf.CloudUserID + "|" +
                             conf.CloudComputerID + "|" + name);
            if (failSetup) return Fail(Error::Msg("Cloud HTTP 状态码异常：401"));
            // The number of setups so far makes the ID, so the first Enable yields comp-1. It is
            // set in the running configuration alone; Enable's own save puts it in the file.
            store.EditRunning([&](appconfig::Config& c) { c.CloudComputerID = "comp-" + std::to_string(setups.size()); });
            ReadyReceiver r;
            r.Receiver = receiver();
            r.Keys.Fingerprint = "fp";
            return r;
          },
          [&](CancelToken t, std::shared_ptr<Receiver>, std::shared_ptr<ReceiveStatus>,
              std::shared_ptr<logging::Logger>) {
            {
              std::lock_guard lock(mu);
              tokens.push_back(t);
            }
            ++running;
            // Ends at the cancel; the 30 s are a limit in case none comes.
            t.WaitFor(30s);
            --running;
          }));

  auto id = c.Enable({.BaseURL = "https://relay", .Token = "tok", .UserID = "user-1"}, "Mac");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ComputerID, "comp-1");
  EXPECT_EQ(id->KeyFingerprint, "fp");
  EXPECT_TRUE(status->Snapshot().Enabled && status->Snapshot().Active);
  EXPECT_EQ(appconfig::Load(cfgPath)->CloudComputerID, "comp-1");
  // Let the first loop start, so the first token recorded is its own.
  for (int i = 0; i < 200 && running != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(running, 1);
  // A second enable with another user clears the computer id first and replaces the loop.
  id = c.Enable({.UserID = "user-2"}, "Mac");
  ASSERT_TRUE(id);
  // Only the user was given, so URL and token come from the first Enable. The computer field is
  // empty because comp-1 belonged to user-1 and the merge cleared it before the setup.
  EXPECT_EQ(setups[1], "https://relay|tok|user-2||Mac");
  const auto bothStarted = [&] {
    std::lock_guard lock(mu);
    return tokens.size() == 2;
  };
  // A running count of 1 is not enough here: it also holds while the old loop is still up and the
  // new one has not begun. Both tokens must have been recorded as well.
  for (int i = 0; i < 200 && !(bothStarted() && running == 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running, 1);
  EXPECT_TRUE(tokens.front().Cancelled());
  EXPECT_FALSE(tokens.back().Cancelled());

  // A failing setup: switched on but not receiving, the error shown and logged.
  failSetup = true;
  // An empty account keeps the stored one, so this is a plain retry that fails in the setup.
  EXPECT_FALSE(c.Enable({}, "Mac"));
  auto s = status->Snapshot();
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.LastReceiveError, "Cloud HTTP 状态码异常：401");
  for (int i = 0; i < 200 && running != 0; ++i) std::this_thread::sleep_for(10ms);
  // The old loop was stopped before the setup was tried, so after the failure none is left
  // running.
  EXPECT_EQ(running, 0);

  ASSERT_TRUE(c.Disable());
  s = status->Snapshot();
  EXPECT_FALSE(s.Enabled || s.Active);
  // Read back from the file, to show that the account was cleared on disk and not just in memory,
  // with the key left in place.
  const auto saved = appconfig::Load(cfgPath).value();
  EXPECT_EQ(saved.CloudBaseURL, "");
  EXPECT_EQ(saved.CloudComputerID, "");
  EXPECT_EQ(saved.CloudComputerPrivateKey, "kept-private");
  EXPECT_EQ(config.Running().CloudToken, "");

  std::vector<std::string> names;
  for (const auto& l : events()) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"re("event":"([a-z_]+)")re"))) names.push_back(m[1]);
  }
  // One event for each Enable, in order; switching off writes none.
  EXPECT_EQ(names, (std::vector<std::string>{"cloud_receive_enabled", "cloud_receive_enabled", "cloud_receive_setup_failed"}));
  EXPECT_NE(events()[0].find(R"("device_id":"comp-1")"), std::string::npos);
}

// A configuration write (the pairing code replaced) goes through while a
// setup waits on the relay, and neither undoes the other.
TEST_F(Cloud, ConfigWritesDoNotWaitForASetup) {
  // inSetup tells the test that the setup has been entered, and release lets it go on. Between the
  // two, Enable is held in its setup for as long as the test wants.
  std::promise<void> inSetup;
  std::promise<void> release;
  auto released = release.get_future().share();
  Controller c(config, parts([&](const CancelToken&, appconfig::Store& store, std::shared_ptr<storage::Service>,
                                 const std::string&) -> Result<ReadyReceiver> {
    inSetup.set_value();
    released.wait();
    // Saves after the pairing code was replaced. Writing back a copy of the configuration taken
    // before the wait would bring the old code back.
    TW_RETURN_IF_ERROR(store.Save([](appconfig::Config& c) { c.CloudComputerID = "comp-9"; }));
    return ReadyReceiver{receiver(), {}};
  }));
  auto enabled = std::async(std::launch::async, [&] {
    return c.Enable({.BaseURL = "https://relay", .Token = "tok", .UserID = "user-1"}, "Mac");
  });
  inSetup.get_future().wait();
  // Runs on another thread so that a blocked write shows up as a timeout and does not hang the
  // test.
  auto rotated = std::async(std::launch::async, [&] {
    return config.Update([](appconfig::Config& cfg) { cfg.PairingCode = "654321"; });
  });
  const bool wentThrough = rotated.wait_for(10s) == std::future_status::ready;
  // Released before the assertion. A failing ASSERT returns at once, and the destructor of enabled
  // would then wait for a setup that nobody lets go.
  release.set_value();
  ASSERT_TRUE(wentThrough) << "the pairing code waited for the relay";
  EXPECT_TRUE(rotated.get());
  ASSERT_TRUE(enabled.get());
  // All three values must be in the file: the code written during the setup, the ID the setup
  // saved, and the token merged before it.
  const auto saved = appconfig::Load(cfgPath).value();
  EXPECT_EQ(saved.PairingCode, "654321");
  EXPECT_EQ(saved.CloudComputerID, "comp-9");
  EXPECT_EQ(saved.CloudToken, "tok");
}

// The address space the process has mapped, in KiB.
long mappedKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // "VmSize:" is seven characters long; stol skips the blanks after it and stops at the unit.
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// Each switch-on starts a loop thread; one that has ended is joined, so
// switching on and off again and again keeps no dead thread's stack.
TEST_F(Cloud, SwitchingOnAndOffKeepsNoFinishedThreads) {
  Controller c(config, parts(
                            [&](const CancelToken&, appconfig::Store& store, std::shared_ptr<storage::Service>,
                                const std::string&) -> Result<ReadyReceiver> {
                              store.EditRunning([](appconfig::Config& c) { c.CloudComputerID = "comp-1"; });
                              return ReadyReceiver{receiver(), {}};
                            },
                            [](CancelToken t, std::shared_ptr<Receiver>, std::shared_ptr<ReceiveStatus>,
                               std::shared_ptr<logging::Logger>) { t.WaitFor(30s); }));
  // The loop cancelled by Disable is not joined there but by the next Enable, provided it has
  // ended by then. The short sleep makes that likely; one that is late is picked up in a later
  // cycle.
  const auto cycle = [&] {
    ASSERT_TRUE(c.Enable({.BaseURL = "https://relay", .Token = "tok", .UserID = "user-1"}, "Mac"));
    ASSERT_TRUE(c.Disable());
    std::this_thread::sleep_for(2ms);  // the stopped loop ends
  };
  // A few cycles first, so that memory mapped once at the start is already in the baseline.
  for (int i = 0; i < 5; ++i) cycle();
  const long before = mappedKiB();
  constexpr int kCycles = 60;
  for (int i = 0; i < kCycles; ++i) cycle();
  // A thread's stack is 8 MiB: sixty of them kept would be 480 MiB.
  EXPECT_LT(mappedKiB() - before, 64L * 1024) << "KiB mapped after " << kCycles << " switch-ons";
}

// Stopping cancels a setup waiting on the relay and a loop waiting on it,
// without waiting for either to give up by itself.
TEST_F(Cloud, StopEndsAStalledSetupAndAStalledLoop) {
  auto hanging = std::make_shared<HangingSource>();
  source = hanging;
  // Atomic because the second Enable runs its setup on another thread.
  std::atomic<bool> stallSetup{false};
  Controller c(config, parts([&](const CancelToken& cancel, appconfig::Store& store, std::shared_ptr<storage::Service>,
                                 const std::string&) -> Result<ReadyReceiver> {
    store.EditRunning([](appconfig::Config& c) { c.CloudComputerID = "comp-1"; });
    if (stallSetup) {
      // Far longer than the 2 s allowed below, so the test passes only if Stop's cancel reaches
      // the setup.
      cancel.WaitFor(600s);
      return Fail(cloudclient::ErrCancelled);
    }
    return ReadyReceiver{receiver(), {}};
  }));
  ASSERT_TRUE(c.Enable({.BaseURL = "https://relay", .Token = "tok", .UserID = "user-1"}, "Mac"));
  for (int i = 0; i < 500 && hanging->Lists == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hanging->Lists, 1);  // the loop hangs in its listing
  stallSetup = true;
  // This Enable holds the controller's lock while its setup waits, so Stop has to cancel the setup
  // before it asks for that lock, or the two would wait on each other.
  std::thread enabling([&] { EXPECT_FALSE(c.Enable({}, "Mac")); });
  std::this_thread::sleep_for(200ms);  // the second setup hangs too
  const auto start = std::chrono::steady_clock::now();
  c.Stop();
  enabling.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The closing token stays cancelled, so Enable fails before it calls the setup.
  EXPECT_FALSE(c.Enable({.BaseURL = "https://relay", .Token = "tok", .UserID = "user-1"}, "Mac"));  // stopped for good
}

// A pass whose relay call stalls says so in the loopback status, and stops
// saying so once the call is over.
TEST_F(Cloud, AStalledPassShowsInTheQueueStatus) {
  // A listener that never answers.
  std::string url;
  const int fd = loopbackSocket(url);
  ASSERT_GE(fd, 0);
  // The kernel completes connections for a listening socket even though accept is never called.
  // The client therefore connects and sends its request, then waits for a reply.
  ASSERT_EQ(::listen(fd, 8), 0);
  // The notice comes after 200 ms, while the 60 s limit keeps the client from giving up during the
  // test.
  auto client = std::make_shared<cloudclient::Client>(cloudclient::New(
      url, "tok", cloudclient::Options{.NoProgressLimit = 60s, .StallNotice = 200ms, .Resolve = {}}));
  Controller c(config, parts([&](const CancelToken&, appconfig::Store& store, std::shared_ptr<storage::Service>,
                                 const std::string&) -> Result<ReadyReceiver> {
    store.EditRunning([](appconfig::Config& c) { c.CloudComputerID = "comp-1"; });
    auto r = receiver();
    // A real Client in place of the fixture's source: Enable attaches its stall observer just to a
    // receiver whose client is of this type.
    r->Client = client;
    return ReadyReceiver{r, {}};
  }));
  ASSERT_TRUE(c.Enable({.BaseURL = url, .Token = "tok", .UserID = "user-1"}, "Mac"));
  QueueSnapshot q;
  for (int i = 0; i < 500 && q.WaitingFor.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    q = status->Queue();
  }
  // The path carries the ComputerID that receiver() sets.
  EXPECT_EQ(q.WaitingFor, "GET /api/v1/computers/comp-1/tasks");
  EXPECT_NE(q.WaitingSince, "");
  // Cancels the loop's token, which ends the stalled call long before its 60 s limit; the waiting
  // entry must then disappear.
  ASSERT_TRUE(c.Disable());
  for (int i = 0; i < 200 && !status->Queue().WaitingFor.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status->Queue().WaitingFor, "");
  // Joins the loop's thread before the listener it talks to is closed.
  c.Stop();
  ::close(fd);
}

}  // namespace
}  // namespace tw::cloudreceive

// The engine binary as a user runs it: exit codes, console output, the
// configuration file, the event log and the index it leaves behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/fsutil.hpp"
#include "common/json.hpp"
#include "common/testhttp.hpp"
#include "common/testproc.hpp"
#include "common/testutil.hpp"
#include "pc/appconfig/appconfig.hpp"
#include "pc/cmd/quaybox/run.hpp"
#include "pc/runtime/target_wait.hpp"

namespace tw::quaybox {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class Engine : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir target;
  std::string cfgPath = home.Sub(".tidewell/config.json");

  testing::Env env() const {
    // No scutil on PATH; the public address is asked of a closed local port;
    // no D-Bus system bus, so no avahi-daemon either; no service manager.
    return {{"HOME", home.Path()},
            {"NOTIFY_SOCKET", ""},
            {"TIDEWELL_PUBLIC_IP_URL", "http://127.0.0.1:1/"},
            {"PATH", "/usr/bin:/bin"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.Sub("no-bus")}};
  }
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), QUAYBOX_BIN);
    return args;
  }
  testing::Ran runEngine(std::vector<std::string> args, const std::string& cwd = "") const {
    return testing::RunToEnd(argv(std::move(args)), env(), cwd);
  }
  std::string configText() const { return ReadFile(cfgPath, 1 << 20).value_or(""); }
  appconfig::Config config() const { return appconfig::Load(cfgPath).value(); }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(home.Sub(".tidewell/logs"))) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }
  static mode_t mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
};

TEST_F(Engine, VersionWinsOverEverythingAndTouchesNothing) {
  const auto r = runEngine({"--target-dir", "/nonexistent", "--reset-binding", "-version"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, "0.1.0\n");
  EXPECT_EQ(r.Err, "");
  EXPECT_FALSE(fs::exists(home.Sub(".tidewell")));
}

TEST_F(Engine, ParseErrorsAndHelpExitOne) {
  const struct {
    std::vector<std::string> Args;
    std::string FirstLine;
  } cases[] = {
      {{"-h"}, "Usage of quaybox:"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--listen-port", "x"}, "invalid value \"x\" for flag -listen-port: parse error"},
  };
  for (const auto& c : cases) {
    const auto r = runEngine(c.Args);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), c.FirstLine);
    for (const char* flag : {"-target-dir string", "-listen-port int", "-cloud-receive-once bool",
                             "-disable-cloud-receive bool", "-cloud-computer-name string"}) {
      EXPECT_NE(r.Err.find(flag), std::string::npos) << flag;
    }
  }
  EXPECT_FALSE(fs::exists(home.Sub(".tidewell")));
}

TEST_F(Engine, DisableCloudReceive) {
  auto r = runEngine({"--disable-cloud-receive"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, "远程同步接收已关闭 / Cloud receive disabled\n");
  EXPECT_FALSE(fs::exists(home.Sub(".tidewell")));

  appconfig::Config cfg;
  cfg.PairingCode = "123456";
  cfg.CloudBaseURL = "https://relay";
  cfg.CloudToken = "secret";
  cfg.CloudComputerPrivateKey = "key";
  ASSERT_TRUE(appconfig::Save(cfgPath, cfg));
  r = runEngine({"--disable-cloud-receive", "--target-dir", "/nonexistent"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(config().CloudToken, "");
  EXPECT_EQ(config().CloudComputerPrivateKey, "key");

  std::ofstream(cfgPath) << "{broken";
  r = runEngine({"--disable-cloud-receive"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("关闭远程同步失败 / Failed to disable Cloud receive: invalid JSON", 0), 0u) << r.Err;
}

// Failures that only a change of the configuration mends exit with their own
// status, on which the user unit does not restart; the others with 1.
TEST_F(Engine, StartUpFailuresPrintTheirPair) {
  // First launch without a target: the configuration exists afterwards anyway.
  auto r = runEngine({});
  EXPECT_EQ(r.Code, kExitConfig);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "首次启动必须指定保存目录 / First launch requires --target-dir\n");
  EXPECT_TRUE(fs::exists(cfgPath));
  EXPECT_EQ(mode(cfgPath), 0600u);
  EXPECT_EQ(mode(home.Sub(".tidewell")), 0700u);

  // A regular file as target is refused and never stored.
  std::ofstream(target.Sub("file")) << "x";
  r = runEngine({"--target-dir", target.Sub("file")});
  EXPECT_EQ(r.Code, kExitConfig);
  EXPECT_EQ(r.Err, "保存目录不可用 / Target directory is not usable: target path is not a directory\n");
  EXPECT_EQ(config().LastTargetDir, "");

  // A missing one may be a disk not mounted yet.
  r = runEngine({"--target-dir", target.Sub("missing")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "保存目录不可用 / Target directory is not usable: stat " + target.Sub("missing") +
                       ": no such file or directory\n");

  // An invalid configuration is reported and left as it is.
  std::ofstream(cfgPath) << R"({"pairing_code":"12"})";
  r = runEngine({"--target-dir", target.Path()});
  EXPECT_EQ(r.Code, kExitConfig);
  EXPECT_EQ(r.Err, "配置文件无效 / Invalid config file: pairing_code must be six digits\n");
  EXPECT_EQ(configText(), R"({"pairing_code":"12"})");
}

TEST_F(Engine, ServiceRunsUntilSignalledAndLeavesItsFiles) {
  testing::Child engine(argv({"--target-dir", target.Path(), "--listen-port", "0"}), env());
  ASSERT_TRUE(engine.WaitForOutput("Press Ctrl+C to stop\n", seconds(20))) << engine.Out() << engine.Err();

  const appconfig::Config cfg = config();
  EXPECT_EQ(cfg.LastTargetDir, target.Path());
  const std::string port = std::to_string(cfg.ListenPort);
  const std::string want =
      "同步服务已启动 / Sync service started\n"
      "版本 / Version: 0.1.0\n"
      "保存目录 / Target directory: " + target.Path() + "\n"
      "监听地址 / Listen address: 0.0.0.0:" + port + "\n"
      "局域网地址 / LAN address: \\S+\n"
      "公网地址 / Public address: 未检测到\n"
      "管理页面 / Admin page: http://127.0.0.1:" + port + "/admin\n"
      "局域网名称 / mDNS service: Tidewell-[A-Za-z0-9-]+\n"
      "日志目录 / Log directory: " + home.Sub(".tidewell/logs") + "\n"
      "按 Ctrl[+]C 停止服务 / Press Ctrl[+]C to stop\n";
  EXPECT_TRUE(std::regex_match(engine.Out(), std::regex(want))) << engine.Out();

  // Two signals at once: the second must not cut the shutdown short.
  engine.Signal(SIGTERM);
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 0);
  EXPECT_EQ(engine.Out().substr(engine.Out().find("to stop\n") + 8), "同步服务已停止 / Sync service stopped\n");
  // Without an mDNS responder the engine serves all the same, and says so once.
  EXPECT_EQ(engine.Err(),
            "局域网服务暂未发布，将在 mDNS 响应程序可用后自动发布 / mDNS service not published yet, will publish when "
            "the responder becomes available: mdns responder not reachable: no D-Bus system bus\n");

  EXPECT_EQ(mode(target.Sub(".tidewell-index.sqlite")), 0600u);
  EXPECT_EQ(mode(target.Sub(".tidewell-tmp")), 0700u);
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"event":"service_started","level":"info","stored_path":")" +
                                                    target.Path() + R"(","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"event":"service_stopped","level":"info","time":"[^"]+"\})")))
      << lines[1];
}

// What a service manager hears on the socket it names in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // The next datagram, or "" when none came within the time-out.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(Engine, TellsServiceManagerWhenReadyAndWhenStopping) {
  NotifySocket manager(home.Sub("notify"));
  ASSERT_TRUE(manager.Bound());
  auto vars = env();
  vars["NOTIFY_SOCKET"] = manager.Path();

  // A failed start tells the manager nothing: it sees the exit and the
  // error line the engine wrote to standard error.
  auto failed = testing::RunToEnd(argv({}), vars);
  EXPECT_EQ(failed.Code, kExitConfig);
  EXPECT_EQ(failed.Err, "首次启动必须指定保存目录 / First launch requires --target-dir\n");
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), "");

  testing::Child engine(argv({"--target-dir", target.Path(), "--listen-port", "0"}), vars);
  const std::string ready = manager.Next(seconds(20));
  const std::string port = std::to_string(config().ListenPort);
  EXPECT_EQ(ready, "READY=1\nSTATUS=管理页面 / Admin page: http://127.0.0.1:" + port + "/admin");
  // Ctrl+C does not reach a service; the banner names the manager's command.
  EXPECT_TRUE(engine.WaitForOutput(" to stop\n", seconds(5))) << engine.Out();
  EXPECT_TRUE(std::regex_search(engine.Out(), std::regex("\n运行 systemctl --user stop [a-z@0-9.-]+[.]service 停止服务 / "
                                                          "Run systemctl --user stop [a-z@0-9.-]+[.]service to stop\n")))
      << engine.Out();
  EXPECT_EQ(engine.Out().find("Ctrl+C"), std::string::npos);
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), "");

  engine.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(seconds(20)), "STOPPING=1");
  EXPECT_EQ(engine.Wait(), 0);
  EXPECT_NE(engine.Out().find("同步服务已停止 / Sync service stopped\n"), std::string::npos);
}

// A user's disk mounted after login: the service waits for its folder, says
// so once, counts as started meanwhile, and serves once the folder appears.
TEST_F(Engine, UnderAServiceManagerAMissingTargetIsWaitedFor) {
  NotifySocket manager(home.Sub("notify"));
  ASSERT_TRUE(manager.Bound());
  auto vars = env();
  vars["NOTIFY_SOCKET"] = manager.Path();
  const std::string disk = target.Sub("disk/Photos");

  testing::Child engine(argv({"--target-dir", disk, "--listen-port", "0"}), vars);
  EXPECT_EQ(manager.Next(seconds(20)), "READY=1\nSTATUS=等待保存目录 / Waiting for target directory: " + disk);
  std::this_thread::sleep_for(runtime::kTargetPollInterval * 2);
  ASSERT_TRUE(fs::create_directories(disk));
  const std::string ready = manager.Next(seconds(20) + runtime::kTargetPollInterval);
  EXPECT_EQ(ready.rfind("READY=1\nSTATUS=管理页面 / Admin page: http://127.0.0.1:", 0), 0u) << ready;
  ASSERT_TRUE(engine.WaitForOutput(" to stop\n", seconds(10))) << engine.Out() << engine.Err();
  EXPECT_EQ(config().LastTargetDir, disk);

  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  const std::string waiting = "保存目录不存在，等待它出现（如移动硬盘尚未挂载） / Target directory does not exist, waiting "
                              "for it (a disk not mounted yet?): " + disk + "\n";
  EXPECT_EQ(engine.Err().rfind(waiting, 0), 0u) << engine.Err();
  EXPECT_EQ(engine.Err().find(waiting, 1), std::string::npos) << "said once";
}

TEST_F(Engine, BusyPortFallsBackAndIsStored) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const int busy = ntohs(sa.sin_port);

  testing::Child engine(argv({"--target-dir", target.Path(), "--listen-port", std::to_string(busy)}), env());
  ASSERT_TRUE(engine.WaitForOutput("to stop\n", seconds(20))) << engine.Err();
  const auto stored = config().ListenPort;
  EXPECT_NE(stored, busy);
  EXPECT_NE(engine.Out().find("Listen address: 0.0.0.0:" + std::to_string(stored) + "\n"), std::string::npos);
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 0);
  ::close(holder);
}

TEST_F(Engine, RelativeTargetIsStoredAsTypedAndSavedOnce) {
  fs::create_directory(target.Sub("in"));
  // A port that is free now, rather than the default one, which other tests
  // running beside this one may hold.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string freePort = std::to_string(ntohs(sa.sin_port));
  ::close(sock);
  const auto start = [&] {
    testing::Child engine(argv({"--target-dir", "./in/", "--listen-port", freePort}), env(), target.Path());
    EXPECT_TRUE(engine.WaitForOutput("to stop\n", seconds(20))) << engine.Err();
    EXPECT_NE(engine.Out().find("Target directory: ./in/\n"), std::string::npos);
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.Wait(), 0);
  };
  start();
  EXPECT_EQ(config().LastTargetDir, "./in/");
  EXPECT_TRUE(fs::exists(target.Sub("in/.tidewell-index.sqlite")));
  struct stat before{};
  ::stat(cfgPath.c_str(), &before);
  // The second start finds the stored port free again and the same target: no save.
  const auto port = config().ListenPort;
  EXPECT_EQ(std::to_string(port), freePort);
  testing::Child engine(argv({"--target-dir", "./in/"}), env(), target.Path());
  ASSERT_TRUE(engine.WaitForOutput("to stop\n", seconds(20))) << engine.Err();
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(), 0);
  struct stat after{};
  ::stat(cfgPath.c_str(), &after);
  EXPECT_EQ(config().ListenPort, port);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Engine, ResetBinding) {
  auto r = runEngine({"--target-dir", target.Path(), "--reset-binding"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, "手机绑定已重置 / Bound phone reset\n");
  EXPECT_EQ(r.Err, "");

  // A damaged index: the event is logged and the user is told to rebuild.
  std::ofstream(target.Sub(".tidewell-index.sqlite"), std::ios::trunc) << std::string(4096, 'x');
  r = runEngine({"--reset-binding"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("索引打开失败，请备份保存目录后运行 --rebuild-index / Failed to open index; back up target "
                        "directory and run --rebuild-index: ",
                        0),
            0u)
      << r.Err;
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("event":"startup_failed","level":"error")"), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(R"("error_message":")"), std::string::npos);
}

TEST_F(Engine, OneShotModes) {
  auto r = runEngine({"--target-dir", target.Path(), "--rebuild-index"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out.substr(0, r.Out.find('\n')), "索引重建完成 / Index rebuild completed");
  EXPECT_FALSE(fs::exists(home.Sub(".tidewell/logs")));  // the rebuild opens no log

  // Once mode without a token anywhere: no network call, exit 1.
  r = runEngine({"--target-dir", target.Path(), "--cloud-receive-once", "--cloud-base-url", "http://127.0.0.1:1"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "云端接收配置不完整 / Cloud receive requires --cloud-base-url and --cloud-token\n");
  // A relay that cannot be reached fails the setup.
  r = runEngine({"--target-dir", target.Path(), "--cloud-receive-once", "--cloud-base-url", "http://127.0.0.1:1",
                 "--cloud-token", "t"});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("云端接收配置失败 / Cloud receive setup failed: ", 0), 0u) << r.Err;
}

// The token from a file or standard input: its first line, trimmed.
TEST(CloudTokenFile, FirstLineBounded) {
  testing::TempDir dir;
  const std::string longToken(kMaxCloudTokenBytes + 1, 'x');
  const struct {
    std::string Path, File, Stdin;
    std::string Want;  // empty: an error
  } cases[] = {
      {"-", "", "tok_abc\nmore\n", "tok_abc"},
      {"-", "", "  tok_abc\r\n", "tok_abc"},                   // typed with a carriage return
      {"-", "", "tok_abc", "tok_abc"},                           // no line break before the end
      {"-", "", "", ""},                                         // nothing on standard input
      {"-", "", "\ntok_abc\n", ""},                             // an empty first line
      {"-", "", longToken + "\n", ""},
      {dir.Sub("t"), "tok_file\n", "", "tok_file"},
      {dir.Sub("t"), "tok_file\nsecond\n", "", "tok_file"},
      {dir.Sub("t"), std::string(kMaxCloudTokenBytes, 'y'), "", std::string(kMaxCloudTokenBytes, 'y')},
      {dir.Sub("t"), longToken, "", ""},
      {dir.Sub("t"), longToken + longToken, "", ""},             // larger than any token file
      {dir.Sub("missing"), "", "", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.Sub("t"));
    if (c.Path == dir.Sub("t")) testing::WriteFile(c.Path, c.File);
    std::istringstream in(c.Stdin);
    auto got = readCloudTokenFile(c.Path, in);
    if (c.Want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.Path << " " << c.File.size() << " " << c.Stdin.size();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.Want);
    }
  }
}

// The engine takes the token of --cloud-token-file as it takes --cloud-token.
TEST_F(Engine, CloudTokenFromAFile) {
  const std::string tokenFile = home.Sub("token");
  testing::WriteFile(tokenFile, "t\n");
  auto r = runEngine({"--target-dir", target.Path(), "--cloud-receive-once", "--cloud-base-url", "http://127.0.0.1:1",
                      "--cloud-token-file", tokenFile});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("云端接收配置失败 / Cloud receive setup failed: ", 0), 0u) << r.Err;
  r = runEngine({"--target-dir", target.Path(), "--cloud-token-file", home.Sub("missing")});
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err.rfind("无法读取云端令牌 / Cannot read the cloud token: ", 0), 0u) << r.Err;
  // The usage says why the token flag is the worse choice.
  r = runEngine({"-h"});
  EXPECT_NE(r.Err.find("other users of this computer can read a command line"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("-cloud-token-file"), std::string::npos);
}

std::string jsonString(const std::string& body, const char* key) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return "";
  const json::Value* f = json::Find(*v->Get<json::Object>(), key);
  return f != nullptr && f->Get<std::string>() != nullptr ? *f->Get<std::string>() : "";
}

std::string pairBody(const std::string& code) {
  return R"({"protocol_version":1,"pairing_code":")" + code +
         R"(","device_id":"owner-phone-1","device_name":"Owner","client_type":"ios","client_version":"1.0"})";
}

TEST_F(Engine, StrangersCannotClosePairingForTheOwner) {
  testing::Child engine(argv({"--target-dir", target.Path(), "--listen-port", "0"}), env());
  ASSERT_TRUE(engine.WaitForOutput("to stop\n", seconds(20))) << engine.Err();
  const appconfig::Config before = config();
  const int port = static_cast<int>(before.ListenPort);
  const std::string wrong = before.PairingCode == "000000" ? "000001" : "000000";
  const auto pairFrom = [&](const std::string& source, const std::string& code) {
    testing::HttpClient c(port, "127.0.0.1", source.c_str());
    return c.RoundTrip(testing::HTTPRequest("POST", "/api/v1/pair", pairBody(code)), 30000);
  };

  // Twelve strangers guess five times each: the hour's budget of checked
  // codes is used up by the first ten, the other two are still checked once
  // (no wrong code from them yet), and from then on nobody's guess is.
  for (int round = 0; round < 5; ++round) {
    for (int s = 0; s < 12; ++s) {
      EXPECT_EQ(pairFrom("127.0.0." + std::to_string(20 + s), wrong).Status, round == 0 ? 401 : 429)
          << round << "/" << s;
    }
  }

  // The computer shows a new code, saved for the next start, and the owner
  // pairs with it at once; the old code still pairs within its minute.
  testing::HttpClient statusClient(port);
  const auto status = statusClient.RoundTrip(testing::HTTPRequest("GET", "/api/v1/status"), 30000);
  ASSERT_EQ(status.Status, 200) << status.Body;
  const std::string shown = jsonString(status.Body, "pairing_code");
  EXPECT_TRUE(std::regex_match(shown, std::regex("[0-9]{6}"))) << shown;
  EXPECT_NE(shown, before.PairingCode);
  EXPECT_EQ(config().PairingCode, shown);
  EXPECT_EQ(config().LastTargetDir, before.LastTargetDir);
  testing::HttpClient adminClient(port);
  const auto admin = adminClient.RoundTrip(testing::HTTPRequest("GET", "/admin"), 30000);
  EXPECT_NE(admin.Body.find("<dd class=\"code\">" + shown + "</dd>"), std::string::npos);
  EXPECT_EQ(pairFrom("127.0.0.1", before.PairingCode).Status, 200);
  const auto paired = pairFrom("127.0.0.1", shown);
  EXPECT_EQ(paired.Status, 200) << paired.Body;
  EXPECT_EQ(jsonString(paired.Body, "status"), "paired");

  engine.Signal(SIGTERM);
  ASSERT_EQ(engine.Wait(), 0);
  // The used-up budget and the code change, each once; never a code.
  int budgetLines = 0, changes = 0;
  for (const auto& line : logLines()) {
    EXPECT_EQ(line.find(shown), std::string::npos) << line;
    EXPECT_EQ(line.find(before.PairingCode), std::string::npos) << line;
    if (line.find(R"("error_code":"pairing_budget_used")") != std::string::npos) ++budgetLines;
    if (line.find(R"("event":"pairing_code_changed")") != std::string::npos) ++changes;
  }
  EXPECT_EQ(budgetLines, 1);
  EXPECT_EQ(changes, 1);
}

TEST_F(Engine, FailedRequestsWithHugeHeadersWriteLittleLog) {
  testing::Child engine(argv({"--target-dir", target.Path(), "--listen-port", "0"}), env());
  ASSERT_TRUE(engine.WaitForOutput("to stop\n", seconds(20))) << engine.Err();
  const int port = static_cast<int>(config().ListenPort);

  // 300 requests without credentials on one keep-alive connection, each
  // with 30 KB of client-chosen header values (two bytes a character).
  std::string big;
  while (big.size() < 15000) big += "\xC3\xA9";
  testing::HttpClient c(port);
  for (int i = 0; i < 300; ++i) {
    const std::string extra = "X-Device-ID: " + big + "\r\nX-Request-ID: " + std::to_string(i) + big + "\r\n";
    const auto r = c.RoundTrip(testing::HTTPRequest("POST", "/api/v1/exists", "", extra), 30000);
    ASSERT_EQ(r.Status, 401) << i;
  }
  engine.Signal(SIGTERM);
  ASSERT_EQ(engine.Wait(), 0);

  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(home.Sub(".tidewell/logs"))) bytes += e.file_size();
  EXPECT_LT(bytes, 2u << 20);
  int failures = 0;
  for (const auto& line : logLines()) {
    ASSERT_TRUE(json::Parse(line)) << line.substr(0, 200);
    if (line.find(R"("event":"auth_failed")") == std::string::npos) continue;
    ++failures;
    EXPECT_LT(line.size(), 2000u);
  }
  EXPECT_GE(failures, 2);    // some written, and a summary of the rest
  EXPECT_LT(failures, 300);
}

}  // namespace
}  // namespace tw::quaybox

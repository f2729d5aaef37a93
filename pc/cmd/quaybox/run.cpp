#include "pc/cmd/quaybox/run.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "common/text.hpp"
#include "common/timefmt.hpp"
#include "pc/cmd/quaybox/cloud.hpp"
#include "pc/cmd/quaybox/hostinfo.hpp"
#include "pc/cmd/quaybox/rebuild_mode.hpp"
#include "pc/cmd/quaybox/servicemanager.hpp"
#include "pc/cmd/quaybox/signals.hpp"
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pc/auth/auth.hpp"
#include "pc/discovery/naming.hpp"
#include "pc/discovery/responder.hpp"
#include "pc/flags/flags.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/server/http.hpp"
#include "pc/server/server.hpp"
#include "pc/storage/storage.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::quaybox {

void printError(std::ostream& err, std::string_view zh, std::string_view en) {
  err << zh << " / " << en << "\n" << std::flush;
}

void printError(std::ostream& err, std::string_view zh, std::string_view en, const Error& e) {
  err << zh << " / " << en << ": " << e.text() << "\n" << std::flush;
}

void applyCloudFlags(appconfig::Config& cfg, const std::string& baseURL, const std::string& token,
                     const std::string& computerID, const std::string& userID) {
  if (!baseURL.empty()) cfg.CloudBaseURL = baseURL;
  if (!token.empty()) cfg.CloudToken = token;
  if (!userID.empty()) {
    if (!cfg.CloudUserID.empty() && cfg.CloudUserID != userID) cfg.CloudComputerID.clear();
    cfg.CloudUserID = userID;
  }
  if (!computerID.empty()) cfg.CloudComputerID = computerID;
}

namespace {

struct Options {
  std::string targetDir;
  std::int64_t listenPort = 0;
  bool rebuildIndex = false;
  bool resetBinding = false;
  bool version = false;
  std::string cloudBaseURL;
  std::string cloudToken;
  std::string cloudUserID;
  std::string cloudComputerID;
  std::string cloudComputerName;
  bool cloudReceiveOnce = false;
  bool disableCloudReceive = false;
};

void defineFlags(flags::FlagSet& fs, Options& o) {
  fs.stringFlag("target-dir", &o.targetDir, "", "target directory for synced media");
  fs.intFlag("listen-port", &o.listenPort, 0, "preferred listen port");
  fs.boolFlag("rebuild-index", &o.rebuildIndex, false, "rebuild the sync index");
  fs.boolFlag("reset-binding", &o.resetBinding, false, "reset the bound phone for the target directory");
  fs.boolFlag("version", &o.version, false, "print version");
  fs.stringFlag("cloud-base-url", &o.cloudBaseURL, "", "cloud service base URL");
  fs.stringFlag("cloud-token", &o.cloudToken, "", "cloud bearer token");
  fs.stringFlag("cloud-user-id", &o.cloudUserID, "", "cloud user id for the bearer token");
  fs.stringFlag("cloud-computer-id", &o.cloudComputerID, "", "cloud computer id");
  fs.stringFlag("cloud-computer-name", &o.cloudComputerName, "", "cloud computer name used when registering");
  fs.boolFlag("cloud-receive-once", &o.cloudReceiveOnce, false, "receive uploaded cloud tasks once and exit");
  fs.boolFlag("disable-cloud-receive", &o.disableCloudReceive, false,
              "disable persisted cloud receive configuration");
}

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(Error::msg("$HOME is not defined"));
  return std::string(home);
}

// What start-up holds, released in reverse order of acquisition. It
// outlives the HTTP server, so the advertisement is withdrawn after serving
// stopped.
struct Held {
  runtime::Listener listener;  // open from the port choice until the server serves on it
  std::string logDir;
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<index::DB> db;
  std::unique_ptr<discovery::Responder> responder;
  ~Held() {
    if (responder) responder->Shutdown();
    // By now every row is committed and every log line written; the process
    // is ending and has no one left to tell of a failed close.
    if (db) std::ignore = db->Close();
    if (logger) std::ignore = logger->Close();
  }
};

// While the service runs, removes once an hour the store's temporary files
// untouched for 24 hours (a save that stalled and was never cleaned up);
// the store skips the files of saves in progress. Only ever started by the
// holder of the target directory's lock.
class TempSweeper {
 public:
  static constexpr std::chrono::hours kEvery{1};
  static constexpr std::chrono::hours kMaxAge{24};

  TempSweeper(std::shared_ptr<storage::Service> store, Clock clock)
      : store_(std::move(store)), clock_(std::move(clock)), thread_([this](std::stop_token stop) { loop(stop); }) {}
  ~TempSweeper() { thread_.request_stop(); }  // wakes the wait; the thread is joined

 private:
  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, stop, kEvery, [] { return false; }) && !stop.stop_requested()) {
      try {
        std::ignore = store_->SweepTemp(clock_() - kMaxAge);  // a failure is tried again next hour
      } catch (...) {
        // Nothing may leave the thread; the next round tries again.
      }
    }
  }

  std::shared_ptr<storage::Service> store_;
  Clock clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: starts once the rest is ready
};


// Switches cloud receiving off in the saved configuration and touches
// nothing else.
int disableCloudReceive(const std::string& cfgPath, std::ostream& out, std::ostream& err) {
  if (auto s = appconfig::ClearCloudReceiveConfig(cfgPath); !s) {
    printError(err, "关闭远程同步失败", "Failed to disable Cloud receive", s.error());
    return 1;
  }
  out << "远程同步接收已关闭 / Cloud receive disabled\n" << std::flush;
  return 0;
}

struct Target {
  std::string dir;
  runtime::TargetLock lock;
};

// The target directory: the flag's, else the last one used; it must be
// usable. One engine per directory: its lock is taken here and held until
// the process ends. Every mode from here on writes the folder or its index
// (a rebuild clears and refills the index, a binding reset and a cloud pass
// write it too, and all but the rebuild clean the temporary area), so each
// takes the lock; a second engine refused here has changed nothing. A new
// directory from the flag is then remembered as the last one. Prints why and
// returns nothing on failure.
std::optional<Target> openTarget(const Options& opt, const std::string& cfgPath, appconfig::Config& cfg,
                                 std::ostream& err) {
  std::string dir = !opt.targetDir.empty() ? opt.targetDir : cfg.LastTargetDir;
  if (dir.empty()) {
    printError(err, "首次启动必须指定保存目录", "First launch requires --target-dir");
    return std::nullopt;
  }
  if (auto s = runtime::ValidateTargetDir(dir); !s) {
    printError(err, "保存目录不可用", "Target directory is not usable", s.error());
    return std::nullopt;
  }
  auto lock = runtime::LockTargetDir(dir);
  if (!lock) {
    printError(err, "保存目录正被另一个同步服务使用", "Target directory is in use by another sync service",
               lock.error());
    return std::nullopt;
  }
  if (!opt.targetDir.empty() && opt.targetDir != cfg.LastTargetDir) {
    cfg.LastTargetDir = opt.targetDir;
    if (auto s = appconfig::Save(cfgPath, cfg); !s) {
      printError(err, "保存配置失败", "Failed to save config", s.error());
      return std::nullopt;
    }
  }
  return Target{.dir = std::move(dir), .lock = std::move(*lock)};
}

// Acquires into held what the binding reset, the one-shot cloud pass and the
// service share, in this order: the listen port (the flag's, else the saved
// one, else any; a port that differs from the saved one is saved), an empty
// temporary area, the day's log once logs past 30 days are removed, and the
// index. Prints why and returns false on failure.
bool openShared(const Options& opt, const std::string& home, const std::string& cfgPath, appconfig::Config& cfg,
                const std::string& targetDir, Held& held, std::ostream& err) {
  const std::int64_t preferred = opt.listenPort != 0 ? opt.listenPort : cfg.ListenPort;
  auto listener = runtime::ChoosePort(preferred);
  if (!listener) {
    printError(err, "端口不可用", "Listen port is unavailable", listener.error());
    return false;
  }
  held.listener = std::move(*listener);
  if (held.listener.port() != cfg.ListenPort) {
    cfg.ListenPort = held.listener.port();
    if (auto s = appconfig::Save(cfgPath, cfg); !s) {
      printError(err, "保存端口配置失败", "Failed to save port config", s.error());
      return false;
    }
  }

  // Holding the lock: every file in the temporary area is a leftover.
  if (auto s = runtime::CleanupTempDir(runtime::TempDir(targetDir)); !s) {
    printError(err, "清理临时目录失败", "Failed to clean temp directory", s.error());
    return false;
  }

  held.logDir = runtime::LogDir(home);
  if (auto s = logging::Cleanup(held.logDir, systemNow(), 30); !s) {
    printError(err, "清理日志失败", "Failed to clean logs", s.error());
    return false;
  }
  auto logger = logging::New(held.logDir, systemNow());
  if (!logger) {
    printError(err, "打开日志失败", "Failed to open log", logger.error());
    return false;
  }
  held.logger = *logger;

  auto db = index::DB::Open(runtime::IndexPath(targetDir));
  if (!db) {
    logging::WriteEvent(*held.logger, {.Level = "error", .Event = "startup_failed", .ErrorMessage = db.error().text()});
    printError(err, "索引打开失败，请备份保存目录后运行 --rebuild-index",
               "Failed to open index; back up target directory and run --rebuild-index", db.error());
    return false;
  }
  held.db = std::move(*db);
  return true;
}

// Forgets the bound phone.
int resetBinding(index::DB& db, std::ostream& out, std::ostream& err) {
  if (auto s = db.ResetBinding(); !s) {
    printError(err, "重置手机绑定失败", "Failed to reset bound phone", s.error());
    return 1;
  }
  out << "手机绑定已重置 / Bound phone reset\n" << std::flush;
  return 0;
}

// The service: sweeps the temporary area hourly, receives from the cloud when
// configured, advertises itself over mDNS and serves the LAN API on held's
// socket until SIGINT or SIGTERM, then shuts down within 5 seconds.
int serve(const Options& opt, const std::string& cfgPath, appconfig::Config& cfg, const std::string& targetDir,
          Held& held, const std::shared_ptr<storage::Service>& store, std::ostream& out, std::ostream& err) {
  const TempSweeper sweeper(store, systemNow);

  // The cloud receive controller works on the configuration with the cloud
  // flags merged in (not saved). It is switched on when configured; its
  // failures are recorded in the cloud status and the log, not here.
  applyCloudFlags(cfg, opt.cloudBaseURL, opt.cloudToken, opt.cloudComputerID, opt.cloudUserID);
  auto cloudStatus = std::make_shared<CloudReceiveStatus>();
  CloudReceiveController cloud(cfgPath, cfg, store, cloudStatus, held.logger);
  // Uploads and cloud tasks in flight, for the loopback transfers endpoint.
  auto inFlight = std::make_shared<transfers::Registry>();
  cloud.setTransfers(inFlight);
  if (!cfg.CloudBaseURL.empty() && !cfg.CloudToken.empty()) {
    std::string cloudName(trimSpace(opt.cloudComputerName));
    if (cloudName.empty()) cloudName = detectComputerName();
    std::ignore = cloud.enable(cfg.CloudBaseURL, cfg.CloudToken, cfg.CloudUserID, cloudName);
  }

  // What the computer is called and where it can be reached.
  const int port = held.listener.port();
  const std::string computerName = detectComputerName();
  const std::string serviceName = discovery::ServiceName(computerName);
  const std::string lanAddress = detectLANAddress();
  const std::string publicAddress = detectPublicAddress(publicIPURLFromEnv());

  // The mDNS advertisement. Without a reachable avahi-daemon the engine
  // still starts, and the service is published once the daemon appears; a
  // registration the daemon refuses fails start-up.
  auto responder = discovery::Register(computerName, port, cfg.LANServiceID);
  if (!responder) {
    printError(err, "局域网发现服务启动失败", "Failed to start mDNS discovery", responder.error());
    return 1;
  }
  held.responder = std::move(*responder);
  if (const auto& why = held.responder->Unreachable()) {
    printError(err, "局域网服务暂未发布，将在 mDNS 响应程序可用后自动发布",
               "mDNS service not published yet, will publish when the responder becomes available", *why);
  }

  // The LAN API, served on the socket held since the port was chosen.
  server::Deps deps;
  // A pairing code replaced after too many wrong ones is saved for the next
  // start; the status and the admin page show it from the moment it is in use.
  deps.AuthManager = std::make_shared<auth::Manager>(
      cfg.PairingCode, held.db, systemRandom, systemNow, [&cloud](const std::string& code) {
        return cloud.updateConfig([&code](appconfig::Config& c) { c.PairingCode = code; });
      });
  deps.Index = held.db;
  deps.Storage = store;
  deps.Logger = held.logger;
  deps.ComputerName = computerName;
  deps.ServiceName = serviceName;
  deps.LANAddress = lanAddress;
  deps.PublicAddress = publicAddress;
  deps.TargetDir = targetDir;
  deps.LogDir = held.logDir;
  deps.MaxConcurrency = std::max<std::int64_t>(cfg.MaxConcurrency, 1);
  deps.CloudComputerID = cfg.CloudComputerID;
  deps.CloudComputerKeyFingerprint = cfg.CloudComputerKeyFingerprint;
  deps.CloudReceiveStatus = [cloudStatus] { return cloudStatus->snapshot(); };
  deps.CloudReceiveEnable = [&cloud](const std::string& url, const std::string& token, const std::string& user,
                                     const std::string& name) { return cloud.enable(url, token, user, name); };
  deps.CloudReceiveDisable = [&cloud] { return cloud.disable(); };
  deps.Transfers = inFlight;
  server::Server api(std::move(deps));
  server::HttpServer http(held.listener.release(), api.handler());

  // Started. Stop signals are taken from the moment the banner tells the
  // user how to stop, so a signal that follows it at once still ends the
  // service cleanly.
  logging::WriteEvent(*held.logger, {.Level = "info", .Event = "service_started", .StoredPath = targetDir});
  StopSignals signals;
  const bool subscribed = signals.subscribe();
  out << "同步服务已启动 / Sync service started\n"
      << "版本 / Version: " << kVersion << "\n"
      << "保存目录 / Target directory: " << targetDir << "\n"
      << "监听地址 / Listen address: 0.0.0.0:" << port << "\n"
      << "局域网地址 / LAN address: " << lanAddress << "\n"
      << "公网地址 / Public address: " << publicAddress << "\n"
      << "管理页面 / Admin page: http://127.0.0.1:" << port << "/admin\n"
      << "局域网名称 / mDNS service: " << serviceName << "\n"
      << "日志目录 / Log directory: " << held.logDir << "\n"
      << "按 Ctrl+C 停止服务 / Press Ctrl+C to stop\n"
      << std::flush;

  // Serve in the background. Ending for any reason but a requested shutdown
  // is reported; the process then still waits for its signal.
  std::thread serving([&] {
    auto st = http.Serve();
    if (!st && !is(st.error(), server::ErrServerClosed)) {
      printError(err, "HTTP 服务异常退出", "HTTP server stopped unexpectedly", st.error());
    }
  });
  const ServiceManager manager = ServiceManager::fromEnvironment();
  manager.ready("管理页面 / Admin page: http://127.0.0.1:" + std::to_string(port) + "/admin");

  // Wait for SIGINT or SIGTERM, then shut down gracefully within 5 seconds.
  // Requests still running then are cut off, which Shutdown reports; the
  // service stops the same way either way.
  if (subscribed) signals.wait();
  manager.stopping();
  std::ignore = http.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();

  logging::WriteEvent(*held.logger, {.Level = "info", .Event = "service_stopped"});
  out << "同步服务已停止 / Sync service stopped\n" << std::flush;
  return 0;
}

}  // namespace

// Reads the flags and the configuration, takes the target directory, and
// runs the one mode asked for: print the version, switch cloud receiving off,
// rebuild the index, reset the binding, receive from the cloud once, or (by
// default) the service. Each mode acquires only what it needs, in the order
// below.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Options opt;
  flags::FlagSet fs("quaybox", err);
  defineFlags(fs, opt);
  if (!fs.parse(args)) return 1;
  if (opt.version) {
    out << kVersion << "\n" << std::flush;
    return 0;
  }

  auto home = homeDirectory();
  if (!home) {
    printError(err, "无法读取用户目录", "Cannot read user home directory", home.error());
    return 1;
  }
  const std::string cfgPath = runtime::ConfigPath(*home);
  if (opt.disableCloudReceive) return disableCloudReceive(cfgPath, out, err);

  auto loaded = appconfig::LoadOrCreate(cfgPath);
  if (!loaded) {
    printError(err, "配置文件无效", "Invalid config file", loaded.error());
    return 1;
  }
  appconfig::Config cfg = std::move(*loaded);

  const std::optional<Target> target = openTarget(opt, cfgPath, cfg, err);
  if (!target) return 1;
  // The rebuild needs no port, no log and no service.
  if (opt.rebuildIndex) return runRebuild(target->dir, runtime::IndexPath(target->dir), out, err);

  Held held;
  if (!openShared(opt, *home, cfgPath, cfg, target->dir, held, err)) return 1;
  if (opt.resetBinding) return resetBinding(*held.db, out, err);

  auto store = std::make_shared<storage::Service>(target->dir, held.db);
  if (opt.cloudReceiveOnce) {
    return runCloudReceiveOnce(cfgPath, cfg, store, opt.cloudBaseURL, opt.cloudToken, opt.cloudComputerID,
                               opt.cloudUserID, opt.cloudComputerName, out, err);
  }
  return serve(opt, cfgPath, cfg, target->dir, held, store, out, err);
}

}  // namespace tw::quaybox

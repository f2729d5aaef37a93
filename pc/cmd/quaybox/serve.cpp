// The service: the hourly sweep of the temporary area, cloud receiving, the
// mDNS advertisement and the LAN API, from the start banner to the shutdown
// on SIGINT or SIGTERM.
#include "pc/cmd/quaybox/serve.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/text.hpp"
#include "common/timefmt.hpp"
#include "pc/auth/auth.hpp"
#include "pc/cmd/quaybox/addresswatcher.hpp"
#include "pc/cmd/quaybox/cloud.hpp"
#include "pc/cmd/quaybox/hostinfo.hpp"
#include "pc/cmd/quaybox/library_checker.hpp"
#include "pc/cmd/quaybox/run.hpp"
#include "pc/cmd/quaybox/servicemanager.hpp"
#include "pc/cmd/quaybox/signals.hpp"
#include "pc/discovery/naming.hpp"
#include "pc/server/http.hpp"
#include "pc/server/server.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::quaybox::detail {

namespace {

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

// The bound on stopping: once armed, ends the process if the orderly stop
// has not finished in time, whatever a handler, the relay or the cloud loop
// is doing. Nothing reported saved is lost by it: a save is reported only
// once its file and index row are in place, and a save cut short leaves a
// temporary file that the next start removes.
class StopBound {
 public:
  // Within 10 s of the signal, with a margin for the process's own exit.
  static constexpr std::chrono::milliseconds kLimit{9000};

  StopBound() = default;
  StopBound(const StopBound&) = delete;
  StopBound& operator=(const StopBound&) = delete;
  ~StopBound() { Disarm(); }

  void Arm() {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, stop, kLimit, [] { return false; }) || stop.stop_requested()) return;
      static constexpr char kLine[] =
          "服务未能按时停止，强制退出 / Service did not stop in time, exiting now\n";
      [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
      ::_exit(1);
    });
  }
  void Disarm() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

// The banner's last line: how to stop the service as it was started. A
// service manager restarts a service that only ends on a signal it did not
// send, so there the manager is asked.
std::string stopHint(const ServiceManager& manager) {
  if (!manager.Enabled()) return "按 Ctrl+C 停止服务 / Press Ctrl+C to stop";
  const std::string unit = ServiceManager::UnitOf(::getpid()).value_or("quaybox.service");
  const std::string command = "systemctl --user stop " + unit;
  return "运行 " + command + " 停止服务 / Run " + command + " to stop";
}

}  // namespace

int serve(const Options& opt, const std::string& cfgPath, appconfig::Config& cfg, const std::string& targetDir,
          Held& held, const std::shared_ptr<storage::Service>& store, std::ostream& out, std::ostream& err) {
  const TempSweeper sweeper(store, SystemNow);

  // The cloud receive controller works on the configuration with the cloud
  // flags merged in (not saved). It is switched on when configured; its
  // failures are recorded in the cloud status and the log, not here.
  applyCloudFlags(cfg, opt.CloudBaseURL, opt.CloudToken, opt.CloudComputerID, opt.CloudUserID);
  auto cloudStatus = std::make_shared<CloudReceiveStatus>();
  CloudReceiveController cloud(cfgPath, cfg, store, cloudStatus, held.Logger);
  // Uploads and cloud tasks in flight, for the loopback transfers endpoint.
  auto inFlight = std::make_shared<transfers::Registry>();
  cloud.SetTransfers(inFlight);
  // Switched on beside start-up, not before it: a relay that does not answer
  // neither delays serving nor holds up a stop (the stop cancels it).
  std::jthread cloudStart;
  if (!cfg.CloudBaseURL.empty() && !cfg.CloudToken.empty()) {
    std::string cloudName(TrimSpace(opt.CloudComputerName));
    if (cloudName.empty()) cloudName = detectComputerName();
    cloudStart = std::jthread([&cloud, &cfg, cloudName] {
      try {
        std::ignore = cloud.Enable(cfg.CloudBaseURL, cfg.CloudToken, cfg.CloudUserID, cloudName);
      } catch (...) {
        // Recorded in the status where it can be; the service goes on.
      }
    });
  }
  // On every way out, the setup is cancelled before cloudStart is joined.
  struct CancelCloudFirst {
    CloudReceiveController& Cloud;
    ~CancelCloudFirst() { Cloud.Shutdown(); }
  } cancelCloudFirst{cloud};

  // What the computer is called and where it can be reached.
  const int port = held.Listener.Port();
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
  held.Responder = std::move(*responder);
  if (const auto& why = held.Responder->Unreachable()) {
    printError(err, "局域网服务暂未发布，将在 mDNS 响应程序可用后自动发布",
               "mDNS service not published yet, will publish when the responder becomes available", *why);
  }

  // The addresses followed from here on: the status, the admin page, the
  // advertisement and the service manager's status line show them as they
  // change (started before the network was up, they would else say
  // "未检测到" until a restart).
  const ServiceManager manager = ServiceManager::FromEnvironment();
  discovery::Responder* advertised = held.Responder.get();
  AddressWatcher addresses(
      {.LAN = lanAddress, .Public = publicAddress}, [] { return detectLANAddress(); },
      [] { return detectPublicAddress(publicIPURLFromEnv()); },
      [&out, &manager, advertised](const server::HostAddresses& now) {
        out << "局域网地址 / LAN address: " << now.LAN << "\n"
            << "公网地址 / Public address: " << now.Public << "\n"
            << std::flush;
        advertised->Refresh();
        manager.Status("局域网地址 / LAN address: " + now.LAN);
      });

  // The LAN API, served on the socket held since the port was chosen.
  server::Deps deps;
  // A pairing code replaced after too many wrong ones is saved for the next
  // start; the status and the admin page show it from the moment it is in use.
  deps.AuthManager = std::make_shared<auth::Manager>(
      cfg.PairingCode, held.DB, SystemRandom, SystemNow, [&cloud](const std::string& code) {
        return cloud.UpdateConfig([&code](appconfig::Config& c) { c.PairingCode = code; });
      });
  deps.Index = held.DB;
  deps.Storage = store;
  deps.Logger = held.Logger;
  deps.ComputerName = computerName;
  deps.ServiceName = serviceName;
  deps.LANAddress = lanAddress;
  deps.PublicAddress = publicAddress;
  deps.CurrentAddresses = [&addresses] { return addresses.Current(); };
  deps.TargetDir = targetDir;
  deps.LogDir = held.LogDir;
  deps.MaxConcurrency = std::max<std::int64_t>(cfg.MaxConcurrency, 1);
  deps.CloudComputerID = cfg.CloudComputerID;
  deps.CloudComputerKeyFingerprint = cfg.CloudComputerKeyFingerprint;
  deps.CloudReceiveStatus = [cloudStatus] { return cloudStatus->Snapshot(); };
  deps.CloudQueueStatus = [cloudStatus] { return cloudStatus->Queue(); };
  deps.CloudReceiveEnable = [&cloud](const std::string& url, const std::string& token, const std::string& user,
                                     const std::string& name) { return cloud.Enable(url, token, user, name); };
  deps.CloudReceiveDisable = [&cloud] { return cloud.Disable(); };
  deps.Transfers = inFlight;
  // The library check in the background: idle priority, paused while
  // anything is being received.
  LibraryChecker checker(held.DB, targetDir, held.Logger, inFlight, {.IntervalDays = cfg.LibraryCheckDays});
  deps.LibraryCheckStatus = [&checker] { return checker.Snapshot(); };
  deps.LibraryCheckStart = [&checker] { return checker.StartNow(); };
  server::Server api(std::move(deps));
  server::HttpServer http(held.Listener.Release(), api.Handler());

  // Started. Stop signals are taken from the moment the banner tells the
  // user how to stop, so a signal that follows it at once still ends the
  // service cleanly.
  logging::WriteEvent(*held.Logger, logging::ServiceStarted(targetDir));
  StopSignals signals;
  const bool subscribed = signals.Subscribe();
  out << "同步服务已启动 / Sync service started\n"
      << "版本 / Version: " << kVersion << "\n"
      << "保存目录 / Target directory: " << targetDir << "\n"
      << "监听地址 / Listen address: 0.0.0.0:" << port << "\n"
      << "局域网地址 / LAN address: " << lanAddress << "\n"
      << "公网地址 / Public address: " << publicAddress << "\n"
      << "管理页面 / Admin page: http://127.0.0.1:" << port << "/admin\n"
      << "局域网名称 / mDNS service: " << serviceName << "\n"
      << "日志目录 / Log directory: " << held.LogDir << "\n"
      << stopHint(manager) << "\n"
      << std::flush;

  // Serve in the background. Ending for any reason but a requested shutdown
  // is reported; the process then still waits for its signal.
  std::thread serving([&] {
    auto st = http.Serve();
    if (!st && !Is(st.error(), server::ErrServerClosed)) {
      printError(err, "HTTP 服务异常退出", "HTTP server stopped unexpectedly", st.error());
    }
  });
  manager.Ready("管理页面 / Admin page: http://127.0.0.1:" + std::to_string(port) + "/admin");

  // Wait for SIGINT or SIGTERM, then stop: the cloud's relay calls are
  // cancelled at once, the LAN API shuts down gracefully within 5 seconds
  // (requests still running then are cut off, which Shutdown reports), and
  // whatever has not ended within the stop bound is cut by it.
  if (subscribed) signals.Wait();
  StopBound bound;
  bound.Arm();
  manager.Stopping();
  addresses.Stop();
  cloud.Shutdown();
  const auto stopped = http.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  if (cloudStart.joinable()) cloudStart.join();
  cloud.Stop();
  logging::WriteEvent(*held.Logger, logging::ServiceStopped());
  out << "同步服务已停止 / Sync service stopped\n" << std::flush;
  if (!stopped && Is(stopped.error(), server::ErrHandlersStuck)) {
    // A handler did not return after its socket was shut (a disk that does
    // not answer): what it uses cannot be torn down under it, so the process
    // ends here. Every save reported is on disk and committed to the index;
    // a save cut short leaves only a temporary file, which the next start
    // removes.
    std::ignore = held.Logger->Close();
    err << std::flush;
    std::_Exit(0);
  }
  bound.Disarm();
  return 0;
}

}  // namespace tw::quaybox::detail

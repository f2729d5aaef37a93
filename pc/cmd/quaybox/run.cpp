// The engine's entry: the flags, the mode asked for, and what each mode
// acquires before it runs (the service itself is in serve.cpp).
#include "pc/cmd/quaybox/run.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "common/timefmt.hpp"
#include "pc/cmd/quaybox/cloud.hpp"
#include "pc/cmd/quaybox/rebuild_mode.hpp"
#include "pc/cmd/quaybox/serve.hpp"
#include "pc/flags/flags.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/storage/storage.hpp"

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

using detail::Held;
using detail::Options;
using detail::serve;

namespace {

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

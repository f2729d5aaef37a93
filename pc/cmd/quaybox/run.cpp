// The engine's entry: the flags, the mode asked for, and what each mode
// acquires before it runs (the service itself is in serve.cpp).
#include "pc/cmd/quaybox/run.hpp"

#include <cstdlib>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>

#include "common/fsutil.hpp"
#include "common/timefmt.hpp"
#include "pc/cmd/quaybox/cloud.hpp"
#include "pc/cmd/quaybox/rebuild_mode.hpp"
#include "pc/cmd/quaybox/verify_mode.hpp"
#include "pc/cmd/quaybox/serve.hpp"
#include "pc/cmd/quaybox/servicemanager.hpp"
#include "pc/cmd/quaybox/targetwait.hpp"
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
  err << zh << " / " << en << ": " << e.Text() << "\n" << std::flush;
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

Result<std::string> readCloudTokenFile(const std::string& path, std::istream& in) {
  std::string text;
  if (path == "-") {
    // One line from standard input: the app writes the token and a line
    // break; a person may type it. One byte past the bound shows a longer line.
    char c = 0;
    while (text.size() <= kMaxCloudTokenBytes && in.get(c) && c != '\n') text.push_back(c);
  } else {
    auto read = ReadFile(path, kMaxCloudTokenBytes + 2);
    if (!read) return Fail(read.error());
    text = std::move(*read);
    text = text.substr(0, text.find('\n'));
  }
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.size() > kMaxCloudTokenBytes) return Fail(Error::Msg("cloud token is longer than 4096 bytes"));
  if (text.empty()) return Fail(Error::Msg("no cloud token in " + (path == "-" ? std::string("standard input") : path)));
  return text;
}

using detail::Held;
using detail::Options;
using detail::serve;

namespace {

void defineFlags(flags::FlagSet& fs, Options& o, std::string& tokenFile) {
  fs.StringFlag("target-dir", &o.TargetDir, "", "target directory for synced media");
  fs.IntFlag("listen-port", &o.ListenPort, 0, "preferred listen port");
  fs.BoolFlag("rebuild-index", &o.RebuildIndex, false, "rebuild the sync index");
  fs.BoolFlag("verify-library", &o.VerifyLibrary, false, "check every indexed file against the index and exit");
  fs.BoolFlag("reset-binding", &o.ResetBinding, false, "reset the bound phone for the target directory");
  fs.BoolFlag("version", &o.Version, false, "print version");
  fs.StringFlag("cloud-base-url", &o.CloudBaseURL, "", "cloud service base URL");
  fs.StringFlag("cloud-token", &o.CloudToken, "",
                "cloud bearer token (other users of this computer can read a command line: prefer --cloud-token-file)");
  fs.StringFlag("cloud-token-file", &tokenFile, "",
                "file holding the cloud bearer token on its first line, or - to read that line from standard input");
  fs.StringFlag("cloud-user-id", &o.CloudUserID, "", "cloud user id for the bearer token");
  fs.StringFlag("cloud-computer-id", &o.CloudComputerID, "", "cloud computer id");
  fs.StringFlag("cloud-computer-name", &o.CloudComputerName, "", "cloud computer name used when registering");
  fs.BoolFlag("cloud-receive-once", &o.CloudReceiveOnce, false, "receive uploaded cloud tasks once and exit");
  fs.BoolFlag("disable-cloud-receive", &o.DisableCloudReceive, false,
              "disable persisted cloud receive configuration");
}

Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail(Error::Msg("$HOME is not defined"));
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
  std::string Dir;
  runtime::TargetLock Lock;
};

// The target directory: the flag's, else the last one used; it must be
// usable. One engine per directory: its lock is taken here and held until
// the process ends. Every mode from here on writes the folder or its index
// (a rebuild clears and refills the index, a binding reset and a cloud pass
// write it too, and all but the rebuild clean the temporary area), so each
// takes the lock; a second engine refused here has changed nothing. A new
// directory from the flag is then remembered as the last one. Under a
// service manager a directory that does not exist yet is waited for. Prints
// why and returns the exit code on failure: kExitConfig when only a change
// of the configuration can help.
std::expected<Target, int> openTarget(const Options& opt, const std::string& cfgPath, appconfig::Config& cfg,
                                      std::ostream& err) {
  std::string dir = !opt.TargetDir.empty() ? opt.TargetDir : cfg.LastTargetDir;
  if (dir.empty()) {
    printError(err, "首次启动必须指定保存目录", "First launch requires --target-dir");
    return std::unexpected(kExitConfig);
  }
  const ServiceManager manager = ServiceManager::FromEnvironment();
  if (manager.Enabled()) waitForTarget(dir, manager, err);
  if (auto s = runtime::ValidateTargetDir(dir); !s) {
    printError(err, "保存目录不可用", "Target directory is not usable", s.error());
    return std::unexpected(targetMissing(dir) ? 1 : kExitConfig);
  }
  auto lock = runtime::LockTargetDir(dir);
  if (!lock) {
    printError(err, "保存目录正被另一个同步服务使用", "Target directory is in use by another sync service",
               lock.error());
    if (const auto unit = lockHolderUnit(dir)) {
      const std::string stop = "systemctl --user stop " + *unit;
      printError(err, "它由用户服务运行，请先停止：" + stop, "it runs as a user service; stop it first: " + stop);
    }
    return std::unexpected(1);
  }
  if (!opt.TargetDir.empty() && opt.TargetDir != cfg.LastTargetDir) {
    cfg.LastTargetDir = opt.TargetDir;
    if (auto s = appconfig::Save(cfgPath, cfg); !s) {
      printError(err, "保存配置失败", "Failed to save config", s.error());
      return std::unexpected(1);
    }
  }
  return Target{.Dir = std::move(dir), .Lock = std::move(*lock)};
}

// Acquires into held what the binding reset, the one-shot cloud pass and the
// service share, in this order: the listen port (the flag's, else the saved
// one, else any; a port that differs from the saved one is saved), an empty
// temporary area, the day's log once logs past 30 days are removed, and the
// index. Prints why and returns false on failure.
bool openShared(const Options& opt, const std::string& home, const std::string& cfgPath, appconfig::Config& cfg,
                const std::string& targetDir, Held& held, std::ostream& err) {
  const std::int64_t preferred = opt.ListenPort != 0 ? opt.ListenPort : cfg.ListenPort;
  auto listener = runtime::ChoosePort(preferred);
  if (!listener) {
    printError(err, "端口不可用", "Listen port is unavailable", listener.error());
    return false;
  }
  held.Listener = std::move(*listener);
  if (held.Listener.Port() != cfg.ListenPort) {
    cfg.ListenPort = held.Listener.Port();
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

  held.LogDir = runtime::LogDir(home);
  if (auto s = logging::Cleanup(held.LogDir, SystemNow(), 30); !s) {
    printError(err, "清理日志失败", "Failed to clean logs", s.error());
    return false;
  }
  auto logger = logging::New(held.LogDir, SystemNow());
  if (!logger) {
    printError(err, "打开日志失败", "Failed to open log", logger.error());
    return false;
  }
  held.Logger = *logger;

  auto db = index::DB::Open(runtime::IndexPath(targetDir));
  if (!db) {
    logging::WriteEvent(*held.Logger, logging::StartupFailed(db.error().Text()));
    printError(err, "索引打开失败，请备份保存目录后运行 --rebuild-index",
               "Failed to open index; back up target directory and run --rebuild-index", db.error());
    return false;
  }
  held.DB = std::move(*db);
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
  std::string tokenFile;
  defineFlags(fs, opt, tokenFile);
  if (!fs.Parse(args)) return 1;
  if (opt.Version) {
    out << kVersion << "\n" << std::flush;
    return 0;
  }

  auto home = homeDirectory();
  if (!home) {
    printError(err, "无法读取用户目录", "Cannot read user home directory", home.error());
    return 1;
  }
  const std::string cfgPath = runtime::ConfigPath(*home);
  if (opt.DisableCloudReceive) return disableCloudReceive(cfgPath, out, err);
  if (!tokenFile.empty()) {
    auto token = readCloudTokenFile(tokenFile, std::cin);
    if (!token) {
      printError(err, "无法读取云端令牌", "Cannot read the cloud token", token.error());
      return 1;
    }
    opt.CloudToken = std::move(*token);
  }

  auto loaded = appconfig::LoadOrCreate(cfgPath);
  if (!loaded) {
    printError(err, "配置文件无效", "Invalid config file", loaded.error());
    return kExitConfig;
  }
  appconfig::Config cfg = std::move(*loaded);

  const std::expected<Target, int> target = openTarget(opt, cfgPath, cfg, err);
  if (!target) return target.error();
  // The rebuild needs no port, no log and no service.
  if (opt.RebuildIndex) return runRebuild(target->Dir, runtime::IndexPath(target->Dir), out, err);
  // Nor does the check, which only reads.
  if (opt.VerifyLibrary) return runVerifyLibrary(target->Dir, runtime::IndexPath(target->Dir), out, err);

  Held held;
  if (!openShared(opt, *home, cfgPath, cfg, target->Dir, held, err)) return 1;
  if (opt.ResetBinding) return resetBinding(*held.DB, out, err);

  auto store = std::make_shared<storage::Service>(target->Dir, held.DB);
  if (opt.CloudReceiveOnce) {
    return runCloudReceiveOnce(cfgPath, cfg, store, opt.CloudBaseURL, opt.CloudToken, opt.CloudComputerID,
                               opt.CloudUserID, opt.CloudComputerName, out, err);
  }
  return serve(opt, cfgPath, cfg, target->Dir, held, store, out, err);
}

}  // namespace tw::quaybox

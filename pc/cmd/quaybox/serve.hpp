// What the engine's modes share inside this component: the parsed flags,
// what start-up holds, and the service itself (serve.cpp). Internal to
// pc/cmd/quaybox.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "pc/appconfig/store.hpp"
#include "pc/cloudreceive/account.hpp"
#include "pc/discovery/responder.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/storage/storage.hpp"

namespace tw::quaybox::detail {

struct Options {
  std::string TargetDir;
  std::int64_t ListenPort = 0;
  bool RebuildIndex = false;
  bool VerifyLibrary = false;
  bool ResetBinding = false;
  bool Version = false;
  cloudreceive::Account Cloud;  // the cloud flags, merged into the running configuration only
  std::string CloudComputerName;
  bool CloudReceiveOnce = false;
  bool DisableCloudReceive = false;
};

// What start-up holds, released in reverse order of acquisition. It
// outlives the HTTP server, so the advertisement is withdrawn after serving
// stopped.
struct Held {
  runtime::Listener Listener;  // open from the port choice until the server serves on it
  std::string LogDir;
  std::shared_ptr<logging::Logger> Logger;
  std::shared_ptr<index::DB> DB;
  std::unique_ptr<discovery::Responder> Responder;
  ~Held() {
    if (Responder) Responder->Shutdown();
    // By now every row is committed and every log line written; the process
    // is ending and has no one left to tell of a failed close.
    if (DB) std::ignore = DB->Close();
    if (Logger) std::ignore = Logger->Close();
  }
};

// The service: sweeps the temporary area hourly, receives from the cloud when
// configured, advertises itself over mDNS and serves the LAN API on held's
// socket until SIGINT or SIGTERM, then stops within 10 seconds (the LAN API
// gets 5 of them to finish its requests). Runs on
// the calling thread and returns the exit code.
int serve(const Options& opt, appconfig::Store& config, const std::string& targetDir, Held& held,
          const std::shared_ptr<storage::Service>& store, std::ostream& out, std::ostream& err);

}  // namespace tw::quaybox::detail

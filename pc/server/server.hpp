// The engine's LAN API: the route table, request IDs, caller checks and the
// uniform JSON error reply, with the endpoint handlers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "pc/cloudreceive/account.hpp"
#include "pc/cloudreceive/snapshot.hpp"
#include "pc/hostinfo/host_addresses.hpp"
#include "pc/index/index.hpp"
#include "pc/server/http.hpp"
#include "pc/verify/library_check_snapshot.hpp"

namespace tw::auth {
class Manager;
struct PairNotes;
}
namespace tw::logging {
class Logger;
}
namespace tw::storage {
class Service;
}
namespace tw::transfers {
class Registry;
}

namespace tw::server {

// Everything start-up hands the API; read-only once the server is built.
struct Deps {
  std::shared_ptr<auth::Manager> AuthManager;
  std::shared_ptr<index::DB> Index;
  std::shared_ptr<storage::Service> Storage;
  std::shared_ptr<logging::Logger> Logger;
  std::string ComputerName;
  std::string ServiceName;
  std::string LANAddress;
  std::string PublicAddress;
  // The addresses now, when they follow the network while the engine runs;
  // LANAddress and PublicAddress (those at start) when empty.
  std::function<hostinfo::HostAddresses()> CurrentAddresses;
  std::string TargetDir;
  std::string LogDir;
  std::int64_t MaxConcurrency = 1;
  std::string CloudComputerID;
  std::string CloudComputerKeyFingerprint;
  std::function<cloudreceive::Snapshot()> CloudReceiveStatus;
  std::function<cloudreceive::QueueSnapshot()> CloudQueueStatus;  // optional
  // The account has no computer id: the switch-on never names one.
  std::function<Result<cloudreceive::Identity>(const cloudreceive::Account& account, const std::string& computerName)>
      CloudReceiveEnable;
  std::function<Status()> CloudReceiveDisable;
  RandomSource Random = SystemRandom;
  // Uploads and cloud tasks in flight; none are reported when null.
  std::shared_ptr<transfers::Registry> Transfers;
  // The library checker: its state, and starting a check now (false when
  // one is already running). Without them the status has no library check
  // and the endpoint answers 503.
  std::function<verify::LibraryCheckSnapshot()> LibraryCheckStatus;
  std::function<bool()> LibraryCheckStart;
};

// The "library_check" object of the loopback status and of the
// library-check endpoint.
json::Value libraryCheckJSON(const verify::LibraryCheckSnapshot& s);

// The message of an error code; unknown codes read as an internal error.
std::string_view errorMessage(std::string_view code);

// Host part of a peer address ("ip:port", "[v6]:port"), or the whole text.
std::string clientIP(std::string_view peer);
// Only 127.0.0.0/8 (also IPv4-mapped) and ::1; names are never resolved.
bool isLoopback(std::string_view peer);
// A Host header naming a loopback address or localhost, with or without port.
bool isLoopbackHost(std::string_view host);

// "req_" and 32 lower-case hexadecimal digits; all zeros if random fails.
std::string generateRequestID(const RandomSource& random);

// (code, HTTP status) for a pairing error.
std::pair<std::string_view, int> authErrorCode(const Error& err);

Response writeJSON(int status, const json::Value& value);
Response writeAPIError(int status, std::string_view code, std::string_view message, const std::string& requestID);
Response writeStorageError(const Error& err, const std::string& requestID);
// The 400 "invalid_request" reply, with that code's message or the one given.
Response invalidRequest(const std::string& requestID);
Response invalidRequest(std::string_view message, const std::string& requestID);
// The 413 reply to a body larger than its route reads.
Response bodyTooLarge(const std::string& requestID);

// The upload slots: a counting semaphore whose waiters give up when the
// server shuts down.
class UploadSlots {
 public:
  explicit UploadSlots(std::int64_t slots) : free_(slots) {}
  // Takes a slot, waiting as long as it takes for one; false when cancel
  // fires first (noticed within kCancelCheck).
  bool Acquire(const CancelToken& cancel);
  void Release();

  static constexpr auto kCancelCheck = std::chrono::milliseconds(100);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t free_;
};

class Server {
 public:
  explicit Server(Deps deps);

  // The route table wrapped in the request-ID middleware.
  server::Handler Handler();

 private:
  Response route(Request& req);
  Response handlePair(Request& req);
  Response handleExists(Request& req);
  Response handleUpload(Request& req);
  Response handleStatus(Request& req);
  Response handleAdmin(Request& req);
  Response handleResetBinding(Request& req);
  Response handleCloudReceive(Request& req);
  Response handleTransfers(Request& req);
  Response handleLibraryCheck(Request& req);

  // Writes the events for a wrong pairing code that locked its address or
  // replaced the pairing code.
  void logPairingLimits(const auth::PairNotes& notes, const std::string& rid, const std::string& ip);
  // Writes auth_failed and the 401 reply when the device credentials fail.
  std::optional<Response> requireAuth(Request& req, std::string& deviceID);
  // The browser-facing checks of loopback-only endpoints: a loopback Host,
  // and when checkOrigin (POSTs, the admin page) no foreign Origin.
  bool sameOriginLoopback(const Request& req, bool checkOrigin) const;
  // The addresses the status and the admin page show.
  hostinfo::HostAddresses addresses() const;

  Deps deps_;
  UploadSlots uploadSem_;
};

}  // namespace tw::server

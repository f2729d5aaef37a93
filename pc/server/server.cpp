/*
 * Answers the HTTP requests of the LAN API and of the endpoints kept for this computer. Handler
 * gives a request its ID, route matches the path, applies the body limit and calls the member
 * function for it. A caller is accepted either as loopback, by peer address and Host header, or as
 * a paired device, by the ID and token that requireAuth verifies; pairing itself needs neither.
 * Handlers settle who is calling before they touch state, reach that state through deps_, and put
 * the request ID in their JSON replies.
 */
#include "pc/server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "common/timefmt.hpp"
#include "pc/auth/auth.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"
#include "pc/server/requests.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::server {

namespace {

struct CodeMessage {
  std::string_view Code, Message;
};
// Texts for the codes that are looked up through errorMessage. A code missing here, such as
// "forbidden", gets the internal-error text from that lookup, so its callers pass their own
// message to writeAPIError.
constexpr CodeMessage kMessages[] = {
    {"invalid_request", "Invalid request."},
    {"unauthorized", "Unauthorized."},
    {"invalid_pairing_code", "Invalid pairing code."},
    {"invalid_device_id", "Invalid device ID."},
    {"invalid_device_name", "Invalid device name."},
    {"invalid_client_type", "Invalid client type."},
    {"invalid_client_version", "Invalid client version."},
    {"invalid_protocol_version", "Invalid protocol version."},
    {"target_already_bound", "Target directory is already bound to another device."},
    {"target_not_writable", "Target directory is not writable."},
    {"insufficient_space", "Insufficient disk space."},
    {"hash_mismatch", "Uploaded file hash does not match declared sha256."},
    {"size_mismatch", "Uploaded file size does not match declared file_size."},
    {"upload_failed", "Upload failed."},
    {"temporary_unavailable", "Service is temporarily unavailable."},
    {"internal_error", "Internal server error."},
};

// Splits "host:port" / "[v6]:port"; false when there is no port to split off.
bool splitHostPort(std::string_view addr, std::string_view& host) {
  if (addr.empty()) return false;
  if (addr.front() == '[') {
    const auto close = addr.find(']');
    // The bracket form needs a port: "[::1]:80" has its bracket at 4 and a colon at 5, giving
    // "::1", while "[::1]" ends at the bracket and is refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
    return true;
  }
  // "localhost:80" splits at 9 into "localhost". In "::1" the last colon is at 1 and another
  // stands before it, so no port is assumed. The text after the colon is not checked.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  host = addr.substr(0, colon);
  return true;
}

bool isLoopbackIP(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d, where byte 12 is the first IPv4
  // octet. IN6_IS_ADDR_LOOPBACK below matches only ::1 and would miss ::ffff:127.0.0.1.
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) return v6.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

// Any status other than 403 and 400 gets the text of a 500, so a new status needs its own branch.
Response plainError(int status) {
  return Response::Text(status, status == 403 ? "Forbidden" : (status == 400 ? "Bad Request" : "Internal Server Error"));
}

}  // namespace

std::string_view errorMessage(std::string_view code) {
  for (const auto& m : kMessages) {
    if (m.Code == code) return m.Message;
  }
  // The views returned here and above point at string literals, so callers may keep them.
  return "Internal server error.";
}

// Falls back to the whole peer text when no port can be split off, so a bare IPv6 address comes
// back unchanged.
std::string clientIP(std::string_view peer) {
  std::string_view host;
  if (splitHostPort(peer, host)) return std::string(host);
  return std::string(peer);
}

// A peer that does not parse as an IP address counts as remote, so the loopback-only endpoints
// refuse it.
bool isLoopback(std::string_view peer) { return isLoopbackIP(clientIP(peer)); }

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view split;
  // A Host header may come without a port. "[::1]" then fails the split, and the branch below
  // strips its brackets; a plain name is used as it is.
  if (splitHostPort(host, split)) {
    name = split;
  } else if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return EqualFoldAscii(name, "localhost") || isLoopbackIP(name);
}

std::string generateRequestID(const RandomSource& random) {
  std::uint8_t bytes[16];
  // A failing random source does not fail the request. It gets a fixed ID of the usual form,
  // "req_" and 32 digits, so code must not count on IDs being unique.
  if (!random(bytes)) return "req_00000000000000000000000000000000";
  return "req_" + HexEncode(bytes);
}

// Maps an error from pairing to its API code and HTTP status; an error not listed ends as a 400
// invalid_request. The caller looks the message up by code, so a code added here also needs an
// entry in kMessages.
std::pair<std::string_view, int> authErrorCode(const Error& err) {
  if (Is(err, auth::ErrInvalidPairingCode)) return {"invalid_pairing_code", 401};
  if (Is(err, auth::ErrInvalidDeviceID)) return {"invalid_device_id", 400};
  if (Is(err, auth::ErrInvalidDeviceName)) return {"invalid_device_name", 400};
  if (Is(err, auth::ErrInvalidClientType)) return {"invalid_client_type", 400};
  if (Is(err, auth::ErrInvalidClientVer)) return {"invalid_client_version", 400};
  if (Is(err, auth::ErrInvalidProtocol)) return {"invalid_protocol_version", 400};
  if (Is(err, index::ErrTargetAlreadyBound)) return {"target_already_bound", 409};
  if (Is(err, auth::ErrPairingLimited)) return {"temporary_unavailable", 429};
  return {"invalid_request", 400};
}

Response writeJSON(int status, const json::Value& value) {
  Response r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}};
  r.Body = json::Encode(value) + "\n";
  return r;
}

Response writeAPIError(int status, std::string_view code, std::string_view message, const std::string& requestID) {
  // "retryable" is false for every error sent this way, whatever its status.
  json::Object inner{{"code", code}, {"message", message}, {"request_id", requestID}, {"retryable", false}};
  return writeJSON(status, json::Value(json::Object{{"error", json::Value(std::move(inner))}}));
}

Response invalidRequest(const std::string& requestID) {
  return invalidRequest(errorMessage("invalid_request"), requestID);
}

Response invalidRequest(std::string_view message, const std::string& requestID) {
  return writeAPIError(400, "invalid_request", message, requestID);
}

Response bodyTooLarge(const std::string& requestID) {
  // Shares the invalid_request code with the 400 replies, so a client tells the two apart by
  // status or message.
  return writeAPIError(413, "invalid_request", "Request body too large.", requestID);
}

// Blocks until a slot is free or the request is cancelled. After true the caller owes exactly one
// Release; after false it holds no slot and must not call it. A free slot is taken without looking
// at the token.
bool UploadSlots::Acquire(const CancelToken& cancel) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (cancel.Cancelled()) return false;
    // Waiting in steps of kCancelCheck lets a cancellation be noticed even when no slot is
    // released. The loop tests free_ again after each wake, since the wake may be spurious or
    // another waiter may have taken the slot.
    cv_.wait_for(lock, kCancelCheck);
  }
  --free_;
  return true;
}

void UploadSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notified after the lock is dropped, so the woken thread does not run straight into a held
  // mutex. One slot can serve one waiter, so notify_one is enough.
  cv_.notify_one();
}

// The slot count is read from deps_, not from the parameter, which has been moved from by then.
// This relies on deps_ being declared before uploadSem_. The limit is kept within 1 to 4: 0
// becomes 1 and 9 becomes 4.
Server::Server(Deps deps)
    : deps_(std::move(deps)), uploadSem_(std::clamp<std::int64_t>(deps_.MaxConcurrency, 1, 4)) {
  // Stored back clamped, so a reader of deps_ sees the same limit as the upload slots use.
  deps_.MaxConcurrency = std::clamp<std::int64_t>(deps_.MaxConcurrency, 1, 4);
}

Handler Server::Handler() {
  // The returned handler captures this, so the Server must outlive it and stay at the same
  // address.
  return [this](Request& req) {
    // Request-ID middleware: every request, routed or not, gets its ID first.
    const std::string_view given = TrimSpace(req.Header("X-Request-ID"));
    // An ID sent by the client is kept, trimmed, so both sides can find the request under one ID;
    // a blank one is replaced.
    req.RequestID = given.empty() ? generateRequestID(deps_.Random) : std::string(given);
    return route(req);
  };
}

Response Server::route(Request& req) {
  // Each route with the most body it reads. A declared length above it is
  // answered 413 before a byte of the body is read, and a chunked body is
  // cut off there; a route that reads no body leaves it to the connection,
  // which drops a little and closes on more.
  static constexpr std::size_t kNoBody = 0;
  static constexpr std::size_t kUnbounded = SIZE_MAX;
  struct Route {
    std::string_view Path;
    Response (Server::*Handle)(Request&);
    std::size_t MaxBody;
  };
  static constexpr Route kRoutes[] = {
      // Six short fields: a device id of up to 128 bytes, a name of up to
      // 80 characters (320 bytes), each possibly \u-escaped (6 bytes a byte).
      {"/api/v1/pair", &Server::handlePair, 4 * 1024},
      // A file name of up to 255 bytes, \u-escaped at worst, and four short fields.
      {"/api/v1/exists", &Server::handleExists, 16 * 1024},
      // The file itself: the media store's free-space check bounds it.
      {"/api/v1/upload", &Server::handleUpload, kUnbounded},
      {"/api/v1/status", &Server::handleStatus, kNoBody},
      // A relay URL, a token and two names from the desktop app.
      {"/api/v1/cloud-receive", &Server::handleCloudReceive, 64 * 1024},
      {"/api/v1/transfers", &Server::handleTransfers, kNoBody},
      {"/api/v1/library-check", &Server::handleLibraryCheck, kNoBody},
      {"/admin", &Server::handleAdmin, kNoBody},
      {"/admin/reset-binding", &Server::handleResetBinding, kNoBody},
  };
  for (const Route& r : kRoutes) {
    // The path must match in full, so "/admin/" gets the 404. The method is left to the handler: a
    // GET on the pairing path reaches handlePair and is answered 400.
    if (req.Path() != r.Path) continue;
    if (r.MaxBody != kNoBody && !req.LimitBody(r.MaxBody)) return bodyTooLarge(req.RequestID);
    return (this->*r.Handle)(req);
  }
  return Response::Text(404, "404 page not found");
}

// Returns nothing when the device is verified, and then sets deviceID. Otherwise it returns the
// finished 401, which the caller must send, and leaves deviceID untouched. Without an AuthManager
// every device is refused.
std::optional<Response> Server::requireAuth(Request& req, std::string& deviceID) {
  const std::string id(req.Header("X-Device-ID"));
  const std::string token(req.Header("X-Device-Token"));
  if (deps_.AuthManager && deps_.AuthManager->Verify(id, token)) {
    req.MarkAuthenticated();
    deviceID = id;
    return std::nullopt;
  }
  // The device ID logged here is what the caller claimed, not a verified one.
  logging::WriteEvent(deps_.Logger, logging::AuthFailed({.RequestID = req.RequestID,
                                                         .DeviceID = id,
                                                         .ClientIP = clientIP(req.Peer())},
                                                        token));
  return writeAPIError(401, "unauthorized", errorMessage("unauthorized"), req.RequestID);
}

bool Server::sameOriginLoopback(const Request& req, bool checkOrigin) const {
  const std::string_view host = req.Header("Host");
  // Host must name this computer as well. A web page whose own name resolves to a loopback address
  // would arrive from a loopback peer, but its browser sends that name in Host and is refused
  // here.
  if (!isLoopbackHost(host)) return false;
  if (checkOrigin && req.HasHeader("Origin")) {
    // The comparison is exact, port included: with Host "localhost:8080", an Origin for another
    // port, for https or "null" is refused. A request without an Origin passes, as programs other
    // than browsers usually send none.
    return req.Header("Origin") == "http://" + std::string(host);
  }
  return true;
}

HostAddresses Server::addresses() const {
  // The callback, when set, takes precedence over the fixed addresses, so a status reply can
  // follow a change of network.
  if (deps_.CurrentAddresses) return deps_.CurrentAddresses();
  return {.LAN = deps_.LANAddress, .Public = deps_.PublicAddress};
}

Response Server::handlePair(Request& req) {
  const std::string& rid = req.RequestID;
  if (req.Method() != "POST") return invalidRequest(rid);
  auto body = req.ReadBodyAtMost(kMaxJSONBody);
  // A body with no declared length passes the check in route, so an overrun can still surface
  // while reading. It is sorted out first to be answered 413 instead of the 400 for bad JSON.
  if (!body && Is(body.error(), ErrBodyTooLarge)) return bodyTooLarge(rid);
  // A failed read is wrapped as a failed decode, so both leave through the one check below.
  auto pr = body ? decodePairRequest(*body) : Result<auth::PairRequest>(Fail(body.error()));
  if (!pr) return invalidRequest("Invalid JSON request.", rid);

  const std::string ip = clientIP(req.Peer());
  auth::PairNotes notes;
  auto device = deps_.AuthManager->PairClient(*pr, ip, &notes);
  if (!device) {
    // Lockouts and code changes go to the owner's log only. The phone gets the general text for
    // its code, with no detail of the limits.
    logPairingLimits(notes, rid, ip);
    const auto [code, status] = authErrorCode(device.error());
    return writeAPIError(status, code, errorMessage(code), rid);
  }
  // Holding the code vouches for the phone: its address keeps room among
  // the connections from now on.
  req.MarkAuthenticated();
  logging::WriteEvent(deps_.Logger, logging::PairSuccess({.RequestID = rid, .DeviceID = device->ID, .ClientIP = ip}));
  // Of the target directory, this reply gives the phone only the last path component.
  // "target_bound" can be a constant because this point is reached only after PairClient
  // succeeded.
  return writeJSON(200, json::Value(json::SortedByKey({
                            {"status", "paired"},
                            {"api_version", 1},
                            {"device_id", device->ID},
                            {"device_token", device->Token},
                            {"computer_name", deps_.ComputerName},
                            {"service_name", deps_.ServiceName},
                            {"target_dir_name", BaseName(deps_.TargetDir)},
                            {"target_bound", true},
                            {"request_id", rid},
                        })));
}

// The three checks are independent, so one refused attempt can write up to three events, and an
// ordinary wrong code may write none.
void Server::logPairingLimits(const auth::PairNotes& notes, const std::string& rid, const std::string& ip) {
  if (notes.Failure.LockedFor.count() > 0) {
    logging::WriteEvent(deps_.Logger,
                        logging::PairFailed({.RequestID = rid, .ClientIP = ip}, "pairing_locked",
                                            std::to_string(auth::PairingLimiter::kPerClient) +
                                                " wrong pairing codes from this address; pairing from it refused for " +
                                                std::to_string(notes.Failure.LockedFor.count()) + " s (lock " +
                                                std::to_string(notes.Failure.LockNumber) + ")"));
  }
  // The units in these texts are typed by hand after count(): changing kBudgetWindow from hours,
  // or LockedFor from seconds, would make the message wrong without a compile error.
  if (notes.Failure.BudgetUsedUp) {
    std::string message = std::to_string(auth::PairingBudget{}.PerHour) +
                          " wrong pairing codes from all addresses within " +
                          std::to_string(auth::PairingLimiter::kBudgetWindow.count()) +
                          " h; until the oldest of them is that old, only addresses without a wrong code "
                          "within a day are checked";
    logging::WriteEvent(deps_.Logger, logging::PairFailed({.RequestID = rid, .ClientIP = ip}, "pairing_budget_used",
                                                          std::move(message)));
  }
  if (notes.CodeChanged || notes.CodeError) {
    std::string message;
    // The outer condition guarantees that CodeError is set when CodeChanged is false, so it can be
    // dereferenced here. With both set, the new code is in use but unsaved, which is logged as an
    // error; a clean change is a warning.
    if (!notes.CodeChanged) {
      message = "the pairing code could not be replaced: " + notes.CodeError->Text();
    } else if (notes.CodeError) {
      message = "a new pairing code is in use but could not be saved: " + notes.CodeError->Text();
    } else {
      message = "a new pairing code is in use; the old one pairs for another " +
                std::to_string(auth::Manager::kGrace.count()) + " s";
    }
    logging::WriteEvent(deps_.Logger,
                        logging::PairingCodeChanged({.RequestID = rid, .ClientIP = ip},
                                                    notes.CodeError ? logging::Level::Error : logging::Level::Warn,
                                                    std::move(message)));
  }
}

namespace {

// The cloud queue's fields of a loopback status reply.
void appendCloudQueue(json::Object& fields, const CloudQueueSnapshot& q) {
  // Stays null unless WaitingFor has text; WaitingSince alone does not count as waiting.
  json::Value waiting = nullptr;
  if (!q.WaitingFor.empty()) waiting = json::Object{{"request", q.WaitingFor}, {"since", q.WaitingSince}};
  json::Array deferred;
  for (const auto& d : q.DeferredTasks) {
    deferred.push_back(json::Object{{"task_id", d.TaskID},
                                    {"error", d.Error},
                                    {"failed_passes", d.FailedPasses},
                                    {"retry_at", d.RetryAt}});
  }
  fields.push_back({"cloud_waiting", std::move(waiting)});
  fields.push_back({"cloud_deferred_tasks", std::move(deferred)});
  fields.push_back({"cloud_deferred_task_count", q.DeferredCount});
}

}  // namespace

// Serves two kinds of caller: the app on this computer, checked by Host, and a paired phone,
// checked by token. The method is looked at only afterwards, so a stranger gets 403 or 401
// whatever method it uses. Any failed index read ends the reply with a 500 instead of sending
// partial data.
Response Server::handleStatus(Request& req) {
  const std::string& rid = req.RequestID;
  if (isLoopback(req.Peer())) {
    if (!sameOriginLoopback(req, false)) return writeAPIError(403, "forbidden", "Forbidden.", rid);
  } else {
    std::string deviceID;
    if (auto refused = requireAuth(req, deviceID)) return *refused;
  }
  if (req.Method() != "GET") return invalidRequest(rid);

  const auto internal = [&] { return writeAPIError(500, "internal_error", errorMessage("internal_error"), rid); };
  auto binding = deps_.Index->Binding();
  if (!binding) return internal();
  auto summary = deps_.Index->SyncSummary();
  if (!summary) return internal();
  auto recent = deps_.Index->RecentSyncs(5);
  if (!recent) return internal();

  // Where each file was stored is for the app on this computer only (its
  // thumbnails and its open action): a phone's reply stays without it.
  const bool owner = isLoopback(req.Peer());
  json::Array recentJSON;
  for (const auto& r : *recent) {
    json::Object item{{"original_filename", r.OriginalFilename},
                      {"media_type", r.MediaType},
                      {"file_size", r.FileSize},
                      {"created_at", r.CreatedAt},
                      {"synced_at", r.SyncedAt}};
    if (owner) item.emplace_back("stored_path", r.StoredPath);
    recentJSON.push_back(json::Value(std::move(item)));
  }
  json::Value bound = nullptr;
  // The Result was checked above; *binding is the optional inside it. With no device bound it is
  // empty and "bound_device" stays null.
  if (*binding) bound = json::Object{{"device_id", (*binding)->DeviceID}, {"device_name", (*binding)->DeviceName}};
  // Without a status callback the cloud fields are still sent, holding the defaults of an empty
  // snapshot.
  const CloudSnapshot cloud = deps_.CloudReceiveStatus ? deps_.CloudReceiveStatus() : CloudSnapshot{};
  const HostAddresses where = addresses();
  json::Value latest = nullptr;
  // An empty time means nothing has been synced yet and is sent as null, not as an empty string.
  if (!summary->LatestSyncedAt.empty()) latest = summary->LatestSyncedAt;

  json::Object fields{
                            {"status", "running"},
                            {"computer_name", deps_.ComputerName},
                            {"service_name", deps_.ServiceName},
                            {"cloud_computer_id", deps_.CloudComputerID},
                            {"cloud_computer_key_fingerprint", deps_.CloudComputerKeyFingerprint},
                            {"cloud_receive_enabled", cloud.Enabled},
                            {"cloud_active_computer", cloud.Active},
                            {"cloud_last_receive_at", cloud.LastReceiveAt},
                            {"cloud_last_receive_error", cloud.LastReceiveError},
                            {"lan_address", where.LAN},
                            {"public_address", where.Public},
                            {"target_dir", deps_.TargetDir},
                            {"log_dir", deps_.LogDir},
                            {"pairing_code", deps_.AuthManager->PairingCode()},
                            {"bound_device", std::move(bound)},
                            {"media_count", summary->TotalCount},
                            {"sync_summary", json::Object{{"total_count", summary->TotalCount},
                                                          {"photo_count", summary->PhotoCount},
                                                          {"video_count", summary->VideoCount},
                                                          {"other_count", summary->OtherCount},
                                                          {"latest_synced_at", std::move(latest)}}},
                            {"recent_syncs", std::move(recentJSON)},
                            {"request_id", rid},
                        };
  // When these are left out, the keys are absent, not null, so a reader must allow for both.
  if (isLoopback(req.Peer()) && deps_.CloudQueueStatus) appendCloudQueue(fields, deps_.CloudQueueStatus());
  // The library check is the owner's business: shown to this computer only.
  if (isLoopback(req.Peer()) && deps_.LibraryCheckStatus) {
    fields.push_back({"library_check", libraryCheckJSON(deps_.LibraryCheckStatus())});
  }
  // Sorting comes last, so the fields appended above also fall into key order.
  return writeJSON(200, json::Value(json::SortedByKey(std::move(fields))));
}

// Switches cloud receiving on or off for the app on this computer. One endpoint does both, with
// "enabled" choosing the branch, and a missing callback is reported as unavailable.
Response Server::handleCloudReceive(Request& req) {
  const std::string& rid = req.RequestID;
  if (!isLoopback(req.Peer()) || !sameOriginLoopback(req, req.Method() == "POST")) {
    return writeAPIError(403, "forbidden", "Forbidden.", rid);
  }
  if (req.Method() != "POST") return invalidRequest(rid);
  auto body = req.ReadBodyAtMost(kMaxJSONBody);
  if (!body && Is(body.error(), ErrBodyTooLarge)) return bodyTooLarge(rid);
  auto cr = body ? decodeCloudReceiveRequest(*body) : Result<CloudReceiveRequest>(Fail(body.error()));
  if (!cr) return invalidRequest("Invalid JSON request.", rid);

  if (cr->Enabled) {
    if (!deps_.CloudReceiveEnable) return writeAPIError(400, "cloud_receive_unavailable", "Cloud receive is unavailable.", rid);
    auto id = deps_.CloudReceiveEnable(cr->BaseURL, cr->Token, cr->UserID, cr->ComputerName);
    // The cause of a failed setup is not passed on; the app sees only this code and status.
    if (!id) return writeAPIError(502, "cloud_receive_setup_failed", "Cloud receive setup failed.", rid);
    return writeJSON(200, json::Value(json::SortedByKey({{"status", "enabled"},
                                                         {"cloud_computer_id", id->ComputerID},
                                                         {"cloud_computer_key_fingerprint", id->KeyFingerprint},
                                                         {"request_id", rid}})));
  }
  // A body without "enabled" decodes as false and ends up here, so "{}" switches receiving off.
  // The other fields are ignored on this path.
  if (!deps_.CloudReceiveDisable) return writeAPIError(400, "cloud_receive_unavailable", "Cloud receive is unavailable.", rid);
  if (!deps_.CloudReceiveDisable()) {
    return writeAPIError(500, "cloud_receive_disable_failed", "Cloud receive disable failed.", rid);
  }
  return writeJSON(200, json::Value(json::SortedByKey({{"status", "disabled"}, {"request_id", rid}})));
}

// The uploads and cloud tasks in flight, for the desktop app on this
// computer only: the same caller checks as a loopback status read.
Response Server::handleTransfers(Request& req) {
  const std::string& rid = req.RequestID;
  // The Origin is not compared because only GET gets past the next check, and it changes nothing.
  if (!isLoopback(req.Peer()) || !sameOriginLoopback(req, false)) {
    return writeAPIError(403, "forbidden", "Forbidden.", rid);
  }
  if (req.Method() != "GET") return invalidRequest(rid);
  json::Array list;
  // With no transfer tracker the reply is an empty list, not an error.
  if (deps_.Transfers) {
    for (const auto& t : deps_.Transfers->List()) {
      list.push_back(json::Value(json::SortedByKey({{"id", static_cast<std::int64_t>(t.ID)},
                                                    {"source", t.Source},
                                                    {"name", t.Name},
                                                    {"bytes_received", t.Received},
                                                    {"size", t.Size},
                                                    {"started_at", FormatRFC3339(t.Since)}})));
    }
  }
  return writeJSON(200, json::Value(json::SortedByKey({{"transfers", std::move(list)}, {"request_id", rid}})));
}

Response Server::handleResetBinding(Request& req) {
  // Checks the Origin for POST, the one method that changes anything, so a page from another site
  // cannot reset the binding through the owner's browser. Errors here are plain text, unlike the
  // JSON of the API paths.
  if (!isLoopback(req.Peer()) || !sameOriginLoopback(req, req.Method() == "POST")) return plainError(403);
  if (req.Method() != "POST") return plainError(400);
  // The event is written only after the reset succeeded, so the log does not report one that
  // failed.
  if (!deps_.Index->ResetBinding()) return plainError(500);
  logging::WriteEvent(deps_.Logger,
                      logging::BindingReset({.RequestID = req.RequestID, .ClientIP = clientIP(req.Peer())}));
  Response r;
  // A 303 makes the browser fetch the admin page with GET, so reloading that page does not send
  // the reset again.
  r.Status = 303;
  r.Headers = {{"Location", "/admin?reset=success"}};
  return r;
}

}  // namespace tw::server

// The phone's duplicate check and upload endpoints.
//
// An upload is read from the socket once. When the text fields come before
// the file part (the usual order) the file's bytes stream through SHA-256
// straight into their temporary file; the description has been validated,
// the duplicate rule and the free-space check applied before the first byte
// is written, and a duplicate's bytes are read and dropped. When the file
// part comes first it is spooled (memory, then a temporary file) and renamed
// into place once its description is known; the request's Content-Length,
// when given, is the room the spool asks for before it moves to disk.
// Nothing reaches the target folder before the whole body has been read and
// found well-formed.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "pc/logging/logging.hpp"
#include "pc/multipart/multipart.hpp"
#include "pc/server/requests.hpp"
#include "pc/server/server.hpp"
#include "pc/storage/storage.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::server {

namespace {

constexpr std::size_t kMaxTextField = 64 * 1024;
constexpr std::size_t kBodyBuffer = 256 * 1024;

inline constexpr ErrorKind ErrFieldTooLarge{"multipart text field too large"};

// "file_size" as a decimal signed 64-bit integer with an optional sign.
std::optional<std::int64_t> parseFileSize(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Form errors of its own, answered "invalid_request" with their own texts.
inline constexpr ErrorKind ErrMissingFile{"missing file"};
inline constexpr ErrorKind ErrBadFileSize{"invalid file_size field"};

// Collects the form as it streams by and hands the file to the store as an
// incoming file: described as the file part begins when the fields before
// it describe it (the store then streams the bytes, or drops a duplicate's),
// else at the end (the store has spooled them). Finish() then gives the
// save's result, whichever way the content went.
class UploadForm final : public multipart::Handler {
 public:
  // onDescribed is called once the file is described: when it begins
  // streaming, or at the end for a spooled file.
  UploadForm(const storage::Service& store, std::function<void(const storage::SaveRequest&)> onDescribed,
             storage::SaveRequest base, const std::string& requestID, std::uint64_t bodyLength, CancelToken cancel)
      : onDescribed_(std::move(onDescribed)),
        base_(std::move(base)),
        file_(store.Receive(requestID, {.ExpectedBytes = bodyLength, .Cancel = std::move(cancel)})) {}

  Status OnPartBegin(const multipart::PartHeaders& h) override {
    // As common form readers do, a part with an empty filename is a text field.
    if (h.IsFile && !h.Filename.empty()) {
      if (h.Name == "file" && !sawFile_) {
        sawFile_ = true;
        startFile();
      } else {
        mode_ = Mode::Drop;  // other or repeated file parts are read and dropped
      }
      return {};
    }
    mode_ = Mode::Field;
    current_ = h.Name;
    fieldValue_.clear();
    return {};
  }

  Status OnPartData(std::span<const char> data) override {
    switch (mode_) {
      case Mode::Field:
        if (fieldValue_.size() + data.size() > kMaxTextField) return Fail(ErrFieldTooLarge);
        fieldValue_.append(data.data(), data.size());
        return {};
      case Mode::File:
        // The store keeps its error for the end; the rest of the file is dropped.
        if (!file_.Write(data)) mode_ = Mode::Drop;
        return {};
      default:
        return {};
    }
  }

  Status OnPartEnd() override {
    if (mode_ == Mode::Field) fields_.try_emplace(current_, std::move(fieldValue_));  // the first value wins
    mode_ = Mode::None;
    return {};
  }

  // The server is stopping while this save waits for another save of the
  // same content: the rest of the body is not worth reading.
  bool Cancelled() const { return file_.Cancelled(); }

  // After the whole body: the save's result, or why there is none.
  Result<storage::SaveResult> Finish() {
    if (!sawFile_) return Fail(ErrMissingFile);
    const auto size = parseFileSize(field("file_size"));
    if (!size) return Fail(ErrBadFileSize);
    const storage::SaveRequest full = request(*size);
    // A spool that failed (no room, say) still meets the duplicate rule
    // first, then answers with its error.
    if (!describedEarly_) onDescribed_(full);
    std::ignore = file_.Describe(full);  // its error is Finish's answer
    return file_.Finish();
  }

 private:
  enum class Mode { None, Field, File, Drop };

  // Describes the file now when the fields before it do; the store then
  // streams it. Otherwise it is spooled until the end.
  void startFile() {
    mode_ = Mode::File;
    const bool described = fields_.contains("file_size") && fields_.contains("sha256") &&
                           fields_.contains("original_filename") && fields_.contains("media_type");
    if (!described) return;
    const auto size = parseFileSize(field("file_size"));
    if (!size) {
      mode_ = Mode::Drop;  // answered by Finish()
      return;
    }
    const storage::SaveRequest early = request(*size);
    onDescribed_(early);
    describedEarly_ = true;
    if (!file_.Describe(early) || file_.Skipped()) mode_ = Mode::Drop;
  }

  // The request as the fields seen so far describe it.
  storage::SaveRequest request(std::int64_t size) const {
    storage::SaveRequest r = base_;
    r.LocalAssetID = field("local_asset_id");
    r.OriginalFilename = field("original_filename");
    r.MediaType = field("media_type");
    r.SHA256 = field("sha256");
    r.CreatedAt = field("created_at");
    r.FileSize = size;
    return r;
  }
  std::string field(const std::string& name) const {
    const auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
  }

  std::function<void(const storage::SaveRequest&)> onDescribed_;
  storage::SaveRequest base_;
  storage::Incoming file_;
  Mode mode_ = Mode::None;
  bool sawFile_ = false;
  bool describedEarly_ = false;  // described as the file part began
  std::map<std::string, std::string> fields_;
  std::string current_;
  std::string fieldValue_;
};

}  // namespace

Response writeStorageError(const Error& err, const std::string& requestID) {
  using namespace storage;
  std::string_view code = "internal_error";
  int status = 500;
  if (Is(err, ErrIndexWriteFailed)) {
    code = "upload_failed";
  } else if (Is(err, ErrCancelled)) {
    code = "temporary_unavailable";
    status = 503;
  } else if (Is(err, ErrInsufficientSpace)) {
    code = "insufficient_space";
    status = 507;
  } else if (Is(err, ErrSizeMismatch)) {
    code = "size_mismatch";
    status = 400;
  } else if (Is(err, ErrHashMismatch)) {
    code = "hash_mismatch";
    status = 400;
  } else if (Is(err, ErrInvalidSHA256) || Is(err, ErrInvalidFileSize) || Is(err, ErrInvalidFilename) ||
             Is(err, ErrInvalidMediaType) || Is(err, ErrInvalidCreatedAt) || Is(err, ErrInvalidLocalAssetID)) {
    code = "invalid_request";
    status = 400;
  }
  return writeAPIError(status, code, errorMessage(code), requestID);
}

Response Server::handleExists(Request& req) {
  const std::string& rid = req.RequestID;
  if (req.Method() != "POST") return invalidRequest(rid);
  std::string deviceID;
  if (auto refused = requireAuth(req, deviceID)) return *refused;

  auto body = req.ReadBodyAtMost(kMaxJSONBody);
  auto decoded = body ? decodeExistsRequest(*body) : Result<storage::SaveRequest>(Fail(body.error()));
  if (!decoded) return invalidRequest("Invalid JSON request.", rid);
  const storage::SaveRequest& sr = *decoded;
  if (auto st = storage::ValidateRequest(sr); !st) return writeStorageError(st.error(), rid);

  auto found = deps_.Storage->Exists(sr.SHA256, sr.FileSize);
  if (!found) return writeStorageError(found.error(), rid);
  logging::WriteEvent(deps_.Logger,
                      logging::ExistsChecked({.RequestID = rid, .DeviceID = deviceID, .ClientIP = clientIP(req.Peer())},
                                             {.OriginalFilename = sr.OriginalFilename,
                                              .MediaType = sr.MediaType,
                                              .SHA256 = sr.SHA256,
                                              .FileSize = sr.FileSize}));
  return writeJSON(200, json::Value(json::SortedByKey({{"status", found->Exists ? "exists" : "missing"},
                                                       {"exists", found->Exists},
                                                       {"request_id", rid}})));
}

Response Server::handleUpload(Request& req) {
  const std::string& rid = req.RequestID;
  if (req.Method() != "POST") return invalidRequest(rid);
  std::string deviceID;
  if (auto refused = requireAuth(req, deviceID)) return *refused;

  // One upload slot from here to the reply; waiting uploads leave their
  // bodies unread and are never timed out, but a server that is stopping
  // refuses them.
  if (!uploadSem_.Acquire(req.ShutdownToken())) {
    return writeAPIError(503, "temporary_unavailable", errorMessage("temporary_unavailable"), rid);
  }
  struct Release {
    UploadSlots& Sem;
    ~Release() { Sem.Release(); }
  } release{uploadSem_};

  // Listed as in flight from here to the reply: the body's bytes as they
  // are read, against its length, named once the file part is described.
  const std::int64_t bodyLength = std::max<std::int64_t>(parseFileSize(req.Header("Content-Length")).value_or(0), 0);
  transfers::Transfer inFlight;
  if (deps_.Transfers) inFlight = deps_.Transfers->begin(transfers::kSourceLAN, {}, bodyLength);

  const std::string ip = clientIP(req.Peer());
  storage::SaveRequest described;  // the file as its form described it
  const auto describedEvent = [&](const storage::SaveRequest& r) {
    described = r;
    inFlight.Describe(r.OriginalFilename, bodyLength > 0 ? bodyLength : r.FileSize);
    logging::WriteEvent(deps_.Logger, logging::UploadStarted({.RequestID = rid, .DeviceID = deviceID, .ClientIP = ip},
                                                             {.OriginalFilename = r.OriginalFilename,
                                                              .MediaType = r.MediaType,
                                                              .SHA256 = r.SHA256,
                                                              .FileSize = r.FileSize}));
  };
  const auto invalidMultipart = [&] { return invalidRequest("Invalid multipart request.", rid); };

  auto boundary = multipart::BoundaryFromContentType(req.Header("Content-Type"));
  if (!boundary) return invalidMultipart();
  storage::SaveRequest base;
  base.DeviceID = deviceID;
  UploadForm form(*deps_.Storage, describedEvent, base, rid, static_cast<std::uint64_t>(bodyLength),
                  req.ShutdownToken());
  multipart::Parser parser(std::move(*boundary), multipart::Limits{}, form);
  std::vector<char> buf(kBodyBuffer);
  for (;;) {
    auto n = req.ReadBody(buf);
    if (!n) return invalidMultipart();
    if (*n == 0) break;
    inFlight.Add(*n);
    if (!parser.Feed(std::span<const char>(buf.data(), *n))) return invalidMultipart();
    if (form.Cancelled()) return writeStorageError(storage::ErrCancelled, rid);
  }
  if (!parser.Finish()) return invalidMultipart();

  auto saved = form.Finish();
  if (!saved) {
    if (Is(saved.error(), ErrMissingFile)) return invalidRequest("Missing file.", rid);
    if (Is(saved.error(), ErrBadFileSize)) return invalidRequest("Invalid file_size.", rid);
    return writeStorageError(saved.error(), rid);
  }

  logging::WriteEvent(deps_.Logger, (saved->Status == "skipped" ? logging::UploadSkipped : logging::UploadSaved)(
                                         {.RequestID = rid, .DeviceID = deviceID, .ClientIP = ip},
                                         {.OriginalFilename = described.OriginalFilename,
                                          .MediaType = described.MediaType,
                                          .SHA256 = saved->SHA256,
                                          .FileSize = saved->FileSize},
                                         saved->StoredPath));
  return writeJSON(200, json::Value(json::SortedByKey({{"status", saved->Status},
                                                       {"stored_filename", saved->StoredFilename},
                                                       {"sha256", saved->SHA256},
                                                       {"file_size", saved->FileSize},
                                                       {"request_id", rid}})));
}

}  // namespace tw::server

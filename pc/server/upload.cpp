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

// Collects the form as it streams by and decides, when the file part
// begins, whether its bytes can go straight to the store.
class UploadForm final : public multipart::Handler {
 public:
  UploadForm(const storage::Service& store, std::function<void(const storage::SaveRequest&)> onStarted,
             storage::SaveRequest base, std::uint64_t bodyLength, CancelToken cancel)
      : store_(store),
        onStarted_(std::move(onStarted)),
        base_(std::move(base)),
        bodyLength_(bodyLength),
        cancel_(std::move(cancel)) {}

  Status onPartBegin(const multipart::PartHeaders& h) override {
    // As common form readers do, a part with an empty filename is a text field.
    if (h.isFile && !h.filename.empty()) {
      if (h.name == "file" && !sawFile_) {
        sawFile_ = true;
        mode_ = Mode::Pending;
        startFile();
      } else {
        mode_ = Mode::Drop;  // other or repeated file parts are read and dropped
      }
      return {};
    }
    mode_ = Mode::Field;
    current_ = h.name;
    fieldBytes_ = 0;
    fieldValue_.clear();
    return {};
  }

  Status onPartData(std::span<const char> data) override {
    switch (mode_) {
      case Mode::Field:
        fieldBytes_ += data.size();
        if (fieldBytes_ > kMaxTextField) return fail(ErrFieldTooLarge);
        fieldValue_.append(data.data(), data.size());
        return {};
      case Mode::Stream:
        if (!writeError_) {
          if (auto st = upload_->write(data); !st) writeError_ = st.error();
        }
        return {};
      case Mode::Spool:
        if (!writeError_) {
          if (auto st = spool_->write(data); !st) writeError_ = st.error();
        }
        return {};
      default:
        return {};
    }
  }

  Status onPartEnd() override {
    if (mode_ == Mode::Field) fields_.try_emplace(current_, std::move(fieldValue_));  // the first value wins
    mode_ = Mode::None;
    return {};
  }

  // The request as the whole form describes it.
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

  bool sawFile_ = false;
  bool streamed_ = false;                     // the store was asked when the file began
  std::optional<storage::SaveRequest> begun_;  // the request it was asked with
  std::optional<Error> beginError_;
  std::optional<storage::SaveResult> skipped_;
  std::unique_ptr<storage::Upload> upload_;
  std::optional<storage::Spool> spool_;
  std::optional<Error> writeError_;

 private:
  enum class Mode { None, Field, Pending, Stream, Spool, Drop };

  void startFile() {
    const bool described = fields_.contains("file_size") && fields_.contains("sha256") &&
                           fields_.contains("original_filename") && fields_.contains("media_type");
    if (!described) {
      spool_.emplace(store_.NewSpool(base_.RequestID, bodyLength_));
      mode_ = Mode::Spool;
      return;
    }
    streamed_ = true;
    const auto size = parseFileSize(field("file_size"));
    if (!size) {  // answered "Invalid file_size." once the form is read
      mode_ = Mode::Drop;
      return;
    }
    begun_ = request(*size);
    onStarted_(*begun_);
    auto started = store_.Begin(*begun_, cancel_);
    if (!started) {
      beginError_ = started.error();
      mode_ = Mode::Drop;
    } else if (started->skipped) {
      skipped_ = started->skipped;
      mode_ = Mode::Drop;
    } else {
      upload_ = std::move(started->upload);
      mode_ = Mode::Stream;
    }
  }

  const storage::Service& store_;
  std::function<void(const storage::SaveRequest&)> onStarted_;
  storage::SaveRequest base_;
  std::uint64_t bodyLength_;  // the request's Content-Length; 0 when not given
  CancelToken cancel_;        // ends a wait for another save of the same content
  Mode mode_ = Mode::None;
  std::map<std::string, std::string> fields_;
  std::string current_;
  std::string fieldValue_;
  std::size_t fieldBytes_ = 0;
};

}  // namespace

Response writeStorageError(const Error& err, const std::string& requestID) {
  using namespace storage;
  std::string_view code = "internal_error";
  int status = 500;
  if (is(err, ErrIndexWriteFailed)) {
    code = "upload_failed";
  } else if (is(err, ErrCancelled)) {
    code = "temporary_unavailable";
    status = 503;
  } else if (is(err, ErrInsufficientSpace)) {
    code = "insufficient_space";
    status = 507;
  } else if (is(err, ErrSizeMismatch)) {
    code = "size_mismatch";
    status = 400;
  } else if (is(err, ErrHashMismatch)) {
    code = "hash_mismatch";
    status = 400;
  } else if (is(err, ErrInvalidSHA256) || is(err, ErrInvalidFileSize) || is(err, ErrInvalidFilename) ||
             is(err, ErrInvalidMediaType) || is(err, ErrInvalidCreatedAt) || is(err, ErrInvalidLocalAssetID) ||
             is(err, ErrMissingContent)) {
    code = "invalid_request";
    status = 400;
  }
  return writeAPIError(status, code, errorMessage(code), requestID);
}

Response Server::handleExists(Request& req) {
  const std::string& rid = req.requestID;
  if (req.method() != "POST") return writeAPIError(400, "invalid_request", errorMessage("invalid_request"), rid);
  std::string deviceID;
  if (auto refused = requireAuth(req, deviceID)) return *refused;

  auto body = req.readBodyAtMost(kMaxJSONBody);
  auto decoded = body ? decodeExistsRequest(*body) : Result<storage::SaveRequest>(fail(body.error()));
  if (!decoded) return writeAPIError(400, "invalid_request", "Invalid JSON request.", rid);
  const storage::SaveRequest& sr = *decoded;
  if (auto st = storage::ValidateRequest(sr); !st) return writeStorageError(st.error(), rid);

  auto found = deps_.Storage->Exists(sr.SHA256, sr.FileSize);
  if (!found) return writeStorageError(found.error(), rid);
  logging::WriteEvent(deps_.Logger, {.Level = "info",
                                     .Event = "exists_checked",
                                     .RequestID = rid,
                                     .DeviceID = deviceID,
                                     .ClientIP = clientIP(req.peer()),
                                     .OriginalFilename = sr.OriginalFilename,
                                     .MediaType = sr.MediaType,
                                     .SHA256 = sr.SHA256,
                                     .FileSize = sr.FileSize});
  return writeJSON(200, json::Value(json::sortedByKey({{"status", found->exists ? "exists" : "missing"},
                                                       {"exists", found->exists},
                                                       {"request_id", rid}})));
}

Response Server::handleUpload(Request& req) {
  const std::string& rid = req.requestID;
  if (req.method() != "POST") return writeAPIError(400, "invalid_request", errorMessage("invalid_request"), rid);
  std::string deviceID;
  if (auto refused = requireAuth(req, deviceID)) return *refused;

  // One upload slot from here to the reply; waiting uploads leave their
  // bodies unread and are never timed out, but a server that is stopping
  // refuses them.
  if (!uploadSem_.acquire(req.shutdownToken())) {
    return writeAPIError(503, "temporary_unavailable", errorMessage("temporary_unavailable"), rid);
  }
  struct Release {
    UploadSlots& sem;
    ~Release() { sem.release(); }
  } release{uploadSem_};

  // Listed as in flight from here to the reply: the body's bytes as they
  // are read, against its length, named once the file part is described.
  const std::int64_t bodyLength = std::max<std::int64_t>(parseFileSize(req.header("Content-Length")).value_or(0), 0);
  transfers::Transfer inFlight;
  if (deps_.Transfers) inFlight = deps_.Transfers->begin(transfers::kSourceLAN, {}, bodyLength);

  const std::string ip = clientIP(req.peer());
  const auto startedEvent = [&](const storage::SaveRequest& r) {
    inFlight.describe(r.OriginalFilename, bodyLength > 0 ? bodyLength : r.FileSize);
    logging::WriteEvent(deps_.Logger, {.Level = "info",
                                       .Event = "upload_started",
                                       .RequestID = rid,
                                       .DeviceID = deviceID,
                                       .ClientIP = ip,
                                       .OriginalFilename = r.OriginalFilename,
                                       .MediaType = r.MediaType,
                                       .SHA256 = r.SHA256,
                                       .FileSize = r.FileSize});
  };
  const auto invalidMultipart = [&] { return writeAPIError(400, "invalid_request", "Invalid multipart request.", rid); };

  auto boundary = multipart::boundaryFromContentType(req.header("Content-Type"));
  if (!boundary) return invalidMultipart();
  storage::SaveRequest base;
  base.DeviceID = deviceID;
  base.RequestID = rid;
  UploadForm form(*deps_.Storage, startedEvent, base, static_cast<std::uint64_t>(bodyLength), req.shutdownToken());
  multipart::Parser parser(std::move(*boundary), multipart::Limits{}, form);
  std::vector<char> buf(kBodyBuffer);
  for (;;) {
    auto n = req.readBody(buf);
    if (!n) return invalidMultipart();
    if (*n == 0) break;
    inFlight.add(*n);
    if (!parser.feed(std::span<const char>(buf.data(), *n))) return invalidMultipart();
    // Stopping while this upload waited for a save of the same content: the
    // rest of the body is not worth reading.
    if (form.beginError_ && is(*form.beginError_, storage::ErrCancelled)) {
      return writeStorageError(*form.beginError_, rid);
    }
  }
  if (!parser.finish()) return invalidMultipart();

  if (!form.sawFile_) return writeAPIError(400, "invalid_request", "Missing file.", rid);
  const auto size = parseFileSize(form.field("file_size"));
  if (!size) return writeAPIError(400, "invalid_request", "Invalid file_size.", rid);
  const storage::SaveRequest full = form.request(*size);

  storage::SaveResult filled;
  Result<storage::SaveResult> saved = fail(Error::msg("no result"));
  if (form.streamed_) {
    // The store was asked with the fields seen before the file; the whole
    // form is checked again so that fields after it follow the same rules.
    if (auto st = storage::ValidateRequest(full); !st) return writeStorageError(st.error(), rid);
    if (form.beginError_) return writeStorageError(*form.beginError_, rid);
    if (form.skipped_) {
      saved = *form.skipped_;
    } else {
      if (form.writeError_) return writeStorageError(*form.writeError_, rid);
      if (auto st = form.upload_->amend(full); !st) return writeStorageError(st.error(), rid);
      saved = form.upload_->commit(&filled);
    }
  } else {
    // A spool that failed (no room, say) still meets the duplicate rule
    // first, then answers with its error.
    startedEvent(full);
    saved = deps_.Storage->SaveSpooled(full, std::move(*form.spool_), &filled, req.shutdownToken());
  }
  if (!saved) return writeStorageError(saved.error(), rid);

  logging::WriteEvent(deps_.Logger, {.Level = "info",
                                     .Event = saved->Status == "skipped" ? "upload_skipped" : "upload_saved",
                                     .RequestID = rid,
                                     .DeviceID = deviceID,
                                     .ClientIP = ip,
                                     .OriginalFilename = full.OriginalFilename,
                                     .MediaType = full.MediaType,
                                     .StoredPath = saved->StoredPath,
                                     .SHA256 = saved->SHA256,
                                     .FileSize = saved->FileSize});
  return writeJSON(200, json::Value(json::sortedByKey({{"status", saved->Status},
                                                       {"stored_filename", saved->StoredFilename},
                                                       {"sha256", saved->SHA256},
                                                       {"file_size", saved->FileSize},
                                                       {"request_id", rid}})));
}

}  // namespace tw::server

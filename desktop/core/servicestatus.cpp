/*
 * Turns the JSON replies of the engine into plain structs and writes the bodies of the
 * cloud-receive requests. Incoming bytes go through JsonReader::parse, and the typed getters then
 * check one key at a time. The decoders build on those getters and hand nested objects to helpers
 * that take their own JsonReader. The first failure ends the decode and travels up as the result,
 * so a caller gets a full struct or an error, not a half-filled one. The encoders write their JSON
 * text member by member, which fixes the key order.
 */
#include "desktop/core/servicestatus.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace tw::desktop {

namespace {

// Names no key: it stands for a body that could not be read as a JSON object at all, before a key
// was looked up.
DesktopError badFormat() {
  return DesktopError::decoding(QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
}

// Also the answer for a key that is present with the value null, since the required getters treat
// the two alike.
DesktopError missingKey(const QString& key) {
  return DesktopError::decoding(QStringLiteral("The data couldn’t be read because it is missing. (key \"%1\")").arg(key));
}

// The key is the bare name at its own level, not a path: a bad "device_id" inside "bound_device"
// is reported as "device_id".
DesktopError wrongType(const QString& key) {
  return DesktopError::decoding(
      QStringLiteral("The data couldn’t be read because it isn’t in the correct format. (key \"%1\")").arg(key));
}

// A JSON number with an integral value inside the signed 64-bit range.
std::optional<qint64> integerOf(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const QVariant var = v.toVariant();
  if (var.typeId() == QMetaType::LongLong) return var.toLongLong();
  const double d = v.toDouble();
  // The bounds are -2^63, which fits and is allowed, and 2^63, which is one past the largest
  // qint64 and is refused; converting a double outside that range is undefined behaviour. The
  // comparison with trunc turns away fractions: 2.5 differs from 2.
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<qint64>(d);
}

}  // namespace

DesktopResult<JsonReader> JsonReader::parse(const QByteArray& body) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  // Both tests are needed: a body such as [] parses without an error and still is not an object.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::unexpected(badFormat());
  return JsonReader(doc.object());
}

DesktopResult<QString> JsonReader::requiredString(const QString& key) const {
  const auto it = object_.constFind(key);
  // The end test must come first, as the iterator may not be dereferenced there. {"status":null}
  // counts as missing, not as a wrong type.
  if (it == object_.constEnd() || it->isNull()) return std::unexpected(missingKey(key));
  // Nothing is converted: the number 5 does not become the string "5".
  if (!it->isString()) return std::unexpected(wrongType(key));
  return it->toString();
}

// The result has two layers: the outer one says whether reading failed, the inner one whether
// there was a value. A caller that tests only the outer layer would take an absent key for a
// present one.
DesktopResult<std::optional<QString>> JsonReader::optionalString(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::optional<QString>();
  if (!it->isString()) return std::unexpected(wrongType(key));
  return std::optional<QString>(it->toString());
}

DesktopResult<qint64> JsonReader::requiredInteger(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::unexpected(missingKey(key));
  const auto n = integerOf(*it);
  // A number that integerOf refuses, such as 2.5 or 1e19, is reported as a wrong type just as a
  // string would be.
  if (!n) return std::unexpected(wrongType(key));
  return *n;
}

DesktopResult<std::optional<qint64>> JsonReader::optionalInteger(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::optional<qint64>();
  const auto n = integerOf(*it);
  if (!n) return std::unexpected(wrongType(key));
  return std::optional<qint64>(*n);
}

DesktopResult<std::optional<bool>> JsonReader::optionalBool(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::optional<bool>();
  // Only true and false pass; 0, 1 and "true" are errors.
  if (!it->isBool()) return std::unexpected(wrongType(key));
  return std::optional<bool>(it->toBool());
}

// The nested reader holds its own QJsonObject, so it stays usable after the reader it came from is
// gone.
DesktopResult<JsonReader> JsonReader::requiredObject(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::unexpected(missingKey(key));
  if (!it->isObject()) return std::unexpected(wrongType(key));
  return JsonReader(it->toObject());
}

DesktopResult<std::optional<JsonReader>> JsonReader::optionalObject(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::optional<JsonReader>();
  if (!it->isObject()) return std::unexpected(wrongType(key));
  return std::optional<JsonReader>(JsonReader(it->toObject()));
}

// An empty array gives a present but empty list, which differs from the absent value of a missing
// key.
DesktopResult<std::optional<QList<JsonReader>>> JsonReader::optionalObjectArray(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::optional<QList<JsonReader>>();
  if (!it->isArray()) return std::unexpected(wrongType(key));
  QList<JsonReader> items;
  for (const QJsonValue& element : it->toArray()) {
    // One element that is not an object, null included, fails the whole array, so the list has no
    // silent gaps. The error names the array's key, not the element's position.
    if (!element.isObject()) return std::unexpected(wrongType(key));
    items.append(JsonReader(element.toObject()));
  }
  return std::optional<QList<JsonReader>>(std::move(items));
}

namespace {

DesktopResult<BoundDevice> decodeBoundDevice(const JsonReader& r) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto id, r.requiredString(QStringLiteral("device_id")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto name, r.requiredString(QStringLiteral("device_name")));
  return BoundDevice{id, name};
}

DesktopResult<SyncSummary> decodeSyncSummary(const JsonReader& r) {
  SyncSummary s;
  TW_DESKTOP_ASSIGN_OR_RETURN(auto total, r.requiredInteger(QStringLiteral("total_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto photo, r.requiredInteger(QStringLiteral("photo_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto video, r.requiredInteger(QStringLiteral("video_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto other, r.requiredInteger(QStringLiteral("other_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto latest, r.optionalString(QStringLiteral("latest_synced_at")));
  s.totalCount = total;
  s.photoCount = photo;
  s.videoCount = video;
  s.otherCount = other;
  s.latestSyncedAt = latest;
  return s;
}

// An empty object decodes to a check that is not running, with 0 of 0 files and no last result.
DesktopResult<LibraryCheckState> decodeLibraryCheck(const JsonReader& r) {
  LibraryCheckState s;
  TW_DESKTOP_ASSIGN_OR_RETURN(auto running, r.optionalBool(QStringLiteral("running")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto checked, r.optionalInteger(QStringLiteral("checked")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto total, r.optionalInteger(QStringLiteral("total")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto last, r.optionalObject(QStringLiteral("last")));
  s.running = running.value_or(false);
  s.checked = checked.value_or(0);
  s.total = total.value_or(0);
  // "last" may be left out, but once it is there its time and all five counts are required; one
  // missing count fails the whole status decode.
  if (last) {
    LibraryCheckResult l;
    TW_DESKTOP_ASSIGN_OR_RETURN(auto at, last->requiredString(QStringLiteral("finished_at")));
    TW_DESKTOP_ASSIGN_OR_RETURN(auto intact, last->requiredInteger(QStringLiteral("intact")));
    TW_DESKTOP_ASSIGN_OR_RETURN(auto changed, last->requiredInteger(QStringLiteral("changed")));
    TW_DESKTOP_ASSIGN_OR_RETURN(auto missing, last->requiredInteger(QStringLiteral("missing")));
    TW_DESKTOP_ASSIGN_OR_RETURN(auto unreadable, last->requiredInteger(QStringLiteral("unreadable")));
    TW_DESKTOP_ASSIGN_OR_RETURN(auto unindexed, last->requiredInteger(QStringLiteral("unindexed")));
    l.finishedAt = at;
    l.intact = intact;
    l.changed = changed;
    l.missing = missing;
    l.unreadable = unreadable;
    l.unindexed = unindexed;
    s.last = l;
  }
  return s;
}

DesktopResult<RecentSyncRecord> decodeRecentSync(const JsonReader& r) {
  RecentSyncRecord rec;
  TW_DESKTOP_ASSIGN_OR_RETURN(auto name, r.requiredString(QStringLiteral("original_filename")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto type, r.requiredString(QStringLiteral("media_type")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto size, r.requiredInteger(QStringLiteral("file_size")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto created, r.optionalString(QStringLiteral("created_at")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto synced, r.requiredString(QStringLiteral("synced_at")));
  // Read straight into the record: through a local optional GCC 12's
  // optimiser reports a QString it cannot prove initialised.
  const auto stored = r.optionalString(QStringLiteral("stored_path"));
  // Two layers again: !stored is a failed read, while *stored is the optional inside, tested next.
  if (!stored) return std::unexpected(stored.error());
  // A missing or null path leaves storedPath at its empty default, so it looks the same as a path
  // sent as "".
  if (*stored) rec.storedPath = **stored;
  rec.originalFilename = name;
  rec.mediaType = type;
  rec.fileSize = size;
  rec.createdAt = created;
  rec.syncedAt = synced;
  return rec;
}

}  // namespace

CloudReceiveErrorCode cloudReceiveErrorCodeOf(const std::optional<QString>& code, const QString& text) {
  // An engine older than the code has only its text: any text is a failure.
  if (!code) return text.isEmpty() ? CloudReceiveErrorCode::none : CloudReceiveErrorCode::failed;
  // A code that is present decides alone and the text is ignored: code "" with text "timeout"
  // gives none, while no code with the same text gives failed.
  if (code->isEmpty()) return CloudReceiveErrorCode::none;
  if (*code == u"computer_unknown") return CloudReceiveErrorCode::computerUnknown;
  if (*code == u"unreachable") return CloudReceiveErrorCode::unreachable;
  // Reached by "failed" and by codes not listed above, so a new code still shows as a failure
  // instead of passing for success.
  return CloudReceiveErrorCode::failed;
}

// Reads every key into locals first and fills the struct at the end. The keys are read in a fixed
// order, so with several bad keys the error names the first one in that order.
DesktopResult<ServiceStatus> decodeServiceStatus(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  ServiceStatus s;
  TW_DESKTOP_ASSIGN_OR_RETURN(auto status, r.requiredString(QStringLiteral("status")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto computerName, r.requiredString(QStringLiteral("computer_name")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto serviceName, r.requiredString(QStringLiteral("service_name")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto computerID, r.optionalString(QStringLiteral("cloud_computer_id")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto fingerprint, r.optionalString(QStringLiteral("cloud_computer_key_fingerprint")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto enabled, r.optionalBool(QStringLiteral("cloud_receive_enabled")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto active, r.optionalBool(QStringLiteral("cloud_active_computer")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto lastAt, r.optionalString(QStringLiteral("cloud_last_receive_at")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto lastError, r.optionalString(QStringLiteral("cloud_last_receive_error")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto lastErrorCode, r.optionalString(QStringLiteral("cloud_last_receive_error_code")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto lan, r.requiredString(QStringLiteral("lan_address")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto pub, r.requiredString(QStringLiteral("public_address")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto target, r.requiredString(QStringLiteral("target_dir")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto logDir, r.requiredString(QStringLiteral("log_dir")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto code, r.requiredString(QStringLiteral("pairing_code")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto bound, r.optionalObject(QStringLiteral("bound_device")));
  std::optional<BoundDevice> boundDevice;
  // No object here means no bound device and is not an error; an object lacking either of its two
  // strings is.
  if (bound) {
    TW_DESKTOP_ASSIGN_OR_RETURN(auto device, decodeBoundDevice(*bound));
    boundDevice = device;
  }
  TW_DESKTOP_ASSIGN_OR_RETURN(auto mediaCount, r.requiredInteger(QStringLiteral("media_count")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto requestID, r.requiredString(QStringLiteral("request_id")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto summary, r.optionalObject(QStringLiteral("sync_summary")));
  std::optional<SyncSummary> syncSummary;
  if (summary) {
    TW_DESKTOP_ASSIGN_OR_RETURN(auto decoded, decodeSyncSummary(*summary));
    syncSummary = decoded;
  }
  TW_DESKTOP_ASSIGN_OR_RETURN(auto check, r.optionalObject(QStringLiteral("library_check")));
  std::optional<LibraryCheckState> libraryCheck;
  if (check) {
    TW_DESKTOP_ASSIGN_OR_RETURN(auto decoded, decodeLibraryCheck(*check));
    libraryCheck = decoded;
  }
  TW_DESKTOP_ASSIGN_OR_RETURN(auto recent, r.optionalObjectArray(QStringLiteral("recent_syncs")));
  QList<RecentSyncRecord> recentSyncs;
  if (recent) {
    // Keeps the order of the reply. One bad record fails the whole status, not just its own entry.
    for (const JsonReader& item : *recent) {
      TW_DESKTOP_ASSIGN_OR_RETURN(auto rec, decodeRecentSync(item));
      recentSyncs.append(rec);
    }
  }
  s.status = status;
  s.computerName = computerName;
  s.serviceName = serviceName;
  s.cloudComputerID = computerID;
  s.cloudComputerKeyFingerprint = fingerprint;
  // An engine that leaves these flags out is read as having them off, so absent and false cannot
  // be told apart afterwards.
  s.cloudReceiveEnabled = enabled.value_or(false);
  s.cloudActiveComputer = active.value_or(false);
  s.cloudLastReceiveAt = lastAt.value_or(QString());
  s.cloudLastReceiveError = lastError.value_or(QString());
  // Must follow the line above, because it reads the text just stored: with no code in the reply,
  // that text alone decides between none and failed.
  s.cloudLastReceiveErrorCode = cloudReceiveErrorCodeOf(lastErrorCode, s.cloudLastReceiveError);
  s.lanAddress = lan;
  s.publicAddress = pub;
  s.targetDir = target;
  s.logDir = logDir;
  s.pairingCode = code;
  s.boundDevice = boundDevice;
  s.mediaCount = mediaCount;
  s.requestID = requestID;
  s.syncSummary = syncSummary;
  // A missing "recent_syncs" and an empty array both end as an empty list, whereas syncSummary and
  // libraryCheck keep absence visible.
  s.recentSyncs = recentSyncs;
  s.libraryCheck = libraryCheck;
  return s;
}

// Only "status" is required; a reply without the computer's ID and fingerprint still decodes, with
// both left absent.
DesktopResult<CloudReceiveResponse> decodeCloudReceiveResponse(const QByteArray& body) {
  TW_DESKTOP_ASSIGN_OR_RETURN(auto r, JsonReader::parse(body));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto status, r.requiredString(QStringLiteral("status")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto id, r.optionalString(QStringLiteral("cloud_computer_id")));
  TW_DESKTOP_ASSIGN_OR_RETURN(auto fingerprint, r.optionalString(QStringLiteral("cloud_computer_key_fingerprint")));
  return CloudReceiveResponse{status, id, fingerprint};
}

namespace {

// One member "key":value in compact JSON; values are strings or booleans.
void appendMember(QByteArray& out, const char* key, const QJsonValue& value) {
  // The caller starts out with "{", so a size of 1 means no member yet and no comma is due.
  if (out.size() > 1) out.append(',');
  out.append('"').append(key).append("\":");
  // QJsonDocument holds only an object or an array, so a lone value is wrapped in an array and the
  // brackets are cut off again: true becomes [true], 6 bytes, and mid(1, 4) gives true back.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  out.append(wrapped.mid(1, wrapped.size() - 2));
}

}  // namespace

// The order of these calls is the order of the keys in the body; a QJsonObject would sort them and
// put "enabled" last. All five keys are written each time, an empty string as "".
QByteArray encodeCloudReceiveRequest(const CloudReceiveRequest& request) {
  QByteArray out("{");
  appendMember(out, "enabled", request.enabled);
  appendMember(out, "cloud_base_url", request.cloudBaseURL);
  appendMember(out, "cloud_token", request.cloudToken);
  appendMember(out, "cloud_user_id", request.cloudUserID);
  appendMember(out, "cloud_computer_name", request.cloudComputerName);
  out.append('}');
  return out;
}

// Gives exactly {"enabled":false}, without the four cloud keys that the full request carries even
// when its enabled is false.
QByteArray encodeCloudReceiveDisableRequest() {
  QByteArray out("{");
  appendMember(out, "enabled", false);
  out.append('}');
  return out;
}

}  // namespace tw::desktop

#include "desktop/core/servicestatus.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>

namespace tw::desktop {

namespace {

DesktopError badFormat() {
  return DesktopError::decoding(QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
}

DesktopError missingKey(const QString& key) {
  return DesktopError::decoding(QStringLiteral("The data couldn’t be read because it is missing. (key \"%1\")").arg(key));
}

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
  if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<qint64>(d);
}

}  // namespace

DesktopResult<JsonReader> JsonReader::parse(const QByteArray& body) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::unexpected(badFormat());
  return JsonReader(doc.object());
}

DesktopResult<QString> JsonReader::requiredString(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::unexpected(missingKey(key));
  if (!it->isString()) return std::unexpected(wrongType(key));
  return it->toString();
}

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
  if (!it->isBool()) return std::unexpected(wrongType(key));
  return std::optional<bool>(it->toBool());
}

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

DesktopResult<std::optional<QList<JsonReader>>> JsonReader::optionalObjectArray(const QString& key) const {
  const auto it = object_.constFind(key);
  if (it == object_.constEnd() || it->isNull()) return std::optional<QList<JsonReader>>();
  if (!it->isArray()) return std::unexpected(wrongType(key));
  QList<JsonReader> items;
  for (const QJsonValue& element : it->toArray()) {
    if (!element.isObject()) return std::unexpected(wrongType(key));
    items.append(JsonReader(element.toObject()));
  }
  return std::optional<QList<JsonReader>>(std::move(items));
}

// Unwraps a decode step or returns its error from the enclosing function.
#define TW_TRY(var, expr)                                  \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = std::move(*var##_r)

namespace {

DesktopResult<BoundDevice> decodeBoundDevice(const JsonReader& r) {
  TW_TRY(id, r.requiredString(QStringLiteral("device_id")));
  TW_TRY(name, r.requiredString(QStringLiteral("device_name")));
  return BoundDevice{id, name};
}

DesktopResult<SyncSummary> decodeSyncSummary(const JsonReader& r) {
  SyncSummary s;
  TW_TRY(total, r.requiredInteger(QStringLiteral("total_count")));
  TW_TRY(photo, r.requiredInteger(QStringLiteral("photo_count")));
  TW_TRY(video, r.requiredInteger(QStringLiteral("video_count")));
  TW_TRY(other, r.requiredInteger(QStringLiteral("other_count")));
  TW_TRY(latest, r.optionalString(QStringLiteral("latest_synced_at")));
  s.totalCount = total;
  s.photoCount = photo;
  s.videoCount = video;
  s.otherCount = other;
  s.latestSyncedAt = latest;
  return s;
}

DesktopResult<LibraryCheckState> decodeLibraryCheck(const JsonReader& r) {
  LibraryCheckState s;
  TW_TRY(running, r.optionalBool(QStringLiteral("running")));
  TW_TRY(checked, r.optionalInteger(QStringLiteral("checked")));
  TW_TRY(total, r.optionalInteger(QStringLiteral("total")));
  TW_TRY(last, r.optionalObject(QStringLiteral("last")));
  s.running = running.value_or(false);
  s.checked = checked.value_or(0);
  s.total = total.value_or(0);
  if (last) {
    LibraryCheckResult l;
    TW_TRY(at, last->requiredString(QStringLiteral("finished_at")));
    TW_TRY(intact, last->requiredInteger(QStringLiteral("intact")));
    TW_TRY(changed, last->requiredInteger(QStringLiteral("changed")));
    TW_TRY(missing, last->requiredInteger(QStringLiteral("missing")));
    TW_TRY(unreadable, last->requiredInteger(QStringLiteral("unreadable")));
    TW_TRY(unindexed, last->requiredInteger(QStringLiteral("unindexed")));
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
  rec.id = QUuid::createUuid();
  TW_TRY(name, r.requiredString(QStringLiteral("original_filename")));
  TW_TRY(type, r.requiredString(QStringLiteral("media_type")));
  TW_TRY(size, r.requiredInteger(QStringLiteral("file_size")));
  TW_TRY(created, r.optionalString(QStringLiteral("created_at")));
  TW_TRY(synced, r.requiredString(QStringLiteral("synced_at")));
  // Read straight into the record: through a local optional GCC 12's
  // optimiser reports a QString it cannot prove initialised.
  const auto stored = r.optionalString(QStringLiteral("stored_path"));
  if (!stored) return std::unexpected(stored.error());
  if (*stored) rec.storedPath = **stored;
  rec.originalFilename = name;
  rec.mediaType = type;
  rec.fileSize = size;
  rec.createdAt = created;
  rec.syncedAt = synced;
  return rec;
}

}  // namespace

DesktopResult<ServiceStatus> decodeServiceStatus(const QByteArray& body) {
  TW_TRY(r, JsonReader::parse(body));
  ServiceStatus s;
  TW_TRY(status, r.requiredString(QStringLiteral("status")));
  TW_TRY(computerName, r.requiredString(QStringLiteral("computer_name")));
  TW_TRY(serviceName, r.requiredString(QStringLiteral("service_name")));
  TW_TRY(computerID, r.optionalString(QStringLiteral("cloud_computer_id")));
  TW_TRY(fingerprint, r.optionalString(QStringLiteral("cloud_computer_key_fingerprint")));
  TW_TRY(enabled, r.optionalBool(QStringLiteral("cloud_receive_enabled")));
  TW_TRY(active, r.optionalBool(QStringLiteral("cloud_active_computer")));
  TW_TRY(lastAt, r.optionalString(QStringLiteral("cloud_last_receive_at")));
  TW_TRY(lastError, r.optionalString(QStringLiteral("cloud_last_receive_error")));
  TW_TRY(lan, r.requiredString(QStringLiteral("lan_address")));
  TW_TRY(pub, r.requiredString(QStringLiteral("public_address")));
  TW_TRY(target, r.requiredString(QStringLiteral("target_dir")));
  TW_TRY(logDir, r.requiredString(QStringLiteral("log_dir")));
  TW_TRY(code, r.requiredString(QStringLiteral("pairing_code")));
  TW_TRY(bound, r.optionalObject(QStringLiteral("bound_device")));
  std::optional<BoundDevice> boundDevice;
  if (bound) {
    TW_TRY(device, decodeBoundDevice(*bound));
    boundDevice = device;
  }
  TW_TRY(mediaCount, r.requiredInteger(QStringLiteral("media_count")));
  TW_TRY(requestID, r.requiredString(QStringLiteral("request_id")));
  TW_TRY(summary, r.optionalObject(QStringLiteral("sync_summary")));
  std::optional<SyncSummary> syncSummary;
  if (summary) {
    TW_TRY(decoded, decodeSyncSummary(*summary));
    syncSummary = decoded;
  }
  TW_TRY(check, r.optionalObject(QStringLiteral("library_check")));
  std::optional<LibraryCheckState> libraryCheck;
  if (check) {
    TW_TRY(decoded, decodeLibraryCheck(*check));
    libraryCheck = decoded;
  }
  TW_TRY(recent, r.optionalObjectArray(QStringLiteral("recent_syncs")));
  QList<RecentSyncRecord> recentSyncs;
  if (recent) {
    for (const JsonReader& item : *recent) {
      TW_TRY(rec, decodeRecentSync(item));
      recentSyncs.append(rec);
    }
  }
  s.status = status;
  s.computerName = computerName;
  s.serviceName = serviceName;
  s.cloudComputerID = computerID;
  s.cloudComputerKeyFingerprint = fingerprint;
  s.cloudReceiveEnabled = enabled.value_or(false);
  s.cloudActiveComputer = active.value_or(false);
  s.cloudLastReceiveAt = lastAt.value_or(QString());
  s.cloudLastReceiveError = lastError.value_or(QString());
  s.lanAddress = lan;
  s.publicAddress = pub;
  s.targetDir = target;
  s.logDir = logDir;
  s.pairingCode = code;
  s.boundDevice = boundDevice;
  s.mediaCount = mediaCount;
  s.requestID = requestID;
  s.syncSummary = syncSummary;
  s.recentSyncs = recentSyncs;
  s.libraryCheck = libraryCheck;
  return s;
}

DesktopResult<CloudReceiveResponse> decodeCloudReceiveResponse(const QByteArray& body) {
  TW_TRY(r, JsonReader::parse(body));
  TW_TRY(status, r.requiredString(QStringLiteral("status")));
  TW_TRY(id, r.optionalString(QStringLiteral("cloud_computer_id")));
  TW_TRY(fingerprint, r.optionalString(QStringLiteral("cloud_computer_key_fingerprint")));
  return CloudReceiveResponse{status, id, fingerprint};
}

namespace {

// One member "key":value in compact JSON; values are strings or booleans.
void appendMember(QByteArray& out, const char* key, const QJsonValue& value) {
  if (out.size() > 1) out.append(',');
  out.append('"').append(key).append("\":");
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  out.append(wrapped.mid(1, wrapped.size() - 2));
}

}  // namespace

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

QByteArray encodeCloudReceiveDisableRequest() {
  QByteArray out("{");
  appendMember(out, "enabled", false);
  out.append('}');
  return out;
}

}  // namespace tw::desktop

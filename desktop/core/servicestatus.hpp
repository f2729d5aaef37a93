// The engine's status reply as the app reads it, and the bodies of the
// cloud-receive control call.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

#include <optional>

#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

struct BoundDevice {
  QString deviceID;
  QString deviceName;
  bool operator==(const BoundDevice&) const = default;
};

struct SyncSummary {
  qint64 totalCount = 0;
  qint64 photoCount = 0;
  qint64 videoCount = 0;
  qint64 otherCount = 0;
  std::optional<QString> latestSyncedAt;
  bool operator==(const SyncSummary&) const = default;
};

// The engine's library check (loopback status only): progress while one
// runs, and the counts of the last finished one.
struct LibraryCheckResult {
  QString finishedAt;
  qint64 intact = 0;
  qint64 changed = 0;
  qint64 missing = 0;
  qint64 unreadable = 0;
  qint64 unindexed = 0;
  bool operator==(const LibraryCheckResult&) const = default;
};

struct LibraryCheckState {
  bool running = false;
  qint64 checked = 0;
  qint64 total = 0;
  std::optional<LibraryCheckResult> last{};
  bool operator==(const LibraryCheckState&) const = default;
};

// One received file of the engine's recent list. Two decodes of the same
// reply are equal; RecentFilesModel tells one file from another by
// RecentFilesModel::keyOf.
struct RecentSyncRecord {
  QString originalFilename;
  QString mediaType;
  qint64 fileSize = 0;
  std::optional<QString> createdAt;
  QString syncedAt;
  // Where the engine stored the file; only the app on the engine's own
  // computer is told (empty otherwise).
  QString storedPath;
  bool operator==(const RecentSyncRecord&) const = default;
};

// What went wrong with the engine's last cloud receive pass, by the code the
// engine gives beside its text ("cloud_last_receive_error_code").
enum class CloudReceiveErrorCode {
  none,             // "": the last pass went through
  computerUnknown,  // "computer_unknown": the relay no longer knows this computer
  unreachable,      // "unreachable": the relay could not be reached
  failed,           // "failed", or a code this app does not know
};

// The code of code (absent: an engine that sends only the text, whose
// failure is then told by a non-empty text alone).
CloudReceiveErrorCode cloudReceiveErrorCodeOf(const std::optional<QString>& code, const QString& text);

struct ServiceStatus {
  QString status;
  QString computerName;
  QString serviceName;
  std::optional<QString> cloudComputerID;
  std::optional<QString> cloudComputerKeyFingerprint;
  bool cloudReceiveEnabled = false;
  bool cloudActiveComputer = false;
  QString cloudLastReceiveAt;
  QString cloudLastReceiveError;
  CloudReceiveErrorCode cloudLastReceiveErrorCode = CloudReceiveErrorCode::none;
  QString lanAddress;
  QString publicAddress;
  QString targetDir;
  QString logDir;
  QString pairingCode;
  std::optional<BoundDevice> boundDevice;
  qint64 mediaCount = 0;
  QString requestID;
  std::optional<SyncSummary> syncSummary;
  QList<RecentSyncRecord> recentSyncs;
  std::optional<LibraryCheckState> libraryCheck;
  bool operator==(const ServiceStatus&) const = default;
};

struct CloudReceiveRequest {
  bool enabled = true;
  QString cloudBaseURL;
  QString cloudToken;
  QString cloudUserID;
  QString cloudComputerName;
};

struct CloudReceiveResponse {
  QString status;
  std::optional<QString> cloudComputerID;
  std::optional<QString> cloudComputerKeyFingerprint;
  bool operator==(const CloudReceiveResponse&) const = default;
};

// Decoders: a required key that is missing or of another type, an optional
// key of another type, or a body that is not a JSON object fails the whole
// decode with a Decoding error naming the key.
DesktopResult<ServiceStatus> decodeServiceStatus(const QByteArray& body);
DesktopResult<CloudReceiveResponse> decodeCloudReceiveResponse(const QByteArray& body);

// Encoders: the keys in the record's order.
QByteArray encodeCloudReceiveRequest(const CloudReceiveRequest& request);
QByteArray encodeCloudReceiveDisableRequest();

// Reading fields of a JSON object with the decoders' rules; shared with the
// cloud account client.
class JsonReader {
 public:
  // Fails unless body is a JSON object.
  static DesktopResult<JsonReader> parse(const QByteArray& body);
  explicit JsonReader(QJsonObject object) : object_(std::move(object)) {}

  DesktopResult<QString> requiredString(const QString& key) const;
  DesktopResult<std::optional<QString>> optionalString(const QString& key) const;
  DesktopResult<qint64> requiredInteger(const QString& key) const;
  DesktopResult<std::optional<qint64>> optionalInteger(const QString& key) const;
  DesktopResult<std::optional<bool>> optionalBool(const QString& key) const;
  DesktopResult<JsonReader> requiredObject(const QString& key) const;
  DesktopResult<std::optional<JsonReader>> optionalObject(const QString& key) const;
  // Absent when missing or null; an error when not an array.
  DesktopResult<std::optional<QList<JsonReader>>> optionalObjectArray(const QString& key) const;

 private:
  QJsonObject object_;
};

}  // namespace tw::desktop

Q_DECLARE_METATYPE(tw::desktop::ServiceStatus)

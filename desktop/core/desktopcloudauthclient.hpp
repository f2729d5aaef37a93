// The cloud relay service's account calls: e-mail code sign-in, and the
// waiting files of this computer.
#pragma once

#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

#include "desktop/core/httpcall.hpp"

namespace tw::desktop {

struct DesktopCloudRequestCodeResponse {
  QString status;
  std::optional<QString> devCode;
  bool operator==(const DesktopCloudRequestCodeResponse&) const = default;
};

struct DesktopCloudVerifyCodeResponse {
  QString token;
  QString userID;
  bool operator==(const DesktopCloudVerifyCodeResponse&) const = default;
};

struct DesktopCloudPendingSummaryResponse {
  qint64 pendingCount = 0;
  std::optional<qint64> receivableCount;
  std::optional<qint64> staleCount;
  bool operator==(const DesktopCloudPendingSummaryResponse&) const = default;
};

struct DesktopCloudAbandonPendingResponse {
  qint64 abandonedCount = 0;
  bool operator==(const DesktopCloudAbandonPendingResponse&) const = default;
};

struct DesktopCloudErrorDetail {
  QString code;
  QString message;
};

struct DesktopCloudErrorEnvelope {
  DesktopCloudErrorDetail error;
};

class DesktopCloudAuthClient : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTimeoutMs = 60000;
  // The two sign-in calls answer at once or not at all; the person waiting
  // in front of the card gets an answer within 20 s.
  static constexpr int kSignInTimeoutMs = 20000;
  static constexpr qint64 kMaxReplyBytes = 1 << 20;

  explicit DesktopCloudAuthClient(QObject* parent = nullptr);

  // Each call runs done once, on this object's thread, unless the client is
  // destroyed first. The sign-in calls return their request, which the
  // caller may abort (done then gets DesktopError::cancelled()); null when
  // nothing was sent.
  QPointer<QNetworkReply> requestCode(const QUrl& baseURL, const QString& email,
                                      std::function<void(DesktopResult<DesktopCloudRequestCodeResponse>)> done);
  QPointer<QNetworkReply> verifyCode(const QUrl& baseURL, const QString& email, const QString& code,
                                     std::function<void(DesktopResult<DesktopCloudVerifyCodeResponse>)> done);
  void fetchPendingSummary(const QUrl& baseURL, const QString& token, const QString& computerID,
                           std::function<void(DesktopResult<DesktopCloudPendingSummaryResponse>)> done);
  void abandonPending(const QUrl& baseURL, const QString& token, const QString& computerID,
                      std::function<void(DesktopResult<DesktopCloudAbandonPendingResponse>)> done);

  // path resolved against baseURL: the base URL's own path is replaced.
  // Absent when the two do not make an absolute URL.
  static std::optional<QUrl> resolve(const QUrl& baseURL, const QString& path);

 private:
  // Sends one call and hands the 2xx body to decode, or the failure to done.
  QPointer<QNetworkReply> send(const QUrl& baseURL, const QString& path, const QByteArray& method,
                               const std::optional<QString>& token, std::optional<QByteArray> body, int timeoutMs,
                               std::function<void(DesktopResult<QByteArray>)> done);

  QNetworkAccessManager* session_;
};

}  // namespace tw::desktop

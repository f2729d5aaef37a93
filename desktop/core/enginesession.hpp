// The engine as the app sees it: the process it starts and stops (or the
// user service's engine it finds), the loopback API, and the status read
// every 2 seconds while the engine runs. It keeps the last status, the
// status line's word and the admin page's address, and says when each
// changes; a read that brings nothing new changes nothing.
//
// Confined to the thread that created it. Asynchronous calls return at once
// and run their done callback when they have finished, on every path.
#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/core/serviceapiclient.hpp"
#include "desktop/core/serviceprocesscontroller.hpp"
#include "desktop/core/servicestatus.hpp"
#include "desktop/core/userservice.hpp"

namespace tw::desktop {

class StatusPollingTask;

class EngineSession : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void()>;

  // settings keeps the admin page's address between runs and must outlive
  // the session.
  EngineSession(ServiceProcessController::Options processOptions, std::shared_ptr<UserService> userService,
                QSettings& settings, QObject* parent = nullptr);
  ~EngineSession() override;

  ServiceProcessController* process() const { return process_; }
  ServiceAPIClient* apiClient() const { return api_; }

  const std::optional<ServiceStatus>& status() const { return status_; }
  // "运行中", "未运行" or "启动失败".
  const QString& statusText() const { return statusText_; }
  const QString& adminURLText() const { return adminURLText_; }
  // The engine answers, or the process this app started runs.
  bool isRunning() const;
  bool isPolling() const { return poller_ != nullptr; }
  // Where the engine's API answers: the started engine's banner port, the
  // admin page's address, or the user service's configured port.
  std::optional<QUrl> engineBaseURL() const;

  // Never a second engine beside the one the user service runs: when there
  // is one, it is polled and shown, and true returned.
  bool adoptUserServiceEngine();
  // Starts the engine for targetDir (with cloud's values when given) and
  // polls it.
  DesktopResult<void> start(const QString& targetDir, const std::optional<CloudReceiveRequest>& cloud);
  // Stops the engine this app started, or the user service's, and forgets
  // the status.
  void stop();
  // One status read; its outcome has been signalled by the time done runs.
  void readStatus(Done done = {});
  // A read now, then one 2 seconds after each read has ended.
  void startPolling();
  // Forgets the phone binding: through the running engine (then reads the
  // status), else by a one-shot run of the engine for targetDir.
  void resetBinding(const QString& targetDir, std::function<void(DesktopResult<void>)> done);
  // Switches cloud receiving off: through the running engine, else by a
  // one-shot run.
  void switchCloudReceiveOff(std::function<void(DesktopResult<void>)> done);

 signals:
  void statusChanged();
  void statusTextChanged();
  void adminURLTextChanged();
  // The process this app started began or ended.
  void runningChanged();
  // Each status read's outcome, after the session took it in: the status
  // is status() by then, or the read failed with error.
  void statusReadSucceeded();
  void statusReadFailed(const tw::desktop::DesktopError& error);

 private:
  friend class StatusPollingTask;

  void setStatus(const std::optional<ServiceStatus>& value);
  void setStatusText(const QString& value);
  void setAdminURLText(const QString& value);
  void stopPolling();
  // The status read; its result is dropped when cancelled is set by then.
  void readStatusUnless(std::shared_ptr<bool> cancelled, QPointer<QNetworkReply>* inFlight, Done done);

  ServiceProcessController* process_;
  ServiceAPIClient* api_;
  std::shared_ptr<UserService> userService_;
  QSettings& settings_;
  StatusPollingTask* poller_ = nullptr;
  std::optional<ServiceStatus> status_;
  QString statusText_;
  QString adminURLText_;
};

}  // namespace tw::desktop

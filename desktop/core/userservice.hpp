// The engine as the systemd user service "quaybox.service": whether the
// service manager runs it, and stopping it through the service manager.
// systemctl is found on PATH; without it (or without a user manager) the
// service simply does not run.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <optional>

namespace tw::desktop {

class UserService {
 public:
  static constexpr int kTimeoutMs = 5000;
  explicit UserService(QString unit = QStringLiteral("quaybox.service")) : unit_(std::move(unit)) {}
  virtual ~UserService() = default;

  // How long an answer of mainPID() is reused: the status poll and the
  // transfer monitor ask every second or two, each time on the GUI thread.
  static constexpr int kAnswerKeptMs = 3000;

  // The process ID of the engine the service runs, or absent when it runs none.
  virtual std::optional<qint64> mainPID() const;
  // systemctl --user stop; true when it succeeded. The next mainPID() asks again.
  virtual bool stop() const;

 private:
  QString unit_;
  mutable QElapsedTimer asked_;  // invalid until the first answer
  mutable std::optional<qint64> answer_;
};

// The listen port saved in the engine's configuration (~/.tidewell/config.json
// under home), or absent when the file or the key is missing or not a port.
std::optional<int> configuredEnginePort(const QString& home);

}  // namespace tw::desktop

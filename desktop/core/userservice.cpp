/*
 * Asks the user's service manager about the engine through systemctl, and reads the engine's port
 * from its configuration file. mainPID() keeps its last answer, an absent one included, in answer_
 * and times its age with asked_; stop() invalidates that age. A systemctl call blocks the calling
 * thread until the program ends or times out.
 */
#include "desktop/core/userservice.hpp"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace tw::desktop {

namespace {

// Runs systemctl --user with arguments; its standard output, or absent when
// it could not run or failed.
std::optional<QByteArray> systemctl(const QStringList& arguments) {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("systemctl"));
  if (program.isEmpty()) return std::nullopt;
  QProcess p;
  p.setProgram(program);
  p.setArguments(QStringList{QStringLiteral("--user")} + arguments);
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setStandardInputFile(QProcess::nullDevice());
  p.start();
  if (!p.waitForStarted(UserService::kTimeoutMs)) return std::nullopt;
  if (!p.waitForFinished(UserService::kTimeoutMs)) {
    p.kill();
    p.waitForFinished(1000);
    return std::nullopt;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return p.readAllStandardOutput().left(4096);
}

}  // namespace

std::optional<qint64> UserService::mainPID() const {
  if (asked_.isValid() && !asked_.hasExpired(kAnswerKeptMs)) return answer_;
  answer_.reset();
  const auto out = systemctl({QStringLiteral("show"), unit_, QStringLiteral("--property=MainPID"), QStringLiteral("--value")});
  bool ok = false;
  // For a unit without a main process systemctl prints 0, which converts without error; the test
  // for pid > 0 is what makes it absent.
  const qint64 pid = out ? QString::fromLatin1(out->trimmed()).toLongLong(&ok) : 0;
  if (ok && pid > 0) answer_ = pid;
  asked_.start();
  return answer_;
}

bool UserService::stop() const {
  asked_.invalidate();
  return systemctl({QStringLiteral("stop"), unit_}).has_value();
}

std::optional<int> configuredEnginePort(const QString& home) {
  QFile file(QDir(home).filePath(QStringLiteral(".tidewell/config.json")));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QJsonDocument doc = QJsonDocument::fromJson(file.read(1 << 20));
  if (!doc.isObject()) return std::nullopt;
  const QJsonValue port = doc.object().value(QStringLiteral("listen_port"));
  if (!port.isDouble()) return std::nullopt;
  const double value = port.toDouble();
  // The range is tested first because casting a double that does not fit an int is undefined.
  // 8080.5 passes the range but differs from its cast, 8080.
  if (value < 1 || value > 65535 || value != static_cast<int>(value)) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace tw::desktop

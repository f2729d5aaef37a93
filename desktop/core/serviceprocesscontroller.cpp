#include "desktop/core/serviceprocesscontroller.hpp"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

#include <limits>

#ifndef PIPWREN_CHECKOUT_DIR
#define PIPWREN_CHECKOUT_DIR ""
#endif

namespace tw::desktop {

namespace {

const QString kEngineName = QStringLiteral("quaybox");
const QString kCheckoutEngine = QStringLiteral("pc/bin/quaybox");
// Writing one short line into an empty pipe does not wait; the bound only
// keeps a stuck child from holding the app.
constexpr int kStandardInputWriteMs = 5000;

bool isExecutableFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

bool isLineBreak(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\n' || u == u'\r' || u == 0x0B || u == 0x0C || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// Lines split at every line-break character, empty lines included.
QStringList splitLines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (isLineBreak(text[i])) {
      lines.append(text.mid(start, i - start));
      start = i + 1;
    }
  }
  lines.append(text.mid(start));
  return lines;
}

// A decimal integer with an optional leading sign and nothing else, within
// [lo, hi].
std::optional<qint64> parseInteger(QStringView s, qint64 lo, qint64 hi) {
  if (s.isEmpty()) return std::nullopt;
  bool negative = false;
  qsizetype i = 0;
  if (s[0] == u'+' || s[0] == u'-') {
    negative = s[0] == u'-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum is representable.
  qint64 value = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    if (value < (std::numeric_limits<qint64>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<qint64>::min()) return std::nullopt;
    value = -value;
  }
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

QString trimSpacesAndTabs(const QString& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && (s[b] == u' ' || s[b] == u'\t')) ++b;
  while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t')) --e;
  return s.mid(b, e - b);
}

}  // namespace

std::optional<QString> decodeUTF8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringConverter::Utf8,
                         QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

EngineProcess::~EngineProcess() {
  // QProcess kills a child that still runs when it is destroyed. The engine
  // is meant to outlive the app, so the child is let go instead; it is
  // reaped by the system once the app itself exits.
  if (state() != QProcess::NotRunning) setProcessState(QProcess::NotRunning);
}

ServiceProcessController::Options ServiceProcessController::defaultOptions() {
  return {.appDirectory = QCoreApplication::applicationDirPath(),
          .checkoutDirectory = QStringLiteral(PIPWREN_CHECKOUT_DIR)};
}

ServiceProcessController::ServiceProcessController(QObject* parent)
    : ServiceProcessController(defaultOptions(), parent) {}

ServiceProcessController::ServiceProcessController(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

ServiceProcessController::~ServiceProcessController() = default;

QString ServiceProcessController::locateEngineExecutable() const {
  if (!options_.appDirectory.isEmpty()) {
    const QString installed = QDir(options_.appDirectory).filePath(kEngineName);
    if (isExecutableFile(installed)) return installed;
  }
  const QString cwd = QDir::currentPath();
  QStringList roots;
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (env.contains(QStringLiteral("TIDEWELL_PROJECT_ROOT"))) roots.append(env.value(QStringLiteral("TIDEWELL_PROJECT_ROOT")));
  roots.append(cwd);
  if (!options_.appDirectory.isEmpty()) roots.append(options_.appDirectory);
  if (!options_.checkoutDirectory.isEmpty()) roots.append(options_.checkoutDirectory);
  for (const QString& root : roots) {
    QString dir = QDir::cleanPath(QDir(cwd).absoluteFilePath(root));
    for (int step = 0; step < 8; ++step) {
      const QString candidate = QDir(dir).filePath(kCheckoutEngine);
      if (isExecutableFile(candidate)) return candidate;
      dir = QDir::cleanPath(dir + QStringLiteral("/.."));
    }
  }
  return QDir(cwd).filePath(kCheckoutEngine);
}

DesktopResult<void> ServiceProcessController::start(const QString& targetDir, const std::optional<QString>& cloudBaseURL,
                                                    const std::optional<QString>& cloudToken,
                                                    const std::optional<QString>& cloudUserID,
                                                    const std::optional<QString>& cloudComputerName) {
  if (isRunning_) return {};
  const QString executable = locateEngineExecutable();
  if (!isExecutableFile(executable)) return std::unexpected(DesktopError::executableMissing(executable));
  terminateStaleEngines();

  // Any user of the computer can read a command line, so the token never
  // goes on it: the engine reads it from its standard input, a pipe only
  // this process writes. An empty token is no token, as an empty flag is.
  QStringList arguments{QStringLiteral("--target-dir"), targetDir};
  QByteArray standardInput;
  if (cloudBaseURL && cloudToken && cloudUserID && cloudComputerName) {
    arguments << QStringLiteral("--cloud-base-url") << *cloudBaseURL;
    if (!cloudToken->isEmpty()) {
      arguments << QStringLiteral("--cloud-token-file") << QStringLiteral("-");
      standardInput = cloudToken->toUtf8() + '\n';
    }
    arguments << QStringLiteral("--cloud-user-id") << *cloudUserID << QStringLiteral("--cloud-computer-name")
              << *cloudComputerName;
  }
  auto* child = new EngineProcess(this);
  child->setProgram(executable);
  child->setArguments(arguments);
  child->setProcessChannelMode(QProcess::SeparateChannels);
  child->start();
  if (!child->waitForStarted(-1)) {
    const QString message = child->errorString();
    delete child;
    return std::unexpected(DesktopError::platform(message));
  }
  // The token's line fits the pipe's buffer; the engine then sees the end
  // of its input.
  if (!standardInput.isEmpty()) {
    child->write(standardInput);
    child->waitForBytesWritten(kStandardInputWriteMs);
  }
  child->closeWriteChannel();

  // The earlier child, if any, is released without a signal. One that still
  // runs is kept until it exits, so that it is reaped; it no longer reaches
  // the controller.
  if (EngineProcess* old = process_) {
    disconnect(old, nullptr, this, nullptr);
    if (old->state() == QProcess::NotRunning) {
      old->deleteLater();
    } else {
      connect(old, &QProcess::finished, old, &QObject::deleteLater);
    }
  }
  process_ = child;
  recordEngine(child->processId());
  setRunning(true);
  lastOutput_.clear();
  emit lastOutputChanged();
  setLastError(std::nullopt);

  connect(child, &QProcess::finished, this, [this, child](int exitCode, QProcess::ExitStatus) {
    if (child != process_) return;
    setRunning(false);
    // For a child ended by a signal, QProcess reports the signal number.
    if (exitCode != 0) setLastError(QStringLiteral("服务已退出，退出码：") + QString::number(exitCode));
  });
  connect(child, &QProcess::readyReadStandardOutput, this, [this, child] {
    if (child != process_) return;
    const QByteArray chunk = child->readAllStandardOutput();
    if (chunk.isEmpty()) return;
    const auto text = decodeUTF8(chunk);
    if (!text) return;
    lastOutput_.append(*text);
    emit lastOutputChanged();
  });
  connect(child, &QProcess::readyReadStandardError, this, [this, child] {
    if (child != process_) return;
    const QByteArray chunk = child->readAllStandardError();
    if (chunk.isEmpty()) return;
    const auto text = decodeUTF8(chunk);
    if (!text) return;
    setLastError(text->trimmed());
  });
  return {};
}

QString ServiceProcessController::engineRecordPath() const {
  if (!options_.engineRecordPath.isEmpty()) return options_.engineRecordPath;
  return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)).filePath(QStringLiteral("engine.pid"));
}

std::optional<qint64> ServiceProcessController::processStartTime(qint64 pid) {
  if (pid <= 0) return std::nullopt;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray line = stat.read(4096);
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const qsizetype close = line.lastIndexOf(')');
  if (close < 0) return std::nullopt;
  const QList<QByteArray> fields = line.mid(close + 2).split(' ');
  // After the name: state is field 3, starttime field 22.
  if (fields.size() < 20) return std::nullopt;
  bool ok = false;
  const qint64 ticks = fields[19].toLongLong(&ok);
  if (!ok) return std::nullopt;
  return ticks;
}

void ServiceProcessController::recordEngine(qint64 pid) {
  const auto started = processStartTime(pid);
  if (!started) return;
  const QString path = engineRecordPath();
  QDir().mkpath(QFileInfo(path).path());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(QByteArray::number(pid) + ' ' + QByteArray::number(*started) + '\n');
  file.commit();
}

void ServiceProcessController::terminateStaleEngines() {
  const QString path = engineRecordPath();
  QFile record(path);
  if (!record.open(QIODevice::ReadOnly)) return;
  const QList<QByteArray> fields = record.read(256).trimmed().split(' ');
  record.close();
  if (fields.size() != 2) return void(QFile::remove(path));
  bool pidOK = false, timeOK = false;
  const qint64 pid = fields[0].toLongLong(&pidOK);
  const qint64 startedAt = fields[1].toLongLong(&timeOK);
  if (!pidOK || !timeOK || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return void(QFile::remove(path));
  // The same process ID with the same start time is the engine that was
  // recorded, not a later process that took over its ID.
  if (pid != QCoreApplication::applicationPid() && processStartTime(pid) == startedAt) {
    // Our own child, still held, is the view model's to stop.
    if (!(process_ && process_->processId() == pid)) ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
  QFile::remove(path);
}

DesktopResult<void> ServiceProcessController::runOneShot(const QStringList& arguments, bool resetBinding) {
  const QString executable = locateEngineExecutable();
  if (!isExecutableFile(executable)) return std::unexpected(DesktopError::executableMissing(executable));
  QProcess child;
  child.setProgram(executable);
  child.setArguments(arguments);
  child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
  child.setInputChannelMode(QProcess::ForwardedInputChannel);
  child.start();
  if (!child.waitForStarted(-1)) return std::unexpected(DesktopError::platform(child.errorString()));
  child.waitForFinished(-1);
  if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0) return {};
  const QString text = decodeUTF8(child.readAllStandardError()).value_or(QString()).trimmed();
  return std::unexpected(resetBinding ? DesktopError::resetBindingFailed(text)
                                      : DesktopError::cloudReceiveDisableFailed(text));
}

DesktopResult<void> ServiceProcessController::runDisableCloudReceive() {
  return runOneShot({QStringLiteral("--disable-cloud-receive")}, false);
}

DesktopResult<void> ServiceProcessController::runResetBinding(const QString& targetDir) {
  return runOneShot({QStringLiteral("--target-dir"), targetDir, QStringLiteral("--reset-binding")}, true);
}

void ServiceProcessController::terminateProcess() {
  if (process_ && process_->state() == QProcess::Running) process_->terminate();
}

void ServiceProcessController::setRunning(bool running) {
  if (isRunning_ == running) return;
  isRunning_ = running;
  emit isRunningChanged();
}

void ServiceProcessController::setLastError(std::optional<QString> value) {
  if (lastError_ == value) return;
  lastError_ = std::move(value);
  emit lastErrorChanged();
}

std::optional<qint64> ServiceProcessController::parseListenPort(const QString& output) {
  for (const QString& line : splitLines(output)) {
    if (!line.contains(QStringLiteral("Listen address:"))) continue;
    const QStringList pieces = line.split(u':', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) continue;
    const QString last = trimSpacesAndTabs(pieces.last());
    if (auto port = parseInteger(QStringView(last), std::numeric_limits<qint64>::min(),
                                 std::numeric_limits<qint64>::max())) {
      return port;
    }
  }
  return std::nullopt;
}

}  // namespace tw::desktop

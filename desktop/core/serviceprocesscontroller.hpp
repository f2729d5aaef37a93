// Runs the engine executable `quaybox` as a child process: finds it, starts
// the long-running engine, captures its output, notices its exit, removes
// leftover engines from earlier runs and runs the engine in its two one-shot
// modes. All published state lives on the thread that owns the controller
// (the main thread): QProcess delivers its output and exit there.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

#include "desktop/core/desktoperror.hpp"

namespace tw::desktop {

// A QProcess that leaves its child running when it is destroyed: quitting
// the app must not stop the engine, which the next launch finds again.
class EngineProcess : public QProcess {
  Q_OBJECT
 public:
  using QProcess::QProcess;
  ~EngineProcess() override;
};

class ServiceProcessController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
  Q_PROPERTY(QString lastOutput READ lastOutput NOTIFY lastOutputChanged)
  Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)

 public:
  struct Options {
    // Where an installed engine sits: the app executable's own directory.
    QString appDirectory;
    // The development checkout searched last; empty to search none.
    QString checkoutDirectory;
    // Where the engine this app started is recorded, so that a later run
    // can stop that engine and no other; empty for the standard place.
    QString engineRecordPath{};
  };
  // Options for this build: the app's directory and the checkout it was built from.
  static Options defaultOptions();

  explicit ServiceProcessController(QObject* parent = nullptr);
  ServiceProcessController(Options options, QObject* parent = nullptr);
  ~ServiceProcessController() override;

  bool isRunning() const { return isRunning_; }
  const QString& lastOutput() const { return lastOutput_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  // The engine started by the last successful start (kept after it exits).
  QProcess* process() const { return process_; }

  // Where the engine executable is, or where it was expected.
  QString locateEngineExecutable() const;

  // Starts the engine for targetDir. The four cloud values are passed only
  // when all four are present; the token on the engine's standard input,
  // never on its command line.
  DesktopResult<void> start(const QString& targetDir, const std::optional<QString>& cloudBaseURL = std::nullopt,
                            const std::optional<QString>& cloudToken = std::nullopt,
                            const std::optional<QString>& cloudUserID = std::nullopt,
                            const std::optional<QString>& cloudComputerName = std::nullopt);

  // Sends SIGTERM to the engine an earlier run of the app started, when it
  // still runs; engines anyone else started (the user service, another
  // user, a test) are never signalled. Never fails.
  void terminateStaleEngines();

  // The two one-shot runs; they block until the engine exits.
  DesktopResult<void> runDisableCloudReceive();
  DesktopResult<void> runResetBinding(const QString& targetDir);

  // Asks the running engine to stop (SIGTERM) when there is one.
  void terminateProcess();
  // Used by the view model's stop.
  void setRunning(bool running);

  // The port of the banner line "Listen address: host:port", if any.
  static std::optional<qint64> parseListenPort(const QString& output);

  // Where the started engine is recorded.
  QString engineRecordPath() const;
  // The kernel's start time of a process (clock ticks since boot), or absent
  // when there is no such process.
  static std::optional<qint64> processStartTime(qint64 pid);

 signals:
  void isRunningChanged();
  void lastOutputChanged();
  void lastErrorChanged();

 private:
  void setLastError(std::optional<QString> value);
  DesktopResult<void> runOneShot(const QStringList& arguments, bool resetBinding);
  void recordEngine(qint64 pid);

  Options options_;
  QPointer<EngineProcess> process_;
  bool isRunning_ = false;
  QString lastOutput_;
  std::optional<QString> lastError_;
};

// Strict UTF-8 decoding: absent when the bytes are not valid UTF-8.
std::optional<QString> decodeUTF8(const QByteArray& bytes);

}  // namespace tw::desktop

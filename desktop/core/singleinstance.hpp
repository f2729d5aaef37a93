// One app instance per user: the first instance holds a lock file and a
// local socket in the user's runtime directory; a later launch finds it,
// asks it to show its window and ends.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace tw::desktop {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // directory: where the lock and the socket live (the runtime directory).
  explicit SingleInstance(QString directory, QObject* parent = nullptr);
  // In $XDG_RUNTIME_DIR (or the temporary directory when unset).
  static QString defaultDirectory();

  // True when this is the first instance (it then listens); false when
  // another instance runs and was asked to show its window.
  bool claim();

 signals:
  // A later launch asked this instance to show its window.
  void activationRequested();

 private:
  QString directory_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
};

}  // namespace tw::desktop

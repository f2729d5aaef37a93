#include "desktop/core/singleinstance.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace tw::desktop {

namespace {
const QByteArray kShow = QByteArrayLiteral("show\n");
constexpr int kWaitMs = 5000;
}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent) : QObject(parent), directory_(std::move(directory)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // Only the one short request is read; anything else closes the line.
        if (peer->bytesAvailable() > 64) return peer->abort();
        if (!peer->canReadLine()) return;
        if (peer->readLine() == kShow) emit activationRequested();
        peer->disconnectFromServer();
      });
    }
  });
}

QString SingleInstance::defaultDirectory() {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

bool SingleInstance::claim() {
  QDir().mkpath(directory_);
  const QString socketPath = QDir(directory_).filePath(QStringLiteral("pipwren.socket"));
  lock_ = std::make_unique<QLockFile>(QDir(directory_).filePath(QStringLiteral("pipwren.lock")));
  lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
  if (lock_->tryLock(0)) {
    // First: a socket left by a crashed instance is replaced.
    QLocalServer::removeServer(socketPath);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socketPath);
    return true;
  }
  lock_.reset();
  QDeadlineTimer deadline(kWaitMs);
  // The first instance may hold the lock a moment before it listens.
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (socket.waitForConnected(1000)) {
      socket.write(kShow);
      socket.waitForBytesWritten(1000);
      socket.waitForDisconnected(1000);
      return false;
    }
    QThread::msleep(100);
  }
  // A first instance that never answers: this one carries on alone.
  return true;
}

}  // namespace tw::desktop

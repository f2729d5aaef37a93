/*
 * Asks the session bus's file manager to show a file, and reports through done whether the request
 * was taken.
 */
#include "desktop/core/filemanager.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QUrl>

namespace tw::desktop {

void DBusFileManager::showItem(const QString& file, std::function<void(bool shown)> done) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    // Here done runs before showItem() returns; otherwise it runs later, from the event loop.
    done(false);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  // ShowItems takes URIs, not paths, plus a startup ID, left empty here.
  call << QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kTimeoutMs), this);
  // With this as context, done is not run once the manager is destroyed.
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
    const bool shown = !w->isError();
    w->deleteLater();
    done(shown);
  });
}

}  // namespace tw::desktop

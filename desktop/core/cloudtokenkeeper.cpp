#include "desktop/core/cloudtokenkeeper.hpp"

#include <QDebug>
#include <QSettings>

#include "desktop/core/platform.hpp"

namespace tw::desktop {

namespace {

const QString kLegacy = QString::fromLatin1(CloudTokenKeeper::kLegacyKey);

}  // namespace

CloudTokenKeeper::CloudTokenKeeper(std::unique_ptr<SecureTokenStore> store, QSettings& settings)
    : store_(std::move(store)), settings_(settings) {}

QString CloudTokenKeeper::load() {
  const auto stored = store_->read();
  if (!stored) {
    // Without a secure store the token lives in memory only; a value an
    // earlier version left in the settings store is still used.
    qWarning().noquote() << "Secure credential store unavailable:" << stored.error();
    inMemoryOnly_ = true;
    return readTextSetting(settings_, kLegacy, QString());
  }
  if (*stored && !(*stored)->isEmpty()) return **stored;
  const QString legacy = readTextSetting(settings_, kLegacy, QString());
  if (legacy.isEmpty()) return QString();
  // A token from the plain settings store moves to the secure store, and
  // leaves the settings store once it is there.
  if (auto moved = store_->write(legacy); moved) {
    settings_.remove(kLegacy);
  } else {
    qWarning().noquote() << "Secure credential store unavailable:" << moved.error();
    inMemoryOnly_ = true;
  }
  return legacy;
}

bool CloudTokenKeeper::write(const QString& token) {
  if (token.isEmpty()) {
    remove();
    return true;
  }
  if (!inMemoryOnly_) {
    if (auto written = store_->write(token); written) {
      settings_.remove(kLegacy);
      return true;
    } else {
      qWarning().noquote() << "Secure credential store unavailable:" << written.error();
    }
  }
  inMemoryOnly_ = true;
  return false;
}

void CloudTokenKeeper::remove() {
  if (auto removed = store_->remove(); !removed && !inMemoryOnly_) {
    qWarning().noquote() << "Failed to remove the cloud token from the secure credential store:" << removed.error();
  }
  settings_.remove(kLegacy);
}

}  // namespace tw::desktop

// The installation ID in the engine's configuration file, added by the app
// when the file has none.
#pragma once

#include <QString>

#include <cstddef>
#include <expected>
#include <functional>

namespace tw::desktop {

// Fills buffer with secure random bytes; false when the source fails.
using RandomBytes = std::function<bool(unsigned char* buffer, std::size_t size)>;

// The system's secure random source (getrandom).
bool systemRandomBytes(unsigned char* buffer, std::size_t size);

// Makes sure ~/.tidewell/config.json under home holds a non-empty
// "desktop_install_id". The directory is created 0700, the file replaced
// atomically with mode 0600 and every other key kept. The error text says
// what failed; the file is then left as it was.
std::expected<void, QString> ensureDesktopInstallID(const QString& home, const RandomBytes& random = systemRandomBytes);

// The same, logging a failure as "Failed to ensure desktop_install_id: ..."
// and carrying on.
void ensureDesktopInstallIDOrLog(const QString& home);

}  // namespace tw::desktop

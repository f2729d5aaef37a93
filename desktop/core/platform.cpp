/*
 * Looks up settings and facts about the computer, each through a fixed chain of fallbacks. The
 * administrator's address comes from the first ini file that exists, searched in the directories
 * administratorConfigDirs returns and then beside the executable. Nothing is cached here, so a
 * changed file or environment variable is seen at the next call.
 */
#include "desktop/core/platform.hpp"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSysInfo>

#include <algorithm>

#ifndef PIPWREN_CLOUD_BASE_URL
// Lets builtInCloudBaseURL compile when the build does not define the macro. A value given by the
// build must be a string literal, because QStringLiteral needs one.
#define PIPWREN_CLOUD_BASE_URL ""
#endif

namespace tw::desktop {

QString readTextSetting(const QSettings& settings, const QString& key, const QString& fallback) {
  if (!settings.contains(key)) return fallback;
  const QVariant value = settings.value(key);
  // Types that Qt can convert are accepted too: a stored number 8080 comes back as "8080".
  return value.canConvert<QString>() ? value.toString() : fallback;
}

QStringList administratorConfigDirs() {
  // XDG_CONFIG_DIRS in order of preference, "/etc/xdg" when unset or empty;
  // relative entries are invalid and ignored.
  QStringList dirs;
  for (const QString& dir : qEnvironmentVariable("XDG_CONFIG_DIRS").split(u':', Qt::SkipEmptyParts)) {
    if (QDir::isAbsolutePath(dir)) dirs << dir;
  }
  // Also reached when each entry was relative: "a:b" ends up as /etc/xdg.
  if (dirs.isEmpty()) dirs << QStringLiteral("/etc/xdg");
  return dirs;
}

std::optional<QString> administratorCloudBaseURL(const QString& appDirectory) {
  // The installed place first; beside the executable serves a build tree.
  QStringList candidates;
  for (const QString& dir : administratorConfigDirs()) candidates << QDir(dir).filePath(QStringLiteral("Tidewell/pipwren.ini"));
  if (!appDirectory.isEmpty()) candidates << QDir(appDirectory).filePath(QStringLiteral("pipwren.ini"));
  // The first existing file decides alone. If it has no usable address, the later candidates are
  // not tried.
  const auto found = std::find_if(candidates.cbegin(), candidates.cend(), [](const QString& f) { return QFile::exists(f); });
  if (found == candidates.cend()) return std::nullopt;
  const QSettings settings(*found, QSettings::IniFormat);
  const QVariant value = settings.value(QStringLiteral("PipwrenCloudBaseURL"));
  // A missing key gives an invalid value, and QSettings reads an ini value with an unquoted comma
  // as a list; neither passes this test.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

QString builtInCloudBaseURL() { return QStringLiteral(PIPWREN_CLOUD_BASE_URL); }

QString platformDisplayName() {
#if defined(Q_OS_MACOS)
  return QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
  return QStringLiteral("Windows");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("Linux");
#else
  return QSysInfo::productType();
#endif
}

QString hostLocalizedName() {
  QFile machineInfo(QStringLiteral("/etc/machine-info"));
  if (machineInfo.open(QIODevice::ReadOnly)) {
    const QByteArray content = machineInfo.read(64 * 1024);
    for (const QByteArray& raw : content.split('\n')) {
      const QByteArray line = raw.trimmed();
      if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
      // 16 is the length of "PRETTY_HOSTNAME=".
      QByteArray value = line.mid(16);
      // Quotes are stripped only as a matching pair, and the size test keeps a lone quote from
      // counting as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
      }
      const QString name = QString::fromUtf8(value).trimmed();
      if (!name.isEmpty()) return name;
    }
  }
  const QString host = QSysInfo::machineHostName();
  if (!host.isEmpty()) return host;
  return QStringLiteral("Computer");
}

}  // namespace tw::desktop

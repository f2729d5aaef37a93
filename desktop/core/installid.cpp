/*
 * Gives the configuration file an install ID without losing what it already holds.
 * ensureDesktopInstallID creates the directory, reads the JSON object and returns early when an ID
 * is there; otherwise it adds a random one and hands the whole object to replaceFile. A file that
 * cannot be read or parsed stops the run before anything is written. Errors travel as ready-made
 * text, which ensureDesktopInstallIDOrLog turns into a warning.
 */
#include "desktop/core/installid.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>

namespace tw::desktop {

namespace {

// The engine's configuration is small; a larger file is not read.
constexpr qint64 kMaxConfigBytes = 4 << 20;

// The error number is a parameter, so that a caller can save errno before its cleanup calls change
// it.
QString sysError(const QString& op, const QString& path, int errnum) {
  return op + u' ' + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errnum));
}

// Creates dir and any missing parents, each new one with mode 0700.
std::expected<void, QString> makePrivateDirectories(const QString& dir) {
  const QString clean = QDir::cleanPath(dir);
  // Collected from the deepest directory upwards, parents in front. With only /home present,
  // /home/u/.tidewell gives /home/u, then /home/u/.tidewell, the order mkdir needs.
  QStringList missing;
  QString cur = clean;
  for (;;) {
    struct stat st{};
    const QByteArray native = QFile::encodeName(cur);
    if (::stat(native.constData(), &st) == 0) {
      // stat follows symbolic links, so a link to a directory is accepted; a plain file in the way
      // is an error.
      if (!S_ISDIR(st.st_mode)) return std::unexpected(sysError(QStringLiteral("mkdir"), cur, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(sysError(QStringLiteral("stat"), cur, errno));
    missing.prepend(cur);
    const QString parent = QFileInfo(cur).path();
    // The root, or "." for a relative path, is its own parent; without this test the loop would
    // not end.
    if (parent == cur) break;
    cur = parent;
  }
  for (const QString& d : missing) {
    const QByteArray native = QFile::encodeName(d);
    // EEXIST is no failure: another process may have created the directory since the stat above.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(sysError(QStringLiteral("mkdir"), d, errno));
    }
  }
  return {};
}

// Writes data to path through a temporary file in the same directory and a
// rename, so that readers see the old or the new content only.
std::expected<void, QString> replaceFile(const QString& path, const QByteArray& data) {
  // mkstemp writes the name it chose over the X characters, so tmpl names the real file from then
  // on. Sharing the target's directory keeps the later rename within one file system.
  QByteArray tmpl = QFile::encodeName(path + QStringLiteral(".tmp-XXXXXX"));
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(sysError(QStringLiteral("create"), QFile::decodeName(tmpl), errno));
  auto fail = [&](const QString& op) {
    // Saved first, since close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.constData());
    return std::unexpected(sysError(op, QFile::decodeName(tmpl), e));
  };
  // Sets the mode exactly, whatever the umask, and before any content is written.
  if (::fchmod(fd, 0600) != 0) return fail(QStringLiteral("chmod"));
  qint64 off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than offered; off advances by what was taken and the rest is
    // offered again.
    const ssize_t n = ::write(fd, data.constData() + off, static_cast<size_t>(data.size() - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(QStringLiteral("write"));
    }
    off += n;
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(QStringLiteral("sync"));
  // The descriptor is not to be closed a second time, so this branch cleans up by itself instead
  // of calling fail.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.constData());
    return std::unexpected(sysError(QStringLiteral("close"), QFile::decodeName(tmpl), e));
  }
  const QByteArray target = QFile::encodeName(path);
  if (::rename(tmpl.constData(), target.constData()) != 0) {
    const int e = errno;
    ::unlink(tmpl.constData());
    return std::unexpected(sysError(QStringLiteral("rename"), path, e));
  }
  return {};
}

}  // namespace

bool systemRandomBytes(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop fills
    // the remainder, so true means the whole buffer was filled.
    const ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, QString> ensureDesktopInstallID(const QString& home, const RandomBytes& random) {
  const QString dir = QDir(home).filePath(QStringLiteral(".tidewell"));
  if (auto made = makePrivateDirectories(dir); !made) return made;
  const QString path = QDir(dir).filePath(QStringLiteral("config.json"));

  QJsonObject object;
  QFile file(path);
  if (file.open(QIODevice::ReadOnly)) {
    // Too large is an error, not an empty configuration: going on would replace the file and drop
    // its other keys.
    if (file.size() > kMaxConfigBytes) return std::unexpected(QStringLiteral("read %1: file too large").arg(path));
    const QByteArray content = file.read(kMaxConfigBytes + 1);
    if (file.error() != QFileDevice::NoError) return std::unexpected(QStringLiteral("read %1: %2").arg(path, file.errorString()));
    // An empty file is treated like a missing one: object stays empty and receives just the ID.
    if (!content.isEmpty()) {
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(content, &error);
      if (error.error != QJsonParseError::NoError) {
        return std::unexpected(QStringLiteral("parse %1: %2").arg(path, error.errorString()));
      }
      if (doc.isObject()) object = doc.object();
    }
  } else if (file.exists()) {
    // The file is there but cannot be opened, so the run ends here rather than overwrite content
    // it has not seen.
    return std::unexpected(QStringLiteral("open %1: %2").arg(path, file.errorString()));
  }

  const QJsonValue existing = object.value(QStringLiteral("desktop_install_id"));
  // An ID that is empty or not a string counts as absent and is replaced below.
  if (existing.isString() && !existing.toString().isEmpty()) return {};

  unsigned char bytes[16];
  if (!random(bytes, sizeof bytes)) return std::unexpected(QStringLiteral("secure random source failed"));
  // 16 bytes become 32 hex digits, so the ID is 40 characters long with its prefix.
  const QByteArray hex = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
  object.insert(QStringLiteral("desktop_install_id"), QStringLiteral("desktop_") + QString::fromLatin1(hex));

  // QJsonObject keeps its keys sorted.
  return replaceFile(path, QJsonDocument(object).toJson(QJsonDocument::Indented));
}

void ensureDesktopInstallIDOrLog(const QString& home) {
  if (auto done = ensureDesktopInstallID(home); !done) {
    qWarning().noquote() << "Failed to ensure desktop_install_id:" << done.error();
  }
}

}  // namespace tw::desktop

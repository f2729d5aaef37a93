/*
 * Finds, checks and writes PNG thumbnails on disk, along with records of files that gave no
 * picture. Paths come from the MD5 of uriOf(), and the text tags that write() puts into a PNG are
 * the ones current() later compares with the source. A failure record is an ordinary tagged PNG in
 * another folder, so the same check drops it once the source changes. The object keeps just the
 * root path, so every lookup reads the disk and sees what other programs have stored.
 */
#include "desktop/thumbnails/thumbnailcache.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QtEndian>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <zlib.h>

namespace tw::desktop {

namespace {

const QString kUriKey = QStringLiteral("Thumb::URI");
const QString kMTimeKey = QStringLiteral("Thumb::MTime");
const QString kSizeKey = QStringLiteral("Thumb::Size");
const QString kSoftwareKey = QStringLiteral("Software");

constexpr QFileDevice::Permissions kOwnerOnlyDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Fractions are dropped, so 1700000000.9 s gives "1700000000". Writing and checking both go
// through here, which lets the tag be compared as plain text.
QString mtimeText(const QFileInfo& info) {
  return QString::number(info.lastModified().toSecsSinceEpoch());
}

// Makes each missing folder from the cache root down to dir, owner-only.
bool makeOwnerOnlyPath(const QString& root, const QString& dir) {
  // Starts at the root's parent, whose missing folders get default permissions; the root itself is
  // then the first part of rel. For root /c/thumbnails and dir /c/thumbnails/normal, path is /c
  // and rel is "thumbnails/normal".
  QString path = QFileInfo(root).absolutePath();
  if (!QDir().mkpath(path)) return false;
  const QString rel = QDir(path).relativeFilePath(dir);
  for (const QString& part : rel.split(u'/', Qt::SkipEmptyParts)) {
    path += u'/' + part;
    // An existing folder keeps the permissions it has, since other programs share this tree.
    if (QFileInfo::exists(path)) continue;
    if (!QDir().mkdir(path) || !QFile::setPermissions(path, kOwnerOnlyDir)) return false;
  }
  // The loop also skips a plain file that bears a folder's name, so the result is checked once
  // more.
  return QFileInfo(dir).isDir();
}

// A compressed text chunk's text, refused beyond kMaxText (a thumbnail's
// URI is far shorter; this bounds a chunk made to inflate enormously).
std::optional<QByteArray> inflateText(const QByteArray& compressed) {
  constexpr int kMaxText = 16 * 1024;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  QByteArray out(kMaxText, Qt::Uninitialized);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH and a fixed buffer, Z_STREAM_END comes back only if the whole text fitted.
  // Cut-off, corrupt and oversized input all end in another code and are refused alike.
  const int rc = inflate(&z, Z_FINISH);
  const qsizetype produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

// The text chunks before a PNG's pixels (tEXt, zTXt, iTXt), read without
// decoding it. QImageReader::text() cannot be used: it splits keys at their
// first colon, and every key here has two.
QHash<QString, QString> pngTexts(const QString& path) {
  // A thumbnail's text chunks sit in its first few hundred bytes.
  constexpr qint64 kMaxHead = 64 * 1024;
  QHash<QString, QString> texts;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return texts;
  const QByteArray head = f.read(kMaxHead);
  if (!head.startsWith("\x89PNG\r\n\x1a\n")) return texts;
  qsizetype at = 8;
  // Twelve bytes frame each chunk: a 4-byte length, a 4-byte type and a 4-byte checksum, which is
  // not verified here.
  while (at + 12 <= head.size()) {
    const quint32 length = qFromBigEndian<quint32>(head.constData() + at);
    const QByteArray type = head.mid(at + 4, 4);
    // The loop condition keeps the subtraction from going below zero. A length reaching past the
    // bytes read, such as 0xFFFFFFFF, ends the scan with the texts found so far.
    if (type == "IDAT" || type == "IEND" || length > quint32(head.size() - at - 12)) break;
    const QByteArray data = head.mid(at + 8, length);
    // Moves on before any continue below, so a skipped chunk cannot stall the loop. A chunk at 8
    // with length 20 puts the next at 40.
    at += 12 + qsizetype(length);
    const qsizetype nul = data.indexOf('\0');
    // Covers both a missing NUL (-1) and an empty key (0).
    if (nul <= 0) continue;
    const QString key = QString::fromLatin1(data.left(nul));
    if (type == "tEXt") {
      texts.insert(key, QString::fromLatin1(data.mid(nul + 1)));
    } else if (type == "zTXt" && data.size() > nul + 2 && data[nul + 1] == 0) {
      if (const auto text = inflateText(data.mid(nul + 2))) texts.insert(key, QString::fromLatin1(*text));
    } else if (type == "iTXt" && data.size() > nul + 3) {
      // Compression flag and method, then the language and the translated
      // key, each ended by NUL.
      const bool compressed = data[nul + 1] != 0;
      const qsizetype language = data.indexOf('\0', nul + 3);
      const qsizetype translated = language < 0 ? -1 : data.indexOf('\0', language + 1);
      // Both NULs must be present, otherwise the start of the text is unknown.
      if (translated < 0) continue;
      const QByteArray raw = data.mid(translated + 1);
      const std::optional<QByteArray> text = compressed ? inflateText(raw) : std::optional<QByteArray>(raw);
      if (text) texts.insert(key, QString::fromUtf8(*text));
    }
  }
  return texts;
}

}  // namespace

ThumbnailCache::ThumbnailCache(QString root) : root_(std::move(root)) {
  if (root_.isEmpty()) {
    root_ = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/thumbnails");
  }
}

int ThumbnailCache::sideOf(ThumbnailFlavor flavor) { return flavor == ThumbnailFlavor::large ? 256 : 128; }

// absoluteFilePath() does not resolve symbolic links, so a link and its target have separate
// thumbnails.
QString ThumbnailCache::uriOf(const QString& file) {
  return QString::fromLatin1(QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath()).toEncoded());
}

QString ThumbnailCache::pathFor(const QString& file, ThumbnailFlavor flavor) const {
  const QByteArray md5 = QCryptographicHash::hash(uriOf(file).toUtf8(), QCryptographicHash::Md5).toHex();
  return root_ + (flavor == ThumbnailFlavor::large ? QStringLiteral("/large/") : QStringLiteral("/normal/")) +
         QString::fromLatin1(md5) + QStringLiteral(".png");
}

QString ThumbnailCache::failurePathFor(const QString& file) const {
  const QByteArray md5 = QCryptographicHash::hash(uriOf(file).toUtf8(), QCryptographicHash::Md5).toHex();
  return root_ + QStringLiteral("/fail/") + QLatin1String(kFailureDirectory) + u'/' + QString::fromLatin1(md5) +
         QStringLiteral(".png");
}

// A missing or unreadable thumbnail yields no texts, so its empty URI fails the comparison and no
// separate existence check is needed.
bool ThumbnailCache::current(const QString& thumbnail, const QString& file) const {
  const QFileInfo source(file);
  if (!source.isFile()) return false;
  const QHash<QString, QString> texts = pngTexts(thumbnail);
  if (texts.value(kUriKey) != uriOf(file) || texts.value(kMTimeKey) != mtimeText(source)) return false;
  const QString size = texts.value(kSizeKey);
  // The size tag is optional, but when present it must match. It catches an edit within the same
  // second as the old timestamp, provided the length changed.
  return size.isEmpty() || size == QString::number(source.size());
}

std::optional<QString> ThumbnailCache::find(const QString& file) const {
  for (const ThumbnailFlavor flavor : {ThumbnailFlavor::normal, ThumbnailFlavor::large}) {
    const QString path = pathFor(file, flavor);
    if (current(path, file)) return path;
  }
  return std::nullopt;
}

bool ThumbnailCache::hasFailed(const QString& file) const { return current(failurePathFor(file), file); }

// picture is taken by value, so adding the tags leaves the caller's image as it was.
bool ThumbnailCache::write(const QString& path, QImage picture, const QString& file) const {
  const QFileInfo source(file);
  if (!source.isFile() || !makeOwnerOnlyPath(root_, QFileInfo(path).absolutePath())) return false;
  picture.setText(kUriKey, uriOf(file));
  picture.setText(kMTimeKey, mtimeText(source));
  picture.setText(kSizeKey, QString::number(source.size()));
  picture.setText(kSoftwareKey, QStringLiteral("Pipwren"));
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  // Set before commit(), so the file is already owner-only when it appears under its final name.
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (!picture.save(&out, "png")) {
    out.cancelWriting();
    return false;
  }
  // Until this rename succeeds, an earlier thumbnail at path stays in place.
  return out.commit();
}

// Nothing is scaled here: for the normal flavor 128x128 is accepted and 129x10 refused.
bool ThumbnailCache::store(const QString& file, ThumbnailFlavor flavor, const QImage& picture) const {
  const int side = sideOf(flavor);
  if (picture.isNull() || picture.width() > side || picture.height() > side) return false;
  return write(pathFor(file, flavor), picture, file);
}

// One transparent pixel is enough, because hasFailed() reads the tags and not the picture.
bool ThumbnailCache::storeFailure(const QString& file) const {
  QImage empty(1, 1, QImage::Format_ARGB32);
  empty.fill(Qt::transparent);
  return write(failurePathFor(file), empty, file);
}

}  // namespace tw::desktop

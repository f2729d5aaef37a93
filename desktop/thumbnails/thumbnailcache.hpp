// The thumbnail cache that Linux desktops share: file managers, image
// viewers and this app read and write the same files, so a picture made
// once is shown everywhere.
//
// Layout under the root ($XDG_CACHE_HOME/thumbnails): normal/ holds
// pictures fitting 128x128, large/ 256x256, fail/<program>/ records files
// no picture could be made of. Each is a PNG named by the MD5 (lower-case
// hex) of the source's file URI, tagged with Thumb::URI and Thumb::MTime
// (the source's modification time in whole seconds). A thumbnail counts
// only while both tags match the source, so a changed file gets a new one.
// Directories are made owner-only (0700), files 0600, written to a
// temporary name and renamed, so a reader never sees half a file.
//
// Not thread-safe by itself; the app uses it from the UI thread (lookups
// read a PNG's header only).
#pragma once

#include <QDateTime>
#include <QImage>
#include <QString>

#include <optional>

namespace tw::desktop {

enum class ThumbnailFlavor { normal, large };

class ThumbnailCache {
 public:
  // The failure records of this program, under fail/.
  static constexpr char kFailureDirectory[] = "pipwren-1";

  // root: the cache's folder; empty means $XDG_CACHE_HOME/thumbnails.
  explicit ThumbnailCache(QString root = {});

  // The largest side of a flavor's pictures.
  static int sideOf(ThumbnailFlavor flavor);
  // The URI the cache names a file by: "file://" and the absolute path,
  // percent-encoded as UTF-8.
  static QString uriOf(const QString& file);
  // Where the flavor's thumbnail of file lives, whether or not it exists.
  QString pathFor(const QString& file, ThumbnailFlavor flavor) const;
  QString failurePathFor(const QString& file) const;

  // A thumbnail of file that is current: normal first, else large (made by
  // a file manager at a bigger zoom). Absent when the file is gone.
  std::optional<QString> find(const QString& file) const;
  // Whether this program already failed on the file as it is now.
  bool hasFailed(const QString& file) const;

  // Stores picture (already fitted to the flavor) as file's thumbnail;
  // false when it cannot be written.
  bool store(const QString& file, ThumbnailFlavor flavor, const QImage& picture) const;
  // Records that no picture can be made of file as it is now.
  bool storeFailure(const QString& file) const;

  const QString& root() const { return root_; }

 private:
  bool current(const QString& thumbnail, const QString& file) const;
  bool write(const QString& path, QImage picture, const QString& file) const;

  QString root_;
};

}  // namespace tw::desktop

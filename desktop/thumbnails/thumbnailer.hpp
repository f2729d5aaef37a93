// Thumbnails of received files for the window and the notifications, made
// off the UI thread and kept in the desktop's shared thumbnail cache.
//
// A request is answered from the cache when a current thumbnail is there
// (the app's own or a file manager's), or when an earlier attempt on the
// file as it is now failed. Otherwise a worker process
// (pipwren-thumbnailer) decodes it: one at a time, each killed after a
// time limit, its output read up to a byte limit and checked before it is
// stored. A crafted file can cost a worker, never the app.
//
// UI thread only. finished answers each request, never from inside
// request; requests for a file already waiting share its one answer.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

#include "desktop/thumbnails/thumbnailcache.hpp"
#include "desktop/thumbnails/thumbnaildecoder.hpp"

namespace tw::desktop {

class Thumbnailer : public QObject {
  Q_OBJECT
 public:
  // A worker that has not answered by then is killed: the file gets no
  // thumbnail. The slowest case measured, a 12-megapixel HEIC without a
  // preview, takes under 3 s on a loaded 2-core machine (bench/README.md).
  static constexpr int kDefaultTimeoutMs = 10'000;
  // A 128x128 PNG is under 70 KB; anything far larger is not a thumbnail.
  static constexpr qint64 kMaxOutputBytes = 1 << 20;
  // Requests beyond this many waiting are dropped (the window asks for
  // five rows, a notification for one).
  static constexpr int kMaxWaiting = 32;

  struct Options {
    // The cache's folder; empty: $XDG_CACHE_HOME/thumbnails.
    QString cacheRoot;
    // The worker; empty: pipwren-thumbnailer beside the app, else in
    // ../libexec from it.
    QString workerPath;
    int timeoutMs = kDefaultTimeoutMs;
  };

  explicit Thumbnailer(QObject* parent = nullptr);
  explicit Thumbnailer(Options options, QObject* parent = nullptr);
  ~Thumbnailer() override;

  // The current thumbnail of file in the cache, without making one.
  std::optional<QString> cached(const QString& file) const { return cache_.find(file); }
  // Asks for file's thumbnail; finished follows.
  void request(const QString& file, ThumbnailKind kind);
  // Worker processes started so far (each a decode).
  int decodesStarted() const { return decodesStarted_; }
  const ThumbnailCache& cache() const { return cache_; }

 signals:
  // thumbnail: the cached PNG's path, empty when none can be made.
  void finished(const QString& file, const QString& thumbnail);

 private:
  struct Job {
    QString file;
    ThumbnailKind kind;
  };
  void startNext();
  void finish(const QString& file, const QString& thumbnail);
  void workerDone(bool ok);

  ThumbnailCache cache_;
  QString workerPath_;
  int timeoutMs_;
  QList<Job> waiting_;
  std::optional<Job> running_;
  QPointer<QProcess> worker_;
  QTimer deadline_;
  int decodesStarted_ = 0;
  // The worker could not be started: later requests are answered at once.
  bool workerMissing_ = false;
};

// The worker program this build runs: beside the app, else ../libexec.
QString defaultThumbnailWorker();

}  // namespace tw::desktop

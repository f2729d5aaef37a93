/*
 * Answers thumbnail requests from the cache or by running a worker process, one at a time, and
 * stores the PNG it prints. A request that needs decoding is queued and startNext() launches it;
 * the process's end or its failed start clears the running state and leads to finish(), which
 * emits the answer and starts the next job. worker_ and running_ are set and cleared together, and
 * running_ marks the object as busy.
 */
#include "desktop/thumbnails/thumbnailer.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>

#include <algorithm>

namespace tw::desktop {

namespace {

const QString kWorkerName = QStringLiteral("pipwren-thumbnailer");

}  // namespace

// The libexec path is returned unchecked; if nothing is there, the start fails and the
// errorOccurred handler deals with it.
QString defaultThumbnailWorker() {
  const QString dir = QCoreApplication::applicationDirPath();
  const QString beside = dir + u'/' + kWorkerName;
  if (QFileInfo(beside).isExecutable()) return beside;
  return QFileInfo(dir + QStringLiteral("/../libexec/") + kWorkerName).absoluteFilePath();
}

Thumbnailer::Thumbnailer(QObject* parent) : Thumbnailer(Options{}, parent) {}

Thumbnailer::Thumbnailer(Options options, QObject* parent)
    : QObject(parent),
      cache_(std::move(options.cacheRoot)),
      workerPath_(options.workerPath.isEmpty() ? defaultThumbnailWorker() : std::move(options.workerPath)),
      timeoutMs_(options.timeoutMs) {
  deadline_.setSingleShot(true);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    // The kill reaches workerDone() with ok false, so a timeout is recorded as a failure of the
    // file.
    if (worker_) worker_->kill();  // finished follows, as a crash
  });
}

Thumbnailer::~Thumbnailer() {
  if (worker_) {
    // Disconnected first, so the kill cannot call back into an object being destroyed.
    worker_->disconnect(this);
    worker_->kill();
    worker_->waitForFinished(1000);
  }
}

void Thumbnailer::request(const QString& file, ThumbnailKind kind) {
  if ((running_ && running_->file == file) ||
      std::any_of(waiting_.begin(), waiting_.end(), [&](const Job& j) { return j.file == file; })) {
    return;  // the answer under way serves this request too
  }
  QString answer;
  bool answered = true;
  // The cache comes first, so existing thumbnails are still served when the worker is missing or
  // the queue is full.
  if (const auto found = cache_.find(file)) {
    answer = *found;
  } else if (workerMissing_ || !QFileInfo(file).isFile() || cache_.hasFailed(file) || waiting_.size() >= kMaxWaiting) {
    // No worker, the file gone or not a plain file (a FIFO would block the
    // decoder), known to fail, or too much asked at once: no thumbnail.
  } else {
    answered = false;
  }
  if (answered) {
    // Queued, so finished is not emitted before request() returns. With this as context, the call
    // is dropped if the object is destroyed first.
    QMetaObject::invokeMethod(this, [this, file, answer] { emit finished(file, answer); }, Qt::QueuedConnection);
    return;
  }
  waiting_.append(Job{file, kind});
  startNext();
}

void Thumbnailer::startNext() {
  if (running_ || waiting_.isEmpty()) return;
  running_ = waiting_.takeFirst();
  auto* worker = new QProcess(this);
  worker_ = worker;
  worker->setProgram(workerPath_);
  worker->setArguments({running_->kind == ThumbnailKind::video ? QStringLiteral("video") : QStringLiteral("image"),
                        QString::number(ThumbnailCache::sideOf(ThumbnailFlavor::normal)), running_->file});
  worker->setStandardErrorFile(QProcess::nullDevice());
  worker->setStandardInputFile(QProcess::nullDevice());
  connect(worker, &QProcess::readyReadStandardOutput, this, [worker] {
    // The kill ends as a crash, so output beyond the limit also counts as a failure.
    if (worker->bytesAvailable() > kMaxOutputBytes) worker->kill();
  });
  connect(worker, &QProcess::finished, this, [this, worker](int code, QProcess::ExitStatus status) {
    if (worker == worker_) workerDone(status == QProcess::NormalExit && code == 0);
  });
  connect(worker, &QProcess::errorOccurred, this, [this, worker](QProcess::ProcessError error) {
    // Other errors, such as a crash, are left to the finished signal, which a process that failed
    // to start does not send.
    if (error != QProcess::FailedToStart || worker != worker_) return;
    // A missing worker says nothing about the file: no failure is recorded.
    workerMissing_ = true;
    const QString file = running_->file;
    worker_->deleteLater();
    worker_.clear();
    running_.reset();
    deadline_.stop();
    finish(file, {});
  });
  ++decodesStarted_;
  // Started before the process, because a failed start may be reported inside start(), and its
  // handler must find the timer running to stop it.
  deadline_.start(timeoutMs_);
  worker->start(QIODevice::ReadOnly);
}

void Thumbnailer::workerDone(bool ok) {
  deadline_.stop();
  const QString file = running_->file;
  const QByteArray output = worker_->bytesAvailable() <= kMaxOutputBytes ? worker_->readAllStandardOutput() : QByteArray();
  worker_->deleteLater();
  worker_.clear();
  // Cleared before finish(), since startNext() does nothing while running_ is set.
  running_.reset();
  QImage picture;
  const int side = ThumbnailCache::sideOf(ThumbnailFlavor::normal);
  // The worker's output is as untrusted as the file it read.
  if (ok && !output.isEmpty() && picture.loadFromData(output, "PNG") && picture.width() <= side &&
      picture.height() <= side && cache_.store(file, ThumbnailFlavor::normal, picture)) {
    finish(file, cache_.pathFor(file, ThumbnailFlavor::normal));
  } else {
    // Only a failed run is recorded. Unusable output or a failed store after a normal exit leaves
    // no record, so a later request tries again.
    if (!ok) cache_.storeFailure(file);
    finish(file, {});
  }
}

void Thumbnailer::finish(const QString& file, const QString& thumbnail) {
  // A slot may call request() and start a job during this emit; startNext() below then sees
  // running_ set and returns.
  emit finished(file, thumbnail);
  startNext();
}

}  // namespace tw::desktop

/*
 * Turns growing file counts and running transfers into one notification per burst. ArrivalNotifier
 * passes status and transfer changes to ArrivalTracker with the clock's time, and asks due() after
 * each of them and once a second. An ended burst goes to the sink at once, or is held in waiting_
 * until the thumbnailer answers for its picture. DBusNotifications is a sink that talks to the
 * desktop and remembers the ids it was given, so that it reacts only to its own notifications.
 */
#include "desktop/core/arrivals.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QUrl>

#include <memory>

#include "desktop/core/recentfile.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/thumbnails/thumbnailer.hpp"

namespace tw::desktop {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kOpenFolder = QStringLiteral("open-folder");

// "a、b和 c": each part begins with its number, which stands apart from
// Chinese text before it, but not from the enumeration comma.
QString joinParts(const QStringList& parts) {
  // An empty list gives an empty string, which also keeps back() below from being called on
  // nothing. Three parts give "3 张照片、1 个视频和 2 个其他文件".
  if (parts.size() <= 1) return parts.join(QString());
  return parts.mid(0, parts.size() - 1).join(QStringLiteral("、")) + QStringLiteral("和 ") + parts.back();
}

}  // namespace

QString Arrival::title() const {
  QStringList parts;
  if (photos > 0) parts << QString::number(photos) + QStringLiteral(" 张照片");
  if (videos > 0) parts << QString::number(videos) + QStringLiteral(" 个视频");
  if (others > 0) parts << QString::number(others) + QStringLiteral(" 个其他文件");
  return QStringLiteral("收到 ") + joinParts(parts);
}

QString Arrival::body() const {
  QStringList from;
  // Without a cloud mark the phone is named even if no transfer was seen, so the list is never
  // empty.
  if (fromPhone || !fromCloud) from << (phoneName.isEmpty() ? QStringLiteral("手机") : phoneName);
  if (fromCloud) from << QStringLiteral("云端");
  return QStringLiteral("来自 ") + from.join(QStringLiteral(" 和 "));
}

void ArrivalTracker::observeStatus(const std::optional<ServiceStatus>& status, qint64 nowMs) {
  // A stopped engine drops the baseline only: files already in pending_ are still told.
  if (!status) {
    known_.reset();
    return;
  }
  Counts now;
  if (status->syncSummary) {
    now = {status->syncSummary->photoCount, status->syncSummary->videoCount, status->syncSummary->otherCount};
  }
  const QString cloudAt = status->cloudLastReceiveAt;
  if (status->boundDevice) pending_.phoneName = status->boundDevice->deviceName;
  // One falling count restarts all three. From 10 photos and 4 videos to 12 and 3, the two added
  // photos are not told.
  if (!known_ || now.photos < known_->photos || now.videos < known_->videos || now.others < known_->others) {
    // The first read, or counts that went down (a rebuilt index): a new
    // starting point, nothing to tell.
    known_ = now;
    lastCloudReceiveAt_ = cloudAt;
    return;
  }
  const Counts grew{now.photos - known_->photos, now.videos - known_->videos, now.others - known_->others};
  known_ = now;
  if (grew.photos + grew.videos + grew.others == 0) {
    // The cloud time is taken over even without growth; otherwise this change would mark a later
    // file from the phone as a cloud one.
    lastCloudReceiveAt_ = cloudAt;
    return;
  }
  pending_.photos += grew.photos;
  pending_.videos += grew.videos;
  pending_.others += grew.others;
  // A cloud time that moved in the same read as the counts marks the burst, even when no cloud
  // transfer was seen in flight.
  if (cloudAt != lastCloudReceiveAt_ && !cloudAt.isEmpty()) pending_.fromCloud = true;
  lastCloudReceiveAt_ = cloudAt;
  lastActivity_ = nowMs;
}

void ArrivalTracker::observeTransfers(const QList<EngineTransfer>& transfers, qint64 nowMs) {
  inFlight_ = !transfers.isEmpty();
  for (const EngineTransfer& t : transfers) {
    // Marks are only added here, so one burst can carry both. Any source but "cloud" counts as the
    // phone.
    if (t.source == u"cloud") {
      pending_.fromCloud = true;
    } else {
      pending_.fromPhone = true;
    }
  }
  // An empty list does not restart the quiet time, which runs from the last report with a transfer
  // or the last growth of the counts.
  if (inFlight_) lastActivity_ = nowMs;
}

std::optional<Arrival> ArrivalTracker::due(qint64 nowMs) {
  const bool any = pending_.photos + pending_.videos + pending_.others > 0;
  // With the last activity at 10000 ms, a counted burst is held back at 12999 and due at 13000.
  // With nothing counted, the source marks are dropped from 19000 on.
  if (!any || inFlight_ || nowMs - lastActivity_ < kQuietMs) {
    // Sources seen in flight are kept for the status read that shows their
    // files stored; those of an upload that stored nothing are forgotten
    // after a while.
    if (!any && !inFlight_ && nowMs - lastActivity_ >= 3 * kQuietMs) {
      pending_.fromPhone = false;
      pending_.fromCloud = false;
    }
    return std::nullopt;
  }
  Arrival done = pending_;
  // The phone's name belongs to the binding and not to the burst, so it is carried over while
  // counts and marks start afresh.
  pending_ = Arrival{.phoneName = pending_.phoneName};
  return done;
}

DBusNotifications::DBusNotifications(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The slot is given by its signature because QtDBus matches it against the signal's arguments;
  // changing a parameter type of the slot would cut the connection.
  bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
              SLOT(onActionInvoked(uint, QString)));
  bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
}

void DBusNotifications::notify(const QString& title, const QString& body, const QString& image) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("org.tidewell.Pipwren")},
                    {QStringLiteral("category"), QStringLiteral("transfer.complete")}};
  // Servers that show no images ignore the hint.
  if (!image.isEmpty()) hints.insert(QStringLiteral("image-path"), QUrl::fromLocalFile(image).toString());
  // QtDBus builds the call's signature from the C++ types, so uint(0) and int(-1) must keep
  // theirs. 0 replaces no earlier notification, and -1 leaves the display time to the server.
  // Actions are pairs of key and label; "default" stands for a click on the notification itself.
  call << QStringLiteral("雀铃") << uint(0) << QStringLiteral("org.tidewell.Pipwren") << title << body
       << QStringList{QStringLiteral("default"), QStringLiteral("打开文件夹"), kOpenFolder, QStringLiteral("打开文件夹")}
       << hints << int(-1);
  // The id is known only from the reply, which is awaited without blocking. As a child of this
  // object the watcher goes with it, so the callback cannot run on a destroyed sink.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<uint> reply = *w;
    if (reply.isValid()) {
      shown_.append(reply.value());
      // Only the latest few can still be clicked in practice.
      while (shown_.size() > 32) shown_.removeFirst();
    }
    w->deleteLater();
  });
}

void DBusNotifications::onActionInvoked(uint id, const QString& actionKey) {
  if (!shown_.contains(id)) return;  // another program's notification
  if (actionKey == kOpenFolder || actionKey == u"default") emit openFolderRequested();
}

void DBusNotifications::onClosed(uint id, uint) { shown_.removeAll(id); }

ArrivalNotifier::ArrivalNotifier(ServiceDashboardViewModel* model, TransferMonitor* monitor, NotificationSink* sink,
                                 Clock clock, QObject* parent)
    : QObject(parent), model_(model), monitor_(monitor), sink_(sink), clock_(std::move(clock)) {
  // The shared pointer keeps the timer alive after the constructor and lets std::function copy the
  // lambda. Elapsed time is used because only differences between times matter.
  if (!clock_) {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    clock_ = [started] { return started->elapsed(); };
  }
  connect(model_, &ServiceDashboardViewModel::serviceStatusChanged, this, [this] {
    tracker_.observeStatus(model_->serviceStatus(), clock_());
    check();
  });
  connect(monitor_, &TransferMonitor::transfersChanged, this, [this] {
    tracker_.observeTransfers(monitor_->transfers(), clock_());
    check();
  });
  // A status the model already has becomes the baseline here, so files stored before are not
  // announced.
  tracker_.observeStatus(model_->serviceStatus(), clock_());
  // The end of a burst is a time passing with nothing new.
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &ArrivalNotifier::check);
  tick_.start();
}

void ArrivalNotifier::setThumbnails(Thumbnailer* thumbnails) {
  if (thumbnails_) thumbnails_->disconnect(this);
  thumbnails_ = thumbnails;
  if (thumbnails_) connect(thumbnails_, &Thumbnailer::finished, this, &ArrivalNotifier::thumbnailFinished);
}

void ArrivalNotifier::check() {
  // due() hands a burst over once and forgets it, so without a sink bursts are dropped and do not
  // pile up.
  auto arrival = tracker_.due(clock_());
  if (!arrival || sink_ == nullptr) return;
  if (waiting_) {
    // A burst still waiting for its picture goes out as it is.
    send(waiting_->arrival, {});
    waiting_.reset();
  }
  std::optional<QString> newest;
  if (model_ && model_->serviceStatus() && thumbnails_) {
    const ServiceStatus& status = *model_->serviceStatus();
    for (const RecentSyncRecord& r : status.recentSyncs) {
      // Records of other kinds are passed over, and the first photo or video ends the search. If
      // its file is not found, no older one is tried and the burst goes out without a picture.
      if (!thumbnailKindOf(r.mediaType)) continue;
      newest = storedFileOf(status, r);
      if (newest) {
        // Set before the request, so that an answer arriving during request() already finds its
        // burst.
        waiting_ = Waiting{*arrival, *newest};
        thumbnails_->request(*newest, *thumbnailKindOf(r.mediaType));
      }
      break;
    }
  }
  if (!newest) send(*arrival, {});
}

void ArrivalNotifier::thumbnailFinished(const QString& file, const QString& thumbnail) {
  // Ignores pictures nobody waits for, such as one whose burst was already sent without it.
  if (!waiting_ || waiting_->file != file) return;
  const Arrival arrival = waiting_->arrival;
  waiting_.reset();
  send(arrival, thumbnail);
}

void ArrivalNotifier::send(const Arrival& arrival, const QString& image) {
  if (sink_ != nullptr) sink_->notify(arrival.title(), arrival.body(), image);
}

}  // namespace tw::desktop

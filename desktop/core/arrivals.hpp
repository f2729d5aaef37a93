// Desktop notifications when files arrive: one per burst (files that follow
// each other closely), saying how many photos and videos came and whether
// from the phone or from the cloud, with an action that opens the folder.
//
// What arrived is read from the engine's status (the stored counts grow
// only for files saved, so an upload that failed and that the phone will
// send again notifies nothing) and from the transfers in flight (a burst
// is not over while something is still arriving, and they tell the cloud
// from the phone).
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

#include "desktop/core/servicestatus.hpp"
#include "desktop/core/transfermonitor.hpp"

namespace tw::desktop {

class ServiceDashboardViewModel;
class Thumbnailer;

// What one burst brought.
struct Arrival {
  qint64 photos = 0;
  qint64 videos = 0;
  qint64 others = 0;
  QString phoneName;  // the bound phone's name; empty when none is known
  bool fromPhone = false;
  bool fromCloud = false;

  // "收到 3 张照片和 1 个视频"
  QString title() const;
  // "来自 Jane 的 iPhone", "来自云端", or both joined by "和".
  QString body() const;
  bool operator==(const Arrival&) const = default;
};

// The burst logic alone, fed with what the engine says and when.
class ArrivalTracker {
 public:
  // A burst ends once nothing has arrived or been in flight for this long.
  static constexpr qint64 kQuietMs = 3000;

  // A status read (absent: the engine is not running, which forgets the
  // counts so that a later start does not count the files already there).
  void observeStatus(const std::optional<ServiceStatus>& status, qint64 nowMs);
  void observeTransfers(const QList<EngineTransfer>& transfers, qint64 nowMs);
  // The burst that has ended by nowMs, if one has; it is then forgotten.
  std::optional<Arrival> due(qint64 nowMs);

 private:
  struct Counts {
    qint64 photos = 0, videos = 0, others = 0;
  };
  std::optional<Counts> known_;
  QString lastCloudReceiveAt_;
  Arrival pending_;
  bool inFlight_ = false;
  qint64 lastActivity_ = 0;
};

// Where notifications are shown.
class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Shows one notification whose action opens the folder; image, when not
  // empty, is a picture file shown with it by servers that show images.
  virtual void notify(const QString& title, const QString& body, const QString& image) = 0;
};

// The freedesktop Notifications service on the session bus. Calls never
// block; without a bus or a service nothing is shown. openFolderRequested
// is emitted when the user picks the action of one of its notifications.
class DBusNotifications : public QObject, public NotificationSink {
  Q_OBJECT
 public:
  explicit DBusNotifications(QObject* parent = nullptr);
  void notify(const QString& title, const QString& body, const QString& image) override;

 signals:
  void openFolderRequested();

 private slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onClosed(uint id, uint reason);

 private:
  QList<uint> shown_;
};

// Feeds the tracker from the view model and the transfer monitor, and
// sends each ended burst to the sink, with the thumbnail of the newest
// received photo or video when thumbnails are given: a burst waits for its
// thumbnail at most the thumbnailer's time limit.
class ArrivalNotifier : public QObject {
  Q_OBJECT
 public:
  using Clock = std::function<qint64()>;
  ArrivalNotifier(ServiceDashboardViewModel* model, TransferMonitor* monitor, NotificationSink* sink, Clock clock = {},
                  QObject* parent = nullptr);
  void setThumbnails(Thumbnailer* thumbnails);

 private:
  struct Waiting {
    Arrival arrival;
    QString file;
  };
  void check();
  void send(const Arrival& arrival, const QString& image);
  void thumbnailFinished(const QString& file, const QString& thumbnail);

  QPointer<ServiceDashboardViewModel> model_;
  QPointer<TransferMonitor> monitor_;
  NotificationSink* sink_;
  Clock clock_;
  ArrivalTracker tracker_;
  QTimer tick_;
  QPointer<Thumbnailer> thumbnails_;
  std::optional<Waiting> waiting_;
};

}  // namespace tw::desktop

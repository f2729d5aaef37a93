// The app in the background, without widgets: the start-at-login entry,
// notifications of arrivals (a stand-in notification service on this
// test's private session bus), never two engines beside the user service,
// and one app instance per user.
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include "desktop/core/arrivals.hpp"
#include "desktop/core/autostart.hpp"
#include "desktop/core/background.hpp"
#include "desktop/core/filemanager.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/singleinstance.hpp"
#include "desktop/core/transfermonitor.hpp"
#include "desktop/tests/backgroundsupport.hpp"
#include "desktop/tests/testsupport.hpp"
#include "desktop/thumbnails/thumbnailer.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

// The freedesktop notification service, standing in for the desktop's.
class StandInNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // What one Notify call carried, kept for the tests to compare. The icon, the replaced ID and the
  // timeout are dropped.
  struct Shown {
    QString appName, summary, body;
    QStringList actions;
    QVariantMap hints;
  };
  QList<Shown> shown;

  explicit StandInNotifications(QDBusConnection bus) : bus_(bus) {}

  // Plays the user's click: broadcasts ActionInvoked for any ID, whether or not a notification
  // with that ID was shown.
  void invoke(uint id, const QString& key) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                     "ActionInvoked");
    signal << id << key;
    bus_.send(signal);
  }

 public slots:
  // The D-Bus method names of org.freedesktop.Notifications.
  // NOLINTNEXTLINE(readability-identifier-naming)
  uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int) {
    shown.append({appName, summary, body, actions, hints});
    // The size after appending serves as the ID, so the first notification gets 1 and an ID is
    // never 0, which the specification rules out.
    return uint(shown.size());
  }
  QStringList GetCapabilities() { return {"actions", "body"}; }  // NOLINT(readability-identifier-naming)

 private:
  // Signals leave from here. StandInOnBus passes the connection that also owns the service name.
  QDBusConnection bus_;
};

// The desktop's file manager, standing in.
class StandInFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  // The URIs of all ShowItems calls in order of arrival; the startup ID is ignored.
  QStringList shown;
 public slots:
  // NOLINTNEXTLINE(readability-identifier-naming)
  void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

// The stand-in, served on a connection of its own to the test's session
// bus for as long as this lives.
struct StandInOnBus {
  // The members are initialised in the order they are declared, so bus must stay before standIn,
  // which copies it. The object is exported before the name is claimed: a client that sees the
  // name can already call it.
  explicit StandInOnBus(const QString& connection)
      : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connection)), standIn(bus), name(connection) {
    registered = bus.registerObject("/org/freedesktop/Notifications", &standIn, QDBusConnection::ExportAllSlots) &&
                 bus.registerService("org.freedesktop.Notifications");
  }
  ~StandInOnBus() {
    bus.unregisterService("org.freedesktop.Notifications");
    QDBusConnection::disconnectFromBus(name);
  }
  QDBusConnection bus;
  StandInNotifications standIn;
  QString name;
  bool registered = false;
};

namespace {

// A status reply whose totals follow from the two counts: 5 photos and 1 video give a media_count
// of 6. The bound device's name is the one the tests expect in the text of arrivals from the
// phone.
QByteArray statusWith(qint64 photos, qint64 videos, const QString& cloudAt = QString()) {
  QJsonObject o{{"status", "running"},       {"computer_name", "Box"},    {"service_name", "S"},
                {"lan_address", "l"},        {"public_address", "p"},     {"target_dir", "/photos"},
                {"log_dir", "/logs"},        {"pairing_code", "123456"},  {"media_count", photos + videos},
                {"request_id", "r"},         {"cloud_last_receive_at", cloudAt},
                {"bound_device", QJsonObject{{"device_id", "d1"}, {"device_name", "Jane's iPhone"}}},
                {"sync_summary", QJsonObject{{"total_count", photos + videos}, {"photo_count", photos},
                                             {"video_count", videos}, {"other_count", 0}}}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// An empty source gives an empty list, not a transfer without a source. The ID is always 1, so
// successive replies read as one transfer moving on.
QByteArray transfersWith(const QString& source, qint64 received, qint64 size) {
  QJsonArray list;
  if (!source.isEmpty()) {
    list.append(QJsonObject{{"id", 1}, {"source", source}, {"name", "IMG_7.MOV"}, {"bytes_received", received},
                            {"size", size}, {"started_at", "2026-01-01T00:00:00Z"}});
  }
  return QJsonDocument(QJsonObject{{"transfers", list}, {"request_id", "r"}}).toJson(QJsonDocument::Compact);
}


}  // namespace

// The slots run in one process and share its environment and home directory, so a test that
// changes either puts it back at its end.
class BackgroundTest : public QObject {
  Q_OBJECT

 private slots:
  void autostartEntryWrittenAndRemoved() {
    QTemporaryDir config;
    // Set before forThisApp(), so that the entry is written below the temporary directory and not
    // among the user's own autostart entries.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const Autostart autostart = Autostart::forThisApp();
    QCOMPARE(autostart.entryPath(), config.filePath("autostart/pipwren.desktop"));
    QVERIFY(!autostart.isEnabled());
    QVERIFY(autostart.setEnabled(true));
    QVERIFY(autostart.isEnabled());
    QFile entry(autostart.entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    QVERIFY(text.startsWith("[Desktop Entry]\nType=Application\n"));
    QVERIFY2(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\" --hidden\n"), qPrintable(text));
    QVERIFY2(text.contains("\nTryExec=" + QCoreApplication::applicationFilePath() + "\n"), qPrintable(text));
    // Masking with the two read bits must leave nothing: the entry is readable by its owner only.
    QCOMPARE(entry.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QVERIFY(autostart.setEnabled(false));
    QVERIFY(!QFile::exists(autostart.entryPath()));
    QVERIFY(autostart.setEnabled(false));  // already gone: fine
    qunsetenv("XDG_CONFIG_HOME");

    // Exec quoting of a path with the characters the format reserves.
    QVERIFY(Autostart::entryText(R"(/opt/my "app"/$x\Pip%wren)")
                .contains(R"(Exec="/opt/my \\"app\\"/\\$x\\\\Pip%%wren" --hidden)"));
    // TryExec is a plain path without quoting, so only the backslash is escaped, once, and the
    // percent sign stays single. Exec is escaped twice, as a quoted argument and as a string
    // value, which turns one backslash into four.
    QVERIFY(Autostart::entryText(R"(/opt/my "app"/$x\Pip%wren)").contains(R"(TryExec=/opt/my "app"/$x\\Pip%wren)"));
  }

  // Numbers stand apart from the Chinese words, never from "、".
  void arrivalTitles() {
    const auto title = [](qint64 photos, qint64 videos, qint64 others) {
      Arrival a;
      a.photos = photos;
      a.videos = videos;
      a.others = others;
      return a.title();
    };
    // Three kinds are joined by "、" and then "和", two by "和" alone, and a kind with a count of
    // zero is left out.
    QCOMPARE(title(3, 2, 1), QString("收到 3 张照片、2 个视频和 1 个其他文件"));
    QCOMPARE(title(0, 2, 1), QString("收到 2 个视频和 1 个其他文件"));
    QCOMPARE(title(0, 0, 4), QString("收到 4 个其他文件"));
  }

  // Each step stands for one second. A bare t is an empty transfer list, x is a status that could
  // not be read, and - lets time pass with nothing observed. Each expected entry is a title and a
  // body joined by "|", in the order told.
  void burstsAreCountedOnce_data() {
    QTest::addColumn<QString>("steps");  // per second: s<photos>,<videos>[,cloudAt] | t<source> | -
    QTest::addColumn<QStringList>("told");
    // The first status, 0,0, is the baseline. s1,0 adds a photo and s2,1 a photo and a video,
    // while the repeated s2,1 adds nothing: 2 photos and 1 video, told once after the quiet
    // seconds.
    QTest::newRow("a burst from the phone") << "s0,0 tlan s1,0 s2,1 t s2,1 - - - -"
                                            << QStringList{"收到 2 张照片和 1 个视频|来自 Jane's iPhone"};
    // The first status only sets the baseline, however high its counts are.
    QTest::newRow("files there before are not news") << "s5,5 - - - -" << QStringList{};
    // Transfers alone are not arrivals: the counts never rise, so nothing is told.
    QTest::newRow("a failed upload the phone retries") << "s0,0 tlan tlan t - - - -" << QStringList{};
    // No transfer is ever observed here; the receive time in the status is all that marks the
    // video as coming from the cloud.
    QTest::newRow("from the cloud, seen by its receive time") << "s0,0 s0,1,2026-01-01T00:00:00Z - - - -"
                                                               << QStringList{"收到 1 个视频|来自 云端"};
    // The first burst is told during the four quiet seconds, and its counts become the new
    // baseline: from 1,0 to 1,2 is 2 videos and no photo.
    QTest::newRow("two bursts apart") << "s0,0 s1,0 - - - - s1,2 - - - -"
                                      << QStringList{"收到 1 张照片|来自 Jane's iPhone", "收到 2 个视频|来自 Jane's iPhone"};
    // Four seconds without a new file would end the burst, as in the row above, but the transfers
    // hold it open, so s1,0 and s2,0 are told together. The source comes from the transfers,
    // though the first photo was counted before any was seen.
    QTest::newRow("in flight keeps the burst open") << "s0,0 s1,0 tcloud tcloud tcloud tcloud s2,0 t - - - -"
                                                    << QStringList{"收到 2 张照片|来自 云端"};
    // Falling from 9 to 3 tells nothing and makes 3 the baseline, so s4,0 is one photo. Measured
    // against 9 it would be lost.
    QTest::newRow("a rebuilt index starts afresh") << "s9,0 s3,0 - - - - s4,0 - - - -"
                                                   << QStringList{"收到 1 张照片|来自 Jane's iPhone"};
    // After x the next status counts as a first one, so the rise from 1 to 4 is not told.
    QTest::newRow("an engine restart forgets the counts") << "s1,0 x s4,0 - - - -" << QStringList{};
  }
  void burstsAreCountedOnce() {
    QFETCH(QString, steps);
    QFETCH(QStringList, told);
    ArrivalTracker tracker;
    QStringList got;
    // The tracker is handed its time, so the test moves this clock by hand and a burst ends
    // without any real waiting.
    qint64 now = 0;
    for (const QString& step : steps.split(' ')) {
      now += 1000;
      if (step.startsWith('s')) {
        const QStringList f = step.mid(1).split(',');
        // The two counts must be there; value(2) gives a null string when the step has no receive
        // time. That time holds neither a space nor a comma, so it survives both splits.
        auto status = decodeServiceStatus(statusWith(f[0].toLongLong(), f[1].toLongLong(), f.value(2)));
        QVERIFY(status);
        tracker.observeStatus(*status, now);
      } else if (step.startsWith('t')) {
        auto list = decodeTransfers(transfersWith(step.mid(1), 10, 100));
        QVERIFY(list);
        tracker.observeTransfers(*list, now);
      } else if (step == "x") {
        tracker.observeStatus(std::nullopt, now);
      }
      // Asked after every step, the quiet ones included, because a burst comes due through the
      // passing of time and not through an observation.
      if (auto a = tracker.due(now)) got << a->title() + "|" + a->body();
    }
    QCOMPARE(got, told);
  }

  void notificationsOnTheSessionBus() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) QSKIP("needs the private session bus of run-isolated.sh --bus");
    StandInOnBus service("stand-in");
    // False when another program already owns the notification name on this bus.
    QVERIFY(service.registered);
    StandInNotifications& standIn = service.standIn;

    // An engine whose counts grow while an upload is in flight.
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusWith(3, 0));
    engine.route("/api/v1/transfers", 200, transfersWith("", 0, 0));
    Surroundings s;
    s.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    auto model = s.model();
    TransferMonitor monitor(model->engine());
    DBusNotifications notifications;
    QSignalSpy openFolder(&notifications, &DBusNotifications::openFolderRequested);
    ArrivalNotifier notifier(model.get(), &monitor, &notifications);
    QVERIFY(runAction([&](auto done) { model->onAppear(done); }));
    QVERIFY(model->isPolling());

    // The order matters: the monitor must have seen the upload before the counts rise, and the
    // upload ends only after that. The burst then stays open across the change and is told as one.
    engine.route("/api/v1/transfers", 200, transfersWith("lan", 400, 1000));
    QVERIFY(waitFor([&] { return monitor.current() != nullptr; }));
    engine.route("/api/v1/status", 200, statusWith(5, 1));
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") >= 3; }));
    engine.route("/api/v1/transfers", 200, transfersWith("", 0, 0));
    QVERIFY(waitFor([&] { return !standIn.shown.isEmpty(); }, 20000));
    QTest::qWait(4000);  // nothing further arrived: nothing further told
    // The counts went from 3,0 to 5,1, which makes one notification of 2 photos and 1 video; the 3
    // photos of the first status are not news.
    QCOMPARE(standIn.shown.size(), 1);
    QCOMPARE(standIn.shown[0].appName, QString("雀铃"));
    QCOMPARE(standIn.shown[0].summary, QString("收到 2 张照片和 1 个视频"));
    QCOMPARE(standIn.shown[0].body, QString("来自 Jane's iPhone"));
    QVERIFY(standIn.shown[0].actions.contains("open-folder"));

    // Its action opens the folder; another program's notification does not.
    standIn.invoke(99, "open-folder");
    standIn.invoke(1, "open-folder");
    QVERIFY(waitFor([&] { return openFolder.size() == 1; }));
    // Leaves time for a second, unwanted request to show up before the count is compared again.
    QTest::qWait(200);
    QCOMPARE(openFolder.size(), 1);
    model->stopService();
  }

  // The notification of a burst shows the newest photo's thumbnail.
  void notificationsCarryTheNewestPicture() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) QSKIP("needs the private session bus of run-isolated.sh --bus");
    StandInOnBus service("stand-in-images");
    QVERIFY(service.registered);
    StandInNotifications& standIn = service.standIn;
    QTemporaryDir target;
    QTemporaryDir cache;
    QImage photo(400, 300, QImage::Format_RGB32);
    photo.fill(Qt::darkGreen);
    QVERIFY(photo.save(target.filePath("IMG_1.JPG"), "jpeg"));
    // Takes the plain status reply, replaces its target directory with the temporary one and adds
    // the saved photo as the newest sync. stored_path names a real file, which the thumbnail
    // worker has to open.
    const auto withRecent = [&](qint64 photos) {
      QJsonObject o = QJsonDocument::fromJson(statusWith(photos, 0)).object();
      o.insert("target_dir", target.path());
      o.insert("recent_syncs", QJsonArray{QJsonObject{{"original_filename", "IMG_1.JPG"}, {"media_type", "image/jpeg"},
                                                      {"file_size", 100}, {"synced_at", "2026-01-01T00:00:00Z"},
                                                      {"stored_path", target.filePath("IMG_1.JPG")}}});
      return QJsonDocument(o).toJson(QJsonDocument::Compact);
    };
    CannedServer engine;
    engine.route("/api/v1/status", 200, withRecent(0));
    engine.route("/api/v1/transfers", 200, transfersWith("", 0, 0));
    Surroundings s;
    s.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    auto model = s.model();
    TransferMonitor monitor(model->engine());
    DBusNotifications notifications;
    Thumbnailer thumbnails(
        {.cacheRoot = cache.path(), .workerPath = PIPWREN_THUMBNAILER, .timeoutMs = Thumbnailer::kDefaultTimeoutMs});
    ArrivalNotifier notifier(model.get(), &monitor, &notifications);
    notifier.setThumbnails(&thumbnails);
    QVERIFY(runAction([&](auto done) { model->onAppear(done); }));
    // Changed only once onAppear() has finished with a count of 0. Had the first status said 1, it
    // would have been the baseline and no notification would follow. The photo is listed as recent
    // in both replies; the count alone makes it an arrival.
    engine.route("/api/v1/status", 200, withRecent(1));
    QVERIFY(waitFor([&] { return !standIn.shown.isEmpty(); }, 40000));
    // Looks the thumbnail up in the cache instead of making one, so the next check ties the hint
    // to the very file made for the notification.
    const auto made = thumbnails.cached(target.filePath("IMG_1.JPG"));
    QVERIFY(made.has_value());
    QCOMPARE(standIn.shown[0].hints.value("image-path").toString(), QUrl::fromLocalFile(*made).toString());
    // Qt::darkGreen has a green value of 128; the margin down to 80 allows for what JPEG coding
    // and scaling change.
    QCOMPARE(QImage(*made).pixelColor(10, 10).green() > 80, true);
    model->stopService();
  }

  // "Show in folder" asks the file manager over the session bus, and says
  // when none answers so that the caller can open the folder instead.
  void fileManagerShowsTheItem() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) QSKIP("needs the private session bus of run-isolated.sh --bus");
    DBusFileManager files;
    // Turns the callback into a return value: true only when an answer came before the wait ended
    // and that answer was yes.
    const auto ask = [&](const QString& file) {
      std::optional<bool> answer;
      files.showItem(file, [&](bool shown) { answer = shown; });
      return waitFor([&] { return answer.has_value(); }) && *answer;
    };
    QVERIFY(!ask("/photos/IMG_1.JPG"));  // no file manager on the bus

    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "file-manager");
    StandInFileManager manager;
    QVERIFY(bus.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService("org.freedesktop.FileManager1"));
    QVERIFY(ask("/photos/照片 1.JPG"));
    // The path is sent as a file URI, so the space becomes %20 and each Chinese character three
    // encoded bytes: 照 is %E7%85%A7. The single entry also shows that the first request was not
    // delivered late.
    QCOMPARE(manager.shown, QStringList{"file:///photos/%E7%85%A7%E7%89%87%201.JPG"});
    bus.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("file-manager");
  }

  void neverTwoEngines() {
    // The user service runs an engine that answers on the configured port.
    CannedServer engine;
    // This server plays the engine's HTTP side, and the port written to the configuration below is
    // the only lead to it: no admin address is set in this test.
    engine.route("/api/v1/status", 200, statusWith(0, 0));
    QDir().mkpath(QDir::home().filePath(".tidewell"));
    QFile config(QDir::home().filePath(".tidewell/config.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral(R"({"listen_port": %1, "pairing_code": "123456"})").arg(engine.url().port()).toUtf8());
    config.close();
    // systemctl stands in for the service manager and logs its calls.
    QTemporaryDir bin;
    const QString log = bin.filePath("calls");
    // Supplies a live process ID for the service manager to report. It answers no requests; those
    // go to the canned server.
    QProcess serviceEngine;
    serviceEngine.start("/bin/sh", {"-c", "sleep 60"});
    QVERIFY(serviceEngine.waitForStarted());
    // Only the MainPID query prints anything. Any other call, stop included, is logged and exits
    // with 0, which counts as success.
    writeScript(bin.filePath("systemctl"), QStringLiteral("echo \"$*\" >> '%1'\n"
                                                          "case \"$*\" in *MainPID*) echo %2 ;; esac\n")
                                               .arg(log)
                                               .arg(serviceEngine.processId()));
    const QByteArray path = qgetenv("PATH");
    // Put in front, so that the search for systemctl finds the script first while the programs the
    // script needs are still found. The old value is restored at the end.
    qputenv("PATH", bin.path().toUtf8() + ":" + path);

    Surroundings s;
    s.settings.setValue("targetDir", "/photos");
    auto model = s.model();
    QVERIFY(runAction([&](auto done) { model->onAppear(done); }));
    QVERIFY(model->serviceStatus().has_value());  // shown as running, found through the service
    QCOMPARE(model->statusText(), QString("运行中"));
    // An engine found through the service counts as running, so the app must not offer to start
    // one of its own beside it.
    QVERIFY(!model->canStartService());
    model->stopService();
    QFile calls(log);
    QVERIFY(calls.open(QIODevice::ReadOnly));
    QVERIFY(calls.readAll().contains("--user stop quaybox.service\n"));
    // The service manager stops it; the app signals nothing itself.
    QCOMPARE(serviceEngine.state(), QProcess::Running);
    // The app's own process controller never held a process: stopping went through systemctl
    // alone.
    QVERIFY(!model->processController()->process());
    qputenv("PATH", path);
    serviceEngine.kill();
    serviceEngine.waitForFinished();
    // The next test takes the absence of this file as proof that the second launch started
    // nothing, so it must not be left behind.
    QFile::remove(config.fileName());
  }

  void aSecondLaunchHandsOverToTheFirst() {
    QTemporaryDir runtime;
    SingleInstance first(runtime.path());
    // From here on the first instance holds the lock and listens, so the launch below cannot claim
    // the directory.
    QVERIFY(first.claim());
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    // The real app, launched again: it asks the first to show and ends.
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // defaultDirectory() follows this variable, which leads the second process to the same lock
    // and socket as the first.
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(PIPWREN_APP), {});
    QVERIFY(second.waitForStarted());
    // The first instance reads the request in this thread's event loop. A blocking
    // waitForFinished() would hold that loop up, and the second would sit out its one-second wait
    // for the line to close.
    QVERIFY(waitFor([&] { return second.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // Exactly one request is expected. The process may end before the signal has been handled
    // here, hence another wait.
    QVERIFY(waitFor([&] { return activated.size() == 1; }));
    // It wrote no configuration: it never got as far as starting.
    QVERIFY(!QFile::exists(QDir::home().filePath(".tidewell/config.json")));
  }
};

// A QCoreApplication is enough, as no test opens a window. The moc file is included below because
// classes with Q_OBJECT are declared in this source file.
QTEST_GUILESS_MAIN(BackgroundTest)
#include "background_test.moc"

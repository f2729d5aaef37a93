// The tray: its menu's actions through the view model (start and stop
// receiving, start at login, open the window, quit), its tooltip with what
// is arriving, and renders of the tray menu and of the window during a
// transfer for a person to look at.
#include <QApplication>
#include <QPainter>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include "desktop/app/appicon.hpp"
#include "desktop/app/contentview.hpp"
#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/transferrow.hpp"
#include "desktop/app/trayicon.hpp"
#include "desktop/core/background.hpp"
#include "desktop/core/recentfilesmodel.hpp"
#include "desktop/tests/backgroundsupport.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// Builds the body of a status answer. The flag only fills or empties recent_syncs; the counts stay
// at 2 either way. The same flag gives the same bytes on every call, which is what lets a test
// serve a poll that brings nothing new.
QByteArray status(bool withRecent) {
  QJsonArray recent;
  if (withRecent) {
    recent.append(QJsonObject{{"original_filename", "IMG_0412.HEIC"}, {"media_type", "image/heic"},
                              {"file_size", 2400000}, {"synced_at", "2026-05-01T08:30:00Z"}});
    recent.append(QJsonObject{{"original_filename", "IMG_0411.MOV"}, {"media_type", "video/quicktime"},
                              {"file_size", 84000000}, {"synced_at", "2026-05-01T08:29:12Z"}});
  }
  QJsonObject o{{"status", "running"},       {"computer_name", "Box"},   {"service_name", "Tidewell-Box"},
                {"lan_address", "192.168.1.20"}, {"public_address", "-"}, {"target_dir", "/home/jane/Photos"},
                {"log_dir", "/logs"},       {"pairing_code", "123456"}, {"media_count", 2},
                {"request_id", "r"},        {"recent_syncs", recent},
                {"bound_device", QJsonObject{{"device_id", "d1"}, {"device_name", "Jane's iPhone"}}},
                {"sync_summary", QJsonObject{{"total_count", 2}, {"photo_count", 1}, {"video_count", 1}, {"other_count", 0}}}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Two transfers in a fixed order: a 2.1 GB one whose progress the caller sets, and a second that
// stays at 0 bytes. Percentages follow from received: 903000000 of 2100000000 is 43%, 945000000 is
// 45%.
QByteArray transfers(qint64 received) {
  QJsonArray list{QJsonObject{{"id", 7}, {"source", "lan"}, {"name", "IMG_0413.MOV"}, {"bytes_received", received},
                              {"size", 2100000000}, {"started_at", "2026-05-01T08:31:00Z"}},
                  QJsonObject{{"id", 8}, {"source", "cloud"}, {"name", "IMG_0414.HEIC"}, {"bytes_received", 0},
                              {"size", 3000000}, {"started_at", "2026-05-01T08:31:02Z"}}};
  return QJsonDocument(QJsonObject{{"transfers", list}, {"request_id", "r"}}).toJson(QJsonDocument::Compact);
}


// Grabbing renders the widget into a pixmap even if it was not shown, so the tray menu can be
// saved without being opened. The directory is made first because saving a pixmap does not create
// it.
bool save(QWidget* w, const QString& name) {
  QDir().mkpath(QStringLiteral(SCREENS_DIR));
  return w->grab().save(QStringLiteral(SCREENS_DIR "/") + name + QStringLiteral(".png"));
}

}  // namespace

// The tests put the app's own objects in front of a CannedServer and change its routes to play the
// engine's next answer. Locals are declared in order of dependence (model, monitor, controller,
// tray or view), so they are destroyed in reverse and none outlives an object it was given a
// pointer to.
class TrayTest : public QObject {
  Q_OBJECT

 private slots:
  // The cast holds because QTEST_MAIN creates a QApplication. The appearance is set once, before
  // the first widget or render of any test.
  void initTestCase() { applyLightAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance())); }

  void menuActionsThroughTheViewModel() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, status(false));
    engine.route("/api/v1/transfers", 200, transfers(0));
    CheckoutRoot checkout;
    // The engine is split in two here: the script is only the process to start and stop, and it
    // prints the port of the canned server, which gives the HTTP answers. The loop keeps the
    // process alive until it is stopped.
    checkout.useScript(QStringLiteral("echo 'Listen address: 0.0.0.0:%1'\nwhile :; do sleep 0.2; done\n")
                           .arg(engine.url().port()));
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    Surroundings s;
    s.settings.setValue("targetDir", "/home/jane/Photos");
    auto model = s.model();
    TransferMonitor monitor(model->engine());
    BackgroundController background(model.get(), &monitor, s.autostart());
    TrayIcon tray(&background);
    QSignalSpy shown(&background, &BackgroundController::showWindowRequested);
    QSignalSpy quit(&background, &BackgroundController::quitRequested);

    // Nothing has run the event loop yet, so these are the texts straight after construction. The
    // action is enabled because a target folder was stored in the settings before the model was
    // made.
    QCOMPARE(tray.receivingAction()->text(), QString("开始接收"));
    QVERIFY(tray.receivingAction()->isEnabled());
    QCOMPARE(tray.icon()->toolTip(), QString("雀铃 · 未运行"));

    // Start receiving: the engine runs, the tooltip tells what arrives.
    tray.receivingAction()->trigger();
    // Checked without waiting: the process must already count as running when the trigger returns.
    // What depends on HTTP answers, such as the tooltip below, needs waitFor.
    QVERIFY(model->processController()->isRunning());
    QCOMPARE(tray.receivingAction()->text(), QString("停止接收"));
    // Two line breaks mean three lines: the state and one line for each of the two transfers.
    // Waiting for the count avoids comparing a tooltip from before the first transfers answer.
    QVERIFY(waitFor([&] { return tray.icon()->toolTip().count('\n') == 2; }));
    QVERIFY2(tray.icon()->toolTip().startsWith("雀铃 · 运行中\n正在接收 IMG_0413.MOV 0%\n正在接收 IMG_0414.HEIC 0%"),
             qPrintable(tray.icon()->toolTip()));
    // The tooltip on screen (the pointer rests on the icon) moves on with the transfer.
    QToolTip::showText(QPoint(40, 40), tray.icon()->toolTip());
    QVERIFY(QToolTip::isVisible());
    // Replacing the route is enough, as the next read picks it up. 903000000 / 2100000000 is 0.43,
    // hence the 43% awaited below.
    engine.route("/api/v1/transfers", 200, transfers(903000000));
    QVERIFY(waitFor([&] { return tray.icon()->toolTip().contains("IMG_0413.MOV 43%"); }));
    QCOMPARE(QToolTip::text(), tray.icon()->toolTip());
    QToolTip::hideText();

    // Stop receiving: the app's own engine ends.
    QProcess* child = model->processController()->process();
    tray.receivingAction()->trigger();
    // The pointer was taken before the trigger, so this watches the very process that was started.
    // waitForFinished returns false for a process that has already ended, so the check also relies
    // on the stop returning before the child is gone.
    QVERIFY(child->waitForFinished(10000));
    QVERIFY(!model->isServiceRunning());
    QCOMPARE(tray.receivingAction()->text(), QString("开始接收"));
    QCOMPARE(tray.icon()->toolTip(), QString("雀铃 · 未运行"));

    // Start at login writes the entry and removes it again.
    const QString entry = s.dir.filePath("config/autostart/pipwren.desktop");
    // The entry's path lies under the directory of Surroundings, so the test looks for the file
    // there and not in the user's own configuration. Each trigger flips the check mark and the
    // file together.
    tray.startAtLoginAction()->trigger();
    QVERIFY(tray.startAtLoginAction()->isChecked());
    QVERIFY(QFile::exists(entry));
    tray.startAtLoginAction()->trigger();
    QVERIFY(!tray.startAtLoginAction()->isChecked());
    QVERIFY(!QFile::exists(entry));

    tray.openAction()->trigger();
    QCOMPARE(shown.size(), 1);
    tray.quitAction()->trigger();
    QCOMPARE(quit.size(), 1);

    // Without a folder there is nothing to start.
    model->setTargetDir(QString());
    QVERIFY(!tray.receivingAction()->isEnabled());
    // Rendered after the folder was cleared, so the picture shows the start action disabled.
    QVERIFY(save(tray.menu(), "tray-menu"));
    QVERIFY(trayIcon(true).pixmap(64, 64).save(QStringLiteral(SCREENS_DIR "/tray-icon-running.png")));
    QVERIFY(trayIcon(false).pixmap(64, 64).save(QStringLiteral(SCREENS_DIR "/tray-icon-stopped.png")));
    // The variable belongs to the whole process, while the checkout directory is deleted when this
    // method returns; left set, it would point later tests at a path that is gone.
    qunsetenv("TIDEWELL_PROJECT_ROOT");
  }

  // Drawn for the slot the tray gives, square or not: the whole icon and
  // its status dot are inside, whichever way it is asked for.
  void trayIconFitsItsSlot() {
    // The sampled pixel goes first, since only its alpha is tested: a transparent pixel must not
    // pass on its colour values alone. Each channel may differ by up to 39, which leaves room for
    // smoothed edges.
    const auto near = [](const QColor& a, const QColor& b) {
      return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 && std::abs(a.blue() - b.blue()) < 40 &&
             a.alpha() > 200;
    };
    // Two slots are taller or wider than square; the rest are square, from 16 to 64 pixels.
    for (const QSize slot : {QSize(22, 26), QSize(26, 22), QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(64, 64)}) {
      const QIcon icon = trayIcon(true);
      QImage painted(slot, QImage::Format_ARGB32_Premultiplied);
      // A new QImage holds undefined pixels, so it is cleared before painting; whatever the icon
      // leaves out then fails the alpha test.
      painted.fill(Qt::transparent);
      QPainter p(&painted);
      icon.paint(&p, QRect(QPoint(0, 0), slot));
      p.end();
      const QImage pixmap = icon.pixmap(slot).toImage();
      QCOMPARE(pixmap.size(), slot);
      // The icon is expected in the largest centred square of the slot. For 22x26 the side is 22
      // and the corner (0, 2); for 26x22 the corner is (2, 0).
      const int side = std::min(slot.width(), slot.height());
      const QPoint corner((slot.width() - side) / 2, (slot.height() - side) / 2);
      for (const QImage& image : {painted, pixmap}) {
        // Turns fractions of that square into a pixel, rounding down. In the 22x26 slot (0.78,
        // 0.78) becomes 17, 17 and, with the corner added, pixel (17, 19).
        const auto at = [&](double x, double y) { return image.pixelColor(corner + QPoint(int(x * side), int(y * side))); };
        const QString where = QStringLiteral("%1x%2").arg(slot.width()).arg(slot.height());
        // The blue body reaches the right column; the dot sits in the corner.
        QVERIFY2(near(at(0.94, 0.3), palette::kBlue), qPrintable(where));
        QVERIFY2(near(at(0.06, 0.3), palette::kBlue), qPrintable(where));
        QVERIFY2(near(at(0.78, 0.78), palette::kEmerald), qPrintable(where));
      }
    }
    QVERIFY(trayIcon(false).pixmap(QSize(22, 26)).save(QStringLiteral(SCREENS_DIR "/tray-icon-22x26.png")));
  }

  void hiddenStartStartsTheEngineOnlyWhenNoneAnswers() {
    CheckoutRoot checkout;
    // This script prints no address and just loops, so the last case has to stop its child itself.
    checkout.useScript("while :; do sleep 0.2; done\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    {
      // An engine already answers at the remembered address: it is shown, none is started.
      CannedServer engine;
      engine.route("/api/v1/status", 200, status(false));
      Surroundings s;
      s.settings.setValue("targetDir", "/home/jane/Photos");
      s.settings.setValue("adminURLText", engine.url().toString() + "/admin");
      auto model = s.model();
      BackgroundController background(model.get(), nullptr, s.autostart());
      // startHidden reports through a callback; runAction turns the event loop until it comes, or
      // fails after 30 s.
      QVERIFY(runAction([&](auto done) { background.startHidden(done); }));
      QVERIFY(model->isServiceRunning());
      // A null process shows that no child was created at all, not merely that one has ended.
      QVERIFY(!model->processController()->process());
      model->stopService();
    }
    {
      // No folder chosen yet: nothing to start.
      Surroundings s;
      auto model = s.model();
      BackgroundController background(model.get(), nullptr, s.autostart());
      QVERIFY(runAction([&](auto done) { background.startHidden(done); }));
      QVERIFY(!model->isServiceRunning());
    }
    Surroundings s;
    s.settings.setValue("targetDir", "/home/jane/Photos");
    auto model = s.model();
    BackgroundController background(model.get(), nullptr, s.autostart());
    QVERIFY(runAction([&](auto done) { background.startHidden(done); }));
    QVERIFY(model->processController()->isRunning());
    // The stored folder must reach the engine as its only option, in exactly this form.
    QCOMPARE(model->processController()->process()->arguments(), QStringList({"--target-dir", "/home/jane/Photos"}));
    QProcess* child = model->processController()->process();
    model->stopService();
    QVERIFY(child->waitForFinished(10000));
    qunsetenv("TIDEWELL_PROJECT_ROOT");
  }

  // The engine is polled every 2 seconds and its transfers every second:
  // reads that bring nothing new leave the window, its recent files and the
  // tray as they were, with no signal that would repaint them.
  void aPollWithNothingNewChangesNothing() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, status(true));
    engine.route("/api/v1/transfers", 200, QByteArray(R"({"request_id":"r","transfers":[]})"));
    Surroundings s;
    s.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    auto model = s.model();
    TransferMonitor monitor(model->engine());
    BackgroundController background(model.get(), &monitor, s.autostart());
    TrayIcon tray(&background);
    ContentView view(model.get());
    view.showTransfers(&monitor);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Lets the first answers settle before the spies exist, since those do change things. The
    // server counts a request before it writes the reply, so the short wait after the count gives
    // the reply time to be handled.
    QVERIFY(waitFor([&] { return model->serviceStatus().has_value() && model->isPolling(); }));
    QVERIFY(waitFor([&] { return engine.count("/api/v1/transfers") >= 1; }));
    QTest::qWait(100);
    const QList<QWidget*> rows = view.findChildren<QWidget*>("recentEntry");
    QCOMPARE(rows.size(), 2);

    // Held through shared pointers because a QSignalSpy is a QObject and cannot be copied into a
    // list.
    QList<std::shared_ptr<QSignalSpy>> spies;
    const auto spy = [&](auto* sender, auto signal) { spies.append(std::make_shared<QSignalSpy>(sender, signal)); };
    using M = ServiceDashboardViewModel;
    for (auto signal : {&M::serviceStatusChanged, &M::derivedChanged, &M::statusTextChanged, &M::targetDirChanged,
                        &M::adminURLTextChanged, &M::lastErrorChanged, &M::cloudComputerIDChanged}) {
      spy(model.get(), signal);
    }
    RecentFilesModel* recent = model->recentFiles();
    spy(recent, &QAbstractItemModel::modelReset);
    spy(recent, &QAbstractItemModel::rowsInserted);
    spy(recent, &QAbstractItemModel::rowsRemoved);
    spy(recent, &QAbstractItemModel::rowsMoved);
    spy(recent, &QAbstractItemModel::dataChanged);
    spy(recent, &QAbstractItemModel::layoutChanged);
    spy(&monitor, &TransferMonitor::transfersChanged);
    spy(&background, &BackgroundController::changed);
    const QString tip = tray.icon()->toolTip();

    // Two status polls and the transfer reads between them.
    const int polled = engine.count("/api/v1/status");
    // Counts from the current number, so two further polls must arrive; at one every 2 seconds
    // that takes about 4 of the 15 seconds allowed.
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") >= polled + 2; }, 15000));
    QTest::qWait(100);
    for (const auto& s : spies) QVERIFY2(s->isEmpty(), s->signal().constData());
    // Compares widget pointers, so rows rebuilt with the same content would fail too.
    QCOMPARE(view.findChildren<QWidget*>("recentEntry"), rows);
    QCOMPARE(tray.icon()->toolTip(), tip);

    // A new file is one inserted row; the rows already there stay.
    QJsonObject body = QJsonDocument::fromJson(status(true)).object();
    QJsonArray list = body["recent_syncs"].toArray();
    list.prepend(QJsonObject{{"original_filename", "IMG_0413.HEIC"}, {"media_type", "image/heic"},
                             {"file_size", 1200000}, {"synced_at", "2026-05-01T08:31:00Z"}});
    body["recent_syncs"] = list;
    engine.route("/api/v1/status", 200, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Created before the event loop runs again, so the insertion caused by the new route cannot be
    // missed.
    QSignalSpy inserted(recent, &QAbstractItemModel::rowsInserted);
    QVERIFY(waitFor([&] { return view.findChildren<QWidget*>("recentEntry").size() == 3; }));
    QCOMPARE(inserted.size(), 1);
    const QList<QWidget*> now = view.findChildren<QWidget*>("recentEntry");
    QVERIFY(now.contains(rows[0]) && now.contains(rows[1]));
    model->stopService();
  }

  void windowDuringATransfer() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, status(true));
    engine.route("/api/v1/transfers", 200, transfers(900000000));
    Surroundings s;
    s.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    auto model = s.model();
    TransferMonitor monitor(model->engine());
    ContentView view(model.get());
    view.showTransfers(&monitor);
    view.setWindowIcon(appIcon());
    view.show();
    QVERIFY(waitFor([&] { return model->serviceStatus().has_value() && monitor.current() != nullptr; }));
    // A second read gives the rate.
    engine.route("/api/v1/transfers", 200, transfers(945000000));
    // The rate needs two reads with different byte counts, so a positive value also proves that
    // the 945000000 answer has arrived and the texts below can be compared.
    QVERIFY(waitFor([&] { return monitor.current() && monitor.current()->bytesPerSecond > 0; }));
    auto* row = view.findChild<TransferRow*>("transferRow");
    QVERIFY(row && row->isVisible());
    QCOMPARE(row->bar()->value(), 45);
    QCOMPARE(row->nameLabel()->text(), QString("正在从手机接收 IMG_0413.MOV"));
    QCOMPARE(row->percentLabel()->text(), QString("45%"));
    // The rate depends on timing, so only the text around it is fixed. Sizes use decimal units
    // (2100000000 bytes is 2.1 GB), and the ending counts the second transfer.
    QVERIFY2(row->detailLabel()->text().startsWith("945.0 MB / 2.1 GB · ") && row->detailLabel()->text().contains("/s") &&
                 row->detailLabel()->text().endsWith("另有 1 个"),
             qPrintable(row->detailLabel()->text()));
    QVERIFY(save(&view, "window-during-transfer"));

    // Done: the row goes, the recent files stay.
    engine.route("/api/v1/transfers", 200, QByteArray(R"({"request_id":"r","transfers":[]})"));
    // The row is hidden and not deleted: the pointer found earlier is still used here.
    QVERIFY(waitFor([&] { return !row->isVisible(); }));
    QVERIFY(view.findChild<QWidget*>("recentEntry"));
    model->stopService();
  }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"

// The dashboard window over the view model, offscreen: texts, enabled and
// shown controls and a few palette pixels in each state the window has to
// get right, fed through a canned engine, a script standing in for the
// engine process and a memory token store. Each state is also saved as a
// PNG under screens/ in the build directory for a person to look at.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "desktop/app/contentview.hpp"
#include "desktop/app/dashboardcard.hpp"
#include "desktop/app/dashboardstyle.hpp"
#include "desktop/app/tidewelldesktopapp.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

QJsonObject recent(const QString& name, const QString& type, qint64 size, const QString& at) {
  return {{"original_filename", name}, {"media_type", type}, {"file_size", size}, {"synced_at", at}};
}

// Eight received files, newest first: a video, a photo and another type
// among the first five.
QJsonArray eightRecentFiles() {
  QJsonArray list;
  list.append(recent("IMG_0008.MOV", "video/quicktime", 48'200'000, "2024-05-01T10:08:00Z"));
  list.append(recent("IMG_0007.HEIC", "image/heic", 2'480'000, "2024-05-01T10:07:00Z"));
  list.append(recent("notes.pdf", "application/pdf", 930, "2024-05-01T10:06:00Z"));
  list.append(recent("IMG_0005.JPG", "image/jpeg", 3'100'000, "2024-05-01T10:05:00Z"));
  list.append(recent("a-very-long-file-name-from-the-phone-camera-roll-0004.mp4", "video/mp4", 120'000'000,
                     "2024-05-01T10:04:00Z"));
  for (int i = 3; i >= 1; --i) {
    list.append(recent(QStringLiteral("IMG_000%1.JPG").arg(i), "image/jpeg", 1000 * i, "2024-05-01T10:00:00Z"));
  }
  return list;
}

QByteArray statusBody(const QJsonObject& extra = {}) {
  QJsonObject o{{"status", "running"},
                {"computer_name", "Studio-Mac"},
                {"service_name", "Tidewell-Studio"},
                {"lan_address", "192.168.1.20"},
                {"public_address", "203.0.113.7"},
                {"target_dir", "/srv/photos"},
                {"log_dir", "/home/u/.tidewell/logs"},
                {"pairing_code", "482913"},
                {"bound_device", QJsonObject{{"device_id", "dev-7f3a"}, {"device_name", "Pixel 8"}}},
                {"media_count", 131},
                {"request_id", "req_1"},
                {"cloud_last_receive_at", "2024-05-01T09:59:58.2984436Z"},
                {"sync_summary", QJsonObject{{"total_count", 131},
                                             {"photo_count", 120},
                                             {"video_count", 9},
                                             {"other_count", 2},
                                             {"latest_synced_at", "2024-05-01T10:08:00Z"}}},
                {"recent_syncs", eightRecentFiles()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) o.insert(it.key(), it.value());
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Where renders go; those at another scale or on another screen go to a
// folder of their own.
QString screensDir() {
  const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR");
  const QString screen = qEnvironmentVariable("PIPWREN_TEST_SCREEN");
  const QString dir = QStringLiteral(SCREENS_DIR) + (scale.isEmpty() ? QString() : QStringLiteral("/scale-") + scale) +
                      (screen.isEmpty() ? QString() : QStringLiteral("-") + screen);
  QDir().mkpath(dir);
  return dir + u'/';
}

// One window over one view model, with its surroundings.
struct Dashboard {
  QTemporaryDir dir;
  QSettings settings{dir.filePath("Pipwren.conf"), QSettings::IniFormat};
  FixedChooser chooser;
  RecordingOpener opener;
  CheckoutRoot checkout;
  std::unique_ptr<ServiceDashboardViewModel> model;
  std::unique_ptr<ContentView> view;
  // Where the app's executable lies, for its pipwren.ini; none when empty.
  QString appDirectory;

  // token non-empty: signed in with that token.
  void open(const QString& token = QString()) {
    ServiceDashboardViewModel::Environment env;
    env.settings = &settings;
    auto store = std::make_unique<MemoryTokenStore>();
    if (!token.isEmpty()) {
      (void)store->write(token);
      settings.setValue("cloudUserID", "user-1");
    }
    env.tokenStore = std::move(store);
    env.directoryAccess = &chooser;
    env.urlOpener = &opener;
    env.defaultCloudBaseURL = QStringLiteral("https://relay.default.example");
    env.hostName = QStringLiteral("Studio-Mac");
    env.processOptions = ServiceProcessController::Options{.appDirectory = appDirectory, .checkoutDirectory = checkout.root()};
    model = std::make_unique<ServiceDashboardViewModel>(std::move(env));
    view = std::make_unique<ContentView>(model.get());
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
  }

  // Opens over a running engine, and waits for its first status.
  void openOver(const CannedServer& engine, const QString& token = QString()) {
    settings.setValue("adminURLText", engine.url().toString() + "/admin");
    open(token);
    QVERIFY(waitFor([&] { return model->serviceStatus().has_value(); }, 20000));
  }

  ~Dashboard() {
    if (model && model->isServiceRunning()) model->stopService();
    view.reset();
    model.reset();
  }

  QPushButton* button(const QString& name) const { return view->findChild<QPushButton*>(name); }
  QLineEdit* field(const QString& name) const { return view->findChild<QLineEdit*>(name); }
  QString value(DashboardRow row) const { return view->rowValue(row)->label()->text(); }
  QLabel* label(const QString& name) const { return view->findChild<QLabel*>(name); }
  bool showsText(const QString& text) const {
    for (auto* l : view->findChildren<QLabel*>()) {
      if (l->isVisibleTo(view.get()) && l->text() == text) return true;
    }
    return false;
  }
  // The colour at a widget's point, in a fresh grab of the whole window.
  QColor pixel(QWidget* w, QPoint at) const {
    settle();
    const QImage image = view->grab().toImage();
    return image.pixelColor(w->mapTo(view.get(), at) * image.devicePixelRatio());
  }
  bool bannerShown() const { return view->findChild<QWidget*>("errorBanner")->isVisibleTo(view.get()); }
  QString bannerText() const { return label("bannerText")->text(); }
  // Lets the posted layout requests run, as the event loop would before painting.
  static void settle() { QTest::qWait(30); }
  void save(const QString& name) const {
    settle();
    QVERIFY(view->grab().save(screensDir() + name + QStringLiteral(".png")));
    // The whole scrolling column as well, below the fold included.
    QVERIFY(view->findChild<QWidget*>("content")->grab().save(screensDir() + name + QStringLiteral("-full.png")));
  }
  void checkFooter(bool running) const {
    const auto* dot = view->findChild<DotWidget*>("footerDot");
    QCOMPARE(dot->color(), running ? palette::kEmerald : palette::kMuted);
    QVERIFY(showsText(running ? QStringLiteral("服务正在监听端口并保持同步")
                              : QStringLiteral("服务未启动，手机暂时无法在同 Wi‑Fi 下发现这台电脑")));
    QVERIFY(showsText(running ? QStringLiteral("雀铃 · Local Engine Running")
                              : QStringLiteral("雀铃 · Local Engine Stopped")));
    QCOMPARE(pixel(const_cast<DotWidget*>(dot), QPoint(4, 4)), running ? palette::kEmerald : palette::kMuted);
  }
};

QColor rgb(int r, int g, int b) { return QColor(r, g, b); }

// Runs handle on the next modal dialog, once it is open. handle must close it.
void whenModal(const std::function<void(QWidget*)>& handle) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, handle] {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog == nullptr || !dialog->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    handle(dialog);
  });
  timer->start();
}

QPushButton* buttonIn(QWidget* dialog, const QString& name) { return dialog->findChild<QPushButton*>(name); }

// Clicks the button named name in the next modal dialog, after saving a
// render of it under shot when that is given.
void answerNextDialog(const QString& name, const QString& shot = QString()) {
  whenModal([name, shot](QWidget* dialog) {
    if (!shot.isEmpty()) dialog->grab().save(screensDir() + shot + QStringLiteral(".png"));
    if (QPushButton* b = buttonIn(dialog, name)) {
      b->click();
    } else {
      qWarning("no button %s", qPrintable(name));
      dialog->close();
    }
  });
}

// An engine time as this test's time zone (UTC+8) shows it.
QString local(int month, int day, int hour, int minute, int second = 0) {
  return QLocale::system().toString(QDateTime(QDate(2024, month, day), QTime(hour, minute, second)),
                                    QLocale::ShortFormat);
}

}  // namespace

class ContentViewTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setApplicationVersion(QStringLiteral(PIPWREN_VERSION));
    applyLightAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    // Local times are checked in UTC+8 (the test's environment sets TZ).
    QCOMPARE(QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).toLocalTime().time().hour(), 18);
  }

  void withoutStatus() {
    Dashboard d;
    d.open();
    QCOMPARE(d.view->size(), QSize(1080, 760));
    QVERIFY(d.showsText("Linux 接收管理应用"));
    QVERIFY(d.showsText(QStringLiteral("v" PIPWREN_VERSION)));
    for (auto row : {DashboardRow::computerName, DashboardRow::lanAddress, DashboardRow::pairingCode}) {
      QCOMPARE(d.value(row), "-");
    }
    QCOMPARE(d.value(DashboardRow::serviceState), "未运行");
    QVERIFY(!d.view->rowValue(DashboardRow::serviceState)->dot()->isVisibleTo(d.view.get()));
    QCOMPARE(d.value(DashboardRow::boundDevice), "未绑定");
    for (auto row : {DashboardRow::mediaTotal, DashboardRow::photoCount, DashboardRow::videoCount,
                     DashboardRow::otherCount}) {
      QCOMPARE(d.value(row), "0");
    }
    QCOMPARE(d.value(DashboardRow::latestSync), "-");
    QCOMPARE(d.value(DashboardRow::remoteSync), "未开启");
    QCOMPARE(d.value(DashboardRow::receivingComputer), "未开启");
    QCOMPARE(d.value(DashboardRow::receiveState), "-");
    QVERIFY(d.showsText("暂无同步记录"));
    QVERIFY(d.showsText("启动后，手机才能在同一 Wi‑Fi 下发现并同步到这台电脑。"));
    QVERIFY(!d.button("adminLink")->isVisibleTo(d.view.get()));
    QVERIFY(!d.view->findChild<QWidget*>("errorBanner")->isVisibleTo(d.view.get()));
    QVERIFY(!d.button("disableRemoteButton")->isVisibleTo(d.view.get()));
    QVERIFY(!d.label("devCode")->isVisibleTo(d.view.get()));
    // No folder yet: nothing to start, open or reset.
    for (const char* name : {"startButton", "stopButton", "refreshButton", "resetBindingButton", "openLogButton", "openFolderButton",
                             "requestCodeButton", "enableRemoteButton"}) {
      QVERIFY2(!d.button(name)->isEnabled(), name);
    }
    QVERIFY(d.button("chooseFolderButton")->isEnabled());
    QVERIFY(d.field("targetField")->isEnabled());
    d.checkFooter(false);

    // The card border, and a disabled primary button's fill.
    auto* card = d.view->findChildren<DashboardCard*>().front();
    QCOMPARE(d.pixel(card, QPoint(card->cardRect().left(), card->height() / 2)), palette::kLine);
    QCOMPARE(d.pixel(card, QPoint(card->width() / 2, card->cardRect().top())), palette::kLine);
    QCOMPARE(d.pixel(d.button("startButton"), QPoint(6, d.button("startButton")->height() / 2)), palette::kMist);
    d.save("01-no-status");

    // Choosing a folder enables starting, opening and resetting.
    d.chooser.answer = d.dir.filePath("photos");
    d.button("chooseFolderButton")->click();
    QCOMPARE(d.field("targetField")->text(), d.dir.filePath("photos"));
    for (const char* name : {"startButton", "openFolderButton", "resetBindingButton"}) QVERIFY2(d.button(name)->isEnabled(), name);
    QCOMPARE(d.pixel(d.button("startButton"), QPoint(6, d.button("startButton")->height() / 2)), palette::kBlue);
    QCOMPARE(d.pixel(d.button("openFolderButton"), QPoint(6, d.button("openFolderButton")->height() / 2)), palette::kBlue);
    QCOMPARE(d.pixel(d.button("chooseFolderButton"), QPoint(6, d.button("chooseFolderButton")->height() / 2)), QColor(Qt::white));
    d.button("openFolderButton")->click();
    QCOMPARE(d.opener.opened, QList<QUrl>{QUrl::fromLocalFile(d.dir.filePath("photos"))});
    // Typing into the field writes the view model's folder.
    QTest::keyClicks(d.field("targetField"), "/x");
    QCOMPARE(d.model->targetDir(), d.dir.filePath("photos") + "/x");
    d.save("02-folder-chosen");
  }

  // Start, the first status read through the engine's banner port, the
  // admin link appearing with it, eight recent files shown as five, then stop.
  void runningThenStopped() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody());
    Dashboard d;
    d.checkout.useScript(QStringLiteral("echo 'Listen address: 0.0.0.0:%1'\nwhile :; do sleep 0.2; done\n")
                             .arg(engine.url().port()));
    d.settings.setValue("targetDir", d.dir.path());
    d.open();
    QVERIFY(!d.button("adminLink")->isVisibleTo(d.view.get()));
    d.button("startButton")->click();
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QVERIFY(d.button("adminLink")->isVisibleTo(d.view.get()));

    QCOMPARE(d.value(DashboardRow::serviceState), "运行中");
    QVERIFY(d.view->rowValue(DashboardRow::serviceState)->dot()->isVisibleTo(d.view.get()));
    QCOMPARE(d.value(DashboardRow::computerName), "Studio-Mac");
    QCOMPARE(d.value(DashboardRow::lanAddress), QStringLiteral("192.168.1.20:%1").arg(engine.url().port()));
    QCOMPARE(d.value(DashboardRow::pairingCode), "482913");
    QCOMPARE(d.value(DashboardRow::boundDevice), "Pixel 8（dev-7f3a）");
    QCOMPARE(d.value(DashboardRow::mediaTotal), "131");
    QCOMPARE(d.value(DashboardRow::photoCount), "120");
    QCOMPARE(d.value(DashboardRow::videoCount), "9");
    QCOMPARE(d.value(DashboardRow::otherCount), "2");
    // Times in local time, in the system's format.
    QCOMPARE(d.value(DashboardRow::latestSync), local(5, 1, 18, 8));
    QCOMPARE(d.value(DashboardRow::lastReceive), local(5, 1, 17, 59, 58));
    QCOMPARE(d.view->findChildren<QWidget*>("recentEntry").front()->findChild<QLabel*>("syncedAt")->text(),
             local(5, 1, 18, 8));
    QVERIFY(d.showsText("手机和这台电脑在同一 Wi‑Fi 下时，可以直接同步到当前保存目录。"));

    // Five of eight, in the order received; symbol and chip by media type.
    const auto entries = d.view->findChildren<QWidget*>("recentEntry");
    QCOMPARE(entries.size(), 5);
    const QStringList names{"IMG_0008.MOV", "IMG_0007.HEIC", "notes.pdf", "IMG_0005.JPG",
                            "a-very-long-file-name-from-the-phone-camera-roll-0004.mp4"};
    const QStringList chips{"视频", "照片", "其他", "照片", "视频"};
    const QStringList symbols{"symbol:video", "symbol:photo", "symbol:photo", "symbol:photo", "symbol:video"};
    const QList<qint64> sizes{48'200'000, 2'480'000, 930, 3'100'000, 120'000'000};
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(entries[i]->findChild<QLabel*>("filename")->text(), names[i]);
      QCOMPARE(entries[i]->findChild<QLabel*>("typeChip")->text(), chips[i]);
      QVERIFY(entries[i]->findChild<QLabel*>(symbols[i]) != nullptr);
      QCOMPARE(entries[i]->findChild<QLabel*>("size")->text(),
               QLocale().formattedDataSize(sizes[i], 1, QLocale::DataSizeSIFormat));
    }
    QVERIFY(!d.showsText("暂无同步记录"));

    // While running: the folder is fixed, stop and refresh are on.
    QVERIFY(!d.button("chooseFolderButton")->isEnabled());
    QVERIFY(!d.field("targetField")->isEnabled());
    QVERIFY(!d.button("startButton")->isEnabled());
    for (const char* name : {"stopButton", "refreshButton", "resetBindingButton", "openLogButton"}) {
      QVERIFY2(d.button(name)->isEnabled(), name);
    }
    QCOMPARE(d.pixel(d.button("stopButton"), QPoint(6, d.button("stopButton")->height() / 2)), rgb(255, 241, 242));
    d.checkFooter(true);
    d.button("openLogButton")->click();
    QCOMPARE(d.opener.opened.value(0), QUrl::fromLocalFile("/home/u/.tidewell/logs"));
    const int reads = engine.count("/api/v1/status");
    d.button("refreshButton")->click();
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") > reads; }));
    d.save("03-running-8-recent-files");

    // Stopping turns the footer at once and drops the link.
    d.button("stopButton")->click();
    d.checkFooter(false);
    QCOMPARE(d.value(DashboardRow::serviceState), "未运行");
    QVERIFY(!d.button("adminLink")->isVisibleTo(d.view.get()));
    QVERIFY(d.button("chooseFolderButton")->isEnabled());
    QVERIFY(d.button("startButton")->isEnabled());
    QVERIFY(d.showsText("暂无同步记录"));
    d.save("04-stopped");
  }

  void emptyRecentList() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody({{"recent_syncs", QJsonArray()}}));
    Dashboard d;
    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.open();  // the window's opening read finds the engine
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QVERIFY(d.showsText("暂无同步记录"));
    QVERIFY(d.view->findChildren<QWidget*>("recentEntry").isEmpty());
    QVERIFY(d.button("adminLink")->isVisibleTo(d.view.get()));
    d.save("05-running-empty-list");
  }

  // Signed in: the texts of two error codes, then a normal receive, as the
  // window shows them.
  void signedInReceiveStates() {
    CannedServer engine;
    engine.route("/api/v1/status", 200,
                 statusBody({{"cloud_last_receive_error", "list tasks: connection refused by relay"},
                             {"cloud_last_receive_error_code", "unreachable"},
                             {"cloud_receive_enabled", true}}));
    Dashboard d;
    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.open("token-1");
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QCOMPARE(d.value(DashboardRow::remoteSync), "等待接收服务");
    // The last pass failed: no green state, and its time marked as failed.
    QCOMPARE(d.view->rowValue(DashboardRow::remoteSync)->style(), ValueStyle::plain);
    QCOMPARE(d.value(DashboardRow::lastReceive), local(5, 1, 17, 59, 58) + " 接收失败");
    QCOMPARE(d.view->rowValue(DashboardRow::lastReceive)->style(), ValueStyle::failedTime);
    QCOMPARE(d.value(DashboardRow::receivingComputer), "这台电脑");
    QCOMPARE(d.value(DashboardRow::receiveState), "暂时无法连接远程同步服务。");
    QCOMPARE(d.view->rowValue(DashboardRow::receiveState)->style(), ValueStyle::plain);
    QVERIFY(d.button("disableRemoteButton")->isVisibleTo(d.view.get()));
    QVERIFY(!d.button("requestCodeButton")->isEnabled());
    QVERIFY(!d.button("enableRemoteButton")->isEnabled());
    d.save("06-error-connection-refused");

    engine.route("/api/v1/status", 200,
                 statusBody({{"cloud_last_receive_error", "task not found after the request timed out"},
                             {"cloud_last_receive_error_code", "computer_unknown"},
                             {"cloud_receive_enabled", true}}));
    QVERIFY(runAction([&](auto done) { d.model->refreshStatus(done); }));
    QCOMPARE(d.value(DashboardRow::receiveState), "正在重新绑定这台电脑，请重启服务后再试。");
    d.save("07-error-rebinding");

    engine.route("/api/v1/status", 200,
                 statusBody({{"cloud_receive_enabled", true}, {"cloud_active_computer", true}}));
    QVERIFY(runAction([&](auto done) { d.model->refreshStatus(done); }));
    QCOMPARE(d.value(DashboardRow::remoteSync), "已开启");
    QCOMPARE(d.view->rowValue(DashboardRow::remoteSync)->style(), ValueStyle::green);
    QCOMPARE(d.value(DashboardRow::lastReceive), local(5, 1, 17, 59, 58));
    QCOMPARE(d.view->rowValue(DashboardRow::lastReceive)->style(), ValueStyle::time);
    QCOMPARE(d.value(DashboardRow::receiveState), "正常");
    QCOMPARE(d.view->rowValue(DashboardRow::receiveState)->style(), ValueStyle::running);
    QVERIFY(d.view->rowValue(DashboardRow::receiveState)->dot()->isVisibleTo(d.view.get()));
    d.save("08-remote-normal");

    d.model->stopService();
    QCOMPARE(d.value(DashboardRow::remoteSync), "已登录，启动服务后生效");
    QCOMPARE(d.value(DashboardRow::receiveState), "服务未启动");
    QVERIFY(!d.button("disableRemoteButton")->isVisibleTo(d.view.get()));
  }

  // A failed status read shows the banner; the code request shows its
  // in-flight title, and a second press while it runs sends nothing more.
  void bannerAndInFlightTitles() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody({{"recent_syncs", QJsonArray()}}));
    CannedServer relay;
    relay.stayQuiet();
    Dashboard d;
    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.settings.setValue("cloudBaseURLText", relay.url().toString());
    d.open();
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QVERIFY(!d.view->findChild<QWidget*>("errorBanner")->isVisibleTo(d.view.get()));
    d.model->setRemoteEmail("a@example.com");
    QVERIFY(d.button("requestCodeButton")->isEnabled());
    d.button("requestCodeButton")->click();
    QCOMPARE(d.button("requestCodeButton")->text(), "获取中…");
    QVERIFY(!d.button("requestCodeButton")->isEnabled());
    QVERIFY(waitFor([&] { return relay.requests().size() == 1; }));
    d.button("requestCodeButton")->click();
    QTest::qWait(100);
    QCOMPARE(relay.requests().size(), 1);

    QTest::keyClicks(d.field("codeField"), "123456");
    QCOMPARE(d.model->verificationCode(), "123456");
    QVERIFY(!d.button("enableRemoteButton")->isEnabled());  // a code request is in flight

    engine.route("/api/v1/status", 500, R"({"error":{"code":"internal_error","message":"boom","retryable":false,"request_id":"r"}})");
    d.button("refreshButton")->click();
    QVERIFY(waitFor([&] { return d.model->lastError().has_value(); }));
    auto* banner = d.view->findChild<QWidget*>("errorBanner");
    QVERIFY(banner->isVisibleTo(d.view.get()));
    QVERIFY(d.showsText(*d.model->lastError()));
    QVERIFY(d.model->lastError()->startsWith("状态读取失败："));
    d.view->findChild<QScrollArea*>()->ensureWidgetVisible(banner);
    QCOMPARE(d.pixel(banner, QPoint(banner->width() / 2, 3)), palette::kRedPale);
    d.save("09-error-banner-requesting-code");

    // The request in flight can be cancelled from the card: no message of its own.
    auto* cancel = d.button("cancelRemoteRequest");
    QVERIFY(cancel->isVisibleTo(d.view.get()));
    d.button("dismissButton")->click();
    cancel->click();
    QVERIFY(waitFor([&] { return !d.model->isRequestingCode(); }));
    QCOMPARE(d.button("requestCodeButton")->text(), "获取验证码");
    QVERIFY(!cancel->isVisibleTo(d.view.get()));
    QVERIFY2(!d.model->lastError().has_value() || d.model->lastError()->startsWith("状态读取失败："),
             qPrintable(d.model->lastError().value_or("")));
  }

  // Signing in: the disabled buttons say why while no engine runs; the
  // development code goes once signed in.
  void signInHints() {
    FakeRelay relay;
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody());
    engine.route("/api/v1/cloud-receive", 200, R"({"status":"enabled","cloud_computer_id":"c1"})");
    Dashboard d;
    d.settings.setValue("cloudBaseURLText", relay.url().toString());
    d.settings.setValue("remoteEmail", "a@example.com");
    d.open();
    auto* hint = d.label("signInHint");
    QVERIFY(hint->isVisibleTo(d.view.get()));
    QCOMPARE(hint->text(), "请先启动服务，再登录远程同步。");
    QCOMPARE(d.button("requestCodeButton")->toolTip(), hint->text());
    QVERIFY(!d.button("requestCodeButton")->isEnabled());

    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.view.reset();
    d.model.reset();
    d.open();
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QVERIFY(!d.label("signInHint")->isVisibleTo(d.view.get()));
    QVERIFY(d.button("requestCodeButton")->toolTip().isEmpty());
    d.button("requestCodeButton")->click();
    QVERIFY(waitFor([&] { return !d.model->isRequestingCode(); }));
    QVERIFY(d.label("devCode")->isVisibleTo(d.view.get()));
    QCOMPARE(d.label("devCode")->text(), "开发验证码：123456");
    QTest::keyClicks(d.field("codeField"), "123456");
    d.button("enableRemoteButton")->click();
    QVERIFY(waitFor([&] { return d.model->isSignedIn() && !d.model->isEnablingRemoteSync(); }));
    QVERIFY(!d.label("devCode")->isVisibleTo(d.view.get()));
  }

  // A failed action's message shows at the top, scrolled into view, stays
  // through the status polls and goes when dismissed; the next action
  // clears one too.
  void messageStaysAtTheTop() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody());
    Dashboard d;
    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.settings.setValue("cloudBaseURLText", "http://127.0.0.1:1");  // nothing listens
    d.open();
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value() && d.model->isPolling(); }));
    d.view->resize(ContentView::kMinimumWidth, ContentView::kMinimumHeight);
    auto* bar = d.view->findChild<QScrollArea*>()->verticalScrollBar();
    d.settle();
    bar->setValue(bar->maximum());
    QVERIFY(bar->value() > 0);
    QTest::keyClicks(d.field("emailField"), "a@example.com");
    d.button("requestCodeButton")->click();
    QVERIFY(waitFor([&] { return !d.model->isRequestingCode(); }));
    QVERIFY(d.bannerShown());
    QVERIFY2(d.bannerText().startsWith("验证码获取失败："), qPrintable(d.bannerText()));
    QCOMPARE(bar->value(), 0);
    auto* banner = d.view->findChild<QWidget*>("errorBanner");
    QVERIFY(banner->mapTo(d.view.get(), QPoint(0, 0)).y() < d.label("versionChip")->mapTo(d.view.get(), QPoint(0, 0)).y());
    d.save("10-message-at-the-top-minimum-size");
    const QString message = d.bannerText();
    const int reads = engine.count("/api/v1/status");
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") >= reads + 2; }));
    QCOMPARE(d.bannerText(), message);
    d.button("dismissButton")->click();
    QVERIFY(!d.bannerShown());

    // Another failed request, then the user acts again: the message goes.
    d.button("requestCodeButton")->click();
    QVERIFY(waitFor([&] { return d.bannerShown(); }));
    d.button("refreshButton")->click();
    QVERIFY(!d.bannerShown());
  }

  // The relay address in the remote card, changed through its dialog.
  void relayAddressCard() {
    Dashboard d;
    d.open();
    auto* relay = d.label("relayAddress");
    QCOMPARE(relay->text(), "中转服务：https://relay.default.example");
    QVERIFY(d.button("changeRelayButton")->isEnabled());
    QString problem;
    whenModal([&](QWidget* dialog) {
      auto* field = dialog->findChild<QLineEdit*>();
      field->setText("relay.example");
      buttonIn(dialog, "saveButton")->click();
      if (auto* label = dialog->findChild<QLabel*>("relayProblem"); label && label->isVisible()) problem = label->text();
      dialog->grab().save(screensDir() + QStringLiteral("11-relay-dialog-refused.png"));
      field->setText("https://relay.mine.example");
      buttonIn(dialog, "saveButton")->click();
      if (dialog->isVisible()) dialog->close();
    });
    d.button("changeRelayButton")->click();
    QCOMPARE(problem, "Cloud 地址无效。");
    QCOMPARE(relay->text(), "中转服务：https://relay.mine.example");
    QCOMPARE(d.settings.value("cloudBaseURLText").toString(), "https://relay.mine.example");
    // Cancelling changes nothing.
    answerNextDialog("cancelButton");
    d.button("changeRelayButton")->click();
    QCOMPARE(d.model->cloudBaseURLText(), "https://relay.mine.example");
    d.save("11-relay-address");

    // An administrator's pipwren.ini beside the app sets it, for good.
    Dashboard pinned;
    QTemporaryDir app;
    QSettings ini(app.filePath("pipwren.ini"), QSettings::IniFormat);
    ini.setValue("PipwrenCloudBaseURL", "https://relay.admin.example");
    ini.sync();
    pinned.appDirectory = app.path();
    pinned.settings.setValue("cloudBaseURLText", "https://relay.mine.example");
    pinned.open();
    QCOMPARE(pinned.label("relayAddress")->text(), "中转服务：https://relay.admin.example（由管理员设定）");
    QVERIFY(!pinned.button("changeRelayButton")->isVisibleTo(pinned.view.get()));
  }

  // Reset binding and sign-out ask once; cancelling does nothing.
  void confirmations() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody({{"cloud_receive_enabled", true}, {"cloud_active_computer", true}}));
    engine.route("/admin/reset-binding", 303, "");
    engine.route("/api/v1/cloud-receive", 200, R"({"status":"disabled"})");
    Dashboard d;
    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.open("token-1");
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));

    answerNextDialog("cancelButton", "14-confirm-reset");
    d.button("resetBindingButton")->click();
    QTest::qWait(100);
    QCOMPARE(engine.count("/admin/reset-binding"), 0);
    answerNextDialog("confirmButton");
    d.button("resetBindingButton")->click();
    QVERIFY(waitFor([&] { return d.bannerText() == "手机绑定已重置。请在手机端重新输入配对码连接。"; }));
    QCOMPARE(engine.count("/admin/reset-binding"), 1);

    answerNextDialog("cancelButton", "15-confirm-sign-out");
    d.button("disableRemoteButton")->click();
    QTest::qWait(100);
    QCOMPARE(engine.count("/api/v1/cloud-receive"), 0);
    QVERIFY(d.model->isSignedIn());
    answerNextDialog("confirmButton");
    d.button("disableRemoteButton")->click();
    QVERIFY(waitFor([&] { return !d.model->isSignedIn(); }));
    QCOMPARE(engine.count("/api/v1/cloud-receive"), 1);
  }

  // A folder that nothing can open is named in the message line, selectable.
  void openFailureNamesThePath() {
    Dashboard d;
    d.opener.works = false;
    d.settings.setValue("targetDir", "/srv/photos");
    d.open();
    d.button("openFolderButton")->click();
    QCOMPARE(d.bannerText(), "无法打开保存目录，请在文件管理器中打开：/srv/photos");
    QVERIFY(d.label("bannerText")->textInteractionFlags() & Qt::TextSelectableByMouse);
  }

  // Default 1080 by 760; smaller down to a minimum that fits a 1366x768
  // screen at 100 % and a 1280x800 screen at 125 % (panel and title bar
  // taken off), where the content still fits across; larger at will.
  void windowSizes() {
    for (const QSize screen : {QSize(1366, 768 - 32 - 48), QSize(1280 * 4 / 5, 800 * 4 / 5 - 27 - 48)}) {
      QVERIFY(ContentView::kMinimumWidth <= screen.width() && ContentView::kMinimumHeight <= screen.height());
      QVERIFY(ContentView::initialSize(screen).boundedTo(screen) == ContentView::initialSize(screen));
    }
    QCOMPARE(ContentView::initialSize(QSize(1920, 1040)), QSize(1080, 760));
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody({{"cloud_last_receive_error", "cloud relay offline"},
                                                    {"cloud_last_receive_error_code", "unreachable"}}));
    Dashboard d;
    d.settings.setValue("adminURLText", engine.url().toString() + "/admin");
    d.open("token-1");
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QCOMPARE(d.view->minimumSize(), QSize(ContentView::kMinimumWidth, ContentView::kMinimumHeight));
    d.view->resize(d.view->minimumSize());
    d.settle();
    QCOMPARE(d.view->size(), d.view->minimumSize());
    const int viewport = d.view->findChild<QScrollArea*>()->viewport()->width();
    for (QWidget* w : d.view->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(d.view.get()) || (!qobject_cast<QPushButton*>(w) && !qobject_cast<QLineEdit*>(w))) continue;
      QVERIFY2(w->mapTo(d.view.get(), QPoint(w->width(), 0)).x() <= viewport, qPrintable(w->objectName()));
    }
    d.save("12-minimum-size");
    d.view->resize(1400, 960);
    d.settle();
    QCOMPARE(d.view->size(), QSize(1400, 960));
  }

  // On a small screen at a large scale the window still fits the screen's
  // free area, at its minimum size and maximised, with its footer in view;
  // the content scrolls instead.
  void fitsTheScreen() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody({{"cloud_receive_enabled", true}, {"cloud_active_computer", true}}));
    Dashboard d;
    d.openOver(engine, "token-1");
    const QRect available = d.view->screen()->availableGeometry();
    // At a fractional scale the screen's logical size is rounded, and a
    // maximised window may be rounded the other way by one pixel.
    const auto fits = [&](const QString& what, int rounding = 0) {
      d.settle();
      const QSize frame = d.view->frameGeometry().size();
      QVERIFY2(frame.width() <= available.width() + rounding && frame.height() <= available.height() + rounding,
               qPrintable(QStringLiteral("%1: %2x%3 on %4x%5 at %6").arg(what).arg(frame.width()).arg(frame.height())
                              .arg(available.width()).arg(available.height()).arg(d.view->devicePixelRatioF())));
      auto* footer = d.view->findChild<QWidget*>("footer");
      QVERIFY(footer->isVisible());
      QCOMPARE(footer->mapTo(d.view.get(), QPoint(0, footer->height())).y(), d.view->height());
    };
    fits("opened");
    QVERIFY(d.view->minimumSize().width() <= available.width() && d.view->minimumSize().height() <= available.height());
    d.view->resize(d.view->minimumSize());
    fits("minimum");
    // The whole column is reachable by scrolling.
    auto* scroll = d.view->findChild<QScrollArea*>();
    scroll->ensureWidgetVisible(d.button("disableRemoteButton"));
    d.settle();
    QVERIFY(d.button("disableRemoteButton")->visibleRegion().boundingRect().width() > 0);
    scroll->verticalScrollBar()->setValue(0);
    scroll->horizontalScrollBar()->setValue(0);
    d.save("30-minimum-size");
    d.view->showMaximized();
    fits("maximised", 1);
    d.save("31-maximised");
  }

  // Ctrl+Q asks to quit; keyboard focus shows as a ring on buttons and fields.
  void keyboard() {
    Dashboard d;
    d.open();
    d.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(d.view.get()));
    QSignalSpy quit(d.view.get(), &ContentView::quitRequested);
    QTest::keyClick(d.view.get(), Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(quit.count(), 1);

    auto* choose = d.button("chooseFolderButton");
    auto* field = d.field("targetField");
    // The window opens with the focus on its first control, the folder field.
    QCOMPARE(QApplication::focusWidget(), field);
    field->clearFocus();
    const int midChoose = choose->height() / 2;
    const int midField = field->height() / 2;
    QCOMPARE(d.pixel(choose, QPoint(1, midChoose)), QColor(Qt::white));
    QCOMPARE(d.pixel(field, QPoint(1, midField)), palette::kPage);
    choose->setFocus(Qt::TabFocusReason);
    QCOMPARE(d.pixel(choose, QPoint(1, midChoose)), palette::kBlue);
    field->setFocus(Qt::TabFocusReason);
    QCOMPARE(d.pixel(field, QPoint(1, midField)), palette::kBlue);
    QCOMPARE(d.pixel(choose, QPoint(1, midChoose)), QColor(Qt::white));
    d.save("13-keyboard-focus");
  }

  // Starting or stopping from the keyboard leaves the focus on the pair of
  // buttons; every Tab stop shows that it has the focus.
  void focusAfterStartAndStop() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody());
    Dashboard d;
    d.checkout.useScript(QStringLiteral("echo 'Listen address: 0.0.0.0:%1'\nwhile :; do sleep 0.2; done\n")
                             .arg(engine.url().port()));
    d.settings.setValue("targetDir", "/srv/photos");
    d.settings.setValue("remoteEmail", "a@example.com");
    d.open();
    d.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(d.view.get()));
    auto* start = d.button("startButton");
    auto* stop = d.button("stopButton");
    start->setFocus(Qt::TabFocusReason);
    QTest::keyClick(start, Qt::Key_Space);
    QVERIFY(d.model->processController()->isRunning());
    QVERIFY(waitFor([&] { return d.model->serviceStatus().has_value(); }));
    QCOMPARE(QApplication::focusWidget(), stop);

    // Running and signed out: the most Tab stops there are.
    d.model->setVerificationCode("1");
    QWidget* first = QApplication::focusWidget();
    QWidget* w = first;
    QStringList stops;
    do {
      d.settle();
      const QImage focused = w->grab().toImage();
      w->clearFocus();
      d.settle();
      const QImage plain = w->grab().toImage();
      w->setFocus(Qt::TabFocusReason);
      const QString name = QString::fromUtf8(w->metaObject()->className()) + u':' + w->objectName();
      stops << name;
      QVERIFY2(focused != plain, qPrintable(name + " shows no focus"));
      QTest::keyClick(w, Qt::Key_Tab);
      w = QApplication::focusWidget();
    } while (w != nullptr && w != first && stops.size() < 60);
    QVERIFY2(stops.size() > 10, qPrintable(stops.join(", ")));

    stop->setFocus(Qt::TabFocusReason);
    QTest::keyClick(stop, Qt::Key_Space);
    QVERIFY(!d.model->isServiceRunning());
    QCOMPARE(QApplication::focusWidget(), start);
  }

  // Qt's own dialogs speak Chinese; the folder chooser opens where asked.
  void folderChooser() {
    QVERIFY(installChineseQtTranslations(*QCoreApplication::instance()));
    QTemporaryDir start;
    QString shownAt;
    QStringList buttons;
    whenModal([&](QWidget* dialog) {
      if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) shownAt = chooser->directory().absolutePath();
      for (auto* b : dialog->findChildren<QPushButton*>()) buttons << b->text();
      dialog->close();
    });
    FileDialogDirectoryAccess access;
    QCOMPARE(access.chooseDirectory(start.path()), std::nullopt);
    QCOMPARE(shownAt, QDir(start.path()).absolutePath());
    QVERIFY2(buttons.contains("选择") && buttons.contains("取消"), qPrintable(buttons.join(',')));
    // The type column of its detail view, which Qt's own translation leaves English.
    QCOMPARE(QFileIconProvider().type(QFileInfo(start.path())), QString("文件夹"));
  }

  // The main states once more for a person to look at; the same slot runs
  // at 150 % scaling too.
  void screenshots() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody({{"cloud_receive_enabled", true}, {"cloud_active_computer", true}}));
    Dashboard d;
    d.openOver(engine, "token-1");
    d.save("20-default-size");
    d.view->resize(d.view->minimumSize());
    d.save("21-minimum-size");
    d.opener.works = false;
    d.button("openLogButton")->click();
    QVERIFY(d.bannerShown());
    d.save("22-minimum-size-message");
  }
};

QTEST_MAIN(ContentViewTest)
#include "contentview_test.moc"

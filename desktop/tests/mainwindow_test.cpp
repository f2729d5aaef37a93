// The first window: it opens over the view model, follows its fields and
// enables its actions by their conditions, and closes cleanly.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "desktop/app/mainwindow.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// Compares the whole button text and returns the first match, or null when there is none. The test
// uses the result directly, so the labels asked for here must match the window's to the character.
QPushButton* button(QWidget& w, const QString& text) {
  for (auto* b : w.findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Hidden labels count too, and the text must match whole: "654321" is found only if a label holds
// nothing but the code.
bool showsText(QWidget& w, const QString& text) {
  for (auto* l : w.findChildren<QLabel*>()) {
    if (l->text() == text) return true;
  }
  return false;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void followsTheViewModel() {
    QTemporaryDir dir;
    QSettings settings(dir.filePath("Pipwren.conf"), QSettings::IniFormat);
    CannedServer engine;
    engine.route("/api/v1/status",
                 200, R"({"status":"running","computer_name":"Box","service_name":"S","lan_address":"l","public_address":"p",
"target_dir":"/t","log_dir":"/l","pairing_code":"654321","media_count":3,"request_id":"r"})");
    // Sends the model's status read to the canned route above.
    settings.setValue("adminURLText", engine.url().toString() + "/admin");
    ServiceDashboardViewModel::Environment env;
    env.settings = &settings;
    env.tokenStore = std::make_unique<MemoryTokenStore>();
    env.defaultCloudBaseURL = QStringLiteral("https://relay.default.example");
    env.hostName = QStringLiteral("Host");
    env.processOptions = ServiceProcessController::Options{.appDirectory = QString(), .checkoutDirectory = QString()};
    ServiceDashboardViewModel model(std::move(env));
    // On the heap because WA_DeleteOnClose makes Qt delete the window when it closes.
    auto* window = new MainWindow(&model);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Nothing has been read from the engine yet, so this is the state before onAppear.
    QVERIFY(showsText(*window, "未运行"));
    QVERIFY(!button(*window, "启动服务")->isEnabled());

    QVERIFY(runAction([&](auto done) { model.onAppear(done); }));
    QVERIFY(showsText(*window, "运行中"));
    QVERIFY(showsText(*window, "654321"));
    QVERIFY(button(*window, "停止服务")->isEnabled());
    QVERIFY(!button(*window, "获取验证码")->isEnabled());

    model.setRemoteEmail("a@example.com");
    QVERIFY(button(*window, "获取验证码")->isEnabled());
    // click() runs its slots before it returns, and no wait follows: the label and the polling
    // must change within the click itself.
    button(*window, "停止服务")->click();
    QVERIFY(showsText(*window, "未运行"));
    QVERIFY(!model.isPolling());

    // Closing the window releases it while the view model lives on.
    QPointer<MainWindow> guard(window);
    QVERIFY(window->close());
    // The deletion is deferred to the event loop, so the guard turns null only after events have
    // run.
    QVERIFY(waitFor([&] { return guard.isNull(); }));
    QVERIFY(QApplication::topLevelWidgets().isEmpty() || !QApplication::topLevelWidgets().front()->isVisible());
  }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"

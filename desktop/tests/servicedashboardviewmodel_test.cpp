// The dashboard view model: start-up settings, derived values, every action
// with its entry conditions and messages, polling, the secure-store
// fallback and the installation ID; end to end with the real engine and the
// fake relay.
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/installid.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// A secure store in memory that can be made unavailable.
struct StoreState {
  // Empty means that nothing is saved, which a reader can tell apart from a store that cannot be
  // reached: that case is an error, not an empty value.
  std::optional<QString> token;
  // While set, read, write and remove return an error and leave token untouched. Tests can flip it
  // at any time, because the store object looks at it on each call.
  bool broken = false;
  int writes = 0;
};

// Holds no data of its own. Each view model owns a fresh instance, but all instances made from one
// StoreState see the same token, which is how a test plays an app restart with its saved sign-in.
class FakeTokenStore : public SecureTokenStore {
 public:
  explicit FakeTokenStore(std::shared_ptr<StoreState> s) : s_(std::move(s)) {}
  // Has three outcomes: an error when the store is broken, an empty optional when nothing was
  // saved, and the token otherwise.
  std::expected<std::optional<QString>, QString> read() override {
    if (s_->broken) return std::unexpected(QString("no secret service"));
    return s_->token;
  }
  // The broken check comes before any change, so a refused write leaves the earlier token and the
  // count as they were.
  std::expected<void, QString> write(const QString& token) override {
    if (s_->broken) return std::unexpected(QString("no secret service"));
    s_->token = token;
    ++s_->writes;
    return {};
  }
  std::expected<void, QString> remove() override {
    if (s_->broken) return std::unexpected(QString("no secret service"));
    s_->token.reset();
    return {};
  }

 private:
  // Shared with the test, so the state can be read after the view model that owns this store has
  // been destroyed.
  std::shared_ptr<StoreState> s_;
};

// Builds the JSON an engine would answer on its status route. The defaults describe an engine
// without a cloud computer. Tests vary the folder, the cloud computer ID, the active flag and the
// LAN address; the other values are fixed, so tests can compare against them, such as the log
// folder "/logs dir".
QByteArray statusBody(const QString& targetDir, const QString& computerID = QString(), bool active = false,
                      const QString& lan = QStringLiteral("l")) {
  // An absent computerID is sent as an empty string and not left out. There is no
  // cloud_receive_enabled key here; a test that needs it adds it to the parsed object.
  QJsonObject o{{"status", "running"},     {"computer_name", "Box"},   {"service_name", "S"},
                {"lan_address", lan},     {"public_address", "p"},    {"target_dir", targetDir},
                {"log_dir", "/logs dir"}, {"pairing_code", "123456"}, {"media_count", 0},
                {"request_id", "r"},      {"cloud_computer_id", computerID}, {"cloud_active_computer", active}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Given to the view model in place of the machine's real name, so that the expected computer name
// is the same wherever the tests run.
const QString kHost = QStringLiteral("Test-Host");
// The relay address a view model shows when settings hold no cloudBaseURLText key. An empty value
// under that key counts as present and does not bring this default back.
const QString kDefaultBase = QStringLiteral("https://relay.default.example");

// One app run's surroundings: a settings file, a secure store, a chooser
// and an opener that outlive any number of view models.
struct Surroundings {
  // Must stay declared before settings: members are built in order, and the settings file path is
  // taken from this directory. In reverse, the settings object is destroyed before the directory
  // is removed.
  QTemporaryDir dir;
  QSettings settings{dir.filePath("Pipwren.conf"), QSettings::IniFormat};
  // Survives the view models made by model(), so a token saved by one is found by the next.
  std::shared_ptr<StoreState> store = std::make_shared<StoreState>();
  RecordingOpener opener;
  FixedChooser chooser;
  // Where the app's executable lies, for its pipwren.ini; none when empty.
  QString appDirectory;

  // The engine the app talks to: the one whose admin page is saved.
  void useEngine(const QUrl& engine) { settings.setValue("adminURLText", engine.toString() + "/admin"); }

  // Each call stands for one start of the app on the same surroundings. The view model keeps plain
  // pointers to settings, chooser and opener, so a Surroundings must outlive its models; the tests
  // declare it first for that reason. Settings and the token have to be filled in before the call
  // to be seen at start-up.
  std::unique_ptr<ServiceDashboardViewModel> model() {
    ServiceDashboardViewModel::Environment env;
    env.settings = &settings;
    env.tokenStore = std::make_unique<FakeTokenStore>(store);
    env.directoryAccess = &chooser;
    env.urlOpener = &opener;
    env.defaultCloudBaseURL = kDefaultBase;
    env.hostName = kHost;
    // With both directories empty, a test that does not set TIDEWELL_PROJECT_ROOT has no engine
    // program to start. startFailureShowsTheDescription depends on that.
    env.processOptions = ServiceProcessController::Options{.appDirectory = appDirectory, .checkoutDirectory = QString()};
    return std::make_unique<ServiceDashboardViewModel>(std::move(env));
  }
};

// A view model over engine, with its first status read done.
std::unique_ptr<ServiceDashboardViewModel> modelOver(Surroundings& s, const CannedServer& engine) {
  s.useEngine(engine.url());
  auto m = s.model();
  // QVERIFY cannot be used here, since on failure it returns without a value from the enclosing
  // function. qFatal ends the whole run instead.
  if (!runAction([&](auto done) { m->refreshStatus(done); })) qFatal("the status read did not end");
  return m;
}

// Stops the engine child and blocks until it is gone, so that no child outlives the test and the
// temporary directories it uses. Without a child it only calls stopService.
void stopAndWait(ServiceDashboardViewModel& m) {
  // Taken before stopService, so the wait below does not depend on what the controller still holds
  // afterwards. It is null if there is no process.
  QProcess* p = m.processController()->process();
  m.stopService();
  // The state is looked at first because waitForFinished also returns false for a process that has
  // already ended. A child that ignores the stop for 15 seconds is killed.
  if (p && p->state() != QProcess::NotRunning && !p->waitForFinished(15000)) {
    p->kill();
    p->waitForFinished(5000);
  }
}

QString errorText(const ServiceDashboardViewModel& m) { return m.lastError().value_or("<none>"); }

// Signs in as a@example.com with the given code; whether the action ended.
bool enableRemoteSyncWith(ServiceDashboardViewModel& m, const QString& code) {
  m.setRemoteEmail("a@example.com");
  m.setVerificationCode(code);
  // True only says that the callback ran. Whether the sign-in worked has to be read from lastError
  // or isSignedIn.
  return runAction([&](auto done) { m.enableRemoteSync(done); });
}

}  // namespace

// Qt Test runs each private slot as a test of its own, and a slot with a matching _data function
// once per table row. A failed check returns from the slot at once, so anything a later test could
// trip over has to be undone in cleanup() or before the first check.
class ServiceDashboardViewModelTest : public QObject {
  Q_OBJECT

  QTemporaryDir cwd_;

 private slots:
  // Moves to an empty directory, so that a lookup relative to the working directory cannot find
  // files of the tree the tests were started from.
  void initTestCase() { QVERIFY(QDir::setCurrent(cwd_.path())); }
  // Runs after each test, also when a check failed half-way. An engine script left in the variable
  // would otherwise be started by the next test.
  void cleanup() { qunsetenv("TIDEWELL_PROJECT_ROOT"); }

  // Settings and store are both empty, so each value seen here is a default.
  void firstLaunch() {
    Surroundings s;
    auto m = s.model();
    QCOMPARE(m->targetDir(), QString());
    QCOMPARE(m->statusText(), QString("未运行"));
    QCOMPARE(m->cloudComputerName(), kHost);
    QCOMPARE(m->cloudBaseURLText(), kDefaultBase);
    QVERIFY(!m->isServiceRunning() && !m->isSignedIn() && !m->canStartService());
    // With no admin address remembered there is no engine to ask: the action still ends, but
    // leaves no message, no status and no polling. Compare earlierEngineStillAnswers, where the
    // address is present.
    QVERIFY(runAction([&](auto done) { m->onAppear(done); }));
    QVERIFY(!m->lastError().has_value());
    QVERIFY(!m->serviceStatus().has_value());
    QVERIFY(!m->isPolling());
    // Nothing happens without a folder.
    m->startService();
    QVERIFY(!m->processController()->isRunning());
    // The text is still the idle one and not the start-failure text, so a start without a folder
    // is ignored and not treated as failed.
    QCOMPARE(m->statusText(), QString("未运行"));
  }

  // Every value is put in place before s.model(), as the view model reads them while it is being
  // built.
  void readsPersistedSettings() {
    Surroundings s;
    s.settings.setValue("targetDir", "/t");
    s.settings.setValue("adminURLText", "http://127.0.0.1:9/admin");
    s.settings.setValue("cloudBaseURLText", "");
    s.settings.setValue("remoteEmail", "a@example.com");
    // A user ID alone does not make a sign-in; it takes the token from the secure store as well.
    // engineReceivesWithoutTheAppsSignIn covers the half that lacks the token.
    s.settings.setValue("cloudUserID", "u1");
    s.settings.setValue("cloudComputerID", "c1");
    s.settings.setValue("cloudComputerName", "Named");
    s.store->token = "secret";
    auto m = s.model();
    QCOMPARE(m->targetDir(), QString("/t"));
    QCOMPARE(m->adminURLText(), QString("http://127.0.0.1:9/admin"));
    QCOMPARE(m->cloudBaseURLText(), QString(""));  // present though empty: no default
    QCOMPARE(m->remoteEmail(), QString("a@example.com"));
    QCOMPARE(m->cloudToken(), QString("secret"));
    QCOMPARE(m->cloudUserID(), QString("u1"));
    QCOMPARE(m->cloudComputerID(), QString("c1"));
    QCOMPARE(m->cloudComputerName(), QString("Named"));
    QVERIFY(m->isSignedIn());
    // The empty address is reported as invalid when it is needed, and the default does not step in
    // for it.
    QCOMPARE(m->cloudBaseURL().error(), DesktopError::cloudInvalidURL());
  }

  void tokenFromThePlainSettingsStore_data() {
    QTest::addColumn<bool>("broken");
    QTest::newRow("moves to the secure store") << false;
    QTest::newRow("secure store unavailable") << true;
  }
  // A token found in plain settings is used in both rows. What differs is where it lies
  // afterwards, which depends on whether the secure store accepts it.
  void tokenFromThePlainSettingsStore() {
    QFETCH(bool, broken);
    Surroundings s;
    s.settings.setValue("cloudToken", "old-token");
    s.settings.setValue("cloudUserID", "u1");
    s.store->broken = broken;
    auto m = s.model();
    QCOMPARE(m->cloudToken(), QString("old-token"));
    QVERIFY(m->isSignedIn());
    // Here the plain copy is the one saved copy. Removing it although the secure write failed
    // would sign the user out at the next start.
    if (broken) {
      // Left where it was; nothing new is written to plain settings.
      QCOMPARE(s.settings.value("cloudToken").toString(), QString("old-token"));
    } else {
      QCOMPARE(s.store->token, std::optional<QString>("old-token"));
      // The plain copy goes once the secure store has the token, so that it does not stay readable
      // in the settings file.
      QVERIFY(!s.settings.contains("cloudToken"));
      // The next run reads it from the secure store.
      auto next = s.model();
      QCOMPARE(next->cloudToken(), QString("old-token"));
    }
  }

  void engineBaseURL_data() {
    QTest::addColumn<QString>("admin");
    QTest::addColumn<QString>("base");  // empty: none
    QTest::newRow("scheme, host, port and path") << "http://127.0.0.1:8123/admin" << "http://127.0.0.1:8123";
    // An address without an explicit port gives no base at all; port 80 is not assumed.
    QTest::newRow("no port") << "http://127.0.0.1/admin" << "";
    QTest::newRow("no scheme") << "127.0.0.1:8123" << "";
    QTest::newRow("empty") << "" << "";
    // The bracket of the IPv6 host is not closed, so QUrl cannot parse it.
    QTest::newRow("not a URL") << "http://[::1" << "";
  }
  void engineBaseURL() {
    QFETCH(QString, admin);
    QFETCH(QString, base);
    Surroundings s;
    s.settings.setValue("adminURLText", admin);
    auto m = s.model();
    const auto got = m->engineBaseURL();
    QCOMPARE(got ? got->toString() : QString(), base);
  }

  void bannerPortWins() {
    Surroundings s;
    CheckoutRoot checkout;
    // The endless loop keeps the script alive like a real engine, so the controller counts it as
    // running until stopAndWait ends it.
    checkout.useScript("echo 'Listen address: 0.0.0.0:5173'\nwhile :; do sleep 0.2; done\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    s.settings.setValue("adminURLText", "http://127.0.0.1:8123/admin");
    s.settings.setValue("targetDir", "/t");
    auto m = s.model();
    m->startService();
    QCOMPARE(m->statusText(), QString("运行中"));
    // Output can arrive in pieces. Waiting for the line end makes sure the whole port number is
    // there and not just its first digits.
    QVERIFY(waitFor([&] { return m->processController()->lastOutput().endsWith('\n'); }));
    QCOMPARE(m->engineBaseURL()->toString(), QString("http://127.0.0.1:5173"));
    stopAndWait(*m);
  }

  void startFailureShowsTheDescription() {
    Surroundings s;
    s.settings.setValue("targetDir", "/t");
    auto m = s.model();
    // A folder is enough for the start to be allowed. That the engine program is missing shows
    // only when the start is tried.
    QVERIFY(m->canStartService());
    m->startService();
    QCOMPARE(m->statusText(), QString("启动失败"));
    QCOMPARE(errorText(*m), QString("服务程序不存在，请先构建电脑服务端。"));
    // A failed start must not leave the timer running, since there is no engine to ask.
    QVERIFY(!m->isPolling());
  }

  // The app was restarted while an engine from an earlier run is still up. There is no child
  // process, so all knowledge of the engine comes through the saved admin address and its status
  // answers.
  void earlierEngineStillAnswers() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/engine dir", "c7"));
    Surroundings s;
    s.useEngine(engine.url());
    // Differs from the folder the engine reports on purpose: the engine's "/engine dir" replaces
    // "/mine", both in the view model and in the saved settings.
    s.settings.setValue("targetDir", "/mine");
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->onAppear(done); }));
    QVERIFY(m->serviceStatus().has_value());
    QCOMPARE(m->statusText(), QString("运行中"));
    QCOMPARE(m->targetDir(), QString("/engine dir"));
    QCOMPARE(m->cloudComputerID(), QString("c7"));
    QCOMPARE(s.settings.value("cloudComputerID").toString(), QString("c7"));
    QCOMPARE(s.settings.value("targetDir").toString(), QString("/engine dir"));
    QCOMPARE(m->adminURLText(), engine.url().toString() + "/admin");
    QVERIFY(m->isPolling());
    // Running through the status: start does nothing.
    QVERIFY(!m->canStartService());
    m->startService();
    QVERIFY(!m->processController()->isRunning());
    // Polling reads again after 2 seconds; stop ends it.
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") >= 3; }, 10000));
    // With no child to end, stopping means forgetting the engine: the status, the polling and the
    // saved admin address go. Were the address kept, the next read would find the engine again.
    m->stopService();
    QVERIFY(!m->isPolling());
    QVERIFY(!m->serviceStatus().has_value());
    QCOMPARE(m->adminURLText(), QString());
    QVERIFY(!s.settings.contains("adminURLText"));
    QCOMPARE(m->statusText(), QString("未运行"));
    const int reads = engine.count("/api/v1/status");
    // Longer than one 2-second interval, so a timer that was still running would raise the count.
    QTest::qWait(2500);
    QCOMPARE(engine.count("/api/v1/status"), reads);

    // Opening folders.
    m->openLogDirectory();  // no status: nothing
    // The target folder is known without a status because it was taken over into the app's own
    // settings, while the log folder comes from the status alone. So exactly one URL is opened.
    m->openTargetDirectory();
    QCOMPARE(s.opener.opened, QList<QUrl>{QUrl::fromLocalFile("/engine dir")});
  }

  void failedStatusRead() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    Surroundings s;
    s.useEngine(engine.url());
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    QVERIFY(m->serviceStatus().has_value());
    // Setting the route again replaces the earlier answer, so the same engine now fails.
    engine.route("/api/v1/status", 500, "{}");
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    // No child of ours runs: the status goes.
    QVERIFY(!m->serviceStatus().has_value());
    QCOMPARE(m->statusText(), QString("未运行"));
    // The message is a prefix naming the action, followed by the description of the error. The
    // other actions build theirs in the same way.
    QCOMPARE(errorText(*m),
             QString("状态读取失败：电脑服务响应无效。"));
  }

  void chooseFolder() {
    Surroundings s;
    auto m = s.model();
    // The chooser has no answer yet, which is how a cancelled dialog looks.
    m->chooseTargetDirectory();  // cancelled
    QCOMPARE(m->targetDir(), QString());
    s.chooser.answer = "/chosen";
    // Created after the cancelled choice, so it counts only what choosing "/chosen" causes: one
    // signal.
    QSignalSpy spy(m.get(), &ServiceDashboardViewModel::targetDirChanged);
    m->chooseTargetDirectory();
    QCOMPARE(m->targetDir(), QString("/chosen"));
    QCOMPARE(s.settings.value("targetDir").toString(), QString("/chosen"));
    QCOMPARE(spy.count(), 1);
    QVERIFY(m->canStartService());
    // The chooser opens at the current folder when it exists, else at home.
    s.chooser.answer = s.dir.path();
    m->chooseTargetDirectory();
    m->chooseTargetDirectory();
    // Four calls, with these folders current before each: none, none, "/chosen", and the temporary
    // directory. The first two have nothing to open at and "/chosen" does not exist, so three
    // times it is home; only the fourth call finds an existing folder.
    QCOMPARE(s.chooser.startDirectories,
             (QStringList{QDir::homePath(), QDir::homePath(), QDir::homePath(), s.dir.path()}));
  }

  // A message from the user's own action outlives status reads, successful
  // or failed, until the user dismisses it; a failed read's own message
  // clears with the next good read.
  void messagesStayUntilTheUserActs() {
    FakeRelay relay;
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    engine.route("/admin/reset-binding", 303, "");
    Surroundings s;
    s.useEngine(engine.url());
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    m->setCloudBaseURLText(relay.url().toString());
    // A wrong code is an easy way to get a message that comes from a user action and not from a
    // status read.
    QVERIFY(enableRemoteSyncWith(*m, "000000"));
    const QString wrongCode = errorText(*m);
    QVERIFY(wrongCode.startsWith("远程同步开启失败："));
    QVERIFY(!m->lastErrorIsFromStatusRead());
    m->startStatusPolling();
    // One read came from refreshStatus above, so three means that at least two polls have asked
    // since the message appeared.
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") >= 3; }));
    QCOMPARE(errorText(*m), wrongCode);
    engine.route("/api/v1/status", 500, "{}");
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    // The failed read does not replace the user's message with its own. After the dismissal below,
    // the same failing route does show one.
    QCOMPARE(errorText(*m), wrongCode);

    m->dismissMessage();
    QVERIFY(!m->lastError().has_value());
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    QVERIFY(errorText(*m).startsWith("状态读取失败："));
    // This flag records where the message came from, and it decides whether the next good read may
    // clear it.
    QVERIFY(m->lastErrorIsFromStatusRead());
    engine.route("/api/v1/status", 200, statusBody("/t"));
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    QVERIFY(!m->lastError().has_value());

    // The binding-reset notice stays through the polls too.
    QVERIFY(runAction([&](auto done) { m->resetPhoneBinding(done); }));
    QCOMPARE(errorText(*m), QString("手机绑定已重置。请在手机端重新输入配对码连接。"));
    const int reads = engine.count("/api/v1/status");
    // Two more reads are waited for, so that the notice is checked against polling and not just
    // right after the reset.
    QVERIFY(waitFor([&] { return engine.count("/api/v1/status") >= reads + 2; }));
    QCOMPARE(errorText(*m), QString("手机绑定已重置。请在手机端重新输入配对码连接。"));
    m->stopService();
  }

  // The relay address: saved by the user and changed with validation, unless
  // an administrator's pipwren.ini beside the app sets it.
  void relayAddress() {
    Surroundings s;
    s.settings.setValue("cloudBaseURLText", "https://saved.example");
    auto m = s.model();
    QCOMPARE(m->cloudBaseURLText(), QString("https://saved.example"));
    QVERIFY(!m->isCloudBaseURLPinned());
    QVERIFY(m->canChangeCloudBaseURL());
    // One case for each reason to refuse: empty, no scheme, a scheme other than http or https, and
    // no host.
    for (const char* bad : {"", "relay.example", "ftp://relay.example", "https://"}) {
      const auto refused = m->changeCloudBaseURL(bad);
      QVERIFY2(!refused, bad);
      QCOMPARE(refused.error().description(), QString("Cloud 地址无效。"));
    }
    // Refused addresses leave the current one in place.
    QCOMPARE(m->cloudBaseURLText(), QString("https://saved.example"));
    // Surrounding spaces are cut off before the check, so a pasted address works, and the trimmed
    // form is the one saved.
    QVERIFY(m->changeCloudBaseURL("  http://127.0.0.1:8080  "));
    QCOMPARE(m->cloudBaseURLText(), QString("http://127.0.0.1:8080"));
    QCOMPARE(s.settings.value("cloudBaseURLText").toString(), QString("http://127.0.0.1:8080"));
    // Signed in, the address belongs to the account: it stays.
    s.store->token = "tok";
    s.settings.setValue("cloudUserID", "u1");
    // The new model reads the token and user ID set just above; m was built before them and still
    // counts as signed out.
    QVERIFY(!s.model()->canChangeCloudBaseURL());

    // An administrator's file overrides the saved address, and keeps it.
    QTemporaryDir app;
    QSettings ini(app.filePath("pipwren.ini"), QSettings::IniFormat);
    ini.setValue("PipwrenCloudBaseURL", "https://admin.example");
    // QSettings delays its writes. Without sync() the file might not be there yet when the next
    // model looks for it.
    ini.sync();
    s.appDirectory = app.path();
    // Signs out first. Otherwise the sign-in alone would make canChangeCloudBaseURL false and the
    // check of the pinned address would prove nothing.
    s.store->token.reset();
    auto pinned = s.model();
    QCOMPARE(pinned->cloudBaseURLText(), QString("https://admin.example"));
    QVERIFY(pinned->isCloudBaseURLPinned());
    QVERIFY(!pinned->canChangeCloudBaseURL());
    QVERIFY(!pinned->changeCloudBaseURL("https://other.example"));
    QCOMPARE(pinned->cloudBaseURLText(), QString("https://admin.example"));
    QCOMPARE(s.settings.value("cloudBaseURLText").toString(), QString("http://127.0.0.1:8080"));

    // Installed, the administrator's file is Tidewell/pipwren.ini of the XDG
    // configuration directories (/etc/xdg), and wins over one beside the app.
    QTemporaryDir empty, etc;
    QVERIFY(QDir(etc.path()).mkpath("Tidewell"));
    QSettings system(etc.filePath("Tidewell/pipwren.ini"), QSettings::IniFormat);
    system.setValue("PipwrenCloudBaseURL", "https://etc.example");
    system.sync();
    // The file is in the last of three entries. The search has to pass a directory without the
    // file and a relative path, which the XDG specification says to ignore, before it gets there.
    qputenv("XDG_CONFIG_DIRS", (empty.path() + ":relative:" + etc.path()).toUtf8());
    // Both addresses are read before the variable is unset and compared afterwards. cleanup() does
    // not reset XDG_CONFIG_DIRS, so a check that failed in between would leave it set for the
    // later tests.
    const QString fromEtc = s.model()->cloudBaseURLText();
    // Without the file beside the app, the system file has to be found by itself; before this line
    // both existed and the system one won.
    s.appDirectory.clear();
    const QString withoutAppFile = s.model()->cloudBaseURLText();
    qunsetenv("XDG_CONFIG_DIRS");
    QCOMPARE(fromEtc, QString("https://etc.example"));
    QCOMPARE(withoutAppFile, QString("https://etc.example"));
  }

  // A folder or page that nothing can open is named in the message line.
  void openingFailsVisibly() {
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/engine dir"));
    Surroundings s;
    s.useEngine(engine.url());
    // The opener still records each URL but reports that it could not be opened, so the test sees
    // both what was tried and what the user is told.
    s.opener.works = false;
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    m->openTargetDirectory();
    QCOMPARE(errorText(*m), QString("无法打开保存目录，请在文件管理器中打开：/engine dir"));
    m->openLogDirectory();
    QCOMPARE(errorText(*m), QString("无法打开日志目录，请在文件管理器中打开：/logs dir"));
    m->openAdminPage();
    // The message carries the full address, so the user can open the page by hand.
    QCOMPARE(errorText(*m), "无法打开管理页面，请在浏览器中打开：" + engine.url().toString() + "/admin");
    QCOMPARE(s.opener.opened.size(), 3);
    QCOMPARE(s.opener.opened[2], QUrl(engine.url().toString() + "/admin"));
    s.opener.works = true;
    // Clears the message of the failed attempts first, so that the check below shows that a
    // successful open adds none.
    m->dismissMessage();
    m->openTargetDirectory();
    QVERIFY(!m->lastError().has_value());
  }

  // The LAN address as a phone needs it: with the engine's port.
  void lanAddressWithPort_data() {
    QTest::addColumn<QString>("lan");
    QTest::addColumn<QString>("shown");  // %1: the engine's port
    QTest::newRow("ipv4") << "192.168.1.20" << "192.168.1.20:%1";
    // An IPv6 address contains colons itself, so it has to go into brackets before a port can
    // follow.
    QTest::newRow("ipv6") << "fe80::1" << "[fe80::1]:%1";
    // An address that brings its own port is shown as it is; the engine's port is not added a
    // second time.
    QTest::newRow("with port") << "10.0.0.2:5173" << "10.0.0.2:5173";
  }
  void lanAddressWithPort() {
    QFETCH(QString, lan);
    QFETCH(QString, shown);
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t", QString(), false, lan));
    Surroundings s;
    s.useEngine(engine.url());
    auto m = s.model();
    // Before the first status there is no address to show, only a dash.
    QCOMPARE(m->lanAddressText(), QString("-"));
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    // The engine gets its port at run time, so the table holds a marker for it. arg() is skipped
    // for the row without the marker, because Qt warns when there is nothing to replace.
    QCOMPARE(m->lanAddressText(), shown.contains("%1") ? shown.arg(engine.url().port()) : shown);
  }

  void requestCode_data() {
    QTest::addColumn<QString>("base");     // "relay": the fake relay
    QTest::addColumn<int>("scriptStatus");  // 0: no script
    QTest::addColumn<QString>("error");     // empty: success
    QTest::newRow("success") << "relay" << 0 << "";
    QTest::newRow("invalid address") << "" << 0 << "验证码获取失败：Cloud 地址无效。";
    // When the relay explains itself in an error object, its own message is shown after the
    // prefix.
    QTest::newRow("service error") << "relay" << 400 << "验证码获取失败：请输入有效邮箱";
    // The body "busy" is not an error object, so there is no message to take over and the HTTP
    // status is shown instead.
    QTest::newRow("plain 503") << "relay" << 503 << "验证码获取失败：Cloud HTTP 状态码异常：503。";
  }
  void requestCode() {
    QFETCH(QString, base);
    QFETCH(int, scriptStatus);
    QFETCH(QString, error);
    FakeRelay relay;
    if (scriptStatus == 400) relay.script("request_code", 400, R"({"error":{"code":"invalid_email","message":"请输入有效邮箱"}})", true);
    if (scriptStatus == 503) relay.script("request_code", 503, "busy");
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    Surroundings s;
    s.useEngine(engine.url());
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    // This setter takes any text, even an empty one, unlike changeCloudBaseURL. The invalid
    // address therefore shows up only when the request is made.
    m->setCloudBaseURLText(base == "relay" ? relay.url().toString() : base);
    QVERIFY(!m->canRequestCode());  // no e-mail yet
    m->setRemoteEmail("a@example.com");
    QVERIFY(m->canRequestCode());
    QSignalSpy flag(m.get(), &ServiceDashboardViewModel::isRequestingCodeChanged);
    QVERIFY(runAction([&](auto done) { m->requestVerificationCode(done); }));
    QVERIFY(!m->isRequestingCode());
    // Once on and once off. This holds for the invalid address too, so a button bound to the flag
    // cannot stay disabled after a failure.
    QCOMPARE(flag.count(), 2);
    if (error.isEmpty()) {
      QVERIFY(!m->lastError().has_value());
      QCOMPARE(m->devCode(), QString("123456"));
      // The e-mail and the relay address are saved only after the relay accepted the request. A
      // mistyped address is not remembered, as the other branch checks.
      QCOMPARE(s.settings.value("remoteEmail").toString(), QString("a@example.com"));
      QCOMPARE(s.settings.value("cloudBaseURLText").toString(), relay.url().toString());
    } else {
      QCOMPARE(errorText(*m), error);
      QVERIFY(!s.settings.contains("remoteEmail"));
    }
  }

  // A relay that takes the connection and never answers: the code request
  // gives up within 20 s with a Chinese message; a sign-in waiting on it can
  // be cancelled, and leaves no message and no sign-in behind.
  void silentRelay() {
    CannedServer relay;
    relay.stayQuiet();
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    Surroundings s;
    auto m = modelOver(s, engine);
    m->setCloudBaseURLText(relay.url().toString());
    m->setRemoteEmail("a@example.com");
    // The wait is one second longer than the 20-second limit, so the action's own timeout has to
    // end it.
    QVERIFY(runAction([&](auto done) { m->requestVerificationCode(done); }, 21000));
    QCOMPARE(errorText(*m), "验证码获取失败：" + timedOutText());

    m->setVerificationCode("123456");
    bool ended = false;
    // Called directly and not through runAction, since the test has to act while the request is
    // still open.
    m->enableRemoteSync([&] { ended = true; });
    QVERIFY(m->canCancelRemoteRequest());
    // The first request is the code request that timed out, the second belongs to this sign-in.
    // Waiting for it makes sure that a request already sent is cancelled.
    QVERIFY(waitFor([&] { return relay.requests().size() == 2; }));
    m->cancelRemoteRequest();
    QVERIFY(waitFor([&] { return ended; }));
    QVERIFY(!m->isEnablingRemoteSync());
    QVERIFY(!m->canCancelRemoteRequest());
    // The timeout message from the first half is gone as well, so nothing is left that could be
    // taken for a result of the cancelled sign-in.
    QVERIFY(!m->lastError().has_value());
    QVERIFY(!m->isSignedIn());
    QVERIFY(!s.settings.contains("cloudUserID"));
  }

  void signInWithoutAnEngine() {
    // The engine child runs but has not announced a port, and no address is
    // remembered: the code check succeeds, the activation cannot.
    FakeRelay relay;
    CheckoutRoot checkout;
    // The child stays alive but prints no listen address, so there is a running service without a
    // known port.
    checkout.useScript("while :; do sleep 0.2; done\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    Surroundings s;
    s.settings.setValue("targetDir", "/t");
    s.settings.setValue("cloudUserID", "old-user");  // half signed in earlier
    auto m = s.model();
    m->startService();
    QVERIFY(m->isServiceRunning());
    m->setCloudBaseURLText(relay.url().toString());
    m->setRemoteEmail("a@example.com");
    m->setVerificationCode("123456");
    QVERIFY(m->canEnableRemoteSync());
    QVERIFY(runAction([&](auto done) { m->enableRemoteSync(done); }));
    QCOMPARE(errorText(*m), QString("远程同步开启失败：电脑接收端未激活：主服务未运行"));
    QCOMPARE(m->cloudToken(), QString());
    // The sign-in is undone completely when the activation fails: the ID from before comes back in
    // the view model and in settings, and the new token is kept nowhere.
    QCOMPARE(m->cloudUserID(), QString("old-user"));
    QCOMPARE(s.settings.value("cloudUserID").toString(), QString("old-user"));
    QVERIFY(!s.store->token.has_value());
    // The relay accepted the code, so it is used up and cleared although the action failed.
    // wrongCode shows the other case, where it stays for the user to correct.
    QCOMPARE(m->verificationCode(), QString());
    QVERIFY(!m->isEnablingRemoteSync());
    QCOMPARE(s.settings.value("remoteEmail").toString(), QString("a@example.com"));
    stopAndWait(*m);
  }

  void wrongCode() {
    FakeRelay relay;
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    Surroundings s;
    auto m = modelOver(s, engine);
    m->setCloudBaseURLText(relay.url().toString());
    QVERIFY(enableRemoteSyncWith(*m, "000000"));
    QVERIFY(errorText(*m).startsWith("远程同步开启失败："));
    QCOMPARE(m->verificationCode(), QString("000000"));  // kept: the check failed
    QVERIFY(!m->isSignedIn());
    // The relay checks the code first. The engine is not contacted when that check fails.
    QCOMPARE(engine.count("/api/v1/cloud-receive"), 0);
  }

  void activationRefusedByTheEngine() {
    FakeRelay relay;
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    // The error object has a code but no message, so the user sees the general text for a bad
    // engine answer.
    engine.route("/api/v1/cloud-receive", 502, R"({"error":{"code":"cloud_receive_setup_failed"}})");
    Surroundings s;
    s.useEngine(engine.url());
    s.settings.setValue("targetDir", "/t");
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    m->setCloudBaseURLText(relay.url().toString());
    QVERIFY(enableRemoteSyncWith(*m, "123456"));
    QCOMPARE(errorText(*m),
             QString("远程同步开启失败：电脑服务响应无效。"));
    QVERIFY(!m->isSignedIn());
    // The relay had already issued a token. It must not be saved as long as the engine does not
    // receive with it, or the next start would count as signed in.
    QVERIFY(!s.store->token.has_value());
    QVERIFY(!s.settings.contains("cloudUserID"));
  }

  void secureStoreUnavailableKeepsTheTokenInMemory() {
    FakeRelay relay;
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t", "c5"));
    engine.route("/api/v1/cloud-receive", 200, R"({"status":"enabled","cloud_computer_id":"c5"})");
    Surroundings s;
    // Set before the model is built, so the store fails from the first read on.
    s.store->broken = true;
    s.useEngine(engine.url());
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    // An unreadable store alone gives no notice. It appears once there is a token that cannot be
    // saved.
    QVERIFY(!m->secureStoreNotice().has_value());
    m->setCloudBaseURLText(relay.url().toString());
    m->setRemoteEmail("a@example.com");
    m->setVerificationCode("123456");
    QSignalSpy notices(m.get(), &ServiceDashboardViewModel::secureStoreNoticeChanged);
    QVERIFY(runAction([&](auto done) { m->enableRemoteSync(done); }));
    // The sign-in counts as successful: a token that cannot be saved leads to a notice, not to an
    // error.
    QVERIFY2(!m->lastError().has_value(), qPrintable(errorText(*m)));
    QVERIFY(m->isSignedIn());
    QCOMPARE(m->secureStoreNotice(), std::optional<QString>(secureStoreUnavailableNotice()));
    QCOMPARE(notices.count(), 1);
    QCOMPARE(m->cloudComputerID(), QString("c5"));
    // Never in plain settings or in any file of ours.
    s.settings.sync();
    QVERIFY(!s.settings.contains("cloudToken"));
    QFile conf(s.settings.fileName());
    QVERIFY(conf.open(QIODevice::ReadOnly));
    // Searches the raw bytes of the file, so the token would be noticed under any key and not just
    // under cloudToken.
    QVERIFY(!conf.readAll().contains(m->cloudToken().toUtf8()));
    // The engine got the token for this run.
    QJsonObject sent;
    // Keeps the last matching request if there are several.
    for (const auto& r : engine.requests()) {
      if (r.path == "/api/v1/cloud-receive") sent = jsonOf(r.body);
    }
    QCOMPARE(sent["cloud_token"].toString(), m->cloudToken());
    QCOMPARE(sent["cloud_computer_name"].toString(), kHost);

    // Told once per run.
    QVERIFY(runAction([&](auto done) { m->disableRemoteSync(done); }));
    QVERIFY(!m->isSignedIn());
    m->setVerificationCode("123456");
    QVERIFY(runAction([&](auto done) { m->enableRemoteSync(done); }));
    QVERIFY(m->isSignedIn());
    // The second sign-in meets the same broken store but sends no further signal, so the user is
    // not interrupted again.
    QCOMPARE(notices.count(), 1);
  }

  // No secure store: the token the engine saved cannot come back to the app
  // after a restart, yet the engine still receives with it. The card follows
  // the engine, a Chinese notice says why, and switching off works.
  void engineReceivesWithoutTheAppsSignIn() {
    CannedServer engine;
    QJsonObject status = jsonOf(statusBody("/t", "c5", true));
    // statusBody does not know this key, so its JSON is parsed, extended and written again.
    status["cloud_receive_enabled"] = true;
    engine.route("/api/v1/status", 200, QJsonDocument(status).toJson(QJsonDocument::Compact));
    engine.route("/api/v1/cloud-receive", 200, R"({"status":"disabled"})");
    Surroundings s;
    s.store->broken = true;
    // The user ID survived the restart in plain settings, but the token could not, so the app
    // itself is not signed in.
    s.settings.setValue("cloudUserID", "u1");
    s.useEngine(engine.url());
    auto m = s.model();
    QVERIFY(!m->isSignedIn());
    // Before the first status the app knows nothing of the engine's receiving, and there is no
    // sign-in of its own to switch off.
    QVERIFY(!m->canDisableRemoteSync());
    QVERIFY(runAction([&](auto done) { m->refreshStatus(done); }));
    QVERIFY(m->isCloudReceiveOn());
    QVERIFY(m->canDisableRemoteSync());
    QCOMPARE(m->secureStoreNotice(), std::optional<QString>(engineKeepsCloudReceiveNotice()));
    // There is no token to ask the relay with, yet the callback still has to run, or the caller
    // would wait for ever before switching off.
    QVERIFY(runAction([&](auto done) { m->abandonPendingQuietly(done); }));
    QVERIFY(runAction([&](auto done) { m->disableRemoteSync(done); }));
    QVERIFY2(!m->lastError().has_value(), qPrintable(errorText(*m)));
    QJsonObject sent;
    for (const auto& r : engine.requests()) {
      if (r.path == "/api/v1/cloud-receive") sent = jsonOf(r.body);
    }
    // Switching off sends this one field and no account data, so it works without a token.
    QCOMPARE(sent, QJsonObject({{"enabled", false}}));
    QVERIFY(!s.settings.contains("cloudUserID"));

    // With a secure store that works, an engine that receives without the
    // app's sign-in is simply shown: no notice.
    Surroundings kept;
    kept.useEngine(engine.url());
    auto other = kept.model();
    QVERIFY(runAction([&](auto done) { other->refreshStatus(done); }));
    QVERIFY(other->canDisableRemoteSync());
    QVERIFY(!other->secureStoreNotice().has_value());
  }

  void oneShotsWithoutAnEngine_data() {
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("error");
    // The script exits with 1 and prints nothing, so a fixed text stands where the reason would
    // be.
    QTest::newRow("switch off fails silently") << false << "exit 1\n" << "关闭远程同步失败：关闭远程同步失败，请重试。";
    QTest::newRow("switch off") << false << "exit 0\n" << "<none>";
    QTest::newRow("reset") << true << "exit 0\n" << "手机绑定已重置。请在手机端重新输入配对码连接。";
    // What the engine wrote to its error output is added at the end, so the user sees the reason.
    QTest::newRow("reset fails") << true << "echo 'no index' >&2\nexit 1\n" << "重置手机绑定失败：重置手机绑定失败，请重试：no index";
  }
  void oneShotsWithoutAnEngine() {
    QFETCH(bool, reset);
    QFETCH(QString, script);
    QFETCH(QString, error);
    CheckoutRoot checkout;
    // Writes the arguments to a file beside the script before the row's own commands run, so they
    // are recorded even when it exits with 1. It appends, so a second start would add a line and
    // fail the comparison below.
    checkout.useScript("echo \"$*\" >> \"$(dirname \"$0\")/args\"\n" + script);
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    Surroundings s;
    s.settings.setValue("targetDir", "/t");
    s.settings.setValue("cloudUserID", "u1");
    s.settings.setValue("cloudComputerID", "c1");
    s.store->token = "tok";
    auto m = s.model();
    // Any text will do; it is there so that clearing it on sign-out can be seen.
    m->setVerificationCode("1");
    QVERIFY(runAction([&](auto done) { reset ? m->resetPhoneBinding(done) : m->disableRemoteSync(done); }));
    QCOMPARE(errorText(*m), error);
    QFile args(QFileInfo(checkout.engine()).path() + "/args");
    QVERIFY(args.open(QIODevice::ReadOnly));
    // The reset names the target folder, while switching off needs no folder at all.
    QCOMPARE(QString::fromUtf8(args.readAll()).trimmed(),
             QString(reset ? "--target-dir /t --reset-binding" : "--disable-cloud-receive"));
    // Only a switch-off that worked signs out. After a failure the token and IDs stay, so the user
    // can try again; a reset does not touch the sign-in.
    const bool signedOut = !reset && error == "<none>";
    QCOMPARE(m->isSignedIn(), !signedOut);
    if (signedOut) {
      QVERIFY(!s.store->token.has_value());
      QVERIFY(!s.settings.contains("cloudUserID") && !s.settings.contains("cloudComputerID"));
      QCOMPARE(m->cloudComputerID(), QString());
      QCOMPARE(m->verificationCode(), QString());
    }
    if (reset) QCOMPARE(m->statusText(), QString("未运行"));
  }

  void resetThroughTheEngine_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    // The redirect itself is the engine's sign of success.
    QTest::newRow("303") << 303 << "手机绑定已重置。请在手机端重新输入配对码连接。";
    QTest::newRow("500") << 500 << "重置手机绑定失败：电脑服务响应无效。";
  }
  void resetThroughTheEngine() {
    QFETCH(int, status);
    QFETCH(QString, message);
    CannedServer engine;
    engine.route("/api/v1/status", 200, statusBody("/t"));
    engine.route("/admin/reset-binding", status, "");
    Surroundings s;
    s.useEngine(engine.url());
    auto m = s.model();
    QVERIFY(runAction([&](auto done) { m->resetPhoneBinding(done); }));
    QCOMPARE(errorText(*m), message);
    // No read was made before the reset, so the single one counted here follows its success, and
    // it has been sent by the time the action ends. After a failure there is none.
    QCOMPARE(engine.count("/api/v1/status"), status == 303 ? 1 : 0);
  }

  void installID_data() {
    QTest::addColumn<QByteArray>("content");  // "-": no file
    QTest::addColumn<bool>("writes");
    QTest::addColumn<bool>("fails");
    QTest::newRow("no file") << QByteArray("-") << true << false;
    QTest::newRow("empty file") << QByteArray("") << true << false;
    // Keys the app does not know have to survive, nested values and null included. A pairing code
    // with a leading zero must stay a string.
    QTest::newRow("other keys kept") << QByteArray(R"({"pairing_code":"012345","listen_port":8080,"zeta":[1,{"a":null}]})")
                                     << true << false;
    QTest::newRow("an ID already") << QByteArray(R"({"desktop_install_id":"desktop_x","b":1})") << false << false;
    QTest::newRow("an empty ID") << QByteArray(R"({"desktop_install_id":""})") << true << false;
    // Valid JSON that is not an object holds no keys to keep, so it is replaced by an object with
    // just the ID.
    QTest::newRow("JSON of another kind") << QByteArray("[1,2]") << true << false;
    // A file that cannot be parsed may still hold the user's pairing data. The call fails and
    // leaves it alone.
    QTest::newRow("not JSON") << QByteArray("{pairing") << false << true;
  }
  void installID() {
    QFETCH(QByteArray, content);
    QFETCH(bool, writes);
    QFETCH(bool, fails);
    QTemporaryDir home;
    const QString path = home.filePath(".tidewell/config.json");
    if (content != "-") {
      QVERIFY(QDir(home.path()).mkpath(".tidewell"));
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    const auto result = ensureDesktopInstallID(home.path());
    QCOMPARE(result.has_value(), !fails);
    QFile f(path);
    if (content == "-" || writes || fails) {
      if (!f.exists()) QFAIL("no file");
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    // Covers both the ID that exists and the unreadable file: the bytes must be unchanged, and
    // there is no new ID to look at.
    if (!writes) {
      QCOMPARE(after, content);
      return;
    }
    const QJsonObject o = jsonOf(after);
    const QString id = o["desktop_install_id"].toString();
    QVERIFY(QRegularExpression("^desktop_[0-9a-f]{32}$").match(id).hasMatch());
    const QJsonObject before = jsonOf(content);
    for (auto it = before.begin(); it != before.end(); ++it) {
      if (it.key() != "desktop_install_id") QCOMPARE(o[it.key()], it.value());
    }
    // Counts the keys, so nothing extra can slip in. The file with three other keys ends with 3 +
    // 1 = 4, while the empty ID is replaced in place and stays at 1 + 0 = 1.
    QCOMPARE(o.size(), before.size() + (before.contains("desktop_install_id") ? 0 : 1));
    struct stat st{};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask removes the file type bits from st_mode. Rows with an existing file were created by
    // a plain QFile, so the owner-only mode has to come from the write under test.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    // A second start-up leaves the file as it is.
    QVERIFY(ensureDesktopInstallID(home.path()));
    QFile again(path);
    QVERIFY(again.open(QIODevice::ReadOnly));
    // Comparing the bytes also shows that no second ID is generated, which would make the same
    // computer look like a new one.
    QCOMPARE(again.readAll(), after);
  }

  void installIDFailures() {
    QTemporaryDir home;
    // The directory is created owner-only; a failed random source writes nothing.
    const auto failed = ensureDesktopInstallID(home.path(), [](unsigned char*, std::size_t) { return false; });
    QVERIFY(!failed);
    struct stat st{};
    QCOMPARE(::stat(QFile::encodeName(home.filePath(".tidewell")).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    // The directory is left behind, but no file without a valid ID.
    QVERIFY(!QFile::exists(home.filePath(".tidewell/config.json")));
    // A file where the directory belongs.
    QTemporaryDir blocked;
    // A plain file under the name .tidewell makes it impossible to create the directory.
    QFile f(blocked.filePath(".tidewell"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(!ensureDesktopInstallID(blocked.path()));
    // Has to be announced before the call. Qt Test also fails the test if the expected warning
    // does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Failed to ensure desktop_install_id: "));
    // This variant returns nothing to check: the failure is logged and the app start goes on.
    ensureDesktopInstallIDOrLog(blocked.path());
  }

  // Works on .tidewell/config.json below the home directory of the test process, because the app
  // and the real engine have to meet in the same file there. The steps build on each other:
  // folder, start, sign-in, abandon, switch-off, reset, stop.
  void endToEnd() {
    // The app's first start: the installation ID before anything else, and
    // an engine that starts on the file the app created.
    QVERIFY(ensureDesktopInstallID(QDir::homePath()));
    // Remembered from before the engine starts, to compare with the file after the engine has
    // written to it and with what the relay is told.
    const QString installID = jsonOf([] {
      QFile f(QDir::homePath() + "/.tidewell/config.json");
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    }())["desktop_install_id"].toString();

    FakeRelay relay;
    CheckoutRoot checkout;
    checkout.linkRealEngine();
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    QTemporaryDir target;
    Surroundings s;
    auto m = s.model();
    s.chooser.answer = target.path();
    m->chooseTargetDirectory();
    m->setCloudBaseURLText(relay.url().toString());
    m->startService();
    QVERIFY2(m->processController()->isRunning(), qPrintable(errorText(*m)));
    QVERIFY(m->isPolling());
    // The test does not ask for a status itself, so this one has to come from the polling that
    // startService began.
    QVERIFY2(waitFor([&] { return m->serviceStatus().has_value(); }, 20000),
             qPrintable(errorText(*m) + " / " + m->processController()->lastError().value_or("")));
    QCOMPARE(m->serviceStatus()->targetDir, target.path());
    QVERIFY(m->adminURLText().endsWith("/admin"));
    QCOMPARE(s.settings.value("adminURLText").toString(), m->adminURLText());
    const QJsonObject config = jsonOf([] {
      QFile f(QDir::homePath() + "/.tidewell/config.json");
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    }());
    // Both writers share the file: the ID from the app must survive the engine adding its pairing
    // code.
    QCOMPARE(config["desktop_install_id"].toString(), installID);
    QCOMPARE(config["pairing_code"].toString(), m->serviceStatus()->pairingCode);

    // Sign in and switch cloud receiving on.
    m->setRemoteEmail("e2e@example.com");
    QVERIFY(runAction([&](auto done) { m->requestVerificationCode(done); }));
    QCOMPARE(m->devCode(), QString("123456"));
    m->setVerificationCode(m->devCode());
    // The longer limit leaves room for the whole chain: the relay checks the code, then the real
    // engine registers the computer.
    QVERIFY(runAction([&](auto done) { m->enableRemoteSync(done); }, 60000));
    QVERIFY2(!m->lastError().has_value(), qPrintable(errorText(*m)));
    QVERIFY(m->isSignedIn());
    QVERIFY(!m->cloudComputerID().isEmpty());
    QCOMPARE(s.settings.value("cloudComputerID").toString(), m->cloudComputerID());
    QCOMPARE(s.store->token, std::optional<QString>(m->cloudToken()));
    QVERIFY(!s.settings.contains("cloudToken"));
    QCOMPARE(s.settings.value("cloudUserID").toString(), m->cloudUserID());
    // The flag arrives with a later status read, so it is waited for. The status is tested first
    // because reading an empty optional is undefined behaviour.
    QVERIFY(waitFor([&] { return m->serviceStatus() && m->serviceStatus()->cloudActiveComputer; }, 20000));
    QVERIFY(m->serviceStatus()->cloudReceiveEnabled);
    // One sign-in must lead to one registration, made by the engine with the app's installation
    // ID.
    QCOMPARE(relay.calls("register").size(), 1);
    const QJsonObject registered = jsonOf(relay.calls("register")[0].toObject()["body"].toString().toUtf8());
    QCOMPARE(registered["desktop_install_id"].toString(), installID);
    QCOMPARE(registered["computer_name"].toString(), kHost);

    // Switch off and sign out, giving up waiting files first.
    QVERIFY(m->canDisableRemoteSync());
    // Copied now, because disableRemoteSync clears both and the relay's records are compared with
    // them below.
    const QString token = m->cloudToken();
    const QString computerID = m->cloudComputerID();
    // Comes before the switch-off, as the request needs the token and the computer ID that signing
    // out removes.
    QVERIFY(runAction([&](auto done) { m->abandonPendingQuietly(done); }));
    const QJsonArray abandons = relay.calls("abandon_pending");
    QCOMPARE(abandons.size(), 1);
    QCOMPARE(abandons[0].toObject()["path"].toString(), "/api/v1/computers/" + computerID + "/abandon-pending");
    QCOMPARE(abandons[0].toObject()["headers"].toObject()["authorization"].toString(), "Bearer " + token);
    QVERIFY(runAction([&](auto done) { m->disableRemoteSync(done); }));
    QVERIFY2(!m->lastError().has_value(), qPrintable(errorText(*m)));
    QVERIFY(!m->isSignedIn());
    QCOMPARE(m->cloudComputerID(), QString());
    QVERIFY(!s.store->token.has_value());
    QVERIFY(!s.settings.contains("cloudUserID") && !s.settings.contains("cloudComputerID"));
    QCOMPARE(s.settings.value("remoteEmail").toString(), QString("e2e@example.com"));
    // Checked without waiting: the status has been brought up to date by the time the switch-off
    // ends.
    QVERIFY(!m->serviceStatus()->cloudActiveComputer);
    QVERIFY(!m->serviceStatus()->cloudReceiveEnabled);

    // Reset the binding, then stop.
    QVERIFY(runAction([&](auto done) { m->resetPhoneBinding(done); }));
    QCOMPARE(errorText(*m), QString("手机绑定已重置。请在手机端重新输入配对码连接。"));
    // Taken before the stop, so that the end of this very process can be checked afterwards.
    QProcess* engine = m->processController()->process();
    m->openLogDirectory();
    QCOMPARE(s.opener.opened.size(), 1);
    QCOMPARE(s.opener.opened[0], QUrl::fromLocalFile(m->serviceStatus()->logDir));
    stopAndWait(*m);
    QCOMPARE(engine->state(), QProcess::NotRunning);
    QCOMPARE(m->statusText(), QString("未运行"));
    QVERIFY(!m->isServiceRunning());
    QVERIFY(!m->isPolling());
  }

  void startSignedInPassesTheCloudValues() {
    CheckoutRoot checkout;
    // Ends each argument with a bar, so that empty or joined arguments would show in the
    // comparison.
    checkout.useScript("for a in \"$@\"; do printf '%s|' \"$a\"; done\nwhile :; do sleep 0.2; done\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    Surroundings s;
    s.settings.setValue("targetDir", "/t");
    s.settings.setValue("cloudBaseURLText", "https://r.example");
    s.settings.setValue("cloudUserID", "u1");
    s.store->token = "tok";
    auto m = s.model();
    m->startService();
    // The script prints its arguments one write at a time: wait for the last one; the
    // comparison below shows what came if it never does.
    waitFor([&] { return m->processController()->lastOutput().endsWith("|Test-Host|"); });
    // The token "tok" appears nowhere: --cloud-token-file is given "-" in place of a path, so the
    // token is not among the arguments.
    QCOMPARE(m->processController()->lastOutput(),
             QString("--target-dir|/t|--cloud-base-url|https://r.example|--cloud-token-file|-|--cloud-user-id|u1|"
                     "--cloud-computer-name|Test-Host|"));
    // Settings held no computer name, so the host name was used and saved by the start.
    QCOMPARE(s.settings.value("cloudComputerName").toString(), kHost);
    QCOMPARE(s.settings.value("cloudBaseURLText").toString(), QString("https://r.example"));
    stopAndWait(*m);
  }

  // A signed-in start, and the same after the app was restarted: the real
  // engine switches cloud receiving on with a token no other user can read
  // from its command line.
  void signedInEngineKeepsTheTokenOffItsCommandLine() {
    FakeRelay relay;
    // The fake relay creates a user, so the test begins signed in without going through the code
    // steps.
    const QJsonObject user = relay.control("user");
    const QString token = user["token"].toString();
    CheckoutRoot checkout;
    checkout.linkRealEngine();
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    QTemporaryDir target;
    Surroundings s;
    s.settings.setValue("targetDir", target.path());
    s.settings.setValue("cloudBaseURLText", relay.url().toString());
    s.settings.setValue("cloudUserID", user["user_id"].toString());
    s.store->token = token;
    // The second round stands for the restart. It uses the same settings and store, while the view
    // model of the first is destroyed at the end of its round.
    for (int run = 0; run < 2; ++run) {
      auto m = s.model();
      QVERIFY(m->isSignedIn());
      m->startService();
      QVERIFY2(m->processController()->isRunning(), qPrintable(errorText(*m)));
      const qint64 pid = m->processController()->process()->processId();
      // Linux shows the arguments of a process here, by default to other users too, so this is
      // what they would see.
      QFile cmdline(QString("/proc/%1/cmdline").arg(pid));
      QVERIFY(cmdline.open(QIODevice::ReadOnly));
      const QByteArray arguments = cmdline.readAll();
      // Shows that the file read is that of the started engine with its cloud arguments. Without
      // this, an empty file would pass the next check as well.
      QVERIFY(arguments.contains("--cloud-user-id"));
      QVERIFY2(!arguments.contains(token.toUtf8()), arguments.constData());
      // Reaching the active state proves that the engine did get the token by another way than its
      // arguments.
      QVERIFY2(waitFor([&] { return m->serviceStatus() && m->serviceStatus()->cloudActiveComputer; }, 30000),
               qPrintable(errorText(*m) + " / " + m->processController()->lastError().value_or("")));
      QVERIFY(m->serviceStatus()->cloudReceiveEnabled);
      stopAndWait(*m);
    }
  }
};

// Gives the tests an event loop without a display, so they also run on a machine without a screen.
QTEST_GUILESS_MAIN(ServiceDashboardViewModelTest)
#include "servicedashboardviewmodel_test.moc"

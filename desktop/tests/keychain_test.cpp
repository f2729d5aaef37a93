// The sign-in token in the real Secret Service (gnome-keyring in a private
// D-Bus session), and what happens when there is no Secret Service at all.
// The same program runs both ways: with a session bus it tests the store,
// without one it tests the fallback.
#include <QTest>

#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/tokenstore.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

bool haveSessionBus() { return qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"); }

std::unique_ptr<ServiceDashboardViewModel> model(QSettings& settings) {
  ServiceDashboardViewModel::Environment env;
  env.settings = &settings;
  env.tokenStore = std::make_unique<KeychainTokenStore>(QStringLiteral("PipwrenTest"), QStringLiteral("cloudToken"));
  env.defaultCloudBaseURL = QStringLiteral("https://relay.default.example");
  env.hostName = QStringLiteral("Host");
  env.processOptions = ServiceProcessController::Options{.appDirectory = QString(), .checkoutDirectory = QString()};
  return std::make_unique<ServiceDashboardViewModel>(std::move(env));
}

}  // namespace

class KeychainTest : public QObject {
  Q_OBJECT

 private slots:
  void storeRoundTrip() {
    if (!haveSessionBus()) QSKIP("needs the private Secret Service");
    KeychainTokenStore store(QStringLiteral("PipwrenTest"), QStringLiteral("roundtrip"));
    const auto empty = store.read();
    QVERIFY2(empty.has_value(), qPrintable(empty ? QString() : empty.error()));
    QVERIFY(!empty->has_value());
    QVERIFY(store.write(QStringLiteral("tok-1")));
    QVERIFY(store.write(QStringLiteral("tok-2 ünï")));
    QCOMPARE(store.read().value(), std::optional<QString>(QStringLiteral("tok-2 ünï")));
    // Another store on the same item sees it: it is not kept in the object.
    KeychainTokenStore other(QStringLiteral("PipwrenTest"), QStringLiteral("roundtrip"));
    QCOMPARE(other.read().value(), std::optional<QString>(QStringLiteral("tok-2 ünï")));
    QVERIFY(store.remove());
    QVERIFY(store.remove());
    QVERIFY(!store.read().value().has_value());
  }

  void settingsTokenMovesIntoTheKeychain() {
    if (!haveSessionBus()) QSKIP("needs the private Secret Service");
    QTemporaryDir dir;
    QSettings settings(dir.filePath("Pipwren.conf"), QSettings::IniFormat);
    settings.setValue("cloudToken", "legacy-token");
    settings.setValue("cloudUserID", "u1");
    {
      auto m = model(settings);
      QCOMPARE(m->cloudToken(), QString("legacy-token"));
      QVERIFY(!settings.contains("cloudToken"));
      QVERIFY(!m->secureStoreNotice().has_value());
    }
    // The next run reads it from the keychain.
    {
      auto m = model(settings);
      QCOMPARE(m->cloudToken(), QString("legacy-token"));
      QVERIFY(m->isSignedIn());
      // Signing out removes it; the one-shot engine is not needed when the
      // engine's switch-off is skipped, so remove through a failed run.
      KeychainTokenStore probe(QStringLiteral("PipwrenTest"), QStringLiteral("cloudToken"));
      QCOMPARE(probe.read().value(), std::optional<QString>("legacy-token"));
      CheckoutRoot checkout;
      checkout.useScript("exit 0\n");
      qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
      QVERIFY(runAction([&](auto done) { m->disableRemoteSync(done); }));
      qunsetenv("TIDEWELL_PROJECT_ROOT");
      QVERIFY(!m->lastError().has_value());
      QVERIFY(!probe.read().value().has_value());
    }
    auto m = model(settings);
    QVERIFY(!m->isSignedIn());
  }

  void noSecretService() {
    if (haveSessionBus()) QSKIP("runs without a session bus");
    KeychainTokenStore store(QStringLiteral("PipwrenTest"), QStringLiteral("absent"));
    QVERIFY(!store.read().has_value());
    QVERIFY(!store.write("x").has_value());

    QTemporaryDir dir;
    QSettings settings(dir.filePath("Pipwren.conf"), QSettings::IniFormat);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Secure credential store unavailable:"));
    auto m = model(settings);
    QVERIFY(!m->isSignedIn());
    QVERIFY(!m->secureStoreNotice().has_value());
  }
};

QTEST_GUILESS_MAIN(KeychainTest)
#include "keychain_test.moc"

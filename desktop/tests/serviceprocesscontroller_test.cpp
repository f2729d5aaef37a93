// The engine process controller: finding the engine, starting it with the
// right arguments, its output and exit, the leftover-engine cleanup and the
// one-shot runs; against small scripts and against the real engine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include "desktop/core/serviceprocesscontroller.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// Empty directories switch off the lookups beside the app and in the build checkout, which leaves
// TIDEWELL_PROJECT_ROOT and the working directory as the places a test controls.
ServiceProcessController::Options isolated() { return {.appDirectory = QString(), .checkoutDirectory = QString()}; }

// Stops a controller's engine and waits until it has exited.
void stopEngine(ServiceProcessController& c) {
  // The process may be null before any start, or may already have exited; both cases need no
  // signal.
  if (QProcess* p = c.process(); p && p->state() != QProcess::NotRunning) {
    p->terminate();
    // SIGTERM gives the engine ten seconds to shut down by itself, and only after that is it
    // killed outright.
    if (!p->waitForFinished(10000)) {
      p->kill();
      p->waitForFinished(5000);
    }
  }
}

// Signal 0 delivers nothing and only checks that the process ID can be signalled. A child that has
// exited but has not been reaped still counts as alive, so reap it before expecting false.
bool processAlive(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

// The usual pattern is a CheckoutRoot holding a small shell script as the engine,
// TIDEWELL_PROJECT_ROOT pointing at it, and a controller made with isolated(). Qt Test runs the
// private slots, and a slot ending in _data supplies the rows for the test of the same name.
class ServiceProcessControllerTest : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object. It must stay without an engine, and a test that changes the
  // working directory has to return here.
  QTemporaryDir cwd_;

 private slots:
  void initTestCase() {
    // The working directory is searched too: keep it away from any checkout.
    QVERIFY(QDir::setCurrent(cwd_.path()));
  }
  // Runs after every test row, even one that failed and returned early, so a project root set by
  // one test cannot steer the lookup of the next.
  void cleanup() { qunsetenv("TIDEWELL_PROJECT_ROOT"); }

  void parseListenPort_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<qint64>("port");  // -1: none
    QTest::newRow("banner on the second line")
        << "同步服务已启动 / Sync service started\n监听地址 / Listen address: 0.0.0.0:5173\n" << qint64(5173);
    QTest::newRow("not a number after the last colon") << "Listen address: 0.0.0.0:port" << qint64(-1);
    // The port is what follows the last colon, so the colons inside "::1" do no harm and 80 is
    // read.
    QTest::newRow("IPv6 address, last piece only") << "Listen address: ::1:80" << qint64(80);
    // The "y" of the first line is no number, so the search goes on to the second, where the
    // blanks and tabs around 8081 are trimmed.
    QTest::newRow("bad line passed over for a later one")
        << "Listen address: x:y\r\nListen address: 0.0.0.0: \t8081 \t" << qint64(8081);
    QTest::newRow("signed") << "Listen address: h:+42" << qint64(42);
    // There is a colon and a port here, but without the listen address label the line does not
    // count.
    QTest::newRow("no banner") << "Admin page: http://127.0.0.1:8080/admin" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    // Twenty digits do not fit into 64 bits; the result must be none, not a wrapped or clipped
    // number.
    QTest::newRow("overflow") << "Listen address: h:99999999999999999999" << qint64(-1);
    // The empty piece after the final colon is ignored, which makes 7000 the last piece.
    QTest::newRow("trailing colon skipped") << "Listen address: 0.0.0.0:7000:" << qint64(7000);
  }
  void parseListenPort() {
    QFETCH(QString, output);
    QFETCH(qint64, port);
    const auto got = ServiceProcessController::parseListenPort(output);
    QCOMPARE(got.value_or(-1), port);
  }

  void errorDescriptions_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("description");
    QTest::newRow("missing") << 0 << "服务程序不存在，请先构建电脑服务端。";
    QTest::newRow("disable with text") << 1 << "关闭远程同步失败，请重试：boom";
    QTest::newRow("disable empty") << 2 << "关闭远程同步失败，请重试。";
    QTest::newRow("reset with text") << 3 << "重置手机绑定失败，请重试：boom";
    QTest::newRow("reset empty") << 4 << "重置手机绑定失败，请重试。";
  }
  void errorDescriptions() {
    QFETCH(int, which);
    QFETCH(QString, description);
    // The order must match the "which" column, since the row's number is the index. The path given
    // to the first error does not show up in its description.
    const DesktopError errors[] = {DesktopError::executableMissing("/x/pc/bin/quaybox"),
                                   DesktopError::cloudReceiveDisableFailed("boom"),
                                   DesktopError::cloudReceiveDisableFailed(""), DesktopError::resetBindingFailed("boom"),
                                   DesktopError::resetBindingFailed("")};
    QCOMPARE(errors[which].description(), description);
  }

  void locatesThroughProjectRootAncestors() {
    CheckoutRoot checkout;
    checkout.useScript("exit 0\n");
    // A working directory that holds an engine of its own is tried later.
    CheckoutRoot other;
    other.useScript("exit 0\n");
    // The project root points three levels below the checkout, so the engine is found only if the
    // search climbs through the parent directories.
    const QString deep = checkout.root() + "/a/b/c";
    QVERIFY(QDir().mkpath(deep));
    qputenv("TIDEWELL_PROJECT_ROOT", deep.toUtf8());
    QDir::setCurrent(other.root());
    ServiceProcessController c(isolated());
    const QString found = c.locateEngineExecutable();
    // Go back before comparing: a failed QCOMPARE returns at once and would leave later tests in a
    // directory that is deleted with "other".
    QDir::setCurrent(cwd_.path());
    QCOMPARE(found, checkout.engine());
  }

  // Both places hold an engine, so the result shows the order of the search and not just that the
  // app's directory is looked at.
  void locatesBesideTheAppFirst() {
    QTemporaryDir appDir;
    writeScript(appDir.filePath("quaybox"), "exit 0\n");
    CheckoutRoot checkout;
    checkout.useScript("exit 0\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c({.appDirectory = appDir.path(), .checkoutDirectory = QString()});
    QCOMPARE(c.locateEngineExecutable(), appDir.filePath("quaybox"));
  }

  void locatesInTheBuildCheckoutLast() {
    CheckoutRoot checkout;
    checkout.useScript("exit 0\n");
    // No project root is set and the working directory is empty, so the build checkout is the only
    // place left that has an engine.
    ServiceProcessController c({.appDirectory = QString(), .checkoutDirectory = checkout.root()});
    QCOMPARE(c.locateEngineExecutable(), checkout.engine());
  }

  void missingExecutable() {
    ServiceProcessController c(isolated());
    // With no engine anywhere, the lookup still returns a path, the one below the working
    // directory, and the start and both one-shot runs report that path as missing.
    const QString expected = QDir(cwd_.path()).filePath("pc/bin/quaybox");
    QCOMPARE(c.locateEngineExecutable(), expected);
    const auto started = c.start("/tmp");
    QVERIFY(!started);
    QCOMPARE(started.error(), DesktopError::executableMissing(expected));
    QCOMPARE(started.error().description(), QString("服务程序不存在，请先构建电脑服务端。"));
    QVERIFY(!c.isRunning());
    QCOMPARE(c.runDisableCloudReceive().error(), DesktopError::executableMissing(expected));
    QCOMPARE(c.runResetBinding("/tmp").error(), DesktopError::executableMissing(expected));
  }

  void arguments_data() {
    QTest::addColumn<bool>("withUserID");
    QTest::addColumn<QString>("token");
    // The script ends each argument with "|", so an empty value shows up as two bars in a row:
    // "--cloud-user-id||".
    QTest::addColumn<QString>("expected");
    // The token comes on standard input, never as an argument.
    QTest::newRow("all four cloud values")
        << true << "tok"
        << "--target-dir|/t d|--cloud-base-url|http://r|--cloud-token-file|-|--cloud-user-id||--cloud-computer-name|Mac|"
           "stdin=tok|";
    // The URL, token and computer name are passed to start() here too, yet without a user ID no
    // cloud option appears and standard input stays empty.
    QTest::newRow("no user ID: none of them") << false << "tok" << "--target-dir|/t d|stdin=|";
    // An empty token drops only the --cloud-token-file pair; the other three cloud options remain.
    QTest::newRow("empty token: no token")
        << true << "" << "--target-dir|/t d|--cloud-base-url|http://r|--cloud-user-id||--cloud-computer-name|Mac|stdin=|";
  }
  void arguments() {
    QFETCH(bool, withUserID);
    QFETCH(QString, token);
    QFETCH(QString, expected);
    CheckoutRoot checkout;
    // The read blocks until a newline or the end of input, so the script exits only if the
    // controller ends the line or closes standard input, even when there is no token.
    checkout.useScript("for a in \"$@\"; do printf '%s|' \"$a\"; done\nIFS= read -r t\nprintf 'stdin=%s|' \"$t\"\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c(isolated());
    // A present value is passed even when empty.
    const std::optional<QString> userID = withUserID ? std::optional<QString>(QString()) : std::nullopt;
    QVERIFY(c.start("/t d", QString("http://r"), token, userID, QString("Mac")));
    QVERIFY(waitFor([&] { return !c.isRunning(); }));
    QCOMPARE(c.lastOutput(), expected);
    QVERIFY(!c.lastError().has_value());
  }

  void outputChunksAndExit_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("lastError");
    // The exit message replaces the "warn" that standard error had set before.
    QTest::newRow("status 2") << 2 << "服务已退出，退出码：2";
    QTest::newRow("status 0 keeps the last error") << 0 << "warn";
  }
  void outputChunksAndExit() {
    QFETCH(int, code);
    QFETCH(QString, lastError);
    CheckoutRoot checkout;
    // The pauses make the writes arrive as separate chunks. "one" has no newline, so output has to
    // be taken as it comes and joined to "onetwo\n", while the standard error text is trimmed to
    // "warn".
    checkout.useScript(QString("printf 'one'\nsleep 0.3\nprintf 'two\\n'\nsleep 0.3\nprintf '  warn\\n' >&2\nsleep 0.3\nexit %1\n")
                           .arg(code));
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c(isolated());
    QSignalSpy outputs(&c, &ServiceProcessController::lastOutputChanged);
    QVERIFY(c.start("/t"));
    QVERIFY(c.isRunning());
    QVERIFY(waitFor([&] { return !c.isRunning(); }));
    QCOMPARE(c.lastOutput(), QString("onetwo\n"));
    QVERIFY(outputs.count() >= 3);  // cleared, then one per chunk
    QCOMPARE(c.lastError().value_or("<none>"), lastError);
  }

  void invalidUTF8ChunkDropped() {
    CheckoutRoot checkout;
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. The pauses keep them in a chunk of their
    // own; arriving together with "a" or "b", they could take that letter down with them.
    checkout.useScript("printf 'a'\nsleep 0.3\nprintf '\\377\\376'\nsleep 0.3\nprintf 'b'\nsleep 0.3\nprintf '\\377' >&2\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c(isolated());
    QVERIFY(c.start("/t"));
    QVERIFY(waitFor([&] { return !c.isRunning(); }));
    QCOMPARE(c.lastOutput(), QString("ab"));
    QVERIFY(!c.lastError().has_value());
  }

  void startWhileRunningDoesNothing() {
    CheckoutRoot checkout;
    // With exec, sleep takes over the shell's process, so the SIGTERM sent later ends the very
    // process the controller watches and leaves no sleep behind holding the output pipe.
    checkout.useScript("echo started\nexec sleep 30\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c(isolated());
    QVERIFY(c.start("/t"));
    QVERIFY(waitFor([&] { return c.lastOutput() == "started\n"; }));
    QProcess* first = c.process();
    // The second start reports success although its directory differs. The same process pointer
    // and the kept output show that nothing was restarted or cleared.
    QVERIFY(c.start("/other"));
    QCOMPARE(c.process(), first);
    QCOMPARE(c.lastOutput(), QString("started\n"));
    stopEngine(c);
    QVERIFY(waitFor([&] { return !c.isRunning(); }));
    // Ended by SIGTERM: the signal's number is the status shown.
    QCOMPARE(c.lastError().value_or(""), QString("服务已退出，退出码：15"));
  }

  void oneShotRuns_data() {
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("description");  // empty: success
    // A wrong command line ends in status 3 and so fails the row. "$*" joins the arguments with
    // spaces, so it checks their text and order but not where one ends and the next begins.
    QTest::newRow("disable ok") << false << "[ \"$*\" = --disable-cloud-receive ] || exit 3\necho done\n" << "";
    QTest::newRow("disable fails with text")
        << false << "echo '  配置文件无效 / Invalid config file  ' >&2\nexit 1\n" << "关闭远程同步失败，请重试：配置文件无效 / Invalid config file";
    QTest::newRow("reset ok") << true << "[ \"$*\" = '--target-dir /t x --reset-binding' ] || exit 3\n" << "";
    QTest::newRow("reset fails silently") << true << "exit 1\n" << "重置手机绑定失败，请重试。";
    // Text that cannot be decoded counts as no text, which gives the same description as a silent
    // failure.
    QTest::newRow("reset fails with undecodable text") << true << "printf '\\377' >&2\nexit 1\n" << "重置手机绑定失败，请重试。";
  }
  void oneShotRuns() {
    QFETCH(bool, reset);
    QFETCH(QString, script);
    QFETCH(QString, description);
    CheckoutRoot checkout;
    checkout.useScript(script);
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c(isolated());
    // Watches for changes from before the run, so even an error that is set and then cleared again
    // would be counted.
    QSignalSpy changes(&c, &ServiceProcessController::lastErrorChanged);
    const auto result = reset ? c.runResetBinding("/t x") : c.runDisableCloudReceive();
    if (description.isEmpty()) {
      QVERIFY2(result.has_value(), qPrintable(result ? QString() : result.error().description()));
    } else {
      QVERIFY(!result);
      QCOMPARE(result.error().description(), description);
    }
    // One-shot runs leave the controller's fields alone.
    QCOMPARE(changes.count(), 0);
    QVERIFY(!c.isRunning());
  }

  void launchFailureIsThePlatformError() {
    CheckoutRoot checkout;
    // Executable for the test, but not a program the system can run.
    QFile f(checkout.engine());
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The literal is split because E is a hex digit: written in one piece, the escape would run on
    // as \x7fE.
    f.write("\x7f" "ELF garbage");
    // Close before starting: this flushes the bytes, and Linux refuses to execute a file that is
    // still open for writing.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    ServiceProcessController c(isolated());
    const auto started = c.start("/t");
    QVERIFY(!started);
    QCOMPARE(started.error().kind(), DesktopError::Kind::platform);
    QVERIFY(!started.error().description().isEmpty());
    QVERIFY(!c.isRunning());
    // A failed launch is reported through the return value alone; lastError stays unset.
    QVERIFY(!c.lastError().has_value());
  }

  void stopsOnlyTheEngineItStarted() {
    CheckoutRoot checkout;
    checkout.useScript("while :; do sleep 0.2; done\n");
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    // Engines of the very same path that this app did not start (the user
    // service's, a test's, another session's) are left alone.
    QProcess foreign1, foreign2;
    foreign1.start("/bin/sh", {checkout.engine()});
    foreign2.start("/bin/sh", {checkout.engine(), "--target-dir", "/x"});
    QVERIFY(foreign1.waitForStarted() && foreign2.waitForStarted());
    QTemporaryDir records;
    ServiceProcessController::Options options = isolated();
    // Both controllers below share this record file, and it is the only way the second one learns
    // of the first one's engine.
    options.engineRecordPath = records.filePath("engine.pid");

    ServiceProcessController first(options);
    QVERIFY(first.start("/t"));
    QVERIFY(QFile::exists(options.engineRecordPath));
    const qint64 started = first.process()->processId();
    // The app quits with the engine running; the next run stops that one only.
    ServiceProcessController next(options);
    next.terminateStaleEngines();
    // The engine is a child of this test process, so "first" has to notice the exit and reap it
    // before processAlive can turn false.
    QVERIFY(waitFor([&] { return !first.isRunning(); }, 10000));
    QVERIFY(!processAlive(started));
    QVERIFY(!QFile::exists(options.engineRecordPath));
    QCOMPARE(foreign1.state(), QProcess::Running);
    QCOMPARE(foreign2.state(), QProcess::Running);

    // A record whose process ID now belongs to another process (a different
    // start time) signals nothing.
    QFile record(options.engineRecordPath);
    QVERIFY(record.open(QIODevice::WriteOnly));
    // The record holds the process ID and then the start time. The ID is that of a live process,
    // but a start time of 1 does not match it.
    record.write(QByteArray::number(foreign1.processId()) + " 1\n");
    record.close();
    next.terminateStaleEngines();
    // A signal sent by mistake needs a moment to take effect; checked at once, the process would
    // still look as if it were running.
    QTest::qWait(300);
    QCOMPARE(foreign1.state(), QProcess::Running);
    foreign1.kill();
    foreign2.kill();
    foreign1.waitForFinished();
    foreign2.waitForFinished();
  }

  void realEngine() {
    CheckoutRoot checkout;
    checkout.linkRealEngine();
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    QTemporaryDir target;
    ServiceProcessController c(isolated());
    QVERIFY(c.start(target.path()));
    // The port is known only from the engine's own output, and seeing it there also means the
    // engine is ready for the request below.
    QVERIFY(waitFor([&] { return ServiceProcessController::parseListenPort(c.lastOutput()).has_value(); }, 20000));
    const qint64 port = *ServiceProcessController::parseListenPort(c.lastOutput());
    const auto status = httpCall("GET", QUrl(QString("http://127.0.0.1:%1/api/v1/status").arg(port)));
    QCOMPARE(status.status, 200);
    QCOMPARE(jsonOf(status.body).value("target_dir").toString(), target.path());

    // A second controller's start first removes the leftover engine.
    QProcess* engine = c.process();
    // Neither controller here sets engineRecordPath, so finding the leftover engine rests on the
    // default both share.
    ServiceProcessController second(isolated());
    second.terminateStaleEngines();
    QVERIFY(engine->waitForFinished(10000));
    QVERIFY(waitFor([&] { return !c.isRunning(); }));
    // The engine stops cleanly on SIGTERM (what it wrote to standard error
    // while running, such as a warning, may still be shown).
    QVERIFY2(!c.lastError().value_or("").startsWith("服务已退出"), qPrintable(c.lastError().value_or("")));
    QVERIFY(c.lastOutput().contains("Sync service stopped"));
  }

  void realEngineOneShots() {
    CheckoutRoot checkout;
    checkout.linkRealEngine();
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    QTemporaryDir target;
    ServiceProcessController c(isolated());
    QVERIFY(c.runDisableCloudReceive());
    QVERIFY(c.runResetBinding(target.path()));
    // The directory does not exist, so the engine refuses it, and its own message follows the
    // controller's prefix in the description.
    const auto failed = c.runResetBinding(target.filePath("missing"));
    QVERIFY(!failed);
    QVERIFY(failed.error().description().startsWith("重置手机绑定失败，请重试：保存目录不可用 / Target directory is not usable"));
  }

  void engineOutlivesTheController() {
    CheckoutRoot checkout;
    checkout.linkRealEngine();
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    QTemporaryDir target;
    // Declared outside the block because the process ID is needed after the controller is gone.
    qint64 pid = 0;
    {
      // The inner block destroys the controller while its engine is running, which stands for
      // quitting the app.
      ServiceProcessController c(isolated());
      QVERIFY(c.start(target.path()));
      QVERIFY(waitFor([&] { return ServiceProcessController::parseListenPort(c.lastOutput()).has_value(); }, 20000));
      pid = c.process()->processId();
    }
    // Quitting the app does not stop the engine.
    QTest::qWait(200);
    QVERIFY(processAlive(pid));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
    // A killed child stays visible to signal 0 until it is reaped, so this check depends on the
    // waitpid before it.
    QVERIFY(waitFor([&] { return !processAlive(pid); }));
  }
};

// Creates a QCoreApplication without a GUI, so the tests need no display but still have the event
// support that QProcess relies on. The moc file is included because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(ServiceProcessControllerTest)
#include "serviceprocesscontroller_test.moc"

// The engine API client and the status model: decoding rules, what each
// call sends and which answers count as success, against a canned server
// and against the real engine on loopback.
#include <QSignalSpy>
#include <QTest>

#include "desktop/core/serviceapiclient.hpp"
#include "desktop/core/serviceprocesscontroller.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

namespace {

// Holds the edge cases beside the plain values: an empty created_at in the first row and none in
// the second, a null latest_synced_at, and an extra_key that decoding has to pass over.
const char* kFullStatus = R"({"bound_device":{"device_id":"D1","device_name":"Phone"},"cloud_active_computer":true,
"cloud_computer_id":"c1","cloud_computer_key_fingerprint":"fp","cloud_last_receive_at":"2024-01-02T03:04:05.5Z",
"cloud_last_receive_error":"","cloud_receive_enabled":true,"computer_name":"Box","lan_address":"192.0.2.1",
"log_dir":"/l","media_count":7,"pairing_code":"012345","public_address":"198.51.100.1",
"recent_syncs":[{"original_filename":"a.jpg","media_type":"image/jpeg","file_size":10,"created_at":"","synced_at":"2024-01-01T00:00:00Z"},
{"original_filename":"b.mov","media_type":"video/quicktime","file_size":20,"synced_at":"2024-01-01T00:00:01Z"}],
"request_id":"req_1","service_name":"Box-Tidewell","status":"running",
"sync_summary":{"total_count":7,"photo_count":5,"video_count":1,"other_count":1,"latest_synced_at":null},
"target_dir":"/t","extra_key":{"ignored":true},
"library_check":{"checked":2,"last":{"changed":1,"finished_at":"2024-01-01T00:00:00Z","intact":5,"missing":0,
"problems":[{"kind":"changed","name":"/t/a.jpg"}],"started_at":"2024-01-01T00:00:00Z","unindexed":2,"unreadable":0},
"running":true,"total":7}})";

// The minimal reply: every required key, nothing optional.
QByteArray minimalStatus(const QString& drop = QString(), const QString& extra = QString()) {
  // This set defines what the tests take as required. A key added here as required must be one
  // that the decoder insists on, or the "optional keys missing" row no longer proves anything
  // about optional keys.
  QJsonObject o{{"status", "running"},       {"computer_name", "Box"}, {"service_name", "S"},
                {"lan_address", "l"},       {"public_address", "p"},  {"target_dir", "/t"},
                {"log_dir", "/l"},          {"pairing_code", "123456"}, {"media_count", 0},
                {"request_id", "r"}};
  // Dropping a key and passing it again in extra replaces its value without leaving the key in the
  // object twice: drop "media_count" with extra "media_count":"5" turns the number 0 into the text
  // "5".
  if (!drop.isEmpty()) o.remove(drop);
  QByteArray body = QJsonDocument(o).toJson(QJsonDocument::Compact);
  // Compact JSON ends in the closing brace, so inserting at size() - 1 lands just inside it:
  // {"a":1} with extra "b":2 becomes {"a":1,"b":2}. The extra text goes in unparsed and must be
  // well-formed members without a leading comma.
  if (!extra.isEmpty()) body.insert(body.size() - 1, "," + extra.toUtf8());
  return body;
}

}  // namespace

// The tests before the last run against a server inside the test, or a port nobody listens on, and
// fix single rules one at a time. The last one starts the engine process and makes status, reset
// and disable calls against it. Each test builds its own client and server, so none depends on
// requests left by another.
class ServiceAPIClientTest : public QObject {
  Q_OBJECT

 private slots:
  void decodesEveryField() {
    const auto s = decodeServiceStatus(kFullStatus);
    QVERIFY(s);
    QCOMPARE(s->status, QString("running"));
    QCOMPARE(s->cloudComputerID, std::optional<QString>("c1"));
    QVERIFY(s->cloudActiveComputer && s->cloudReceiveEnabled);
    QCOMPARE(s->cloudLastReceiveAt, QString("2024-01-02T03:04:05.5Z"));
    QCOMPARE(s->boundDevice, std::optional<BoundDevice>(BoundDevice{"D1", "Phone"}));
    QCOMPARE(s->mediaCount, qint64(7));
    QVERIFY(s->syncSummary);
    QCOMPARE(s->syncSummary->photoCount, qint64(5));
    // A null time inside a summary that is present leaves only that time unset; the counts beside
    // it still decode.
    QVERIFY(!s->syncSummary->latestSyncedAt);
    QCOMPARE(s->recentSyncs.size(), 2);
    // Empty and absent stay different: "" in the first row is a value, while the second row, which
    // lacks the key, has none.
    QCOMPARE(s->recentSyncs[0].createdAt, std::optional<QString>(""));
    QVERIFY(!s->recentSyncs[1].createdAt);
    QCOMPARE(s->recentSyncs[1].fileSize, qint64(20));
    // Compares the whole record at once. Members not named here keep their defaults, so the
    // reply's zero counts for missing and unreadable have to equal those defaults.
    QCOMPARE(s->libraryCheck,
             std::optional<LibraryCheckState>(LibraryCheckState{
                 .running = true, .checked = 2, .total = 7,
                 .last = LibraryCheckResult{.finishedAt = "2024-01-01T00:00:00Z", .intact = 5, .changed = 1,
                                            .unindexed = 2}}));
  }

  void decodeRules_data() {
    QTest::addColumn<QByteArray>("body");
    // For a failing row this is a piece of text that the error's description must contain, mostly
    // the name of the offending key.
    QTest::addColumn<QString>("error");  // empty: decodes
    QTest::newRow("optional keys missing") << minimalStatus() << "";
    QTest::newRow("optional keys null")
        << minimalStatus({}, R"("bound_device":null,"recent_syncs":null,"cloud_receive_enabled":null,"cloud_computer_id":null)")
        << "";
    QTest::newRow("no pairing_code") << minimalStatus("pairing_code") << "pairing_code";
    // Null is no substitute for a required value, though it is accepted for the optional keys in
    // the row above.
    QTest::newRow("null required text") << minimalStatus("status", R"("status":null)") << "status";
    QTest::newRow("media_count as text") << minimalStatus("media_count", R"("media_count":"5")") << "media_count";
    // A fraction is refused and not rounded: 1.5 must not arrive as 1 or 2.
    QTest::newRow("media_count with a fraction") << minimalStatus("media_count", R"("media_count":1.5)") << "media_count";
    // An optional key may be missing or null, but once it has a value the type must be right; 1
    // does not pass for true.
    QTest::newRow("optional of the wrong type") << minimalStatus({}, R"("cloud_receive_enabled":1)") << "cloud_receive_enabled";
    QTest::newRow("bound device without name") << minimalStatus({}, R"("bound_device":{"device_id":"x"})") << "device_name";
    // One incomplete row fails the whole reply; the row is not skipped.
    QTest::newRow("recent row without synced_at")
        << minimalStatus({}, R"("recent_syncs":[{"original_filename":"a","media_type":"m","file_size":1}])") << "synced_at";
    // The object under "last" may not be partial: with only finished_at present, the error names
    // intact as the missing count.
    QTest::newRow("library check without its counts")
        << minimalStatus({}, R"("library_check":{"running":false,"last":{"finished_at":"x"}})") << "intact";
    QTest::newRow("not JSON") << QByteArray("<html>") << "correct format";
    QTest::newRow("not an object") << QByteArray("[1]") << "correct format";
  }
  void decodeRules() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    const auto s = decodeServiceStatus(body);
    if (error.isEmpty()) {
      // The message has to be buildable for either outcome, and error() may be called only on a
      // failed result, hence the conditional.
      QVERIFY2(s.has_value(), qPrintable(s ? QString() : s.error().description()));
      // Null and missing end up the same: an empty list, false flags, an empty error text and no
      // optional records.
      QVERIFY(s->recentSyncs.isEmpty());
      QVERIFY(!s->cloudReceiveEnabled && !s->cloudActiveComputer);
      QCOMPARE(s->cloudLastReceiveError, QString(""));
      QVERIFY(!s->boundDevice && !s->syncSummary && !s->cloudComputerID);
    } else {
      QVERIFY(!s);
      QCOMPARE(s.error().kind(), DesktopError::Kind::decoding);
      QVERIFY2(s.error().description().contains(error), qPrintable(s.error().description()));
    }
  }

  // Two reads of the same reply are equal, so that a poll with nothing new
  // is seen as such.
  void sameReplyDecodesEqual() {
    const auto a = decodeServiceStatus(kFullStatus);
    const auto b = decodeServiceStatus(kFullStatus);
    QVERIFY(a && b);
    // Without rows the comparison below would say nothing about how the records in the list
    // compare.
    QVERIFY(!a->recentSyncs.isEmpty());
    QVERIFY(*a == *b);
  }

  void cloudReceiveReplies_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("computerID");  // "-": absent
    QTest::newRow("with computer ID") << QByteArray(R"({"status":"enabled","cloud_computer_id":"c9","request_id":"r"})") << "c9";
    QTest::newRow("status only") << QByteArray(R"({"status":"enabled"})") << "-";
  }
  void cloudReceiveReplies() {
    QFETCH(QByteArray, body);
    QFETCH(QString, computerID);
    CannedServer server;
    server.reply(200, body);
    ServiceAPIClient client;
    const auto r = await<CloudReceiveResponse>([&](auto done) {
      // The token has characters that some JSON writers escape and the name is not ASCII, so the
      // exact comparison of the body below also shows that both go out as plain UTF-8.
      client.enableCloudReceive(server.url(), {.enabled = true, .cloudBaseURL = "https://r.example/x", .cloudToken = "t<&>",
                                               .cloudUserID = "u", .cloudComputerName = "名"},
                                done);
    });
    QVERIFY(r);
    QCOMPARE(r->cloudComputerID.value_or("-"), computerID);
    QCOMPARE(server.requests().size(), 1);
    const auto& req = server.requests()[0];
    QCOMPARE(req.method, QByteArray("POST"));
    QCOMPARE(req.path, QByteArray("/api/v1/cloud-receive"));
    QCOMPARE(req.header("Content-Type"), QByteArray("application/json"));
    // Exactly the five keys, in the record's order.
    const QString expected =
        R"({"enabled":true,"cloud_base_url":"https://r.example/x","cloud_token":"t<&>","cloud_user_id":"u","cloud_computer_name":"名"})";
    // Compared as text and not as parsed JSON, because parsing would hide a changed key order, an
    // extra space or an escaped character.
    QCOMPARE(QString::fromUtf8(req.body), expected);
  }

  void successRules_data() {
    // Selects the branch in the test function; a name other than "status", "reset" or "disable"
    // runs the enable call.
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ok");
    QTest::newRow("status 200") << "status" << 200 << true;
    // The body would decode, so the refusal comes from the code alone: a status read accepts 200
    // and not its neighbour 201.
    QTest::newRow("status 201 with a valid body") << "status" << 201 << false;
    QTest::newRow("reset 204") << "reset" << 204 << true;
    // For a reset, the redirect itself is the success answer, so 302 and 303 pass just as 204
    // does.
    QTest::newRow("reset 302") << "reset" << 302 << true;
    QTest::newRow("reset 303") << "reset" << 303 << true;
    QTest::newRow("reset 404") << "reset" << 404 << false;
    QTest::newRow("disable 200") << "disable" << 200 << true;
    QTest::newRow("disable 500") << "disable" << 500 << false;
    QTest::newRow("enable 502") << "enable" << 502 << false;
  }
  void successRules() {
    QFETCH(QString, call);
    QFETCH(int, status);
    QFETCH(bool, ok);
    CannedServer server;
    // The status call gets a body that decodes, so a bad body cannot be the cause when it fails.
    // The Location header gives the redirect rows a target that a client following redirects would
    // request, which the request count at the end would show.
    server.reply(status, call == "status" ? minimalStatus() : QByteArray(R"({"status":"x"})"),
                 {{"Location", "/admin?reset=success"}});
    ServiceAPIClient client;
    // Brings the calls with differing result types to one type, keeping only success or the error,
    // so that the checks below serve all four.
    DesktopResult<void> result;
    if (call == "status") {
      const auto r = await<ServiceStatus>([&](auto done) { client.fetchStatus(server.url(), done); });
      result = r ? DesktopResult<void>() : std::unexpected(r.error());
    } else if (call == "reset") {
      result = await<void>([&](auto done) { client.resetBinding(server.url(), done); });
    } else if (call == "disable") {
      result = await<void>([&](auto done) { client.disableCloudReceive(server.url(), done); });
    } else {
      const auto r = await<CloudReceiveResponse>([&](auto done) { client.enableCloudReceive(server.url(), {}, done); });
      result = r ? DesktopResult<void>() : std::unexpected(r.error());
    }
    QCOMPARE(result.has_value(), ok);
    if (!ok) {
      // Every refused status code gives this same error, whichever call was made.
      QCOMPARE(result.error(), DesktopError::serviceInvalidResponse());
      QCOMPARE(result.error().description(), QString("电脑服务响应无效。"));
    }
    // A redirect is not followed: one request only.
    QCOMPARE(server.requests().size(), 1);
  }

  void whatEachCallSends() {
    CannedServer server;
    // One canned reply serves all three calls. The two that return no value succeed on it although
    // it is a status body.
    server.reply(200, minimalStatus());
    ServiceAPIClient client;
    QVERIFY(await<ServiceStatus>([&](auto done) { client.fetchStatus(server.url(), done); }));
    QVERIFY(await<void>([&](auto done) { client.disableCloudReceive(server.url(), done); }));
    QVERIFY(await<void>([&](auto done) { client.resetBinding(server.url(), done); }));
    // The calls were awaited one after another, so the requests are recorded in the order they
    // were made.
    const auto& reqs = server.requests();
    QCOMPARE(reqs.size(), 3);
    QCOMPARE(reqs[0].method + " " + reqs[0].path, QByteArray("GET /api/v1/status"));
    QVERIFY(reqs[0].body.isEmpty());
    QVERIFY(!reqs[0].hasHeader("Content-Type"));
    // Switching off sends this one key and none of the cloud fields that switching on sends.
    const QByteArray disableBody = R"({"enabled":false})";
    QCOMPARE(reqs[1].body, disableBody);
    QCOMPARE(reqs[1].header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reqs[2].method + " " + reqs[2].path, QByteArray("POST /admin/reset-binding"));
    QVERIFY(reqs[2].body.isEmpty());
    QVERIFY(!reqs[2].hasHeader("Content-Type"));
  }

  void pathsAppendToTheBase() {
    QCOMPARE(ServiceAPIClient::endpoint(QUrl("http://127.0.0.1:5"), "/api/v1/status").toString(),
             QString("http://127.0.0.1:5/api/v1/status"));
    // The base path is kept and the slashes at the joint become one: "/x/" and "/admin" give
    // "/x/admin", not "/admin" or "/x//admin".
    QCOMPARE(ServiceAPIClient::endpoint(QUrl("http://127.0.0.1:5/x/"), "/admin").toString(),
             QString("http://127.0.0.1:5/x/admin"));
  }

  void noProxyForTheEngine() {
    // Names a proxy on a port where nothing is expected to answer, so a request that went through
    // it would fail. Both spellings are set, and before the client exists, so that it could not
    // miss them.
    qputenv("http_proxy", "http://127.0.0.1:1");
    qputenv("HTTP_PROXY", "http://127.0.0.1:1");
    CannedServer server;
    server.reply(200, minimalStatus());
    ServiceAPIClient client;
    QVERIFY(await<ServiceStatus>([&](auto done) { client.fetchStatus(server.url(), done); }));
    // The environment belongs to the whole process; the variables are removed so that later tests
    // run without them.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
  }

  // A transport failure reaches the caller as a platform error, in Chinese.
  void transportErrorsInChinese() {
    // Listening first lets the system pick a free port; closing it again leaves an address where
    // the connection is refused at once.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    // The port has to be read before close(), since a server that is not listening reports port 0.
    const QUrl url(QString("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    ServiceAPIClient client;
    const auto r = await<ServiceStatus>([&](auto done) { client.fetchStatus(url, done); });
    QVERIFY(!r);
    QCOMPARE(r.error().kind(), DesktopError::Kind::platform);
    QCOMPARE(r.error().description(), transportFailureText(QNetworkReply::ConnectionRefusedError, QString()));
  }

  void slowStatusIsAbandoned() {
    CannedServer server;
    // The server never answers, so await can finish only because the client gives up by itself.
    server.stayQuiet();
    ServiceAPIClient client;
    QElapsedTimer t;
    t.start();
    const auto r = await<ServiceStatus>([&](auto done) { client.fetchStatus(server.url(), done); });
    QVERIFY(!r);
    QCOMPARE(r.error().description(), timedOutText());
    // A loose upper bound: the client's own time limit must stay well below ten seconds, or a slow
    // machine fails here.
    QVERIFY(t.elapsed() < 10000);
  }

  void oversizedReplyRefused() {
    CannedServer server;
    // Ten bytes over the limit. Blanks are not JSON either, but that would give a decoding error;
    // the invalid-response error checked below shows that the size was refused first.
    server.reply(200, QByteArray(ServiceAPIClient::kMaxReplyBytes + 10, ' '));
    ServiceAPIClient client;
    const auto r = await<ServiceStatus>([&](auto done) { client.fetchStatus(server.url(), done); });
    QVERIFY(!r);
    QCOMPARE(r.error(), DesktopError::serviceInvalidResponse());
  }

  void realEngine() {
    CheckoutRoot checkout;
    checkout.linkRealEngine();
    qputenv("TIDEWELL_PROJECT_ROOT", checkout.root().toUtf8());
    QTemporaryDir target;
    // Both directories are left empty, so the checkout is named by the environment variable set
    // above, which must be in place before the start.
    ServiceProcessController engine({.appDirectory = QString(), .checkoutDirectory = QString()});
    QVERIFY(engine.start(target.path()));
    // The port is not known beforehand: it is read from what the engine prints, and no request can
    // be made until that line has arrived.
    QVERIFY(waitFor([&] { return ServiceProcessController::parseListenPort(engine.lastOutput()).has_value(); }, 20000));
    const QUrl base(QString("http://127.0.0.1:%1").arg(*ServiceProcessController::parseListenPort(engine.lastOutput())));
    ServiceAPIClient client;

    const auto status = await<ServiceStatus>([&](auto done) { client.fetchStatus(base, done); });
    QVERIFY2(status.has_value(), qPrintable(status ? QString() : status.error().description()));
    QCOMPARE(status->status, QString("running"));
    QCOMPARE(status->targetDir, target.path());
    QCOMPARE(status->pairingCode.size(), 6);
    // The target folder is new, so there is no bound device and there are no recent files, yet the
    // summary is present.
    QVERIFY(!status->boundDevice);
    QVERIFY(status->syncSummary);
    QVERIFY(status->recentSyncs.isEmpty());
    QVERIFY(!status->cloudActiveComputer);

    // Resetting with no device bound, and switching off cloud receiving that was not on, both have
    // to succeed.
    QVERIFY(await<void>([&](auto done) { client.resetBinding(base, done); }));
    const auto disabled = await<void>([&](auto done) { client.disableCloudReceive(base, done); });
    QVERIFY2(disabled.has_value(), qPrintable(disabled ? QString() : disabled.error().description()));

    // Only asks the process to end. The wait for its exit has to come before the next read, which
    // could otherwise still be answered.
    engine.process()->terminate();
    QVERIFY(waitFor([&] { return !engine.isRunning(); }, 15000));
    const auto gone = await<ServiceStatus>([&](auto done) { client.fetchStatus(base, done); });
    QVERIFY(!gone);
    // With the engine gone the failure is one of transport, not an invalid response or a decoding
    // error.
    QCOMPARE(gone.error().kind(), DesktopError::Kind::platform);
  }
};

// Runs without a GUI application: the client needs an event loop for its replies, but no display.
QTEST_GUILESS_MAIN(ServiceAPIClientTest)
#include "serviceapiclient_test.moc"

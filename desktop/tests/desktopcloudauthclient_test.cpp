// The cloud account client against the fake relay: sign-in calls, the
// waiting-files calls, error replies and URL resolution.
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "desktop/core/desktopcloudauthclient.hpp"
#include "desktop/tests/testsupport.hpp"

using namespace tw::desktop;
using namespace tw::desktop::testing;

// Drives the cloud account client against a local fake relay and checks both ends: the result
// handed to the callback and the request the relay recorded. The relay is started once and shared
// by the tests; its scripted replies and recorded calls are wiped before each one, so a test may
// count calls or index them from zero. A test that needs a certain reply scripts it first, then
// awaits the client's callback, then reads the calls back. Connection failures use an unused port
// or small local servers instead, and URL resolution is tested without any request.
class DesktopCloudAuthClientTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeRelay> relay_;

 private slots:
  void initTestCase() { relay_ = std::make_unique<FakeRelay>(); }
  void cleanupTestCase() { relay_.reset(); }
  // QTest runs this before each test function and before each data row too. Without it, a script
  // left by one case could answer the next, and the exact call counts below would depend on test
  // order.
  void init() {
    relay_->control("clear_scripts");
    relay_->control("clear_calls");
  }

  // Nothing is scripted here, so the relay's own sign-in replies are used. The code it hands back,
  // 123456, is the one sent on to verifyCode.
  void signsIn() {
    DesktopCloudAuthClient client;
    const auto code = await<DesktopCloudRequestCodeResponse>(
        [&](auto done) { client.requestCode(relay_->url(), "a@example.com", done); });
    // The message reads error() only when the call failed, since a successful result holds none.
    QVERIFY2(code.has_value(), qPrintable(code ? QString() : code.error().description()));
    QCOMPARE(code->status, QString("sent"));
    QCOMPARE(code->devCode, std::optional<QString>("123456"));
    const auto verified = await<DesktopCloudVerifyCodeResponse>(
        [&](auto done) { client.verifyCode(relay_->url(), "a@example.com", "123456", done); });
    QVERIFY2(verified.has_value(), qPrintable(verified ? QString() : verified.error().description()));
    QVERIFY(!verified->token.isEmpty() && !verified->userID.isEmpty());

    const auto requests = relay_->calls("request_code");
    QCOMPARE(requests.size(), 1);
    const QJsonObject req = requests[0].toObject();
    QCOMPARE(req["method"].toString(), QString("POST"));
    // Bodies are compared as parsed JSON, so key order and spacing do not matter, but an extra or
    // missing field does.
    QCOMPARE(jsonOf(req["body"].toString().toUtf8()), QJsonObject({{"email", "a@example.com"}}));
    QCOMPARE(req["headers"].toObject()["content-type"].toString(), QString("application/json"));
    // There is no token before sign-in, so neither request may carry an authorization header.
    QVERIFY(!req["headers"].toObject().contains("authorization"));
    const QJsonObject verify = relay_->calls("verify_code")[0].toObject();
    QCOMPARE(jsonOf(verify["body"].toString().toUtf8()), QJsonObject({{"email", "a@example.com"}, {"code", "123456"}}));
    QVERIFY(!verify["headers"].toObject().contains("authorization"));
  }

  void failures_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("json");
    // The error kind travels as an int, so the enum needs no metatype declaration. It is cast back
    // the same way for the comparison.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("description");
    // The relay's own message is shown to the user as it stands, and the status code 401 does not
    // appear in it.
    QTest::newRow("401 with an error envelope")
        << "verify_code" << 401 << R"({"error":{"code":"invalid_code","message":"验证码错误"}})" << true
        << int(DesktopError::Kind::cloudServer) << "验证码错误";
    QTest::newRow("502 with a plain body") << "verify_code" << 502 << "Bad Gateway" << false
                                           << int(DesktopError::Kind::cloudUnexpectedStatusCode)
                                           << "Cloud HTTP 状态码异常：502。";
    // A well-formed envelope with no message gives nothing to show, so the client falls back to
    // the status code wording, as it does for a body that is not JSON.
    QTest::newRow("envelope without message")
        << "verify_code" << 400 << R"({"error":{"code":"x"}})" << true << int(DesktopError::Kind::cloudUnexpectedStatusCode)
        << "Cloud HTTP 状态码异常：400。";
    // Success by status alone is not enough: a reply lacking a required field is a decoding error
    // whose description names that field.
    QTest::newRow("200 without token") << "verify_code" << 200 << R"({"user_id":"u"})" << true
                                       << int(DesktopError::Kind::decoding) << "token";
    QTest::newRow("request code without status")
        << "request_code" << 200 << R"({"dev_code":"1"})" << true << int(DesktopError::Kind::decoding) << "status";
  }
  void failures() {
    QFETCH(QString, call);
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(bool, json);
    QFETCH(int, kind);
    QFETCH(QString, description);
    relay_->script(call, status, body, json);
    DesktopCloudAuthClient client;
    // The two calls return different result types. Both are reduced to success or error here, so
    // the checks below are written once.
    DesktopResult<void> result;
    if (call == "verify_code") {
      const auto r = await<DesktopCloudVerifyCodeResponse>(
          [&](auto done) { client.verifyCode(relay_->url(), "a@example.com", "123456", done); });
      result = r ? DesktopResult<void>() : std::unexpected(r.error());
    } else {
      const auto r = await<DesktopCloudRequestCodeResponse>(
          [&](auto done) { client.requestCode(relay_->url(), "a@example.com", done); });
      result = r ? DesktopResult<void>() : std::unexpected(r.error());
    }
    QVERIFY(!result);
    QCOMPARE(int(result.error().kind()), kind);
    QVERIFY2(result.error().description().contains(description), qPrintable(result.error().description()));
    // A decoding error's text need only contain the field's name, as checked above. The other
    // kinds have fixed wording and must match in full.
    if (kind != int(DesktopError::Kind::decoding)) QCOMPARE(result.error().description(), description);
  }

  // A failure before any reply is told in Chinese; a call in flight can be
  // abandoned by its caller.
  void transportFailures() {
    // The expected texts come from transportFailureText with an empty system message, so these
    // checks settle which error the client reports, not its exact wording. The loop at the end
    // looks at the wording.
    DesktopCloudAuthClient client;
    const auto requestCodeAt = [&](const QUrl& base) {
      return await<DesktopCloudRequestCodeResponse>([&](auto done) { client.requestCode(base, "a@example.com", done); });
    };
    // Nothing listens on port 1.
    auto r = requestCodeAt(QUrl("http://127.0.0.1:1"));
    QVERIFY(!r);
    QCOMPARE(r.error().description(), transportFailureText(QNetworkReply::ConnectionRefusedError, QString()));
    // https to a server that answers in plain text: the TLS handshake fails.
    QTcpServer plain;
    // With no port given, the system picks a free one, which is read back for the URL below.
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    // Answers each connection in plain text at once, where the client expects a TLS handshake. The
    // loop takes every waiting connection, as one signal may find several queued.
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [&plain] {
      while (QTcpSocket* peer = plain.nextPendingConnection()) peer->write("HTTP/1.1 400 Bad Request\r\n\r\n");
    });
    r = requestCodeAt(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(plain.serverPort())));
    QVERIFY(!r);
    QCOMPARE(r.error().description(), transportFailureText(QNetworkReply::SslHandshakeFailedError, QString()));
    // A relay that never answers, abandoned.
    CannedServer silent;
    silent.stayQuiet();
    // The callback writes here by reference after requestCode has returned, so this must outlive
    // the call. It stays empty until the callback has run.
    std::optional<DesktopResult<DesktopCloudRequestCodeResponse>> got;
    // A QPointer turns null if the reply is deleted, so the check before abort() shows that the
    // call is still there to be abandoned.
    QPointer<QNetworkReply> call = client.requestCode(silent.url(), "a@example.com", [&](auto reply) { got = reply; });
    // Waits until the request has reached the server, so that abort() hits a call truly in flight
    // and not one still connecting.
    QVERIFY(waitFor([&] { return silent.requests().size() == 1; }));
    QVERIFY(call);
    call->abort();
    // Abandoning a call does not silence it: the callback still runs, with the cancelled error.
    QVERIFY(waitFor([&] { return got.has_value(); }));
    QCOMPARE(got->error(), DesktopError::cancelled());

    // Every failure Qt reports before a reply has Chinese words of its own.
    for (const auto error : {QNetworkReply::TimeoutError, QNetworkReply::ConnectionRefusedError,
                             QNetworkReply::RemoteHostClosedError, QNetworkReply::HostNotFoundError,
                             QNetworkReply::SslHandshakeFailedError, QNetworkReply::UnknownNetworkError,
                             QNetworkReply::TemporaryNetworkFailureError, QNetworkReply::NetworkSessionFailedError,
                             QNetworkReply::ProxyConnectionRefusedError, QNetworkReply::OperationCanceledError}) {
      const QString text = transportFailureText(error, QStringLiteral("System words"));
      // Passing English system words exposes an error that has no wording of its own, as their
      // Latin letters would show up in the text. "TLS" is the one Latin term allowed, and it is
      // removed from a copy because remove() changes the string.
      QVERIFY2(!QString(text).remove("TLS").contains(QRegularExpression("[A-Za-z]")), qPrintable(text));
    }
  }

  void pendingFiles() {
    // Has the relay set up a user and hand out the token directly, so this test does not depend on
    // the sign-in calls.
    const QJsonObject user = relay_->control("user", {{"email", "p@example.com"}});
    const QString token = user["token"].toString();
    DesktopCloudAuthClient client;
    // A computer the relay does not know answers with its error envelope.
    const auto unknown = await<DesktopCloudPendingSummaryResponse>(
        [&](auto done) { client.fetchPendingSummary(relay_->url(), token, "nope", done); });
    QVERIFY(!unknown);
    QCOMPARE(unknown.error().kind(), DesktopError::Kind::cloudServer);

    // Only the count is sent. The other two fields are absent from the reply and must decode to
    // nullopt, not to an error or a zero.
    relay_->script("pending_summary", 200, R"({"pending_count":3})", true);
    const auto summary = await<DesktopCloudPendingSummaryResponse>(
        [&](auto done) { client.fetchPendingSummary(relay_->url(), token, "c1", done); });
    QVERIFY(summary);
    QCOMPARE(*summary, (DesktopCloudPendingSummaryResponse{3, std::nullopt, std::nullopt}));

    relay_->script("abandon_pending", 200, R"({"abandoned_count":2})", true);
    const auto abandoned = await<DesktopCloudAbandonPendingResponse>(
        [&](auto done) { client.abandonPending(relay_->url(), token, "c1", done); });
    QVERIFY(abandoned);
    QCOMPARE(abandoned->abandonedCount, qint64(2));

    // The request for "nope" was recorded under this name as well, so the one for c1 is the last.
    // abandon_pending was called once, hence index 0 below.
    const QJsonObject get = relay_->calls("pending_summary").last().toObject();
    QCOMPARE(get["method"].toString(), QString("GET"));
    QCOMPARE(get["path"].toString(), QString("/api/v1/computers/c1/pending-summary"));
    QCOMPARE(get["headers"].toObject()["authorization"].toString(), "Bearer " + token);
    const QJsonObject post = relay_->calls("abandon_pending")[0].toObject();
    QCOMPARE(post["method"].toString(), QString("POST"));
    QCOMPARE(post["path"].toString(), QString("/api/v1/computers/c1/abandon-pending"));
    // The call has nothing to send but still posts an empty JSON object, matching its JSON content
    // type. This is compared as exact text.
    QCOMPARE(post["body"].toString(), QString("{}"));
    QCOMPARE(post["headers"].toObject()["authorization"].toString(), "Bearer " + token);
    QCOMPARE(post["headers"].toObject()["content-type"].toString(), QString("application/json"));
  }

  void basePathIsReplaced() {
    DesktopCloudAuthClient client;
    // A base with a path of its own must not shift the API path: the request has to arrive at
    // /api/v1/auth/request-code, with /some/prefix/ gone.
    const QUrl base(relay_->url().toString() + "/some/prefix/");
    QVERIFY(await<DesktopCloudRequestCodeResponse>([&](auto done) { client.requestCode(base, "b@example.com", done); }));
    QCOMPARE(relay_->calls("request_code")[0].toObject()["path"].toString(), QString("/api/v1/auth/request-code"));
  }

  void resolve_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");  // empty: invalid
    QTest::newRow("plain") << "https://r.example" << "/api/v1/auth/request-code" << "https://r.example/api/v1/auth/request-code";
    // Scheme, host and port 8443 are kept, while the base's path /v2/x and its query q=1 are both
    // dropped.
    QTest::newRow("base path replaced") << "https://r.example:8443/v2/x?q=1" << "/api/v1/auth/verify-code"
                                        << "https://r.example:8443/api/v1/auth/verify-code";
    // The question mark in the ID comes out as it went in, not as %3F.
    QTest::newRow("computer ID unescaped") << "https://r.example" << "/api/v1/computers/a?b/pending-summary"
                                           << "https://r.example/api/v1/computers/a?b/pending-summary";
    QTest::newRow("empty base") << "" << "/api/v1/auth/request-code" << "";
    QTest::newRow("relative base") << "relay" << "/api/v1/auth/request-code" << "";
    // A space is not encoded for the caller either. The path makes the URL invalid and resolve
    // returns nothing.
    QTest::newRow("ID with a space") << "https://r.example" << "/api/v1/computers/a b/x" << "";
  }
  void resolve() {
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, url);
    const auto got = DesktopCloudAuthClient::resolve(QUrl(base), path);
    // A missing result is turned into an empty string, which is how the table marks an invalid
    // URL.
    QCOMPARE(got ? got->toString() : QString(), url);
  }

  void invalidURLSendsNothing() {
    DesktopCloudAuthClient client;
    // The callback must run even though no request is made. A client that merely returned would
    // leave this await without a result.
    const auto r = await<DesktopCloudRequestCodeResponse>([&](auto done) { client.requestCode(QUrl(), "a@b", done); });
    QVERIFY(!r);
    QCOMPARE(r.error(), DesktopError::cloudInvalidURL());
    QCOMPARE(r.error().description(), QString("Cloud 地址无效。"));
    // Holds because init cleared the calls recorded by earlier tests.
    QCOMPARE(relay_->calls("request_code").size(), 0);
    QCOMPARE(DesktopError::cloudInvalidResponse().description(), QString("Cloud 响应无效。"));
  }
};

// The client and the local servers need a Qt event loop but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(DesktopCloudAuthClientTest)
#include "desktopcloudauthclient_test.moc"

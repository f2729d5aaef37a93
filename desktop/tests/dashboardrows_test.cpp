// The dashboard's texts without a window: each row's value and look in the
// states the window has to get right, the rows' captions card by card, the
// wording of the engine's receive error codes and the kinds of received
// files.
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <span>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardrows.hpp"

using namespace tw::desktop;

// Checks what the dashboard shows without opening a window. A named scene is turned into a service
// status and dashboard facts, one row is rendered from them, and its text and style are compared
// with a table. The table and the scene builder meet only through the scene's name, so both must
// spell it alike. Further tests compare the captions of the three cards, take status replies
// through the JSON decoder to the receive error wording, and sort MIME types into media kinds. The
// two metatype declarations let rows and styles travel in QTest data columns.
Q_DECLARE_METATYPE(tw::desktop::DashboardRow)
Q_DECLARE_METATYPE(tw::desktop::ValueStyle)

namespace {

// One stamp serves both as the last receive time and as the finish time of the library check. Its
// seven fractional digits are finer than the milliseconds QDateTime keeps.
const QString kAt = QStringLiteral("2024-05-01T09:59:58.2984436Z");

// The baseline that the running scenes start from. Fields not set here keep their defaults, and
// the plain "running" rows rely on that: with no summary the media total falls back to 7, and with
// no library check that row shows a dash.
ServiceStatus runningStatus() {
  ServiceStatus s;
  s.computerName = QStringLiteral("Studio");
  s.pairingCode = QStringLiteral("482913");
  s.mediaCount = 7;
  s.cloudLastReceiveAt = kAt;
  return s;
}

// The value of row in a named state of the dashboard.
RowContent contentIn(const QString& scene, DashboardRow row) {
  // Stays empty in the two stopped scenes, which is how "no engine" reaches rowContent: as a null
  // status pointer. The branches below may use status-> only because their scenes are not among
  // those two.
  std::optional<ServiceStatus> status;
  DashboardFacts f{.statusText = QStringLiteral("未运行"), .lanAddressText = QStringLiteral("-")};
  // Any other name counts as running, so a misspelled scene gets the plain running status instead
  // of an error.
  if (scene != u"stopped" && scene != u"signed in, stopped") {
    status = runningStatus();
    f.statusText = QStringLiteral("运行中");
    f.isServiceRunning = true;
    f.lanAddressText = QStringLiteral("192.168.1.20:8123");
  }
  // Sign-in is read from the start of the scene's name. "receiving with the engine's saved
  // sign-in" does not begin with these words and so stays signed out, which is the point of that
  // scene.
  f.isSignedIn = scene.startsWith(u"signed in");
  if (scene == u"bound, with summary") {
    status->boundDevice = BoundDevice{QStringLiteral("dev-7f3a"), QStringLiteral("Pixel 8")};
    // 120 photos, 9 videos and 2 others add up to 131, a total unlike the baseline media count of
    // 7, so the total row shows which source was used. The unreadable time must come back
    // unchanged as the row's text.
    status->syncSummary = SyncSummary{.totalCount = 131, .photoCount = 120, .videoCount = 9, .otherCount = 2,
                                      .latestSyncedAt = QStringLiteral("not a time")};
  } else if (scene == u"signed in, pass failed") {
    status->cloudReceiveEnabled = true;
    status->cloudLastReceiveError = QStringLiteral("list tasks: connection refused");
    status->cloudLastReceiveErrorCode = CloudReceiveErrorCode::unreachable;
  } else if (scene == u"signed in, failed before any pass") {
    status->cloudLastReceiveError = QStringLiteral("computer not found");
    status->cloudLastReceiveErrorCode = CloudReceiveErrorCode::computerUnknown;
    // Undoes the baseline's time, leaving an error with no pass to date it. The last receive row
    // must then show a dash in the ordinary time style, not the failed one.
    status->cloudLastReceiveAt.clear();
  } else if (scene == u"checking") {
    status->libraryCheck = LibraryCheckState{.running = true, .checked = 40, .total = 131};
  } else if (scene == u"checked, clean" || scene == u"checked, damaged") {
    const bool damaged = scene == u"checked, damaged";
    // Both outcomes cover 131 files: 131 + 0 + 0 when clean, 128 + 1 + 2 when damaged. The 3
    // unindexed files stand outside that sum and are the same in both, so they alone must not turn
    // the row red.
    status->libraryCheck = LibraryCheckState{
        .last = LibraryCheckResult{.finishedAt = kAt, .intact = damaged ? 128 : 131, .changed = damaged ? 1 : 0,
                                   .missing = damaged ? 2 : 0, .unindexed = 3}};
  } else if (scene == u"signed in, receiving" || scene == u"receiving with the engine's saved sign-in") {
    status->cloudReceiveEnabled = true;
    status->cloudActiveComputer = true;
  }
  // Points into the local status, so rowContent has to be called before this function returns.
  f.status = status ? &*status : nullptr;
  return rowContent(row, f);
}

}  // namespace

class DashboardTextsTest : public QObject {
  Q_OBJECT

 private slots:
  void rows_data() {
    QTest::addColumn<QString>("scene");
    QTest::addColumn<DashboardRow>("row");
    QTest::addColumn<QString>("text");
    QTest::addColumn<ValueStyle>("style");
    using R = DashboardRow;
    using S = ValueStyle;
    // Names each case after its scene and the row's caption, so a failure tells which row in which
    // state is wrong. The scene travels as text and is built only when the case runs.
    const auto add = [](const char* scene, R row, const QString& text, S style) {
      QTest::addRow("%s: %s", scene, qPrintable(rowLabel(row))) << QString::fromUtf8(scene) << row << text << style;
    };
    // No engine, signed out: dashes, zeros and nothing green.
    add("stopped", R::serviceState, "未运行", S::plain);
    add("stopped", R::computerName, "-", S::plain);
    add("stopped", R::lanAddress, "-", S::address);
    add("stopped", R::pairingCode, "-", S::code);
    add("stopped", R::boundDevice, "未绑定", S::chip);
    add("stopped", R::remoteSync, "未开启", S::plain);
    add("stopped", R::receivingComputer, "未开启", S::plain);
    add("stopped", R::lastReceive, "-", S::time);
    add("stopped", R::receiveState, "-", S::plain);
    add("stopped", R::mediaTotal, "0", S::plain);
    add("stopped", R::photoCount, "0", S::plain);
    add("stopped", R::latestSync, "-", S::time);
    // Running, signed out, no summary: the status's media count is the total.
    add("running", R::serviceState, "运行中", S::running);
    add("running", R::computerName, "Studio", S::plain);
    add("running", R::lanAddress, "192.168.1.20:8123", S::address);
    add("running", R::pairingCode, "482913", S::code);
    add("running", R::mediaTotal, "7", S::plain);
    add("running", R::videoCount, "0", S::plain);
    // The expected time goes through localTimeText as well, so the case does not depend on how
    // this machine writes a local time.
    add("running", R::lastReceive, localTimeText(kAt), S::time);
    add("running", R::receiveState, "-", S::plain);
    add("bound, with summary", R::boundDevice, "Pixel 8（dev-7f3a）", S::chip);
    add("bound, with summary", R::mediaTotal, "131", S::plain);
    add("bound, with summary", R::photoCount, "120", S::plain);
    add("bound, with summary", R::videoCount, "9", S::plain);
    add("bound, with summary", R::otherCount, "2", S::plain);
    add("bound, with summary", R::latestSync, "not a time", S::time);
    // The library check: absent (an older engine), running, never run, and
    // its last result, red when a file changed or is missing.
    add("running", R::libraryCheck, "-", S::plain);
    add("checking", R::libraryCheck, "校验中 40 / 131", S::running);
    // Changed and missing are 0 here and are left out of the text, while the damaged case lists
    // them between intact and unindexed.
    add("checked, clean", R::libraryCheck, localTimeText(kAt) + " 完好 131 · 未索引 3", S::time);
    add("checked, damaged", R::libraryCheck, localTimeText(kAt) + " 完好 128 · 已变化 1 · 缺失 2 · 未索引 3",
        S::failedTime);
    // Signed in: a failed pass shows nothing green and its time as failed.
    add("signed in, stopped", R::remoteSync, "已登录，启动服务后生效", S::green);
    add("signed in, stopped", R::receivingComputer, "这台电脑", S::plain);
    add("signed in, stopped", R::receiveState, "服务未启动", S::plain);
    // The baseline has receiving switched off, so a signed-in computer is still waiting although
    // the service itself runs. The pass-failed scene below shows the same words without the green,
    // so only the style tells the two apart.
    add("signed in, running", R::remoteSync, "等待接收服务", S::green);
    add("signed in, running", R::receiveState, "服务未启动", S::plain);
    add("signed in, pass failed", R::remoteSync, "等待接收服务", S::plain);
    add("signed in, pass failed", R::lastReceive, localTimeText(kAt) + " 接收失败", S::failedTime);
    // The wording follows the unreachable code. The engine's own English text, "list tasks:
    // connection refused", must not appear.
    add("signed in, pass failed", R::receiveState, "暂时无法连接远程同步服务。", S::plain);
    add("signed in, failed before any pass", R::lastReceive, "-", S::time);
    add("signed in, failed before any pass", R::receiveState, "正在重新绑定这台电脑，请重启服务后再试。", S::plain);
    add("signed in, receiving", R::remoteSync, "已开启", S::green);
    add("signed in, receiving", R::receiveState, "正常", S::running);
    // Not signed in here (no secure store to keep the token), yet the engine
    // receives with its saved sign-in: the card says so.
    add("receiving with the engine's saved sign-in", R::remoteSync, "已开启", S::green);
    add("receiving with the engine's saved sign-in", R::receivingComputer, "这台电脑", S::plain);
    add("receiving with the engine's saved sign-in", R::receiveState, "正常", S::running);
  }
  void rows() {
    QFETCH(QString, scene);
    QFETCH(DashboardRow, row);
    QFETCH(QString, text);
    QFETCH(ValueStyle, style);
    // The scene is rebuilt for each table entry, so no entry can leave state behind for the next.
    const RowContent got = contentIn(scene, row);
    QCOMPARE(got.text, text);
    QCOMPARE(got.style, style);
  }

  // Each card's captions, in the order shown.
  void cardsAndLabels() {
    // Taking a span lets one helper read the three row lists whatever their lengths. The
    // comparisons below check order as well as wording, so moving a row within a card fails here.
    const auto labels = [](std::span<const DashboardRow> rows) {
      QStringList out;
      for (const DashboardRow row : rows) out << rowLabel(row);
      return out;
    };
    QCOMPARE(labels(kLanRows), QStringList({"运行状态", "电脑名称", "局域网地址", "配对码", "已绑定设备"}));
    QCOMPARE(labels(kRemoteRows), QStringList({"远程同步", "当前接收电脑", "最近接收", "接收状态"}));
    QCOMPARE(labels(kSummaryRows), QStringList({"媒体总数", "照片", "视频", "其他", "最近同步", "资料库校验"}));
  }

  // The engine's code, as the status reply gives it, decoded and worded;
  // an engine without the code is judged by its text alone, and the text
  // never decides when a code is there.
  void receiveErrorCodes_data() {
    QTest::addColumn<QString>("code");  // "-": the reply has no code
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    // An empty code is sent here, which differs from "-", where the key is left out altogether.
    // With no error text, both end in an empty message.
    QTest::newRow("none") << "" << "" << "";
    QTest::newRow("computer unknown") << "computer_unknown" << "computer not found" << "正在重新绑定这台电脑，请重启服务后再试。";
    QTest::newRow("unreachable") << "unreachable" << "cloud request timed out" << "暂时无法连接远程同步服务。";
    QTest::newRow("failed") << "failed" << "disk full" << "接收暂时不可用。";
    // An unknown code gets the general failure wording, so a failure is not hidden when the engine
    // sends a code this app cannot name.
    QTest::newRow("a code this app does not know") << "quota_exceeded" << "quota" << "接收暂时不可用。";
    QTest::newRow("text that reads like another code") << "failed" << "connection refused: not found" << "接收暂时不可用。";
    QTest::newRow("older engine, failed pass") << "-" << "list tasks: connection refused" << "接收暂时不可用。";
    QTest::newRow("older engine, no error") << "-" << "" << "";
  }
  void receiveErrorCodes() {
    QFETCH(QString, code);
    QFETCH(QString, error);
    QFETCH(QString, shown);
    // Apart from the error text and its code, the reply is the same in every case, so a different
    // result can come only from those two.
    QJsonObject body{{"status", "running"}, {"computer_name", "Box"}, {"service_name", "S"},
                     {"lan_address", "192.0.2.1"}, {"public_address", ""}, {"target_dir", "/t"},
                     {"log_dir", "/l"}, {"pairing_code", "123456"}, {"media_count", 0},
                     {"request_id", "r"}, {"cloud_last_receive_error", error}};
    if (code != u"-") body.insert("cloud_last_receive_error_code", code);
    // Going through bytes and the real decoder matters for the older-engine cases.
    // receiveErrorText is given only a code, so judging by the text has to happen during decoding.
    const auto status = decodeServiceStatus(QJsonDocument(body).toJson(QJsonDocument::Compact));
    // Stops the test on a failed decode, before status is dereferenced below.
    QVERIFY(status);
    QCOMPARE(receiveErrorText(status->cloudLastReceiveErrorCode), shown);
  }

  void mediaKinds() {
    QCOMPARE(mediaKindOf("video/quicktime"), MediaKind::video);
    QCOMPARE(mediaKindOf("image/heic"), MediaKind::photo);
    QCOMPARE(mediaKindOf("application/pdf"), MediaKind::other);
    // Begins with "image" but not with "image/". Matching the bare word would wrongly make this a
    // photo.
    QCOMPARE(mediaKindOf("imagery/x"), MediaKind::other);
    QCOMPARE(mediaKindLabel(MediaKind::video), "视频");
    QCOMPARE(mediaKindLabel(MediaKind::photo), "照片");
    QCOMPARE(mediaKindLabel(MediaKind::other), "其他");
  }
};

// Runs on QCoreApplication, so no display is needed. The moc include after it is required because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DashboardTextsTest)
#include "dashboardrows_test.moc"

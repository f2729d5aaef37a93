// The dashboard's texts without a window: each row's value and look in the
// states the window has to get right, the rows' captions card by card, the
// friendly wording of the engine's receive errors and the kinds of
// received files.
#include <QTest>

#include <span>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/dashboardrows.hpp"
#include "pc/cloudclient/transporterrors.hpp"

using namespace tw::desktop;

Q_DECLARE_METATYPE(tw::desktop::DashboardRow)
Q_DECLARE_METATYPE(tw::desktop::ValueStyle)

namespace {

const QString kAt = QStringLiteral("2024-05-01T09:59:58.2984436Z");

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
  std::optional<ServiceStatus> status;
  DashboardFacts f{.statusText = QStringLiteral("未运行"), .lanAddressText = QStringLiteral("-")};
  if (scene != u"stopped" && scene != u"signed in, stopped") {
    status = runningStatus();
    f.statusText = QStringLiteral("运行中");
    f.isServiceRunning = true;
    f.lanAddressText = QStringLiteral("192.168.1.20:8123");
  }
  f.isSignedIn = scene.startsWith(u"signed in");
  if (scene == u"bound, with summary") {
    status->boundDevice = BoundDevice{QStringLiteral("dev-7f3a"), QStringLiteral("Pixel 8")};
    status->syncSummary = SyncSummary{.totalCount = 131, .photoCount = 120, .videoCount = 9, .otherCount = 2,
                                      .latestSyncedAt = QStringLiteral("not a time")};
  } else if (scene == u"signed in, pass failed") {
    status->cloudReceiveEnabled = true;
    status->cloudLastReceiveError = QStringLiteral("list tasks: connection refused");
  } else if (scene == u"signed in, failed before any pass") {
    status->cloudLastReceiveError = QStringLiteral("computer not found");
    status->cloudLastReceiveAt.clear();
  } else if (scene == u"signed in, receiving") {
    status->cloudReceiveEnabled = true;
    status->cloudActiveComputer = true;
  }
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
    const auto add = [](const char* scene, R row, const QString& text, S style) {
      QTest::addRow("%s: %s", scene, qPrintable(rowLabel(row))) << QString::fromUtf8(scene) << row << text << style;
    };
    // No engine, signed out: dashes, zeros and nothing green.
    add("stopped", R::ServiceState, "未运行", S::Plain);
    add("stopped", R::ComputerName, "-", S::Plain);
    add("stopped", R::LanAddress, "-", S::Address);
    add("stopped", R::PairingCode, "-", S::Code);
    add("stopped", R::BoundDevice, "未绑定", S::Chip);
    add("stopped", R::RemoteSync, "未开启", S::Plain);
    add("stopped", R::ReceivingComputer, "未开启", S::Plain);
    add("stopped", R::LastReceive, "-", S::Time);
    add("stopped", R::ReceiveState, "-", S::Plain);
    add("stopped", R::MediaTotal, "0", S::Plain);
    add("stopped", R::PhotoCount, "0", S::Plain);
    add("stopped", R::LatestSync, "-", S::Time);
    // Running, signed out, no summary: the status's media count is the total.
    add("running", R::ServiceState, "运行中", S::Running);
    add("running", R::ComputerName, "Studio", S::Plain);
    add("running", R::LanAddress, "192.168.1.20:8123", S::Address);
    add("running", R::PairingCode, "482913", S::Code);
    add("running", R::MediaTotal, "7", S::Plain);
    add("running", R::VideoCount, "0", S::Plain);
    add("running", R::LastReceive, localTimeText(kAt), S::Time);
    add("running", R::ReceiveState, "-", S::Plain);
    add("bound, with summary", R::BoundDevice, "Pixel 8（dev-7f3a）", S::Chip);
    add("bound, with summary", R::MediaTotal, "131", S::Plain);
    add("bound, with summary", R::PhotoCount, "120", S::Plain);
    add("bound, with summary", R::VideoCount, "9", S::Plain);
    add("bound, with summary", R::OtherCount, "2", S::Plain);
    add("bound, with summary", R::LatestSync, "not a time", S::Time);
    // Signed in: a failed pass shows nothing green and its time as failed.
    add("signed in, stopped", R::RemoteSync, "已登录，启动服务后生效", S::Green);
    add("signed in, stopped", R::ReceivingComputer, "这台电脑", S::Plain);
    add("signed in, stopped", R::ReceiveState, "服务未启动", S::Plain);
    add("signed in, running", R::RemoteSync, "等待接收服务", S::Green);
    add("signed in, running", R::ReceiveState, "服务未启动", S::Plain);
    add("signed in, pass failed", R::RemoteSync, "等待接收服务", S::Plain);
    add("signed in, pass failed", R::LastReceive, localTimeText(kAt) + " 接收失败", S::FailedTime);
    add("signed in, pass failed", R::ReceiveState, "暂时无法连接远程同步服务。", S::Plain);
    add("signed in, failed before any pass", R::LastReceive, "-", S::Time);
    add("signed in, failed before any pass", R::ReceiveState, "正在重新绑定这台电脑，请重启服务后再试。", S::Plain);
    add("signed in, receiving", R::RemoteSync, "已开启", S::Green);
    add("signed in, receiving", R::ReceiveState, "正常", S::Running);
  }
  void rows() {
    QFETCH(QString, scene);
    QFETCH(DashboardRow, row);
    QFETCH(QString, text);
    QFETCH(ValueStyle, style);
    const RowContent got = contentIn(scene, row);
    QCOMPARE(got.text, text);
    QCOMPARE(got.style, style);
  }

  // Each card's captions, in the order shown.
  void cardsAndLabels() {
    const auto labels = [](std::span<const DashboardRow> rows) {
      QStringList out;
      for (const DashboardRow row : rows) out << rowLabel(row);
      return out;
    };
    QCOMPARE(labels(kLanRows), QStringList({"运行状态", "电脑名称", "局域网地址", "配对码", "已绑定设备"}));
    QCOMPARE(labels(kRemoteRows), QStringList({"远程同步", "当前接收电脑", "最近接收", "接收状态"}));
    QCOMPARE(labels(kSummaryRows), QStringList({"媒体总数", "照片", "视频", "其他", "最近同步"}));
  }

  void friendlyReceiveErrors_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("shown");
    QTest::newRow("refused") << "list tasks: dial tcp 10.0.0.1:443: connection refused (retrying)"
                             << "暂时无法连接远程同步服务。";
    QTest::newRow("not-found-and-timed-out") << "computer not found; later: request timed out"
                                             << "正在重新绑定这台电脑，请重启服务后再试。";
    QTest::newRow("invalid-request") << "Invalid request" << "正在重新绑定这台电脑，请重启服务后再试。";
    QTest::newRow("offline") << "relay offline" << "暂时无法连接远程同步服务。";
    QTest::newRow("other") << "disk full" << "接收暂时不可用。";
    // Every text the engine gives a relay it cannot reach, as a failed pass
    // reports it.
    for (const auto& row : tw::cloudclient::kTransportFailureTexts) {
      const QString text = QString::fromUtf8(row.Text.data(), static_cast<qsizetype>(row.Text.size()));
      QTest::newRow(qPrintable("engine: " + text)) << "list tasks: GET /api/v1/computers/cmp_1/tasks: " + text
                                                   << "暂时无法连接远程同步服务。";
    }
  }
  void friendlyReceiveErrors() {
    QFETCH(QString, error);
    QFETCH(QString, shown);
    QCOMPARE(friendlyReceiveError(error), shown);
  }


  void mediaKinds() {
    QCOMPARE(mediaKindOf("video/quicktime"), MediaKind::Video);
    QCOMPARE(mediaKindOf("image/heic"), MediaKind::Photo);
    QCOMPARE(mediaKindOf("application/pdf"), MediaKind::Other);
    QCOMPARE(mediaKindOf("imagery/x"), MediaKind::Other);
    QCOMPARE(mediaKindLabel(MediaKind::Video), "视频");
    QCOMPARE(mediaKindLabel(MediaKind::Photo), "照片");
    QCOMPARE(mediaKindLabel(MediaKind::Other), "其他");
  }
};

QTEST_GUILESS_MAIN(DashboardTextsTest)
#include "dashboardrows_test.moc"

#include "desktop/core/dashboardrows.hpp"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

#include "desktop/core/dashboardmessages.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"

namespace tw::desktop {

namespace {

const QString kDash = QStringLiteral("-");
const QString kOff = QStringLiteral("未开启");

QString orDash(const QString& text) { return text.isEmpty() ? kDash : text; }

// The remote card, which reads the signed-in state and the last cloud pass.
RowContent remoteRow(DashboardRow row, const DashboardFacts& f) {
  const ServiceStatus* status = f.status;
  // A failed last pass shows as failed: its time in red, and no green state.
  const bool lastPassFailed = status && !status->cloudLastReceiveError.isEmpty();
  switch (row) {
    case DashboardRow::RemoteSync: {
      const ValueStyle style = f.isSignedIn && !lastPassFailed ? ValueStyle::Green : ValueStyle::Plain;
      if (!f.isSignedIn) return {kOff, style};
      if (status && status->cloudActiveComputer) return {QStringLiteral("已开启"), style};
      return {f.isServiceRunning ? QStringLiteral("等待接收服务") : QStringLiteral("已登录，启动服务后生效"), style};
    }
    case DashboardRow::ReceivingComputer:
      return {f.isSignedIn ? QStringLiteral("这台电脑") : kOff, ValueStyle::Plain};
    case DashboardRow::LastReceive: {
      const QString at = status ? orDash(localTimeText(status->cloudLastReceiveAt)) : kDash;
      if (lastPassFailed && at != kDash) return {at + QStringLiteral(" 接收失败"), ValueStyle::FailedTime};
      return {at, ValueStyle::Time};
    }
    case DashboardRow::ReceiveState:
      if (!f.isSignedIn) return {kDash, ValueStyle::Plain};
      if (lastPassFailed) return {friendlyReceiveError(status->cloudLastReceiveError), ValueStyle::Plain};
      if (status && status->cloudReceiveEnabled) return {QStringLiteral("正常"), ValueStyle::Running};
      return {QStringLiteral("服务未启动"), ValueStyle::Plain};
    default:
      return {};
  }
}

// The summary card: the summary's counts, else the status's media count.
RowContent summaryRow(DashboardRow row, const DashboardFacts& f) {
  const SyncSummary* summary = f.status && f.status->syncSummary ? &*f.status->syncSummary : nullptr;
  const auto count = [](qint64 n) { return RowContent{QString::number(n), ValueStyle::Plain}; };
  switch (row) {
    case DashboardRow::MediaTotal:
      return count(summary ? summary->totalCount : f.status ? f.status->mediaCount : 0);
    case DashboardRow::PhotoCount:
      return count(summary ? summary->photoCount : 0);
    case DashboardRow::VideoCount:
      return count(summary ? summary->videoCount : 0);
    case DashboardRow::OtherCount:
      return count(summary ? summary->otherCount : 0);
    case DashboardRow::LatestSync:
      return {summary && summary->latestSyncedAt ? orDash(localTimeText(*summary->latestSyncedAt)) : kDash,
              ValueStyle::Time};
    default:
      return {};
  }
}

}  // namespace

DashboardFacts DashboardFacts::of(const ServiceDashboardViewModel& model) {
  const auto& status = model.serviceStatus();
  return {.statusText = model.statusText(),
          .isServiceRunning = model.isServiceRunning(),
          .isSignedIn = model.isSignedIn(),
          .status = status ? &*status : nullptr,
          .lanAddressText = model.lanAddressText()};
}

QString rowLabel(DashboardRow row) {
  switch (row) {
    case DashboardRow::ServiceState: return QStringLiteral("运行状态");
    case DashboardRow::ComputerName: return QStringLiteral("电脑名称");
    case DashboardRow::LanAddress: return QStringLiteral("局域网地址");
    case DashboardRow::PairingCode: return QStringLiteral("配对码");
    case DashboardRow::BoundDevice: return QStringLiteral("已绑定设备");
    case DashboardRow::RemoteSync: return QStringLiteral("远程同步");
    case DashboardRow::ReceivingComputer: return QStringLiteral("当前接收电脑");
    case DashboardRow::LastReceive: return QStringLiteral("最近接收");
    case DashboardRow::ReceiveState: return QStringLiteral("接收状态");
    case DashboardRow::MediaTotal: return QStringLiteral("媒体总数");
    case DashboardRow::PhotoCount: return QStringLiteral("照片");
    case DashboardRow::VideoCount: return QStringLiteral("视频");
    case DashboardRow::OtherCount: return QStringLiteral("其他");
    case DashboardRow::LatestSync: return QStringLiteral("最近同步");
  }
  return {};
}

RowContent rowContent(DashboardRow row, const DashboardFacts& f) {
  const ServiceStatus* status = f.status;
  switch (row) {
    case DashboardRow::ServiceState:
      return {f.statusText, f.isServiceRunning ? ValueStyle::Running : ValueStyle::Plain};
    case DashboardRow::ComputerName:
      return {status ? status->computerName : kDash, ValueStyle::Plain};
    case DashboardRow::LanAddress:
      return {f.lanAddressText, ValueStyle::Address};
    case DashboardRow::PairingCode:
      return {status ? status->pairingCode : kDash, ValueStyle::Code};
    case DashboardRow::BoundDevice:
      if (!status || !status->boundDevice) return {QStringLiteral("未绑定"), ValueStyle::Chip};
      return {status->boundDevice->deviceName + u'（' + status->boundDevice->deviceID + u'）', ValueStyle::Chip};
    case DashboardRow::RemoteSync:
    case DashboardRow::ReceivingComputer:
    case DashboardRow::LastReceive:
    case DashboardRow::ReceiveState:
      return remoteRow(row, f);
    case DashboardRow::MediaTotal:
    case DashboardRow::PhotoCount:
    case DashboardRow::VideoCount:
    case DashboardRow::OtherCount:
    case DashboardRow::LatestSync:
      return summaryRow(row, f);
  }
  return {};
}

QString localTimeText(const QString& engineTime) {
  // Qt reads at most milliseconds; the engine writes up to nine digits.
  static const QRegularExpression kRfc3339(
      QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$)"));
  const auto match = kRfc3339.match(engineTime);
  if (!match.hasMatch()) return engineTime;
  const QString millis = (match.captured(2) + QStringLiteral("000")).left(3);
  const QDateTime at = QDateTime::fromString(match.captured(1) + u'.' + millis + match.captured(3), Qt::ISODateWithMs);
  if (!at.isValid()) return engineTime;
  return QLocale::system().toString(at.toLocalTime(), QLocale::ShortFormat);
}

MediaKind mediaKindOf(const QString& mediaType) {
  if (mediaType.startsWith(QLatin1String("image/"))) return MediaKind::Photo;
  if (mediaType.startsWith(QLatin1String("video/"))) return MediaKind::Video;
  return MediaKind::Other;
}

QString mediaKindLabel(MediaKind kind) {
  switch (kind) {
    case MediaKind::Photo: return QStringLiteral("照片");
    case MediaKind::Video: return QStringLiteral("视频");
    case MediaKind::Other: return QStringLiteral("其他");
  }
  return {};
}

}  // namespace tw::desktop

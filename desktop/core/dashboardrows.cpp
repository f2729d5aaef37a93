/*
 * Computes labels, texts and looks for the dashboard's rows from a DashboardFacts snapshot.
 * rowContent answers the local-network rows itself and passes the others to remoteRow or
 * summaryRow, the latter handing the library check to libraryCheckRow. Engine times go through
 * localTimeText on their way to a row. The status may be null, so the rows that read it have a
 * fallback: a dash, a zero or a fixed text. The snapshot only points at the status, so it has to
 * be used while the model still holds that status.
 */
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
  const bool lastPassFailed = status && status->cloudLastReceiveErrorCode != CloudReceiveErrorCode::none;
  // Signed in here, or the engine receives with a sign-in it saved that this
  // app could not keep: the card shows what the engine does.
  const bool on = f.isSignedIn || (status && status->cloudReceiveEnabled);
  switch (row) {
    case DashboardRow::remoteSync: {
      // A failed last pass takes only the green away; the wording below is chosen without regard
      // to it.
      const ValueStyle style = on && !lastPassFailed ? ValueStyle::green : ValueStyle::plain;
      if (!on) return {kOff, style};
      // Without a status, or with one that reports no active computer, the text depends on whether
      // the service runs: waiting for it, or taking effect once it is started.
      if (status && status->cloudActiveComputer) return {QStringLiteral("已开启"), style};
      return {f.isServiceRunning ? QStringLiteral("等待接收服务") : QStringLiteral("已登录，启动服务后生效"), style};
    }
    case DashboardRow::receivingComputer:
      return {on ? QStringLiteral("这台电脑") : kOff, ValueStyle::plain};
    case DashboardRow::lastReceive: {
      const QString at = status ? orDash(localTimeText(status->cloudLastReceiveAt)) : kDash;
      // The failure suffix needs a time to attach to. A failed pass without a recorded time shows
      // the plain dash in the time style, not a dash followed by the failure words.
      if (lastPassFailed && at != kDash) return {at + QStringLiteral(" 接收失败"), ValueStyle::failedTime};
      return {at, ValueStyle::time};
    }
    case DashboardRow::receiveState:
      if (!on) return {kDash, ValueStyle::plain};
      // lastPassFailed is true only when there is a status, so the dereference needs no check of
      // its own. The test comes before the enabled one because an engine that is still receiving
      // would otherwise show as normal after a failed pass.
      if (lastPassFailed) return {receiveErrorText(status->cloudLastReceiveErrorCode), ValueStyle::plain};
      if (status && status->cloudReceiveEnabled) return {QStringLiteral("正常"), ValueStyle::running};
      // Reached when the user is signed in here but there is no status yet, or the status says
      // cloud receiving is off.
      return {QStringLiteral("服务未启动"), ValueStyle::plain};
    default:
      return {};
  }
}

// The library check: progress while one runs, else when the last one
// finished and its counts, in red when a file changed or is missing.
RowContent libraryCheckRow(const std::optional<LibraryCheckState>& c) {
  // Empty when there is no status or the status carries no check state; a state without a last
  // result is the different case of never having been checked.
  if (!c) return {kDash, ValueStyle::plain};
  if (c->running) {
    // The first arg fills %1 and the second %2, so 30 checked of 120 reads 30 / 120.
    return {QStringLiteral("校验中 %1 / %2").arg(c->checked).arg(c->total), ValueStyle::running};
  }
  if (!c->last) return {QStringLiteral("尚未校验"), ValueStyle::plain};
  const LibraryCheckResult& l = *c->last;
  // The intact count is shown even at zero, the others only above zero. With 120 intact, 2
  // changed, 0 missing and 1 unreadable, the text after the time is 完好 120 · 已变化 2 · 无法读取 1. The
  // arg call applies to the literal alone, so nothing in the time text can be taken for a
  // placeholder.
  QString text = localTimeText(l.finishedAt) + QStringLiteral(" 完好 %1").arg(l.intact);
  if (l.changed > 0) text += QStringLiteral(" · 已变化 %1").arg(l.changed);
  if (l.missing > 0) text += QStringLiteral(" · 缺失 %1").arg(l.missing);
  if (l.unreadable > 0) text += QStringLiteral(" · 无法读取 %1").arg(l.unreadable);
  if (l.unindexed > 0) text += QStringLiteral(" · 未索引 %1").arg(l.unindexed);
  // Unreadable and unindexed files are listed but do not turn the row red: 0 changed, 0 missing
  // and 3 unreadable keeps the ordinary time style.
  return {text, l.changed + l.missing > 0 ? ValueStyle::failedTime : ValueStyle::time};
}

// The summary card: the summary's counts, else the status's media count.
RowContent summaryRow(DashboardRow row, const DashboardFacts& f) {
  // Points into the status instead of copying the summary; null when either the status or its
  // summary is absent.
  const SyncSummary* summary = f.status && f.status->syncSummary ? &*f.status->syncSummary : nullptr;
  const auto count = [](qint64 n) { return RowContent{QString::number(n), ValueStyle::plain}; };
  switch (row) {
    case DashboardRow::mediaTotal:
      // Only the total can fall back to the status's own count. Without a summary the photo, video
      // and other rows read 0, so they need not add up to the total.
      return count(summary ? summary->totalCount : f.status ? f.status->mediaCount : 0);
    case DashboardRow::photoCount:
      return count(summary ? summary->photoCount : 0);
    case DashboardRow::videoCount:
      return count(summary ? summary->videoCount : 0);
    case DashboardRow::otherCount:
      return count(summary ? summary->otherCount : 0);
    case DashboardRow::latestSync:
      // A dash covers both a missing time and an empty one.
      return {summary && summary->latestSyncedAt ? orDash(localTimeText(*summary->latestSyncedAt)) : kDash,
              ValueStyle::time};
    case DashboardRow::libraryCheck:
      return libraryCheckRow(f.status ? f.status->libraryCheck : std::nullopt);
    default:
      return {};
  }
}

}  // namespace

DashboardFacts DashboardFacts::of(const ServiceDashboardViewModel& model) {
  // Held by reference because its address goes into the result; a local copy would leave that
  // pointer dangling on return.
  const auto& status = model.serviceStatus();
  return {.statusText = model.statusText(),
          .isServiceRunning = model.isServiceRunning(),
          .isSignedIn = model.isSignedIn(),
          .status = status ? &*status : nullptr,
          .lanAddressText = model.lanAddressText()};
}

QString rowLabel(DashboardRow row) {
  switch (row) {
    case DashboardRow::serviceState: return QStringLiteral("运行状态");
    case DashboardRow::computerName: return QStringLiteral("电脑名称");
    case DashboardRow::lanAddress: return QStringLiteral("局域网地址");
    case DashboardRow::pairingCode: return QStringLiteral("配对码");
    case DashboardRow::boundDevice: return QStringLiteral("已绑定设备");
    case DashboardRow::remoteSync: return QStringLiteral("远程同步");
    case DashboardRow::receivingComputer: return QStringLiteral("当前接收电脑");
    case DashboardRow::lastReceive: return QStringLiteral("最近接收");
    case DashboardRow::receiveState: return QStringLiteral("接收状态");
    case DashboardRow::mediaTotal: return QStringLiteral("媒体总数");
    case DashboardRow::photoCount: return QStringLiteral("照片");
    case DashboardRow::videoCount: return QStringLiteral("视频");
    case DashboardRow::otherCount: return QStringLiteral("其他");
    case DashboardRow::latestSync: return QStringLiteral("最近同步");
    case DashboardRow::libraryCheck: return QStringLiteral("资料库校验");
  }
  return {};
}

RowContent rowContent(DashboardRow row, const DashboardFacts& f) {
  const ServiceStatus* status = f.status;
  switch (row) {
    case DashboardRow::serviceState:
      return {f.statusText, f.isServiceRunning ? ValueStyle::running : ValueStyle::plain};
    case DashboardRow::computerName:
      return {status ? status->computerName : kDash, ValueStyle::plain};
    case DashboardRow::lanAddress:
      return {f.lanAddressText, ValueStyle::address};
    case DashboardRow::pairingCode:
      return {status ? status->pairingCode : kDash, ValueStyle::code};
    case DashboardRow::boundDevice:
      if (!status || !status->boundDevice) return {QStringLiteral("未绑定"), ValueStyle::chip};
      // The name is followed by the ID in full-width brackets, as in Phone（abc）.
      return {status->boundDevice->deviceName + u'（' + status->boundDevice->deviceID + u'）', ValueStyle::chip};
    case DashboardRow::remoteSync:
    case DashboardRow::receivingComputer:
    case DashboardRow::lastReceive:
    case DashboardRow::receiveState:
      return remoteRow(row, f);
    case DashboardRow::mediaTotal:
    case DashboardRow::photoCount:
    case DashboardRow::videoCount:
    case DashboardRow::otherCount:
    case DashboardRow::latestSync:
    case DashboardRow::libraryCheck:
      return summaryRow(row, f);
  }
  return {};
}

QString localTimeText(const QString& engineTime) {
  // Qt reads at most milliseconds; the engine writes up to nine digits.
  static const QRegularExpression kRfc3339(
      QStringLiteral(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$)"));
  // The groups are the date and time to the second, the fraction's digits without the point, and
  // the zone.
  const auto match = kRfc3339.match(engineTime);
  // Empty text does not match either and comes back empty, which is what lets orDash turn it into
  // a dash.
  if (!match.hasMatch()) return engineTime;
  // Pads and cuts the fraction to exactly three digits, without rounding: no fraction gives 000, 5
  // gives 500, and 123987654 gives 123.
  const QString millis = (match.captured(2) + QStringLiteral("000")).left(3);
  const QDateTime at = QDateTime::fromString(match.captured(1) + u'.' + millis + match.captured(3), Qt::ISODateWithMs);
  // The pattern checks only the shape, so a month 13 gets this far; such text is also returned as
  // it came.
  if (!at.isValid()) return engineTime;
  return QLocale::system().toString(at.toLocalTime(), QLocale::ShortFormat);
}

// The comparison is case-sensitive and includes the slash, so an empty type, or one such as
// Image/png, counts as other.
MediaKind mediaKindOf(const QString& mediaType) {
  if (mediaType.startsWith(QLatin1String("image/"))) return MediaKind::photo;
  if (mediaType.startsWith(QLatin1String("video/"))) return MediaKind::video;
  return MediaKind::other;
}

QString mediaKindLabel(MediaKind kind) {
  switch (kind) {
    case MediaKind::photo: return QStringLiteral("照片");
    case MediaKind::video: return QStringLiteral("视频");
    case MediaKind::other: return QStringLiteral("其他");
  }
  return {};
}

}  // namespace tw::desktop

#include "desktop/core/transfermonitor.hpp"

#include <QElapsedTimer>
#include <QLocale>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <memory>

#include "desktop/core/httpcall.hpp"
#include "desktop/core/serviceapiclient.hpp"
#include "desktop/core/servicedashboardviewmodel.hpp"
#include "desktop/core/servicestatus.hpp"

namespace tw::desktop {

int EngineTransfer::percent() const {
  if (size <= 0) return 0;
  const qint64 got = std::clamp<qint64>(bytesReceived, 0, size);
  return static_cast<int>(got * 100 / size);
}

DesktopResult<QList<EngineTransfer>> decodeTransfers(const QByteArray& body) {
  auto reader = JsonReader::parse(body);
  if (!reader) return std::unexpected(reader.error());
  auto items = reader->optionalObjectArray(QStringLiteral("transfers"));
  if (!items) return std::unexpected(items.error());
  QList<EngineTransfer> out;
  for (const JsonReader& item : items->value_or(QList<JsonReader>{})) {
    if (out.size() >= TransferMonitor::kMaxTransfers) break;
    EngineTransfer t;
    auto id = item.requiredInteger(QStringLiteral("id"));
    auto source = item.requiredString(QStringLiteral("source"));
    auto name = item.requiredString(QStringLiteral("name"));
    auto received = item.requiredInteger(QStringLiteral("bytes_received"));
    auto size = item.requiredInteger(QStringLiteral("size"));
    auto started = item.optionalString(QStringLiteral("started_at"));
    for (const DesktopError* e : {id ? nullptr : &id.error(), source ? nullptr : &source.error(),
                                  name ? nullptr : &name.error(), received ? nullptr : &received.error(),
                                  size ? nullptr : &size.error(), started ? nullptr : &started.error()}) {
      if (e != nullptr) return std::unexpected(*e);
    }
    t.id = *id;
    t.source = *source;
    t.name = name->left(255);
    t.bytesReceived = std::max<qint64>(*received, 0);
    t.size = std::max<qint64>(*size, 0);
    t.startedAt = started->value_or(QString());
    out.append(std::move(t));
  }
  return out;
}

QString transferProgressText(const EngineTransfer& t) {
  QString text = t.name.isEmpty() ? QStringLiteral("文件") : t.name;
  if (t.size > 0) text += u' ' + QString::number(t.percent()) + u'%';
  if (t.bytesPerSecond > 0) {
    const QLocale c = QLocale::c();
    text += QStringLiteral(" · ") +
            c.formattedDataSize(static_cast<qint64>(t.bytesPerSecond), 1, QLocale::DataSizeSIFormat) +
            QStringLiteral("/s");
  }
  return text;
}

TransferMonitor::TransferMonitor(ServiceDashboardViewModel* model, Clock clock, QObject* parent)
    : QObject(parent), model_(model), clock_(std::move(clock)), session_(new QNetworkAccessManager(this)) {
  session_->setProxy(QNetworkProxy::NoProxy);
  if (!clock_) {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    clock_ = [started] { return started->elapsed(); };
  }
  timer_.setInterval(kIntervalMs);
  connect(&timer_, &QTimer::timeout, this, &TransferMonitor::refresh);
  connect(model_, &ServiceDashboardViewModel::derivedChanged, this, &TransferMonitor::follow);
  connect(model_, &ServiceDashboardViewModel::serviceStatusChanged, this, &TransferMonitor::follow);
  follow();
}

void TransferMonitor::follow() {
  const bool running = model_ && model_->isServiceRunning();
  if (running && !timer_.isActive()) {
    timer_.start();
    refresh();
  } else if (!running && timer_.isActive()) {
    timer_.stop();
    if (inFlight_) inFlight_->abort();
    apply({});
  }
}

void TransferMonitor::refresh() {
  if (!model_ || inFlight_) return;
  const auto base = model_->engineBaseURL();
  if (!base) return apply({});
  HttpCall call{.method = "GET",
                .request = QNetworkRequest(ServiceAPIClient::endpoint(*base, QStringLiteral("/api/v1/transfers")))};
  call.timeoutMs = kIntervalMs * 2;
  call.maxBody = ServiceAPIClient::kMaxReplyBytes;
  inFlight_ = sendHttp(*session_, this, std::move(call), [this](DesktopResult<HttpReply> reply) {
    inFlight_.clear();
    // An engine that cannot say (an older one, or one that is stopping) has
    // nothing in flight as far as the app can show.
    if (!reply || reply->status != 200) return apply({});
    auto decoded = decodeTransfers(reply->body);
    apply(decoded ? std::move(*decoded) : QList<EngineTransfer>{});
  });
}

void TransferMonitor::apply(QList<EngineTransfer> fresh) {
  const qint64 now = clock_();
  QHash<qint64, std::pair<qint64, qint64>> seen;
  for (EngineTransfer& t : fresh) {
    const auto before = seen_.constFind(t.id);
    if (before != seen_.constEnd() && now > before->second && t.bytesReceived >= before->first) {
      t.bytesPerSecond = double(t.bytesReceived - before->first) * 1000.0 / double(now - before->second);
    }
    seen.insert(t.id, {t.bytesReceived, now});
  }
  seen_ = std::move(seen);
  if (fresh == transfers_) return;
  transfers_ = std::move(fresh);
  emit transfersChanged();
}

}  // namespace tw::desktop

// Helpers for the desktop tests: scripts standing in for the engine, a
// checkout holding the real engine, the fake cloud relay, a canned HTTP
// server and waiting on the event loop.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/core/desktoperror.hpp"
#include "desktop/core/platform.hpp"

namespace tw::desktop::testing {

// Runs the event loop until pred holds or timeoutMs pass; the last value of pred.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return true;
}

// Runs an asynchronous call that answers through a callback, and waits up to
// 20 s for its answer.
template <class T>
DesktopResult<T> await(const std::function<void(std::function<void(DesktopResult<T>)>)>& call) {
  std::optional<DesktopResult<T>> got;
  call([&](DesktopResult<T> r) { got = std::move(r); });
  if (!waitFor([&] { return got.has_value(); }, 20000)) return std::unexpected(DesktopError::platform("test: no answer"));
  return *got;
}

// Runs an asynchronous action that takes a done callback, and waits for it.
inline bool runAction(const std::function<void(std::function<void()>)>& action, int timeoutMs = 30000) {
  auto finished = std::make_shared<bool>(false);
  action([finished] { *finished = true; });
  return waitFor([finished] { return *finished; }, timeoutMs);
}

// Writes an executable /bin/sh script.
inline QString writeScript(const QString& path, const QString& body) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  f.write("#!/bin/sh\n");
  f.write(body.toUtf8());
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

// A directory laid out like a checkout: pc/bin/quaybox is either a link to
// the real engine of this build or a script.
class CheckoutRoot {
 public:
  CheckoutRoot() { QDir(dir_.path()).mkpath(QStringLiteral("pc/bin")); }
  QString root() const { return dir_.path(); }
  QString engine() const { return dir_.filePath(QStringLiteral("pc/bin/quaybox")); }
  void linkRealEngine() const {
    QFile::remove(engine());
    if (!QFile::link(QStringLiteral(QUAYBOX_BIN), engine())) qFatal("cannot link the engine");
  }
  void useScript(const QString& body) const {
    QFile::remove(engine());
    writeScript(engine(), body);
  }

 private:
  QTemporaryDir dir_;
};

// Synchronous HTTP for driving peers from a test.
struct HttpResult {
  int status = 0;
  QByteArray body;
};

inline HttpResult httpCall(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
                           const QList<std::pair<QByteArray, QByteArray>>& headers = {}) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  for (const auto& [k, v] : headers) request.setRawHeader(k, v);
  if (!body.isEmpty()) request.setRawHeader("Content-Type", "application/json");
  QNetworkReply* reply = nam.sendCustomRequest(request, method, body);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(15000, &loop, &QEventLoop::quit);
  loop.exec();
  HttpResult result{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
  delete reply;
  return result;
}

inline QJsonObject jsonOf(const QByteArray& body) { return QJsonDocument::fromJson(body).object(); }

// The fake cloud relay of tools/, run as a child process.
class FakeRelay {
 public:
  explicit FakeRelay(const QStringList& extraArgs = {}) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments(QStringList{QStringLiteral(FAKE_RELAY), QStringLiteral("--watch-parent")} + extraArgs);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000)) qFatal("fake relay did not start");
    QDeadlineTimer deadline(20000);
    while (!process_.canReadLine() && !deadline.hasExpired()) process_.waitForReadyRead(200);
    port_ = process_.readLine().trimmed().toInt();
    if (port_ <= 0) qFatal("fake relay printed no port");
  }
  ~FakeRelay() {
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }
  QJsonObject control(const QString& name, const QJsonObject& body = {}) const {
    const auto r = httpCall("POST", QUrl(url().toString() + QStringLiteral("/_control/") + name),
                            QJsonDocument(body).toJson(QJsonDocument::Compact));
    if (r.status != 200) qFatal("control %s answered %d", qPrintable(name), r.status);
    return jsonOf(r.body);
  }
  // The recorded calls of one kind.
  QJsonArray calls(const QString& call) const {
    const auto r = httpCall("GET", QUrl(url().toString() + QStringLiteral("/_control/calls?call=") + call));
    return jsonOf(r.body).value(QStringLiteral("calls")).toArray();
  }
  void script(const QString& call, int status, const QString& body, bool json = false) const {
    QJsonObject rule{{QStringLiteral("call"), call}, {QStringLiteral("status"), status}};
    if (json) {
      rule.insert(QStringLiteral("json"), QJsonDocument::fromJson(body.toUtf8()).object());
    } else {
      rule.insert(QStringLiteral("body"), body);
    }
    control(QStringLiteral("script"), rule);
  }

 private:
  QProcess process_;
  int port_ = 0;
};

// An HTTP/1.1 server on 127.0.0.1 that answers every request with one
// scripted reply (or not at all) and records what it received.
class CannedServer : public QObject {
 public:
  struct Request {
    QByteArray method;
    QByteArray path;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const {
      for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
      }
      return {};
    }
    bool hasHeader(const QByteArray& name) const {
      for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return true;
      }
      return false;
    }
  };

  CannedServer() {
    if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        s->setParent(this);
        QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
      }
    });
  }

  void reply(int status, QByteArray body, QList<std::pair<QByteArray, QByteArray>> headers = {}) {
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
    silent_ = false;
  }
  // The reply for one path (the request target without its query).
  void route(const QByteArray& path, int status, QByteArray body) { routes_[path] = {status, std::move(body)}; }
  // Accept requests but never answer them.
  void stayQuiet() { silent_ = true; }
  int count(const QByteArray& path) const {
    int n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n;
  }

  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort())); }
  const QList<Request>& requests() const { return requests_; }

 private:
  void onData(QTcpSocket* s) {
    QByteArray& buf = buffers_[s];
    buf += s->readAll();
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0) return;
    Request r;
    const QList<QByteArray> lines = buf.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.path = first.value(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon < 0) continue;
      r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
      if (line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0) {
        length = line.mid(colon + 1).trimmed().toLongLong();
      }
    }
    if (buf.size() < end + 4 + length) return;
    r.body = buf.mid(end + 4, length);
    buf.remove(0, end + 4 + length);
    requests_.append(r);
    if (silent_) return;
    int status = status_;
    QByteArray body = body_;
    if (const auto it = routes_.constFind(r.path.split('?').value(0)); it != routes_.constEnd()) {
      status = it->first;
      body = it->second;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Canned\r\n";
    for (const auto& [k, v] : headers_) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    s->write(out);
    s->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QTcpSocket*, QByteArray> buffers_;
  QList<Request> requests_;
  int status_ = 200;
  QByteArray body_;
  QList<std::pair<QByteArray, QByteArray>> headers_;
  QHash<QByteArray, std::pair<int, QByteArray>> routes_;
  bool silent_ = false;
};

// The folder chooser: answers with answer, and remembers where it opened.
class FixedChooser : public DirectoryAccess {
 public:
  std::optional<QString> chooseDirectory(const QString& startDirectory) override {
    startDirectories.append(startDirectory);
    return answer;
  }
  std::optional<QString> answer;
  QStringList startDirectories;
};

// Records every URL it is asked to open; opens nothing when works is false.
class RecordingOpener : public UrlOpener {
 public:
  bool open(const QUrl& url) override {
    opened.append(url);
    return works;
  }
  QList<QUrl> opened;
  bool works = true;
};

}  // namespace tw::desktop::testing

#include "desktop/core/tokenstore.hpp"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include <memory>

namespace tw::desktop {

namespace {

// Runs job to its end; false when it did not end within timeoutMs.
bool runJob(QKeychain::Job& job, int timeoutMs) {
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
    finished = true;
    loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  job.start();
  if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
  return finished;
}

// A job that did not answer in time may still answer later: it is left to
// delete itself then.
template <class J>
std::unexpected<QString> abandon(std::unique_ptr<J> job) {
  job->setAutoDelete(true);
  (void)job.release();
  return std::unexpected(QStringLiteral("the secure credential store did not answer"));
}

}  // namespace

KeychainTokenStore::KeychainTokenStore(QString service, QString account, int timeoutMs)
    : service_(std::move(service)), account_(std::move(account)), timeoutMs_(timeoutMs) {}

std::expected<std::optional<QString>, QString> KeychainTokenStore::read() {
  // Jobs are not deleted from within their own finished signal: they are
  // owned here and outlive the wait.
  auto job = std::make_unique<QKeychain::ReadPasswordJob>(service_);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(account_);
  if (!runJob(*job, timeoutMs_)) return abandon(std::move(job));
  if (job->error() == QKeychain::EntryNotFound) return std::optional<QString>();
  if (job->error() != QKeychain::NoError) return std::unexpected(job->errorString());
  return std::optional<QString>(job->textData());
}

std::expected<void, QString> KeychainTokenStore::write(const QString& token) {
  auto job = std::make_unique<QKeychain::WritePasswordJob>(service_);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(account_);
  job->setTextData(token);
  if (!runJob(*job, timeoutMs_)) return abandon(std::move(job));
  if (job->error() != QKeychain::NoError) return std::unexpected(job->errorString());
  return {};
}

std::expected<void, QString> KeychainTokenStore::remove() {
  auto job = std::make_unique<QKeychain::DeletePasswordJob>(service_);
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(account_);
  if (!runJob(*job, timeoutMs_)) return abandon(std::move(job));
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    return std::unexpected(job->errorString());
  }
  return {};
}

}  // namespace tw::desktop

// Where the cloud sign-in token is kept: the system's secure credential
// store, behind a small interface so that tests and other platforms can
// supply their own.
#pragma once

#include <QString>

#include <expected>
#include <optional>

namespace tw::desktop {

class SecureTokenStore {
 public:
  virtual ~SecureTokenStore() = default;
  // The stored token, or absent when there is none; an error text when the
  // store cannot be used.
  virtual std::expected<std::optional<QString>, QString> read() = 0;
  virtual std::expected<void, QString> write(const QString& token) = 0;
  // Removing a token that is not there succeeds.
  virtual std::expected<void, QString> remove() = 0;
};

// The Secret Service through QtKeychain. Each call waits for its answer
// (at most timeoutMs) while the event loop keeps running.
class KeychainTokenStore : public SecureTokenStore {
 public:
  static constexpr const char* kService = "Pipwren";
  static constexpr const char* kAccount = "cloudToken";

  explicit KeychainTokenStore(QString service = QString::fromLatin1(kService),
                              QString account = QString::fromLatin1(kAccount), int timeoutMs = 15000);
  std::expected<std::optional<QString>, QString> read() override;
  std::expected<void, QString> write(const QString& token) override;
  std::expected<void, QString> remove() override;

 private:
  QString service_;
  QString account_;
  int timeoutMs_;
};

// A store that holds the token in memory only.
class MemoryTokenStore : public SecureTokenStore {
 public:
  std::expected<std::optional<QString>, QString> read() override { return token_; }
  std::expected<void, QString> write(const QString& token) override {
    token_ = token;
    return {};
  }
  std::expected<void, QString> remove() override {
    token_.reset();
    return {};
  }

 private:
  std::optional<QString> token_;
};

}  // namespace tw::desktop

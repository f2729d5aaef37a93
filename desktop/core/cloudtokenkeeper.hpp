// Where the cloud sign-in token is kept: in the secure credential store,
// never in the plain settings store or any file of ours. A token an earlier
// version left in the settings store is read once and moved to the secure
// store. When the secure store cannot be used the token lives only in the
// view model's memory for this run.
//
// Confined to the thread that created it; the settings store must outlive it.
#pragma once

#include <QString>

#include <memory>

#include "desktop/core/tokenstore.hpp"

class QSettings;

namespace tw::desktop {

class CloudTokenKeeper {
 public:
  // The key under which an earlier version kept the token in plain settings.
  static constexpr const char* kLegacyKey = "cloudToken";

  CloudTokenKeeper(std::unique_ptr<SecureTokenStore> store, QSettings& settings);

  // The token at start-up: the secure store's; else the settings store's
  // leftover, moved to the secure store when it takes it.
  QString load();
  // Keeps token; an empty token removes it. False when the secure store
  // could not take a non-empty token: it then stays in memory only, and so
  // does every later one in this run.
  [[nodiscard]] bool write(const QString& token);
  // Removes the token from the secure store and any leftover in settings.
  void remove();
  // The secure store could not be used in this run: a token lives in memory only.
  bool isInMemoryOnly() const { return inMemoryOnly_; }

 private:
  std::unique_ptr<SecureTokenStore> store_;
  QSettings& settings_;
  bool inMemoryOnly_ = false;
};

}  // namespace tw::desktop

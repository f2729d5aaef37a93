/*
 * Changes the running configuration and its file under one mutex, held through the edit callback
 * and the file work. An edit must not call a locking Store method, as mu_ is not recursive.
 */
#include "pc/appconfig/store.hpp"

#include <utility>

namespace tw::appconfig {

Config Store::Running() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Store::EditRunning(const Edit& edit) {
  std::lock_guard lock(mu_);
  edit(cfg_);
}

Status Store::Save(const Edit& edit) {
  std::lock_guard lock(mu_);
  if (edit) edit(cfg_);
  return appconfig::Save(path_, cfg_);
}

Status Store::Update(const Edit& edit) {
  std::lock_guard lock(mu_);
  edit(cfg_);
  // A failed load returns here with the edit already in cfg_.
  TW_ASSIGN_OR_RETURN(Config onDisk, Load(path_));
  edit(onDisk);
  return appconfig::Save(path_, std::move(onDisk));
}

Status Store::ClearCloudAccount() {
  std::lock_guard lock(mu_);
  TW_RETURN_IF_ERROR(ClearCloudReceiveConfig(path_));
  cfg_.CloudBaseURL.clear();
  cfg_.CloudToken.clear();
  cfg_.CloudUserID.clear();
  cfg_.CloudComputerID.clear();
  return {};
}

}  // namespace tw::appconfig

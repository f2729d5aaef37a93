// The running engine's configuration and its file, with one lock that
// orders every write: start-up, the cloud receive controller and the
// pairing-code rotation all write config.json through the one Store, so no
// later save can undo an earlier one and no writer waits on another
// component's work (a slow relay call, a pairing request).
//
// The running configuration may hold what only the command line gave (the
// cloud flags); Save writes it whole, Update keeps it out of the file.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "pc/appconfig/appconfig.hpp"

namespace tw::appconfig {

class Store {
 public:
  using Edit = std::function<void(Config&)>;

  Store(std::string path, Config running) : path_(std::move(path)), cfg_(std::move(running)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // A copy of the running configuration.
  Config Running() const;

  // Changes the running configuration only; the file stays as it is.
  void EditRunning(const Edit& edit);

  // Applies edit to the running configuration and writes the result to the
  // file. A failed write leaves the edit in the running configuration.
  Status Save(const Edit& edit = {});

  // Applies edit to the running configuration and to the file's own content,
  // which keeps what only the command line gave out of the file.
  Status Update(const Edit& edit);

  // Forgets the cloud account in the file (ClearCloudReceiveConfig) and,
  // once that succeeded, in the running configuration.
  Status ClearCloudAccount();

 private:
  mutable std::mutex mu_;
  const std::string path_;
  Config cfg_;
};

}  // namespace tw::appconfig

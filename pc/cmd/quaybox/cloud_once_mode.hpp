// The engine's --cloud-receive-once mode: sets cloud receiving up, runs one
// pass and prints the outcome.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "pc/appconfig/store.hpp"
#include "pc/storage/storage.hpp"

namespace tw::quaybox {

// Works from config's running configuration with the cloud flags merged in
// (saved only when the setup changes it); computerName empty asks the
// system. Returns the exit code.
int runCloudReceiveOnce(appconfig::Store& config, std::shared_ptr<storage::Service> store,
                        const std::string& computerName, std::ostream& out, std::ostream& err);

}  // namespace tw::quaybox

// The target directory as a service finds it at start: not there yet (a disk
// mounted after login), or held by the engine of a service unit.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "pc/runtime/service_manager.hpp"

namespace tw::runtime {

// How often a missing target directory is looked for again: a stat, so
// cheap; a disk is in use within seconds of being mounted.
inline constexpr std::chrono::seconds kTargetPollInterval{5};

// Whether dir does not exist at all (as against existing unusably).
bool TargetMissing(const std::string& dir);

// Waits until dir exists, looking every kTargetPollInterval. Writes one line
// on err when it starts to wait, and tells the manager the service is up and
// waiting: the manager neither times the start out nor restarts it, and stops
// it with SIGTERM like a running service (which ends the wait by the signal's
// default action).
void WaitForTarget(const std::string& dir, const ServiceManager& manager, std::ostream& err);

// The service unit ("quaybox.service") of the engine holding dir's lock, when
// that engine runs as one.
std::optional<std::string> LockHolderUnit(const std::string& dir);

}  // namespace tw::runtime

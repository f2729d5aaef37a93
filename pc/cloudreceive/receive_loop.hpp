// The running engine's receive loop: a pass at once, then one every
// interval, each recorded in the status and the event log.
#pragma once

#include <chrono>
#include <memory>

#include "common/cancel.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/cloudreceive/receive_status.hpp"

namespace tw::logging {
class Logger;
}

namespace tw::cloudreceive {

inline constexpr std::chrono::seconds kReceiveInterval{30};

// One pass at once, then one each interval until cancelled; passes never
// overlap and ticks missed during a long pass collapse into one. A pass
// that left tasks for later (the list held more than a pass takes) is
// followed by the next at once. Nothing a pass throws escapes: it is
// recorded and logged as that pass's error, and the loop goes on.
void RunLoop(CancelToken cancel, std::shared_ptr<Receiver> receiver, std::shared_ptr<ReceiveStatus> status,
             std::shared_ptr<logging::Logger> logger, std::chrono::milliseconds interval = kReceiveInterval);

}  // namespace tw::cloudreceive

#include "pc/cloudreceive/receive_loop.hpp"

#include <exception>
#include <string>

#include "pc/logging/logging.hpp"

namespace tw::cloudreceive {

namespace {

// The text of an exception being handled.
std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

// One pass with its status and event; quiet passes are logged only when asked.
// Returns whether the pass went well and left tasks for the next one.
bool passAndRecord(const CancelToken& cancel, Receiver& receiver, ReceiveStatus& status,
                   const std::shared_ptr<logging::Logger>& logger, bool logQuiet) noexcept {
  try {
    const auto pass = receiver.RunOnce(cancel);
    const bool recorded = status.MarkPassResult(cancel, pass.Err);
    if (pass.Err) {
      if (!recorded) return false;  // cut short by the stop, not a failure of receiving
      logging::WriteEvent(logger, logging::CloudReceiveFailed(pass.Err->Text()));
    } else if (logQuiet || pass.Counts.Processed > 0 || pass.Counts.Completed > 0) {
      logging::WriteEvent(logger, logging::CloudReceiveCompleted(pass.Counts.Completed));
    }
    return pass.More && !pass.Err;
  } catch (...) {
    try {
      const Error err = Error::Msg("cloud receive pass: " + currentExceptionText());
      if (status.MarkPassResult(cancel, err)) {
        logging::WriteEvent(logger, logging::CloudReceiveFailed(err.Text()));
      }
    } catch (...) {
    }
  }
  return false;
}

}  // namespace

void RunLoop(CancelToken cancel, std::shared_ptr<Receiver> receiver, std::shared_ptr<ReceiveStatus> status,
             std::shared_ptr<logging::Logger> logger, std::chrono::milliseconds interval) {
  bool more = passAndRecord(cancel, *receiver, *status, logger, true);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!more && next > now && cancel.WaitFor(next - now)) return;
    if (cancel.Cancelled()) return;
    // Ticks that fell due while a pass ran count as one.
    const auto due = std::chrono::steady_clock::now();
    while (next <= due) next += interval;
    more = passAndRecord(cancel, *receiver, *status, logger, false);
  }
}

}  // namespace tw::cloudreceive

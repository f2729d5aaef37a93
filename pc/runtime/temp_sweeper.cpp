#include "pc/runtime/temp_sweeper.hpp"

namespace tw::runtime {

TempSweeper::TempSweeper(Sweep sweep, Clock clock)
    : sweep_(std::move(sweep)), clock_(std::move(clock)), thread_([this](std::stop_token stop) { loop(stop); }) {}

TempSweeper::~TempSweeper() { thread_.request_stop(); }

void TempSweeper::loop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, stop, kEvery, [] { return false; }) && !stop.stop_requested()) {
    try {
      sweep_(clock_() - kMaxAge);
    } catch (...) {
      // Nothing may leave the thread; the next round tries again.
    }
  }
}

}  // namespace tw::runtime

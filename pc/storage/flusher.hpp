// Flushing a growing file to disk while it is still being written.
//
// A file must be on disk before it is renamed into the target folder, and
// on many disks the flush costs about as long again as writing the bytes
// into the page cache did. Flushing every few dozen MiB on a thread of its
// own while the content still arrives leaves the last flush little to do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "pc/fsys/env.hpp"

namespace tw::storage {

class BackgroundFlush {
 public:
  static constexpr std::uint64_t kStep = std::uint64_t{64} << 20;

  // Flushes fd (which must stay open until Stop() or destruction; path
  // names it in errors) through fs whenever step more bytes were reported
  // written since the last flush began. Throws std::system_error when no
  // thread can be started.
  BackgroundFlush(int fd, std::string path, fsys::Env& fs = fsys::Real(), std::uint64_t step = kStep);
  ~BackgroundFlush();  // waits for a flush in progress, starts none
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // The file now holds this many bytes.
  void Wrote(std::uint64_t total);

  // Runs a flush that is due, if any, and ends the thread. Returns the error
  // of the first flush that failed, if any. The kernel reports a write-back
  // error to one flush only, so a caller that flushes afterwards must check
  // this.
  std::optional<Error> Stop();

 private:
  void run() noexcept;

  int fd_;
  std::string path_;
  fsys::Env& fs_;
  std::uint64_t step_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // bytes covered by the last flush begun
  bool stopping_ = false;
  bool abandoned_ = false;  // the file is being thrown away
  std::optional<Error> err_;
  std::thread thread_;
};

}  // namespace tw::storage

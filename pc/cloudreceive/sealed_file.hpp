// The file a task's sealed object is downloaded into while it is being
// decrypted. Internal to pc/cloudreceive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "e2ee/stream.hpp"
#include "pc/cloudclient/cloudclient.hpp"
#include "pc/fsys/env.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::cloudreceive {

// The sealed object of one task, in a temporary file that is removed when
// this goes away, whatever the way out. The download appends to it on one
// thread while the decryption reads it on another: a read waits for bytes
// that are still to come.
//
// Threads: the download and one Reader may run on two threads at once;
// every member may be called from either. Every file-system call goes
// through the Env given to Create.
class SealedFile {
 public:
  SealedFile(fsys::Env& fs, int fd, std::string path) : fs_(fs), fd_(fd), path_(std::move(path)) {}
  ~SealedFile();
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  // Creates <dir>/<name> exclusively (0600), with "-1", "-2", ... before the
  // suffix when a file of that name exists.
  static tw::Result<std::unique_ptr<SealedFile>> Create(fsys::Env& fs, const std::string& dir,
                                                        std::string_view taskID);

  // The object may be this many bytes long; readers see no more.
  void Expect(std::uint64_t limit);

  // Downloads the object into the file. A longer object than expected ends
  // the download at the limit with cloudclient::ErrObjectTooLarge. Marks the
  // file complete whatever the outcome, exceptions included. progress counts
  // the bytes.
  Status Download(const CancelToken& pass, cloudclient::TaskSource& client, const std::string& token,
                  transfers::Transfer& progress) noexcept;

  // Ends a download still in progress: its next step fails, a stalled one
  // within about 100 ms. Returns whether it was still in progress.
  bool Stop();

  // Waits until the download has ended, passing the pass's cancellation on.
  void WaitComplete(const CancelToken& pass);

  // Whether Stop() ended a download in progress.
  bool Stopped() const;

  // Reads from the start of the file. Until the download is complete, a
  // read waits for bytes to come (passing the pass's cancellation on to the
  // download); a download that fails ends the input where it stopped (its
  // error is the caller's to report). Nothing beyond the limit is read.
  class Reader final : public e2ee::ByteReader {
   public:
    Reader(SealedFile& f, const CancelToken& pass) : f_(f), pass_(pass) {}
    tw::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

   private:
    SealedFile& f_;
    const CancelToken& pass_;
    std::uint64_t pos_ = 0;
  };

  std::uint64_t size() const;

 private:
  fsys::Env& fs_;
  int fd_;
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable grown_;
  CancelSource stop_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  bool complete_ = true;  // nothing is being downloaded into it
  bool stopRequested_ = false;
};

}  // namespace tw::cloudreceive

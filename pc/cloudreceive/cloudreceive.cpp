#include "pc/cloudreceive/cloudreceive.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/encoding.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::cloudreceive {

namespace {

// How many distinguishing suffixes a temporary object name may get.
constexpr int kMaxTempAttempts = 100;

constexpr std::size_t kMaxTaskIDName = 100;

// The download was stopped because the decryption had already failed.
constexpr ErrorKind ErrDownloadStopped{"cloud object download stopped"};

// How often a wait looks at the pass's cancel token.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// The sealed object of one task, in a temporary file that is removed when
// this goes away, whatever the way out. The download appends to it on one
// thread while the decryption reads it on another: a read waits for bytes
// that are still to come.
class SealedFile {
 public:
  SealedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~SealedFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;

  // Creates <dir>/<name> exclusively (0600), with "-1", "-2", ... before the
  // suffix when a file of that name exists.
  static tw::Result<std::unique_ptr<SealedFile>> create(const std::string& dir, std::string_view taskID) {
    if (auto ok = mkdirAll(dir, 0700); !ok) return fail(ok.error());
    const std::string name = tempObjectName(taskID);
    constexpr std::string_view kSuffix = ".sealed";
    const std::string base = name.substr(0, name.size() - kSuffix.size());
    for (int k = 0;; ++k) {
      const std::string candidate = k == 0 ? name : base + "-" + std::to_string(k) + std::string(kSuffix);
      std::string path = joinPath(dir, candidate);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) return std::make_unique<SealedFile>(fd, std::move(path));
      if (errno != EEXIST || k + 1 >= kMaxTempAttempts) return fail(Error::sys("open", path, errno));
    }
  }

  // The object may be this many bytes long; readers see no more.
  void expect(std::uint64_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit;
    complete_ = false;
  }

  // Downloads the object into the file. A longer object than expected ends
  // the download at the limit with cloudclient::ErrObjectTooLarge. Marks the
  // file complete whatever the outcome, exceptions included. progress counts
  // the bytes.
  Status download(const CancelToken& pass, cloudclient::TaskSource& client, const std::string& token,
                  transfers::Transfer& progress) noexcept {
    Status st;
    try {
      const std::uint64_t limit = [&] {
        std::lock_guard lock(mu_);
        return limit_;
      }();
      // The download runs on stop_'s token. The pass's cancellation reaches
      // it here, at every piece, and through the readers and waitComplete(),
      // which pass it on while they wait.
      if (pass.cancelled()) stop_.cancel();
      st = client.DownloadObject(stop_.token(), token, limit, [&](std::span<const char> data) -> Status {
        if (pass.cancelled()) return fail(cloudclient::ErrCancelled);
        if (stopped()) return fail(ErrDownloadStopped);
        if (data.size() > limit - size()) return fail(cloudclient::ErrObjectTooLarge);
        if (auto s = writeAll(fd_, std::string_view(data.data(), data.size()), path_); !s) return s;
        {
          std::lock_guard lock(mu_);
          size_ += data.size();
        }
        progress.add(data.size());
        grown_.notify_all();
        return {};
      });
    } catch (const std::exception& e) {
      st = fail(Error::msg(std::string("cloud object download failed: ") + e.what()));
    } catch (...) {
      st = fail(Error::msg("cloud object download failed"));
    }
    {
      std::lock_guard lock(mu_);
      complete_ = true;
    }
    grown_.notify_all();
    return st;
  }

  // Ends a download still in progress: its next step fails, a stalled one
  // within about 100 ms. Returns whether it was still in progress.
  bool stop() {
    bool running = false;
    {
      std::lock_guard lock(mu_);
      running = !complete_;
      if (running) stopRequested_ = true;
    }
    stop_.cancel();
    return running;
  }

  // Waits until the download has ended, passing the pass's cancellation on.
  void waitComplete(const CancelToken& pass) {
    std::unique_lock lock(mu_);
    while (!complete_) {
      if (pass.cancelled()) stop_.cancel();
      grown_.wait_for(lock, kCancelPoll);
    }
  }

  // Whether stop() ended a download in progress.
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopRequested_;
  }

  // Reads from the start of the file. Until the download is complete, a
  // read waits for bytes to come (passing the pass's cancellation on to the
  // download); a download that fails ends the input where it stopped (its
  // error is the caller's to report). Nothing beyond the limit is read.
  class Reader final : public e2ee::ByteReader {
   public:
    Reader(SealedFile& f, const CancelToken& pass) : f_(f), pass_(pass) {}
    tw::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      std::uint64_t avail = 0;
      {
        std::unique_lock lock(f_.mu_);
        while (!(f_.size_ > pos_ || f_.complete_ || pos_ >= f_.limit_)) {
          if (pass_.cancelled()) f_.stop_.cancel();
          f_.grown_.wait_for(lock, kCancelPoll);
        }
        avail = f_.size_ - pos_;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), avail));
      if (want == 0) return std::size_t{0};
      for (;;) {
        const ssize_t n = ::pread(f_.fd_, buf.data(), want, static_cast<off_t>(pos_));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(Error::sys("read", f_.path_, errno));
        }
        // The file is ours alone; a shorter file than written means it was
        // cut behind our back, which reads as its end.
        if (n == 0) {
          pos_ = f_.size();
          return std::size_t{0};
        }
        pos_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
    }

   private:
    SealedFile& f_;
    const CancelToken& pass_;
    std::uint64_t pos_ = 0;
  };

  std::uint64_t size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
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

// The writer of the decryption: plaintext goes to the media store's push
// save as it is decrypted, or is dropped when the store already holds the
// content. Nothing is placed before commit(), which comes only after every
// tag and the digest were checked. A store error does not stop the decryption: every chunk is
// still authenticated, and a decryption error wins over the store's error,
// as it would if the plaintext were stored only after decryption ended.
class StoreWriter final : public e2ee::ByteWriter {
 public:
  StoreWriter(const storage::Service& store, const storage::SaveRequest& req) {
    auto started = store.Begin(req);
    if (!started) {
      storeErr_ = started.error();
    } else {
      upload_ = std::move(started->upload);  // null when skipped: the bytes are dropped
    }
  }

  tw::Result<std::size_t> write(e2ee::ByteView data) override {
    if (upload_) {
      auto ok = upload_->write(std::span(reinterpret_cast<const char*>(data.data()), data.size()));
      if (!ok) {
        storeErr_ = ok.error();
        upload_.reset();  // removes its temporary file
      }
    }
    return data.size();
  }

  // After a decryption without error: the store's error, or the commit.
  Status finish() {
    if (storeErr_) return fail(*storeErr_);
    if (!upload_) return {};
    auto saved = upload_->commit();
    upload_.reset();
    if (!saved) return fail(saved.error());
    return {};
  }

 private:
  std::unique_ptr<storage::Upload> upload_;
  std::optional<Error> storeErr_;
};

storage::SaveRequest requestFor(const cloudclient::Task& task, const e2ee::Metadata& md) {
  return storage::SaveRequest{
      .DeviceID = task.SourceDeviceID,
      .LocalAssetID = task.TaskID,
      .OriginalFilename = md.OriginalFilename,
      .MediaType = md.MediaType,
      .SHA256 = md.PlainSHA256,
      .CreatedAt = md.CreatedAt,
      .FileSize = md.PlainSize,
      .RequestID = task.TaskID,
  };
}

bool safeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string tempObjectName(std::string_view taskID) {
  const bool usable = !taskID.empty() && taskID.size() <= kMaxTaskIDName && std::ranges::all_of(taskID, safeNameChar);
  std::string name = "cloud-";
  if (usable) {
    name.append(taskID);
  } else {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(taskID.data(), taskID.size(), md, &len, EVP_sha256(), nullptr);
    name.append(hexEncode(std::span<const std::uint8_t>(md, std::min(len, 16u))));
  }
  name.append(".sealed");
  return name;
}

tw::Result<e2ee::Envelope> decodeEnvelope(std::string_view text) {
  if (auto json = e2ee::DecodeBase64URL(text); json) {
    if (auto env = e2ee::UnmarshalEnvelope(e2ee::asText(*json)); env) return env;
  }
  return e2ee::UnmarshalEnvelope(text);
}

Receiver::~Receiver() {
  if (!ComputerPrivateKey.empty()) OPENSSL_cleanse(ComputerPrivateKey.data(), ComputerPrivateKey.size());
}

namespace {

// Everything a task needs before its content: the envelope read from the
// task, its encoding checked, the file key unwrapped and the metadata opened.
tw::Result<e2ee::OpenedFile> openTask(const Receiver& r, const cloudclient::Task& task) {
  auto env = decodeEnvelope(task.EncryptedMetadata);
  if (!env) return fail(env.error());
  if (env->ContentEncoding != e2ee::kEncodingChunkedV1 && env->ContentEncoding != e2ee::kEncodingSingleChunk) {
    return fail(ErrUnsupportedContentEncoding);
  }
  return e2ee::OpenFile(e2ee::DecryptChunkedInput{
      .Context = e2ee::Context{task.TaskID, task.SourceDeviceID, task.TargetComputerID},
      .ComputerPrivateKey = r.ComputerPrivateKey,
      .ComputerPublicKey = r.ComputerPublicKey,
      .CloudEncryptedFileKey = task.EncryptedFileKey,
      .Envelope = std::move(*env),
  });
}

// Saturating a + b.
std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What a failure that escaped as an exception becomes.
Error unexpectedFailure(std::string_view where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error::msg(std::string(where) + ": out of memory");
  } catch (const std::exception& e) {
    return Error::msg(std::string(where) + ": " + e.what());
  } catch (...) {
    return Error::msg(std::string(where) + ": unexpected failure");
  }
}

}  // namespace

bool Receiver::configured() const {
  return Client && Storage && !ComputerID.empty() && ComputerPrivateKey.size() == e2ee::KeySize &&
         ComputerPublicKey.size() == e2ee::KeySize;
}

Status Receiver::checkSpace(const e2ee::OpenedFile& file) const {
  const e2ee::Metadata& md = file.metadata();
  std::uint64_t need = file.sealedSize();
  // Content the store holds already is not written again.
  auto stored = Storage->Exists(md.PlainSHA256, md.PlainSize);
  if (!stored || !stored->exists) need = addCapped(need, static_cast<std::uint64_t>(md.PlainSize));
  return Storage->HasRoom(need);
}

Status Receiver::receiveTask(const CancelToken& cancel, const cloudclient::Task& task) const {
  if (!configured()) return fail(ErrInvalidConfiguration);
  if (task.TargetComputerID != ComputerID) return fail(ErrTargetComputerMismatch);

  // The sealed object is downloaded only after the envelope is read and the
  // metadata opened, because its exact length follows from them and bounds
  // the download. The outcome must still be that of "download first, then
  // read the envelope": a missing object is skipped (and remembered) and any
  // other download failure stops the pass, whatever the envelope holds; only
  // after a download that did not fail does an envelope, key, metadata or
  // disk-space error count. So when anything before the download fails, the
  // object is probed with a limit of 0 bytes: "too large" (or an empty
  // object) means it exists and the earlier error stands; any other download
  // error is the task's outcome instead. No byte of the object is kept.
  auto downloadOutcomeFirst = [&](const Error& before) -> Status {
    auto probe = Client->DownloadObject(cancel, task.DownloadToken, 0, [](std::span<const char> data) -> Status {
      if (!data.empty()) return fail(cloudclient::ErrObjectTooLarge);
      return {};
    });
    if (!probe && !is(probe.error(), cloudclient::ErrObjectTooLarge)) return probe;
    return fail(before);
  };

  auto file = openTask(*this, task);
  if (!file) return downloadOutcomeFirst(file.error());
  if (auto ok = checkSpace(*file); !ok) return downloadOutcomeFirst(ok.error());
  auto sealed = SealedFile::create(runtime::TempDir(Storage->targetDir()), task.TaskID);
  if (!sealed) return downloadOutcomeFirst(sealed.error());

  // The content can be exactly sealedSize() bytes long and no longer.
  SealedFile& out = **sealed;
  out.expect(file->sealedSize());
  // Listed as in flight while it downloads and is stored.
  transfers::Transfer inFlight;
  if (Transfers) {
    inFlight = Transfers->begin(transfers::kSourceCloud, file->metadata().OriginalFilename,
                                static_cast<std::int64_t>(std::min<std::uint64_t>(file->sealedSize(), INT64_MAX)));
  }
  Status downloadOutcome;
  // The download runs on a thread of its own while this one decrypts what
  // has arrived into the media store.
  std::thread downloader;
  try {
    downloader = std::thread([&] { downloadOutcome = out.download(cancel, *Client, task.DownloadToken, inFlight); });
  } catch (const std::system_error&) {
    // No thread to be had: download first, then decrypt.
  }
  if (!downloader.joinable()) downloadOutcome = out.download(cancel, *Client, task.DownloadToken, inFlight);
  struct Join {
    SealedFile& f;
    std::thread& t;
    ~Join() {
      if (t.joinable()) {
        f.stop();  // only on an early way out: the download is not needed any more
        t.join();
      }
    }
  } join{out, downloader};

  SealedFile::Reader reader(out, cancel);
  StoreWriter writer(*Storage, requestFor(task, file->metadata()));
  auto decrypted = e2ee::DecryptContent(*file, reader, writer);
  // A failed decryption needs no more of the object.
  const bool stoppedEarly = !decrypted && out.stop();
  out.waitComplete(cancel);
  if (downloader.joinable()) downloader.join();

  // The download's outcome comes first, as if the whole object had been
  // downloaded before anything was decrypted. An object longer than its
  // sealed size is extra ciphertext data; a download that this task stopped
  // after a failed decryption leaves the decryption's error.
  if (!downloadOutcome) {
    if (is(downloadOutcome.error(), cloudclient::ErrObjectTooLarge)) return fail(e2ee::ErrExtraCiphertextData);
    if (!stoppedEarly || cancel.cancelled()) return downloadOutcome;
  }
  if (!decrypted) return fail(decrypted.error());  // the writer's upload, if any, is discarded
  if (auto ok = writer.finish(); !ok) return ok;
  sealed->reset();  // the object has served; remove it before the network call
  return Client->CompleteTask(cancel, task.TaskID, ComputerID);
}

Outcome Receiver::RunOnce(const CancelToken& cancel) const {
  Outcome out;
  try {
    if (!configured()) return Outcome{{}, Error(ErrInvalidConfiguration)};
    auto tasks = Client->ListTasks(cancel, ComputerID);
    if (!tasks) return Outcome{{}, tasks.error()};

    out.result.Processed = static_cast<int>(std::min<std::size_t>(tasks->size(), std::numeric_limits<int>::max()));
    for (const cloudclient::Task& task : *tasks) {
      Status ok;
      try {
        ok = receiveTask(cancel, task);
      } catch (...) {
        // Ends as this task's error, like any other failure of it.
        ok = fail(unexpectedFailure("cloud task"));
      }
      if (ok) {
        ++out.result.Completed;
        continue;
      }
      out.err = ok.error();
      if (!is(ok.error(), cloudclient::ErrObjectNotFound)) return out;
    }
    return out;
  } catch (...) {
    out.err = unexpectedFailure("cloud receive pass");
    return out;
  }
}

}  // namespace tw::cloudreceive

#include "pc/cloudreceive/cloudreceive.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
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

// The sealed object of one task, in a temporary file that is removed when
// this goes away, whatever the way out. The download may append to it on
// one thread while the decryption reads it on another: a read waits for
// bytes that are still to come.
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

  // Readers wait for up to limit bytes from here on, until download() ends.
  void expect(std::uint64_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit;
    complete_ = false;
  }

  // Downloads the object into the file, at most the expected limit, and
  // marks the file complete whatever the outcome. progress counts the bytes.
  Status download(const CancelToken& cancel, cloudclient::TaskSource& client, const std::string& token,
                  transfers::Transfer& progress) {
    const std::uint64_t limit = [&] {
      std::lock_guard lock(mu_);
      return limit_;
    }();
    auto st = client.DownloadObject(cancel, token, limit, [&](std::span<const char> data) -> Status {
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
    {
      std::lock_guard lock(mu_);
      complete_ = true;
    }
    grown_.notify_all();
    return st;
  }

  // Reads from the start of the file. Until the download is complete, a
  // read waits for bytes to come; a download that fails ends the input
  // where it stopped (its error is the caller's to report).
  class Reader final : public e2ee::ByteReader {
   public:
    explicit Reader(SealedFile& f) : f_(f) {}
    tw::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      std::uint64_t avail = 0;
      {
        std::unique_lock lock(f_.mu_);
        f_.grown_.wait(lock, [&] { return f_.size_ > pos_ || f_.complete_ || pos_ >= f_.limit_; });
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
    // While the download runs, the object may still grow to its limit.
    std::uint64_t remaining() const override {
      std::lock_guard lock(f_.mu_);
      const std::uint64_t end = f_.complete_ ? f_.size_ : f_.limit_;
      return end > pos_ ? end - pos_ : 0;
    }

   private:
    SealedFile& f_;
    std::uint64_t pos_ = 0;
  };

  std::uint64_t size() const {
    std::lock_guard lock(mu_);
    return size_;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable grown_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  bool complete_ = true;  // nothing is being downloaded into it
};

// The writer of chunked decryption: plaintext goes to the media store's push
// save as it is authenticated, or is dropped when the store already holds
// the content. A store error does not stop the decryption: every chunk is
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

// The pull form's reader over plaintext in memory.
class MemoryReader final : public storage::ContentReader {
 public:
  explicit MemoryReader(e2ee::ByteView data) : data_(data) {}
  tw::Result<std::size_t> read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  e2ee::ByteView data_;
  std::size_t pos_ = 0;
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

// Decrypts the content by its layout and stores the plaintext. downloaded()
// waits for the download and gives its outcome, which comes before any
// outcome of the decryption, as if the whole object had been downloaded
// first; chunked content is decrypted while it arrives, and stored only
// after the download has succeeded.
Status decryptTask(const Receiver& r, const cloudclient::Task& task, const e2ee::OpenedFile& file,
                   SealedFile& sealed, const std::function<Status()>& downloaded) {
  const storage::SaveRequest req = requestFor(task, file.metadata());
  SealedFile::Reader reader(sealed);
  if (file.chunked()) {
    StoreWriter writer(*r.Storage, req);
    auto out = e2ee::DecryptChunkedContent(file, reader, writer);
    if (auto ok = downloaded(); !ok) return ok;
    if (!out) return fail(out.error());  // the writer's upload, if any, is discarded
    return writer.finish();
  }

  // Single-chunk content is one sealed message: it is opened whole, in
  // memory. The download bound keeps it within plain_size + 16 bytes.
  if (auto ok = downloaded(); !ok) return ok;
  e2ee::Bytes ciphertext(static_cast<std::size_t>(sealed.size()));
  if (auto ok = e2ee::readFull(reader, ciphertext); !ok) return fail(ok.error());
  auto out = e2ee::DecryptSingleChunkContent(file, ciphertext);
  if (!out) return fail(out.error());
  MemoryReader content(out->Plaintext);
  auto saved = r.Storage->Save(req, &content);
  if (!saved) return fail(saved.error());
  return {};
}

}  // namespace

bool Receiver::configured() const {
  return Client && Storage && !ComputerID.empty() && ComputerPrivateKey.size() == e2ee::KeySize &&
         ComputerPublicKey.size() == e2ee::KeySize;
}

Status Receiver::receiveTask(const CancelToken& cancel, const cloudclient::Task& task) const {
  if (!configured()) return fail(ErrInvalidConfiguration);
  if (task.TargetComputerID != ComputerID) return fail(ErrTargetComputerMismatch);

  // The sealed object is downloaded only after the envelope is read and the
  // metadata opened, because its exact length follows from them and bounds
  // the download. The outcome must still be that of "download first, then
  // read the envelope": a missing object is skipped (and remembered) and any
  // other download failure stops the pass, whatever the envelope holds; only
  // after a download that did not fail does an envelope, key or metadata
  // error count. So when anything before the download fails, the object is
  // probed with a limit of 0 bytes: "too large" (or an empty object) means
  // it exists and the earlier error stands; any other download error is the
  // task's outcome instead. No byte of the object is kept or needed.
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
  auto sealed = SealedFile::create(runtime::TempDir(Storage->targetDir()), task.TaskID);
  if (!sealed) return downloadOutcomeFirst(sealed.error());

  // The content can be exactly sealedSize() bytes long and no longer; the
  // limit is checked here too, whatever the task source does with it.
  SealedFile& out = **sealed;
  out.expect(file->sealedSize());
  // Listed as in flight while it downloads and is stored.
  transfers::Transfer inFlight;
  if (Transfers) {
    inFlight = Transfers->begin(transfers::kSourceCloud, file->metadata().OriginalFilename,
                                static_cast<std::int64_t>(std::min<std::uint64_t>(file->sealedSize(), INT64_MAX)));
  }
  Status downloadOutcome;
  const auto download = [&] { downloadOutcome = out.download(cancel, *Client, task.DownloadToken, inFlight); };
  // Chunked content is downloaded on a thread of its own while this one
  // decrypts and stores what has arrived.
  std::thread downloader;
  if (file->chunked()) {
    try {
      downloader = std::thread(download);
    } catch (const std::system_error&) {
      // No thread to be had: download first, then decrypt.
    }
  }
  if (!downloader.joinable()) download();
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{downloader};
  const auto downloaded = [&]() -> Status {
    if (downloader.joinable()) downloader.join();
    return downloadOutcome;
  };

  if (auto ok = decryptTask(*this, task, *file, out, downloaded); !ok) return ok;
  sealed->reset();  // the object has served; remove it before the network call
  return Client->CompleteTask(cancel, task.TaskID, ComputerID);
}

Outcome Receiver::RunOnce(const CancelToken& cancel) const {
  if (!configured()) return Outcome{{}, Error(ErrInvalidConfiguration)};
  auto tasks = Client->ListTasks(cancel, ComputerID);
  if (!tasks) return Outcome{{}, tasks.error()};

  Outcome out;
  out.result.Processed = static_cast<int>(std::min<std::size_t>(tasks->size(), std::numeric_limits<int>::max()));
  for (const cloudclient::Task& task : *tasks) {
    auto ok = receiveTask(cancel, task);
    if (ok) {
      ++out.result.Completed;
      continue;
    }
    out.err = ok.error();
    if (!is(ok.error(), cloudclient::ErrObjectNotFound)) return out;
  }
  return out;
}

}  // namespace tw::cloudreceive

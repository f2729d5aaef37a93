// The sealed object's temporary file: its name, its creation, the
// download into it and the reads that follow the download.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "common/fsutil.hpp"
#include "common/text.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/cloudreceive/sealed_file.hpp"

namespace tw::cloudreceive {

namespace {

// How many distinguishing suffixes a temporary object name may get.
constexpr int kMaxTempAttempts = 100;

constexpr std::size_t kMaxTaskIDName = 100;

// The download was stopped because the decryption had already failed.
constexpr ErrorKind ErrDownloadStopped{"cloud object download stopped"};

// How often a wait looks at the pass's cancel token.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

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

SealedFile::~SealedFile() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

tw::Result<std::unique_ptr<SealedFile>> SealedFile::create(const std::string& dir, std::string_view taskID) {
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

void SealedFile::expect(std::uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  complete_ = false;
}

Status SealedFile::download(const CancelToken& pass, cloudclient::TaskSource& client, const std::string& token,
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

bool SealedFile::stop() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = !complete_;
    if (running) stopRequested_ = true;
  }
  stop_.cancel();
  return running;
}

void SealedFile::waitComplete(const CancelToken& pass) {
  std::unique_lock lock(mu_);
  while (!complete_) {
    if (pass.cancelled()) stop_.cancel();
    grown_.wait_for(lock, kCancelPoll);
  }
}

bool SealedFile::stopped() const {
  std::lock_guard lock(mu_);
  return stopRequested_;
}

tw::Result<std::size_t> SealedFile::Reader::read(std::span<std::uint8_t> buf) {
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

std::uint64_t SealedFile::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace tw::cloudreceive

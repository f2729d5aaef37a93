// The sealed object's temporary file: its name, its creation, the
// download into it and the reads that follow the download.
#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <tuple>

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
    name.append(HexEncode(std::span<const std::uint8_t>(md, std::min(len, 16u))));
  }
  name.append(".sealed");
  return name;
}

// Nobody to report to: a file whose removal fails stays in the temporary
// area, which the next start of the engine empties.
SealedFile::~SealedFile() {
  if (fd_ >= 0) std::ignore = fs_.Close(fd_, path_);
  std::ignore = fs_.Unlink(path_);
}

tw::Result<std::unique_ptr<SealedFile>> SealedFile::Create(fsys::Env& fs, const std::string& dir,
                                                           std::string_view taskID) {
  TW_RETURN_IF_ERROR(fs.MkdirAll(dir, 0700));
  const std::string name = tempObjectName(taskID);
  constexpr std::string_view kSuffix = ".sealed";
  const std::string base = name.substr(0, name.size() - kSuffix.size());
  for (int k = 0;; ++k) {
    const std::string candidate = k == 0 ? name : base + "-" + std::to_string(k) + std::string(kSuffix);
    std::string path = JoinPath(dir, candidate);
    auto fd = fs.Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return std::make_unique<SealedFile>(fs, *fd, std::move(path));
    if (fd.error().Errnum() != EEXIST || k + 1 >= kMaxTempAttempts) return Fail(fd.error());
  }
}

void SealedFile::Expect(std::uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  complete_ = false;
}

Status SealedFile::Download(const CancelToken& pass, cloudclient::TaskSource& client, const std::string& token,
                            transfers::Transfer& progress) noexcept {
  Status st;
  try {
    const std::uint64_t limit = [&] {
      std::lock_guard lock(mu_);
      return limit_;
    }();
    // The download runs on stop_'s token. The pass's cancellation reaches
    // it here, at every piece, and through the readers and WaitComplete(),
    // which pass it on while they wait.
    if (pass.Cancelled()) stop_.Cancel();
    st = client.DownloadObject(stop_.Token(), token, limit, [&](std::span<const char> data) -> Status {
      if (pass.Cancelled()) return Fail(cloudclient::ErrCancelled);
      if (Stopped()) return Fail(ErrDownloadStopped);
      if (data.size() > limit - size()) return Fail(cloudclient::ErrObjectTooLarge);
      TW_RETURN_IF_ERROR(fs_.Write(fd_, data, path_));
      {
        std::lock_guard lock(mu_);
        size_ += data.size();
      }
      progress.Add(data.size());
      grown_.notify_all();
      return {};
    });
  } catch (const std::exception& e) {
    st = Fail(Error::Msg(std::string("cloud object download failed: ") + e.what()));
  } catch (...) {
    st = Fail(Error::Msg("cloud object download failed"));
  }
  {
    std::lock_guard lock(mu_);
    complete_ = true;
  }
  grown_.notify_all();
  return st;
}

bool SealedFile::Stop() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = !complete_;
    if (running) stopRequested_ = true;
  }
  stop_.Cancel();
  return running;
}

void SealedFile::WaitComplete(const CancelToken& pass) {
  std::unique_lock lock(mu_);
  while (!complete_) {
    if (pass.Cancelled()) stop_.Cancel();
    grown_.wait_for(lock, kCancelPoll);
  }
}

bool SealedFile::Stopped() const {
  std::lock_guard lock(mu_);
  return stopRequested_;
}

tw::Result<std::size_t> SealedFile::Reader::Read(std::span<std::uint8_t> buf) {
  std::uint64_t avail = 0;
  {
    std::unique_lock lock(f_.mu_);
    while (!(f_.size_ > pos_ || f_.complete_ || pos_ >= f_.limit_)) {
      if (pass_.Cancelled()) f_.stop_.Cancel();
      f_.grown_.wait_for(lock, kCancelPoll);
    }
    avail = f_.size_ - pos_;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), avail));
  if (want == 0) return std::size_t{0};
  TW_ASSIGN_OR_RETURN(const std::size_t n,
                      f_.fs_.ReadAt(f_.fd_, std::span(reinterpret_cast<char*>(buf.data()), want), pos_, f_.path_));
  // The file is ours alone; a shorter file than written means it was cut
  // behind our back, which reads as its end.
  if (n == 0) {
    pos_ = f_.size();
    return std::size_t{0};
  }
  pos_ += n;
  return n;
}

std::uint64_t SealedFile::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

}  // namespace tw::cloudreceive

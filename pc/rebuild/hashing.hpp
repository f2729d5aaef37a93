// Hashing one file: the SHA-256 digest of everything read from a descriptor,
// and the file in a directory opened without following a symbolic link.
// Internal to pc/rebuild.
//
// A Hasher belongs to one thread at a time and is reused from file to file.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"
#include "pc/rebuild/rebuild.hpp"

namespace tw::rebuild::detail {

// Raised by the pipeline when it is being torn down; an unfinished hash
// then ends early and its result is dropped.
inline constexpr ErrorKind ErrCancelled{"hashing cancelled"};

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;

// Closes a descriptor when it goes out of scope.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

tw::Result<MdPtr> fetchSHA256();

// One thread's hashing state: a digest context and the read buffer, reused
// from file to file.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()), buf_(new std::byte[kReadSize]) {}

  // Hashes the open descriptor fd (the file at dir + name) to its end. fd
  // stays open. The path is put together only for an error's text.
  tw::Result<FileHash> Hash(int fd, std::string_view dir, std::string_view name, const std::atomic<bool>* stop) {
    const auto path = [&] { return std::string(dir) + std::string(name); };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Fail(Error::Sys("stat", path(), errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("open " + path(), ErrNotRegular));
    // Read-ahead advice only pays for files of more than one read.
    if (st.st_size > static_cast<off_t>(kReadSize)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) return Fail(Error::Msg("sha256 init failed"));
    std::int64_t total = 0;
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return Fail(ErrCancelled);
      const ssize_t n = ::read(fd, buf_.get(), kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Sys("read", path(), errno));
      }
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx_.get(), buf_.get(), static_cast<std::size_t>(n)) != 1) {
        return Fail(Error::Msg("sha256 update failed"));
      }
      total += n;
      // A short read that reaches the size the file had when it was opened
      // is its end; this spares small files the extra read that returns 0.
      if (static_cast<std::size_t>(n) < kReadSize && total >= st.st_size) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return Fail(Error::Msg("sha256 final failed"));
    return FileHash{.SHA256 = HexEncode(std::span<const std::uint8_t>(md, len)), .Size = total};
  }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
  std::unique_ptr<std::byte[]> buf_;
};

// O_NONBLOCK keeps an entry that turned into a FIFO since it was listed from
// blocking the open; the descriptor is refused as not regular right after.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The file `name` in the directory dirFd, never through a symbolic link;
// dir + name is its path in errors.
tw::Result<FileHash> hashEntry(Hasher& h, int dirFd, std::string_view dir, const std::string& name,
                               const std::atomic<bool>* stop);

}  // namespace tw::rebuild::detail

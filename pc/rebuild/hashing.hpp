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
#include "pc/fsys/env.hpp"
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

// Closes a descriptor through fs when it goes out of scope. The file was only
// read: its digest is complete whatever the close says, so the close's error
// is not kept.
class FD {
 public:
  FD(fsys::Env& fs, int fd, const std::string& path) : fs_(fs), fd_(fd), path_(path) {}
  ~FD() { std::ignore = fs_.Close(fd_, path_); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int Get() const { return fd_; }

 private:
  fsys::Env& fs_;
  int fd_;
  const std::string& path_;
};

tw::Result<MdPtr> fetchSHA256();

// One thread's hashing state: a digest context and the read buffer, reused
// from file to file. Every file-system call goes through fs.
class Hasher {
 public:
  Hasher(fsys::Env& fs, const EVP_MD* md) : fs_(fs), md_(md), ctx_(EVP_MD_CTX_new()), buf_(new char[kReadSize]) {}

  fsys::Env& Fs() const { return fs_; }

  // Hashes the open descriptor fd (the file at path) to its end. fd stays
  // open.
  tw::Result<FileHash> Hash(int fd, const std::string& path, const std::atomic<bool>* stop) {
    TW_ASSIGN_OR_RETURN(const struct stat st, fs_.FStat(fd, path));
    if (!S_ISREG(st.st_mode)) return Fail(Error::Wrap("open " + path, ErrNotRegular));
    // Read-ahead advice only pays for files of more than one read.
    if (st.st_size > static_cast<off_t>(kReadSize)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) return Fail(Error::Msg("sha256 init failed"));
    std::int64_t total = 0;
    for (;;) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return Fail(ErrCancelled);
      TW_ASSIGN_OR_RETURN(const std::size_t n, fs_.Read(fd, std::span<char>(buf_.get(), kReadSize), path));
      if (n == 0) break;
      if (EVP_DigestUpdate(ctx_.get(), buf_.get(), n) != 1) return Fail(Error::Msg("sha256 update failed"));
      total += static_cast<std::int64_t>(n);
      // A short read that reaches the size the file had when it was opened
      // is its end; this spares small files the extra read that returns 0.
      if (n < kReadSize && total >= st.st_size) break;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return Fail(Error::Msg("sha256 final failed"));
    return FileHash{.SHA256 = HexEncode(std::span<const std::uint8_t>(md, len)), .Size = total};
  }

 private:
  fsys::Env& fs_;
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx_;
  std::unique_ptr<char[]> buf_;
};

// O_NONBLOCK keeps an entry that turned into a FIFO since it was listed from
// blocking the open; the descriptor is refused as not regular right after.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The file `name` in the directory dirFd, never through a symbolic link;
// dir + name is its path in errors.
tw::Result<FileHash> hashEntry(Hasher& h, int dirFd, std::string_view dir, const std::string& name,
                               const std::atomic<bool>* stop);

}  // namespace tw::rebuild::detail

#include "pc/storage/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <exception>
#include <thread>

#include "common/text.hpp"

namespace tw::storage {

// The hashing thread and the blocks it shares with the caller. Blocks are
// used in turn: the caller fills block `submitted % kBlocks` and hands it
// over; the thread hashes block `hashed % kBlocks`. A block is refilled only
// after it was hashed, so at most kBlocks are in flight.
struct Sha256::Worker {
  EVP_MD_CTX* ctx;  // the thread's alone until drain() returns
  std::array<std::unique_ptr<char[]>, kBlocks> blocks;
  std::array<std::size_t, kBlocks> sizes{};
  std::size_t fill = 0;  // bytes in the block being filled; the caller's

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t submitted = 0;  // written by the caller only, under mu
  std::uint64_t hashed = 0;     // written by the thread only, under mu
  bool stop = false;
  bool failed = false;
  bool dead = false;  // the thread has ended on a failure: nobody hashes any more
  std::thread thread;

  explicit Worker(EVP_MD_CTX* c) : ctx(c) {
    for (auto& b : blocks) b = std::make_unique_for_overwrite<char[]>(kBlockSize);
    thread = std::thread([this] { run(); });  // throws std::system_error when no thread can start
  }

  ~Worker() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }

  // No exception leaves the thread: a failure of its own makes the digest
  // fail, and the caller stops waiting for it.
  void run() noexcept {
    try {
      std::unique_lock lock(mu);
      for (;;) {
        cv.wait(lock, [&] { return stop || hashed < submitted; });
        if (stop) return;  // an abandoned stream: what is left does not matter
        const std::size_t i = hashed % kBlocks;
        const std::size_t n = sizes[i];
        lock.unlock();
        const bool ok = EVP_DigestUpdate(ctx, blocks[i].get(), n) == 1;
        lock.lock();
        if (!ok) failed = true;
        ++hashed;
        cv.notify_all();
      }
    } catch (...) {
      try {
        std::lock_guard lock(mu);
        failed = true;
        dead = true;
      } catch (...) {
      }
      cv.notify_all();
    }
  }

  void add(std::span<const char> data) {
    while (!data.empty()) {
      if (fill == 0) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return dead || submitted - hashed < kBlocks; });
        if (dead) return;  // the digest has failed; the bytes do not matter
      }
      const std::size_t n = std::min(kBlockSize - fill, data.size());
      std::memcpy(blocks[submitted % kBlocks].get() + fill, data.data(), n);
      fill += n;
      data = data.subspan(n);
      if (fill == kBlockSize) submit();
    }
  }

  void submit() {
    {
      std::lock_guard lock(mu);
      sizes[submitted % kBlocks] = fill;
      ++submitted;
    }
    cv.notify_all();
    fill = 0;
  }

  // Hands over the last partial block and waits until everything is
  // hashed; the context is the caller's again afterwards.
  bool drain() {
    if (fill > 0) submit();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return dead || hashed == submitted; });
    return !failed;
  }

  bool hasFailed() {
    std::lock_guard lock(mu);
    return failed;
  }
};

Sha256::Sha256(std::uint64_t inlineBytes) : ctx_(EVP_MD_CTX_new()), inlineBytes_(inlineBytes) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  worker_.reset();  // joins the thread before the context goes
  EVP_MD_CTX_free(ctx_);
}

Status Sha256::hashHere(std::span<const char> data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  if (!ok_) return fail(Error::msg("sha256: digest failed"));
  return {};
}

Status Sha256::update(std::span<const char> data) {
  if (!ok_) return fail(Error::msg("sha256: digest failed"));
  total_ += data.size();
  if (!worker_ && total_ > inlineBytes_) {
    try {
      worker_ = std::make_unique<Worker>(ctx_);
    } catch (const std::exception&) {
      inlineBytes_ = UINT64_MAX;  // no thread or blocks to be had: hash everything here
    }
  }
  if (!worker_) return hashHere(data);
  if (worker_->hasFailed()) {
    ok_ = false;
    return fail(Error::msg("sha256: digest failed"));
  }
  worker_->add(data);
  return {};
}

Result<std::string> Sha256::hex() {
  if (worker_) {
    if (!worker_->drain()) ok_ = false;
    worker_.reset();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return fail(Error::msg("sha256: digest failed"));
  ok_ = false;
  return hexEncode(std::span<const std::uint8_t>(md, len));
}

}  // namespace tw::storage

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
struct SHA256::Worker {
  EVP_MD_CTX* Ctx;  // the thread's alone until Drain() returns
  std::array<std::unique_ptr<char[]>, kBlocks> Blocks;
  std::array<std::size_t, kBlocks> Sizes{};
  std::size_t Fill = 0;  // bytes in the block being filled; the caller's

  std::mutex Mu;
  std::condition_variable Cv;
  std::uint64_t Submitted = 0;  // written by the caller only, under mu
  std::uint64_t Hashed = 0;     // written by the thread only, under mu
  bool Stop = false;
  bool Failed = false;
  bool Dead = false;  // the thread has ended on a failure: nobody hashes any more
  std::thread Thread;

  explicit Worker(EVP_MD_CTX* c) : Ctx(c) {
    for (auto& b : Blocks) b = std::make_unique_for_overwrite<char[]>(kBlockSize);
    Thread = std::thread([this] { Run(); });  // throws std::system_error when no thread can start
  }

  ~Worker() {
    {
      std::lock_guard lock(Mu);
      Stop = true;
    }
    Cv.notify_all();
    Thread.join();
  }

  // No exception leaves the thread: a failure of its own makes the digest
  // fail, and the caller stops waiting for it.
  void Run() noexcept {
    try {
      std::unique_lock lock(Mu);
      for (;;) {
        Cv.wait(lock, [&] { return Stop || Hashed < Submitted; });
        if (Stop) return;  // an abandoned stream: what is left does not matter
        const std::size_t i = Hashed % kBlocks;
        const std::size_t n = Sizes[i];
        lock.unlock();
        const bool ok = EVP_DigestUpdate(Ctx, Blocks[i].get(), n) == 1;
        lock.lock();
        if (!ok) Failed = true;
        ++Hashed;
        Cv.notify_all();
      }
    } catch (...) {
      try {
        std::lock_guard lock(Mu);
        Failed = true;
        Dead = true;
      } catch (...) {
      }
      Cv.notify_all();
    }
  }

  void Add(std::span<const char> data) {
    while (!data.empty()) {
      if (Fill == 0) {
        std::unique_lock lock(Mu);
        Cv.wait(lock, [&] { return Dead || Submitted - Hashed < kBlocks; });
        if (Dead) return;  // the digest has failed; the bytes do not matter
      }
      const std::size_t n = std::min(kBlockSize - Fill, data.size());
      std::memcpy(Blocks[Submitted % kBlocks].get() + Fill, data.data(), n);
      Fill += n;
      data = data.subspan(n);
      if (Fill == kBlockSize) Submit();
    }
  }

  void Submit() {
    {
      std::lock_guard lock(Mu);
      Sizes[Submitted % kBlocks] = Fill;
      ++Submitted;
    }
    Cv.notify_all();
    Fill = 0;
  }

  // Hands over the last partial block and waits until everything is
  // hashed; the context is the caller's again afterwards.
  bool Drain() {
    if (Fill > 0) Submit();
    std::unique_lock lock(Mu);
    Cv.wait(lock, [&] { return Dead || Hashed == Submitted; });
    return !Failed;
  }

  bool HasFailed() {
    std::lock_guard lock(Mu);
    return Failed;
  }
};

SHA256::SHA256(std::uint64_t inlineBytes) : ctx_(EVP_MD_CTX_new()), inlineBytes_(inlineBytes) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

SHA256::~SHA256() {
  worker_.reset();  // joins the thread before the context goes
  EVP_MD_CTX_free(ctx_);
}

Status SHA256::hashHere(std::span<const char> data) {
  if (ok_ && !data.empty()) ok_ = EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1;
  if (!ok_) return Fail(Error::Msg("sha256: digest failed"));
  return {};
}

Status SHA256::Update(std::span<const char> data) {
  if (!ok_) return Fail(Error::Msg("sha256: digest failed"));
  total_ += data.size();
  if (!worker_ && total_ > inlineBytes_) {
    try {
      worker_ = std::make_unique<Worker>(ctx_);
    } catch (const std::exception&) {
      inlineBytes_ = UINT64_MAX;  // no thread or blocks to be had: hash everything here
    }
  }
  if (!worker_) return hashHere(data);
  if (worker_->HasFailed()) {
    ok_ = false;
    return Fail(Error::Msg("sha256: digest failed"));
  }
  worker_->Add(data);
  return {};
}

Result<std::string> SHA256::Hex() {
  if (worker_) {
    if (!worker_->Drain()) ok_ = false;
    worker_.reset();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return Fail(Error::Msg("sha256: digest failed"));
  ok_ = false;
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

}  // namespace tw::storage

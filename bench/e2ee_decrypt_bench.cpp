// Chunked decryption speed and memory, beside the machine's limit measured
// in the same run.
//
//   e2ee_decrypt_bench [--size-mib N] [--chunk-kib N] [--runs N]
//
// A file of N MiB (default 256) is sealed in memory as chunked-v1 with
// 1 MiB chunks, then decrypted by DecryptChunked from memory into a sink
// that reads every byte (a 64-bit multiply-xor checksum). The limit is what
// OpenSSL alone does on one core over the same number of bytes in the same
// chunks: ChaCha20-Poly1305 decryption and SHA-256, the two passes the
// decryption cannot avoid. Each figure is the median of several runs,
// measured in turns. A second line shows the same decryption into a sink
// that computes SHA-256 again, as the media store does when it saves, beside
// a limit with two SHA-256 passes.
//
// Memory: every allocation of the process (C++ and OpenSSL) is counted, and
// the highest live total during one DecryptChunked call is printed, for the
// full file and for one a sixteenth of its size.
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "e2ee/crypto.hpp"
#include "e2ee/testing/sealer.hpp"

// --- Allocation accounting ----------------------------------------------------

namespace {

std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

void noteAlloc(void* p) {
  if (p == nullptr) return;
  const auto now = gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
void noteFree(void* p) {
  if (p != nullptr) gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}

void* countedMalloc(std::size_t n) {
  void* p = std::malloc(n);
  noteAlloc(p);
  return p;
}
void countedFree(void* p) {
  noteFree(p);
  std::free(p);
}

void* sslMalloc(std::size_t n, const char*, int) { return countedMalloc(n); }
void* sslRealloc(void* p, std::size_t n, const char*, int) {
  noteFree(p);
  void* q = std::realloc(p, n);
  noteAlloc(q != nullptr ? q : (n == 0 ? nullptr : p));
  return q;
}
void sslFree(void* p, const char*, int) { countedFree(p); }

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = countedMalloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace {

using namespace tw;
using namespace tw::e2ee;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2ee_decrypt_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads every byte: a checksum that the optimiser cannot drop, in four
// independent lanes so that it costs little beside the decryption.
class ChecksumSink final : public ByteWriter {
 public:
  Result<std::size_t> Write(ByteView data) override {
    std::size_t i = 0;
    for (; i + 32 <= data.size(); i += 32) {
      for (int lane = 0; lane < 4; ++lane) {
        std::uint64_t w;
        std::memcpy(&w, data.data() + i + 8 * lane, 8);
        Lanes[lane] = (Lanes[lane] ^ w) * 0x9E3779B97F4A7C15ULL;
      }
    }
    for (; i < data.size(); ++i) Lanes[0] = (Lanes[0] ^ data[i]) * 0x100000001B3ULL;
    return data.size();
  }
  std::uint64_t Lanes[4] = {};
};

class Sha256Sink final : public ByteWriter {
 public:
  Sha256Sink() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex2(ctx_, EVP_sha256(), nullptr); }
  ~Sha256Sink() override { EVP_MD_CTX_free(ctx_); }
  Result<std::size_t> Write(ByteView data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
    return data.size();
  }

 private:
  EVP_MD_CTX* ctx_;
};

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct File {
  Bytes Plaintext;
  testing::Sealed Sealed;
};

File makeFile(std::size_t size, std::int64_t chunk, const testing::KeyPair& computer, const Context& ctx) {
  File f;
  f.Plaintext.resize(size);
  std::uint64_t x = 0x243F6A8885A308D3ULL;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(f.Plaintext.data() + i, &x, 8);
  }
  testing::SealOptions o;
  o.Context = ctx;
  o.ComputerPublicKey = computer.PublicKey;
  o.ChunkSize = chunk;
  f.Sealed = testing::Seal(f.Plaintext, o);
  return f;
}

Result<DecryptChunkedOutput> decrypt(const File& f, const testing::KeyPair& computer, const Context& ctx,
                                     ByteWriter& sink) {
  SpanReader reader(f.Sealed.Content);
  return DecryptChunked(reader, sink,
                        DecryptChunkedInput{ctx, computer.PrivateKey, computer.PublicKey,
                                            f.Sealed.Envelope.EncryptedFileKey, f.Sealed.Envelope});
}

// The machine's limit, measured like the shared limit scripts: OpenSSL
// ChaCha20-Poly1305 decryption of independently sealed chunks (each with
// its own tag), and SHA-256 in chunk-sized updates, over buffers in memory.
class Limit {
 public:
  Limit(std::size_t size, std::size_t chunk) : size_(size), chunk_(chunk) {
    const std::size_t chunks = size / chunk;
    sealed_.resize(chunks * (chunk + kTagSize));
    plain_.resize(chunk);
    for (std::size_t i = 0; i < chunk; ++i) plain_[i] = static_cast<std::uint8_t>(i * 131 + 7);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    for (std::size_t i = 0; i < chunks; ++i) {
      std::uint8_t* out = sealed_.data() + i * (chunk + kTagSize);
      int len = 0;
      setNonce(i);
      if (EVP_EncryptInit_ex2(c, EVP_chacha20_poly1305(), key_, nonce_, nullptr) != 1 ||
          EVP_EncryptUpdate(c, out, &len, plain_.data(), static_cast<int>(chunk)) != 1 ||
          EVP_EncryptFinal_ex(c, out + len, &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + chunk) != 1) {
        die("limit: sealing failed");
      }
    }
    EVP_CIPHER_CTX_free(c);
    hashInput_.resize(size);
    std::memset(hashInput_.data(), 0x5A, size);
  }

  double Chacha() {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const double s = seconds([&] {
      for (std::size_t i = 0; i < size_ / chunk_; ++i) {
        const std::uint8_t* in = sealed_.data() + i * (chunk_ + kTagSize);
        int len = 0;
        int fin = 0;
        setNonce(i);
        if (EVP_DecryptInit_ex2(c, cipher, key_, nonce_, nullptr) != 1 ||
            EVP_DecryptUpdate(c, plain_.data(), &len, in, static_cast<int>(chunk_)) != 1 ||
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(in + chunk_)) != 1 ||
            EVP_DecryptFinal_ex(c, plain_.data() + len, &fin) <= 0) {
          die("limit: tag check failed");
        }
      }
    });
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    return static_cast<double>(size_) / s / 1e6;
  }

  double SHA256() {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::uint8_t digest[32];
    unsigned int len = 0;
    const double s = seconds([&] {
      EVP_DigestInit_ex2(md, EVP_sha256(), nullptr);
      for (std::size_t off = 0; off < size_; off += chunk_) EVP_DigestUpdate(md, hashInput_.data() + off, chunk_);
      EVP_DigestFinal_ex(md, digest, &len);
    });
    EVP_MD_CTX_free(md);
    return static_cast<double>(size_) / s / 1e6;
  }

 private:
  void setNonce(std::size_t i) {
    std::memset(nonce_, 0, sizeof nonce_);
    std::memcpy(nonce_ + 4, &i, sizeof i);
  }
  std::size_t size_, chunk_;
  Bytes sealed_, plain_, hashInput_;
  std::uint8_t key_[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  std::uint8_t nonce_[12] = {};
};

double kib(std::int64_t bytes) { return static_cast<double>(bytes) / 1024; }

}  // namespace

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything.
  if (CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree) != 1) die("cannot count OpenSSL allocations");

  std::size_t sizeMiB = 256, chunkKiB = 1024;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (v <= 0) die("bad value for " + a);
    if (a == "--size-mib") sizeMiB = static_cast<std::size_t>(v);
    else if (a == "--chunk-kib") chunkKiB = static_cast<std::size_t>(v);
    else if (a == "--runs") runs = static_cast<int>(v);
    else die("unknown option " + a);
  }
  const std::size_t size = sizeMiB << 20, chunk = chunkKiB << 10;
  if (size % chunk != 0) die("the size must be a multiple of the chunk size");

  const testing::KeyPair computer = testing::KeyPairFromSeed(7);
  const Context ctx{"task_bench", "device_bench", "computer_bench"};
  const File file = makeFile(size, static_cast<std::int64_t>(chunk), computer, ctx);
  Limit limit(size, chunk);

  std::vector<double> chacha, sha, ours, oursSha;
  for (int r = 0; r < runs; ++r) {
    chacha.push_back(limit.Chacha());
    sha.push_back(limit.SHA256());
    ChecksumSink sink;
    const double s = seconds([&] {
      if (auto out = decrypt(file, computer, ctx, sink); !out) die(out.error().Text());
    });
    ours.push_back(static_cast<double>(size) / s / 1e6);
    Sha256Sink shaSink;
    const double s2 = seconds([&] {
      if (auto out = decrypt(file, computer, ctx, shaSink); !out) die(out.error().Text());
    });
    oursSha.push_back(static_cast<double>(size) / s2 / 1e6);
  }

  // Peak memory of one call, for this file and one a sixteenth of its size.
  auto peakOf = [&](const File& f) {
    ChecksumSink sink;
    const std::int64_t base = gLive.load();
    gPeak.store(base);
    if (auto out = decrypt(f, computer, ctx, sink); !out) die(out.error().Text());
    return gPeak.load() - base;
  };
  const std::int64_t peakFull = peakOf(file);
  const File small = makeFile(std::max(size / 16, chunk), static_cast<std::int64_t>(chunk), computer, ctx);
  const std::int64_t peakSmall = peakOf(small);

  const double c = median(chacha), h = median(sha), o = median(ours), o2 = median(oursSha);
  const double both = 1 / (1 / c + 1 / h);
  const double bothTwice = 1 / (1 / c + 2 / h);
  std::printf("e2ee chunked decryption: %zu MiB file, %zu KiB chunks, median of %d runs, MB = 1e6 bytes, one core\n",
              sizeMiB, chunkKiB, runs);
  std::printf("  limit: OpenSSL chacha20-poly1305 decrypt    %8.1f MB/s\n", c);
  std::printf("  limit: OpenSSL sha-256                      %8.1f MB/s\n", h);
  std::printf("  limit: both over the same bytes             %8.1f MB/s\n", both);
  std::printf("  DecryptChunked, memory -> checksum sink     %8.1f MB/s  %.3f of limit (target 0.85) %s\n", o,
              o / both, o / both >= 0.85 ? "MET" : "MISSED");
  std::printf("  DecryptChunked, memory -> sha-256 sink      %8.1f MB/s  %.3f of a limit with two sha-256 passes (%.1f MB/s)\n",
              o2, o2 / bothTwice, bothTwice);
  std::printf("  peak heap in DecryptChunked: %.1f KiB for the %zu MiB file, %.1f KiB for a %zu MiB file (chunk %zu KiB)\n",
              kib(peakFull), sizeMiB, kib(peakSmall), std::max(size / 16, chunk) >> 20, chunkKiB);
  return 0;
}

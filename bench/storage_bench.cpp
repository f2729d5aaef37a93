// Media store save speed, beside the machine's limits measured in the same
// run.
//
//   storage_bench [--dir D] [--size-mib N] [--write-kib K] [--runs N]
//
// A stream of N MiB (default 1024) of incompressible bytes is saved as an
// incoming file described first (written in K KiB pieces, default 256, then
// finished) into a fresh target directory under D (default
// build/bench-scratch/storage) with a real index. Beside it, over the same
// bytes in the same pieces:
//   - SHA-256 through OpenSSL's EVP interface on one core;
//   - a plain sequential write of a new file in D, without any sync;
//   - the same write followed by one fdatasync before close.
// The save hashes, writes, flushes the data (fdatasync), renames, flushes the
// directory and inserts the index row; the two write figures bracket what the
// flush costs. Each figure is the median of the runs, taken in turns; every
// timed step starts after a sync() so no earlier dirty data is written back
// inside it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "pc/fsys/target_names.hpp"
#include "pc/index/index.hpp"
#include "pc/storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string Dir = "build/bench-scratch/storage";
  std::size_t SizeMiB = 1024;
  std::size_t WriteKiB = 256;
  int Runs = 3;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  std::exit(1);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--dir") {
      o.Dir = v;
    } else if (a == "--size-mib") {
      o.SizeMiB = std::stoul(v);
    } else if (a == "--write-kib") {
      o.WriteKiB = std::stoul(v);
    } else if (a == "--runs") {
      o.Runs = std::stoi(v);
    } else {
      die("unknown flag " + a);
    }
  }
  if (o.SizeMiB == 0 || o.WriteKiB == 0 || o.Runs <= 0) die("sizes and runs must be positive");
  return o;
}

// The stream: a 16 MiB random pattern repeated, handed out in pieces.
class Stream {
 public:
  Stream(std::size_t total, std::size_t piece) : total_(total), piece_(piece), pattern_(16u << 20) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(pattern_.data()), static_cast<int>(pattern_.size())) != 1) {
      die("RAND_bytes failed");
    }
    if (pattern_.size() % piece_ != 0) die("write size must divide 16 MiB");
  }
  template <class F>
  void ForEach(F&& f) const {
    for (std::size_t off = 0; off < total_; off += piece_) {
      const std::size_t n = std::min(piece_, total_ - off);
      f(std::span<const char>(pattern_.data() + off % pattern_.size(), n));
    }
  }
  std::size_t Total() const { return total_; }

 private:
  std::size_t total_;
  std::size_t piece_;
  std::vector<char> pattern_;
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string sha256Run(const Stream& s, double* secs) {
  ::sync();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const auto t0 = Clock::now();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  s.ForEach([&](std::span<const char> p) { EVP_DigestUpdate(ctx, p.data(), p.size()); });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  *secs = seconds(t0, Clock::now());
  EVP_MD_CTX_free(ctx);
  return tw::HexEncode(std::span<const std::uint8_t>(md, len));
}

double writeRun(const Stream& s, const std::string& path, bool datasync) {
  ::unlink(path.c_str());
  ::sync();
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path + ": " + std::strerror(errno));
  s.ForEach([&](std::span<const char> p) {
    while (!p.empty()) {
      const ssize_t n = ::write(fd, p.data(), p.size());
      if (n < 0) die(std::string("write: ") + std::strerror(errno));
      p = p.subspan(static_cast<std::size_t>(n));
    }
  });
  if (datasync && ::fdatasync(fd) != 0) die(std::string("fdatasync: ") + std::strerror(errno));
  if (::close(fd) != 0) die(std::string("close: ") + std::strerror(errno));
  const double secs = seconds(t0, Clock::now());
  ::unlink(path.c_str());
  return secs;
}

struct StoreTimes {
  double Total = 0;
  double Commit = 0;
};

StoreTimes storeRun(const Stream& s, const std::string& dir, const std::string& sha, int run) {
  const std::string target = dir + "/target-" + std::to_string(run);
  fs::remove_all(target);
  fs::create_directories(target);
  auto db = tw::index::DB::Open(target + "/" + std::string(tw::fsys::kIndexFileName));
  if (!db) die("index: " + db.error().Text());
  const tw::storage::Service svc(target, *db);
  const tw::storage::SaveRequest req{
      .DeviceID = "bench",
      .LocalAssetID = "",
      .OriginalFilename = "stream.bin",
      .MediaType = "video/quicktime",
      .SHA256 = sha,
      .CreatedAt = "2024-05-01T08:30:00Z",
      .FileSize = static_cast<std::int64_t>(s.Total()),
  };
  ::sync();
  StoreTimes t;
  const auto t0 = Clock::now();
  tw::storage::Incoming in = svc.Receive("bench-" + std::to_string(run));
  if (auto d = in.Describe(req); !d || in.Skipped()) die("describe failed");
  s.ForEach([&](std::span<const char> p) {
    if (auto w = in.Write(p); !w) die("write: " + w.error().Text());
  });
  const auto t1 = Clock::now();
  auto r = in.Finish();
  const auto t2 = Clock::now();
  if (!r) die("commit: " + r.error().Text());
  t.Total = seconds(t0, t2);
  t.Commit = seconds(t1, t2);
  if (auto st = (*db)->Close(); !st) die("close: " + st.error().Text());
  fs::remove_all(target);
  return t;
}

struct Stat {
  double Median, Lo, Hi;
};
Stat summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void printRate(const char* name, const std::vector<double>& secs, double bytes) {
  std::vector<double> rates;
  for (double s : secs) rates.push_back(bytes / s / 1e6);
  const Stat st = summarize(rates);
  std::printf("%-44s %8.0f MB/s  [%.0f .. %.0f]\n", name, st.Median, st.Lo, st.Hi);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  fs::create_directories(o.Dir);
  const Stream stream(o.SizeMiB << 20, o.WriteKiB << 10);
  const double bytes = static_cast<double>(stream.Total());
  const std::string plain = o.Dir + "/plain-write.bin";

  std::vector<double> shaS, writeS, syncS, storeS, commitS;
  std::string sha;
  for (int run = 0; run < o.Runs; ++run) {
    double secs = 0;
    sha = sha256Run(stream, &secs);
    shaS.push_back(secs);
    writeS.push_back(writeRun(stream, plain, false));
    syncS.push_back(writeRun(stream, plain, true));
    const StoreTimes t = storeRun(stream, o.Dir, sha, run);
    storeS.push_back(t.Total);
    commitS.push_back(t.Commit);
  }

  std::printf("storage_bench: %zu MiB in %zu KiB writes into %s, %d runs; median [min .. max], MB = 1e6 bytes\n",
              o.SizeMiB, o.WriteKiB, o.Dir.c_str(), o.Runs);
  printRate("sha256, OpenSSL EVP, one core", shaS, bytes);
  printRate("sequential write, no sync", writeS, bytes);
  printRate("sequential write + fdatasync", syncS, bytes);
  printRate("store: described first, durable, indexed", storeS, bytes);
  const double store = bytes / summarize(storeS).Median;
  const double shaRate = bytes / summarize(shaS).Median;
  const double wRate = bytes / summarize(writeS).Median;
  const double sRate = bytes / summarize(syncS).Median;
  // Hashing and writing run one after the other on the caller's thread, so
  // the serial limit is one hash pass plus one durable write.
  const double serial = bytes / (summarize(shaS).Median + summarize(syncS).Median);
  std::printf("%-44s %8.0f MB/s\n", "serial limit: sha256 then write + fdatasync", serial / 1e6);
  std::printf("ratios: store/sha256 %.2f  store/write %.2f  store/(write+fdatasync) %.2f  store/serial limit %.2f\n",
              store / shaRate, store / wRate, store / sRate, store / serial);
  std::printf("commit (fdatasync, rename, directory fsync, index row): median %.0f ms; fdatasync adds %.0f ms to a "
              "plain write of this size\n",
              summarize(commitS).Median * 1e3, (summarize(syncS).Median - summarize(writeS).Median) * 1e3);
  return 0;
}

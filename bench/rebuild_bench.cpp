// Index rebuild speed, beside the machine's limit measured in the same run.
//
//   rebuild_bench [--dir D] [--files N] [--size BYTES] [--runs R] [--workers W] [--batch B] [--verify 1]
//                 [--rebuild-only 1]
//
// A folder of N files of BYTES incompressible bytes each (every file
// different) is made under D (default build/bench-scratch/rebuild) and read
// once so that it sits in the page cache. Then, in turns, R times each:
//   - limit: SHA-256 through OpenSSL's EVP interface over every file of the
//     folder on all processors, the way a plain re-hash does it: the folder
//     is listed, each thread takes the next file, opens it, reads it in
//     1 MiB reads into the digest and closes it (listing included in the
//     time);
//   - rebuild: one pass of the rebuild into a fresh index kept beside the
//     folder (so both read exactly the same bytes), from clearing the rows
//     to the last committed batch.
// Each figure is the median of the runs [min .. max]. The processor time
// (all threads, user and system) of the limit and of the rebuild is shown
// too: on a shared machine it moves less than the elapsed time. The folder
// and the index are removed at the end.
//
// With --rebuild-only 1 only the rebuild runs, R times, each printed with
// its processor time a file: a run to put under a profiler.
//
// With --verify 1, the library check over the rebuilt index is timed too,
// from a cold page cache (every file's pages dropped with
// POSIX_FADV_DONTNEED, after a sync), R times, beside the limit for it:
// the slower of the all-core SHA-256 re-hash above and a cold sequential
// read of the same files (one thread, name order, 1 MiB reads). The
// process's peak resident memory is printed after the checks.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "pc/index/index.hpp"
#include "pc/rebuild/rebuild.hpp"
#include "pc/verify/verify.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string Dir = "build/bench-scratch/rebuild";
  std::size_t Files = 10000;
  std::size_t Size = 256 * 1024;
  int Runs = 5;
  unsigned Workers = 0;
  std::size_t Batch = tw::rebuild::RunOptions{}.BatchSize;
  bool Verify = false;
  bool RebuildOnly = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "rebuild_bench: %s\n", what.c_str());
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
    } else if (a == "--files") {
      o.Files = std::stoul(v);
    } else if (a == "--size") {
      o.Size = std::stoul(v);
    } else if (a == "--runs") {
      o.Runs = std::stoi(v);
    } else if (a == "--batch") {
      o.Batch = std::stoul(v);
    } else if (a == "--verify") {
      o.Verify = v != "0";
    } else if (a == "--rebuild-only") {
      o.RebuildOnly = v != "0";
    } else if (a == "--workers") {
      o.Workers = static_cast<unsigned>(std::stoul(v));
    } else {
      die("unknown flag " + a);
    }
  }
  if (o.Files == 0 || o.Size < 8 || o.Runs <= 0) die("files, size (>= 8) and runs must be positive");
  return o;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Processor time of the whole process so far (all threads, user and system).
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) die(std::string("write: ") + std::strerror(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// N different files: slices of a 16 MiB random pattern, each starting with
// its own number.
void makeFolder(const std::string& folder, std::size_t files, std::size_t size) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<char> pattern(16u << 20);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(pattern.data()), static_cast<int>(pattern.size())) != 1) {
    die("RAND_bytes failed");
  }
  std::vector<char> buf(size);
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t off = 0; off < size;) {
      const std::size_t from = (i * 7919 + off) % pattern.size();
      const std::size_t n = std::min(size - off, pattern.size() - from);
      std::memcpy(buf.data() + off, pattern.data() + from, n);
      off += n;
    }
    std::memcpy(buf.data(), &i, sizeof i);
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%06zu.jpg", i);
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open " + path + ": " + std::strerror(errno));
    writeAll(fd, buf.data(), buf.size());
    ::close(fd);
  }
}

// The limit: every regular file of the folder hashed on `threads` threads,
// each taking the next file; the listing is part of the time.
struct LimitRun {
  double Secs = 0;
  double CPU = 0;
  std::size_t Files = 0;
  long long Bytes = 0;
};

LimitRun limitRun(const std::string& folder, unsigned threads, const EVP_MD* sha) {
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) die("opendir " + folder);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_type == DT_REG) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::atomic<std::size_t> next{0};
  std::atomic<long long> total{0};
  std::atomic<int> failed{0};
  auto work = [&] {
    constexpr std::size_t blk = std::size_t{1} << 20;
    std::unique_ptr<unsigned char, decltype(&std::free)> buf(static_cast<unsigned char*>(std::aligned_alloc(4096, blk)),
                                                              &std::free);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      const std::string p = folder + "/" + names[i];
      const int fd = ::open(p.c_str(), O_RDONLY);
      if (fd < 0) {
        ++failed;
        continue;
      }
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      struct stat st{};
      ::fstat(fd, &st);
      EVP_DigestInit_ex(c, sha, nullptr);
      long long got = 0;
      ssize_t r;
      while ((r = ::read(fd, buf.get(), blk)) > 0) {
        EVP_DigestUpdate(c, buf.get(), static_cast<std::size_t>(r));
        got += r;
      }
      ::close(fd);
      if (r < 0 || got != st.st_size) ++failed;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(c, md, &len);
      total += got;
    }
    EVP_MD_CTX_free(c);
  };
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < threads; ++i) ts.emplace_back(work);
  for (auto& t : ts) t.join();
  LimitRun r{seconds(t0, Clock::now()), cpuSeconds() - c0, names.size(), total.load()};
  if (failed != 0) die("the limit run could not read every file");
  return r;
}

double rebuildRun(const std::string& folder, const std::string& indexPath, const Options& o, double* cpu) {
  const std::size_t files = o.Files;
  fs::remove(indexPath);
  auto db = tw::index::DB::Open(indexPath);
  if (!db) die("index: " + db.error().Text());
  ::sync();
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto r = tw::rebuild::Run(folder, **db, {.Workers = o.Workers, .BatchSize = o.Batch});
  const double secs = seconds(t0, Clock::now());
  *cpu = cpuSeconds() - c0;
  if (!r) die("rebuild: " + r.error().Text());
  const auto n = static_cast<std::int64_t>(files);
  if (r->Scanned != n || r->Indexed != n || r->DuplicatesSkipped != 0 || r->HiddenSkipped != 0) {
    die("rebuild counted " + std::to_string(r->Scanned) + " scanned, " + std::to_string(r->Indexed) + " indexed");
  }
  if (auto st = (*db)->Close(); !st) die("close: " + st.error().Text());
  return secs;
}

// The index work alone: as many rows as the rebuild writes, with digests of
// the same shape, inserted in transactions of the rebuild's largest size.
double rowsRun(const std::string& indexPath, const Options& o) {
  fs::remove(indexPath);
  auto db = tw::index::DB::Open(indexPath);
  if (!db) die("index: " + db.error().Text());
  std::vector<tw::index::MediaItem> rows;
  for (std::size_t i = 0; i < o.Files; ++i) {
    unsigned char md[32];
    RAND_bytes(md, sizeof md);
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%06zu.jpg", i);
    rows.push_back({.OriginalFilename = name,
                    .SHA256 = tw::HexEncode(std::span<const std::uint8_t>(md, sizeof md)),
                    .FileSize = static_cast<std::int64_t>(o.Size),
                    .MediaType = "imported",
                    .StoredPath = o.Dir + "/target/" + name});
  }
  ::sync();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < rows.size(); i += o.Batch) {
    const std::size_t n = std::min(o.Batch, rows.size() - i);
    if (auto st = (*db)->InsertMediaBatch(std::span(rows).subspan(i, n)); !st) die("insert: " + st.error().Text());
  }
  const double secs = seconds(t0, Clock::now());
  if (auto st = (*db)->Close(); !st) die("close: " + st.error().Text());
  return secs;
}

// Drops the folder's files from the page cache, so the next read is cold.
void evict(const std::string& folder) {
  ::sync();
  for (const auto& e : fs::directory_iterator(folder)) {
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + e.path().string());
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// One thread reads every file, in name order, from a cold cache.
double coldReadRun(const std::string& folder, long long* bytes) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  evict(folder);
  std::vector<char> buf(std::size_t{1} << 20);
  *bytes = 0;
  const auto t0 = Clock::now();
  for (const std::string& p : names) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + p);
    ssize_t r;
    while ((r = ::read(fd, buf.data(), buf.size())) > 0) *bytes += r;
    ::close(fd);
  }
  return seconds(t0, Clock::now());
}

// One library check over the rebuilt index, from a cold cache; every file
// must come out intact.
double verifyRun(const std::string& folder, const std::string& indexPath, const Options& o) {
  auto db = tw::index::DB::Open(indexPath);
  if (!db) die("index: " + db.error().Text());
  evict(folder);
  const auto t0 = Clock::now();
  auto begun = tw::verify::Begin(**db);
  if (!begun) die("verify: " + begun.error().Text());
  tw::verify::Options vo;
  vo.Workers = o.Workers;
  auto r = tw::verify::Run(folder, **db, *begun, vo);
  const double secs = seconds(t0, Clock::now());
  if (!r) die("verify: " + r.error().Text());
  if (r->Intact != static_cast<std::int64_t>(o.Files) || !r->Problems.empty()) die("verify found problems");
  if (auto st = (*db)->Close(); !st) die("close: " + st.error().Text());
  return secs;
}

long peakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Stat {
  double Median, Lo, Hi;
};
Stat summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

void printLine(const char* name, const std::vector<double>& secs, double files, double bytes) {
  std::vector<double> mbs, fps;
  for (double s : secs) {
    mbs.push_back(bytes / s / 1e6);
    fps.push_back(files / s);
  }
  const Stat m = summarize(mbs), f = summarize(fps), s = summarize(secs);
  std::printf("  %-34s %9.0f files/s [%.0f .. %.0f]  %7.0f MB/s [%.0f .. %.0f]  %6.1f us/file  %5.2f ns/byte\n", name,
              f.Median, f.Lo, f.Hi, m.Median, m.Lo, m.Hi, s.Median / files * 1e6, s.Median / bytes * 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::string base = o.Dir + "/" + std::to_string(o.Files) + "x" + std::to_string(o.Size);
  const std::string folder = base + "/target";
  const std::string indexPath = base + "/index.sqlite";  // beside the folder, not in it

  const auto m0 = Clock::now();
  makeFolder(folder, o.Files, o.Size);
  const double makeSecs = seconds(m0, Clock::now());

  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  if (!sha) die("no SHA-256");
  // Reads every file once, so that each measured pass finds them in memory.
  const LimitRun warm = limitRun(folder, cores, sha.get());
  if (warm.Files != o.Files || warm.Bytes != static_cast<long long>(o.Files * o.Size)) die("folder is incomplete");

  std::vector<double> limitS, oneS, rowsS, rebuildS, limitCpu, rebuildCpu;
  if (o.RebuildOnly) {
    // For a profiler: the rebuild alone, nothing else timed or printed.
    for (int run = 0; run < o.Runs; ++run) {
      double cpu = 0;
      const double secs = rebuildRun(folder, indexPath, o, &cpu);
      std::printf("rebuild %.3f s, %.1f us processor a file\n", secs, cpu / static_cast<double>(o.Files) * 1e6);
    }
    fs::remove_all(base);
    return 0;
  }
  for (int run = 0; run < o.Runs; ++run) {
    const LimitRun lim = limitRun(folder, cores, sha.get());
    limitS.push_back(lim.Secs);
    limitCpu.push_back(lim.CPU);
    oneS.push_back(limitRun(folder, 1, sha.get()).Secs);
    rowsS.push_back(rowsRun(indexPath, o));
    double cpu = 0;
    rebuildS.push_back(rebuildRun(folder, indexPath, o, &cpu));
    rebuildCpu.push_back(cpu);
  }
  std::vector<double> coldS, verifyS;
  long long coldBytes = 0;
  const long rssBefore = peakKiB();
  if (o.Verify) {
    for (int run = 0; run < o.Runs; ++run) {
      coldS.push_back(coldReadRun(folder, &coldBytes));
      verifyS.push_back(verifyRun(folder, indexPath, o));
    }
  }
  fs::remove_all(base);

  const double files = static_cast<double>(o.Files);
  const double bytes = files * static_cast<double>(o.Size);
  std::printf("rebuild_bench: %zu files x %zu bytes (%.1f MB, made in %.1f s), page cache, %u processors, %d runs; "
              "median [min .. max], MB = 1e6 bytes\n",
              o.Files, o.Size, bytes / 1e6, makeSecs, cores, o.Runs);
  char limitName[64];
  std::snprintf(limitName, sizeof limitName, "limit: sha256 re-hash, %u threads", cores);
  printLine(limitName, limitS, files, bytes);
  printLine("sha256 re-hash, 1 thread", oneS, files, bytes);
  char rowsName[64];
  std::snprintf(rowsName, sizeof rowsName, "index rows alone, %zu per commit", o.Batch);
  printLine(rowsName, rowsS, files, bytes);
  printLine("rebuild (hash, dedupe, index rows)", rebuildS, files, bytes);
  const double ratio = summarize(limitS).Median / summarize(rebuildS).Median;
  std::printf("  ratio rebuild/limit: %.2f\n", ratio);
  const double lc = summarize(limitCpu).Median, rc = summarize(rebuildCpu).Median;
  std::printf("  processor time per file: limit %.1f us, rebuild %.1f us (limit/rebuild %.2f)\n", lc / files * 1e6,
              rc / files * 1e6, lc / rc);
  if (o.Verify) {
    if (coldBytes != static_cast<long long>(bytes)) die("the cold read did not read every byte");
    printLine("cold sequential read, 1 thread", coldS, files, bytes);
    printLine("library check, cold cache", verifyS, files, bytes);
    const double limit = std::max(summarize(limitS).Median, summarize(coldS).Median);  // the slower one
    std::printf("  ratio check/limit (slower of all-core sha256 and cold read): %.2f\n",
                limit / summarize(verifyS).Median);
    std::printf("  peak resident memory: %.1f MiB before the checks, %.1f MiB after\n", rssBefore / 1024.0,
                peakKiB() / 1024.0);
  }
  return 0;
}

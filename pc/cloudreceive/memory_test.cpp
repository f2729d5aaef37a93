// Heap use of a pass that receives a large file: every C++ allocation of
// this test program is counted, and the highest live total during the pass
// must stay a few MiB whatever the layout and the chunk size. Kept in a
// program of its own because it replaces the global operator new.
#include <malloc.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "common/testutil.hpp"
#include "common/text.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/testing/sealer.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/index/index.hpp"

namespace {

// Sum of the usable sizes of blocks handed out by the replaced operator new and not yet deleted.
// Both counters are constant-initialized, so allocations made while other statics are set up are
// counted too.
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

// Counts malloc_usable_size() rather than n, because the free side knows only the pointer and must
// subtract exactly what was added here.
void* countedMalloc(std::size_t n) {
  // malloc(0) may return null, which operator new would take for exhausted memory.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) return nullptr;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  // fetch_add returns the total before this block, hence the second addition.
  const std::int64_t now = gLive.fetch_add(size) + size;
  std::int64_t peak = gPeak.load();
  // A failed exchange reloads peak, so a higher value from another thread ends the loop: with now
  // 12 and peak 10, a rival's 15 makes the exchange fail, and 12 > 15 is false.
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void countedFree(void* p) {
  if (p == nullptr) return;
  // The size has to be read before the block is freed.
  gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

// The array form and the library's default nothrow form end up here. Memory that C code takes
// straight from malloc is not counted.
void* operator new(std::size_t n) {
  if (void* p = countedMalloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
// The size passed in is ignored: it is the requested one, which can be smaller than the usable
// size that was counted.
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace tw::cloudreceive {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Lists its one task on each call, completed or not, and serves the sealed object from memory.
class OneObject final : public cloudclient::TaskSource {
 public:
  cloudclient::Task Task;
  e2ee::Bytes Object;
  bool Completed = false;

  tw::Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken&, const std::string&) override {
    return std::vector<cloudclient::Task>{Task};
  }
  Status DownloadObject(const CancelToken&, const std::string&, std::uint64_t maxBytes,
                        const std::function<Status(std::span<const char>)>& sink) override {
    // Checked before the first piece, so an oversized object fails without the sink seeing a byte.
    if (Object.size() > maxBytes) return Fail(cloudclient::ErrObjectTooLarge);
    // Pieces of 64 KiB, as a network transfer delivers them.
    for (std::size_t off = 0; off < Object.size(); off += 64 * 1024) {
      // The last piece may be shorter; a full 64 KiB there would read past the end of Object.
      const std::size_t n = std::min<std::size_t>(64 * 1024, Object.size() - off);
      if (auto ok = sink(std::span(reinterpret_cast<const char*>(Object.data()) + off, n)); !ok) return ok;
    }
    return {};
  }
  Status CompleteTask(const CancelToken&, const std::string&, const std::string&) override {
    Completed = true;
    return {};
  }
};

std::string fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kMiB);
  // A short last read fails the stream but still leaves its bytes in gcount(), so the second
  // condition hashes that tail. The next read gets 0 bytes and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

// One 64 MiB file of the given layout; 0 is single-chunk.
void receiveWithBoundedHeap(std::size_t chunkSize) {
  const std::size_t fileSize = 64 * kMiB;

  tw::testing::TempDir dir;
  const std::string target = dir.Sub("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  auto db = index::DB::Open(target + "/.tidewell-index.sqlite");
  ASSERT_TRUE(db);

  const auto computer = e2ee::testing::KeyPairFromSeed(100);
  auto source = std::make_shared<OneObject>();
  std::string sha;
  {
    // The plaintext and the sealing's leftovers live only in this block, so they are freed before
    // the baseline is taken.
    e2ee::Bytes plain(fileSize);
    // Varied bytes (0, 187, 119 for the first three) make misplaced or repeated data show up in
    // the digest.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    e2ee::testing::SealOptions o;
    o.Context = e2ee::Context{"task-large", "phone-1", "computer-1"};
    o.ComputerPublicKey = computer.PublicKey;
    o.Chunked = chunkSize > 0;
    o.ChunkSize = static_cast<std::int64_t>(chunkSize);
    o.Metadata = e2ee::testing::MetadataFor(plain, "large.mov");
    sha = o.Metadata->PlainSHA256;
    e2ee::testing::Sealed sealed = e2ee::testing::Seal(plain, o);
    const std::string env = e2ee::testing::MarshalEnvelope(sealed.Envelope);
    source->Task = cloudclient::Task{.TaskID = "task-large",
                                     .SourceDeviceID = "phone-1",
                                     .TargetComputerID = "computer-1",
                                     .ObjectKey = "objects/large",
                                     .EncryptedFileKey = sealed.Envelope.EncryptedFileKey,
                                     .EncryptedMetadata = e2ee::EncodeBase64URL(e2ee::AsBytes(env)),
                                     .EncryptedSize = static_cast<std::int64_t>(sealed.Content.size()),
                                     .DownloadToken = "token-large",
                                     .ExpiresAt = ""};
    // Comes after the task is filled in, which still needs the content's size. Moving avoids a
    // second copy of the object.
    source->Object = std::move(sealed.Content);
  }

  Receiver r;
  r.Client = source;
  r.Storage.emplace(target, *db);
  r.ComputerID = "computer-1";
  r.ComputerPrivateKey = computer.PrivateKey;
  r.ComputerPublicKey = computer.PublicKey;

  // The baseline already holds the sealed object of about 64 MiB, so subtracting it leaves only
  // what the pass itself adds.
  const std::int64_t before = gLive.load();
  // Sealing pushed the peak far above the baseline; without this reset that old peak would be
  // measured.
  gPeak.store(before);
  const Outcome o = r.RunOnce(CancelToken::Never());
  // Read before the checks below, whose file hashing allocates a 1 MiB buffer of its own. The
  // expected buffers come to 1.25 MiB, which leaves 1.75 MiB of the limit for the rest.
  const std::int64_t peak = gPeak.load() - before;

  ASSERT_FALSE(o.Err) << o.Err->Text();
  EXPECT_EQ(o.Counts.Completed, 1);
  EXPECT_TRUE(source->Completed);
  EXPECT_EQ(fileSHA256(target + "/large.mov"), sha);
  ::testing::Test::RecordProperty("peak_heap_bytes", std::to_string(peak));
  std::printf("peak heap during the pass: %.2f MiB for a %zu MiB file in %zu KiB chunks (0: single-chunk)\n",
              static_cast<double>(peak) / static_cast<double>(kMiB), fileSize / kMiB, chunkSize / 1024);
  // The decryption's piece buffer (256 KiB), the media store's hashing
  // blocks (1 MiB) and small change; holding one chunk or the file would
  // take 64 MiB or more.
  EXPECT_LT(peak, static_cast<std::int64_t>(3 * kMiB));
}

TEST(ReceiveMemory, ChunkedFileIn1MiBChunks) { receiveWithBoundedHeap(kMiB); }
// The whole file is one chunk here, so a decryption that gathered a chunk before writing it out
// would exceed the limit.
TEST(ReceiveMemory, ChunkedFileInOne64MiBChunk) { receiveWithBoundedHeap(64 * kMiB); }
TEST(ReceiveMemory, SingleChunkFile) { receiveWithBoundedHeap(0); }

}  // namespace
}  // namespace tw::cloudreceive

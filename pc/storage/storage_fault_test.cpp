// A save with one file-system call failing, for every call it makes in
// turn: the error names that call, nothing is left half-done, and the same
// store then saves the next file.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <tuple>

#include "common/testutil.hpp"
#include "common/text.hpp"
#include "pc/fsys/fault_env.hpp"
#include "pc/storage/fault_testing.hpp"
#include "pc/storage/storage.hpp"

namespace tw::storage {
namespace {

namespace fs = std::filesystem;
using tw::testing::ReadAll;

SaveRequest requestFor(const std::string& name, std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_sha256(), nullptr);
  return SaveRequest{.DeviceID = "dev-A",
                     .OriginalFilename = name,
                     .MediaType = "image/jpeg",
                     .SHA256 = HexEncode(std::span<const std::uint8_t>(md, len)),
                     .CreatedAt = "2024-05-01T08:30:00Z",
                     .FileSize = static_cast<std::int64_t>(content.size())};
}

// Described first (streamed) or after its bytes (spooled), in 64 KiB writes.
Result<SaveResult> save(const Service& svc, const SaveRequest& req, std::string_view content, bool spooled) {
  Incoming in = svc.Receive("req-1");
  if (!spooled) std::ignore = in.Describe(req);
  for (std::size_t off = 0; off < content.size(); off += 65536) {
    if (!in.Write(content.substr(off, 65536))) break;
  }
  if (spooled) std::ignore = in.Describe(req);
  return in.Finish();
}

TEST(StorageFaults, EveryFailedCallLeavesTheFolderSoundAndTheStoreServing) {
  // Past the spool's memory, so the spooled save has a file of its own too.
  const std::string content(kSpoolMemoryLimit + 70000, 'c');
  for (const bool spooled : {false, true}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE((spooled ? "spooled, call " : "streamed, call ") + std::to_string(n));
      tw::testing::TempDir dir;
      const std::string target = dir.Sub("target");
      fs::create_directory(target);
      auto db = index::DB::Open(target + "/" + std::string(fsys::kIndexFileName)).value();
      fsys::FaultEnv env;
      const Service svc(target, db, {.Fs = &env, .Sleep = [](std::chrono::milliseconds) {}});
      // A file of the same name is stored already: the save also looks for a free name.
      ASSERT_TRUE(save(svc, requestFor("a.jpg", "first"), "first", false));

      env.FailCall(n, EIO);
      auto got = save(svc, requestFor("a.jpg", content), content, spooled);
      if (!env.Fired()) {
        // Every call has failed once: this run went through.
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        EXPECT_GT(n, 10);
        EXPECT_EQ(ReadAll(got->StoredPath), content);
        EXPECT_EQ(testing::LibraryProblems(target, *db), std::vector<std::string>{});
        break;
      }
      const std::string failed = env.FailedCall();
      if (got) {
        // Only a call whose failure changes nothing may pass unnoticed.
        EXPECT_TRUE(failed.starts_with("chmod ")) << failed;
        EXPECT_EQ(ReadAll(got->StoredPath), content);
      } else {
        EXPECT_EQ(got.error().Text(), failed + ": input/output error");
      }
      EXPECT_EQ(testing::LibraryProblems(target, *db), std::vector<std::string>{}) << failed;

      env.FailCall(0, 0);
      auto next = save(svc, requestFor("b.jpg", "next"), "next", spooled);
      ASSERT_TRUE(next.has_value()) << failed << " then: " << next.error().Text();
      EXPECT_EQ(testing::LibraryProblems(target, *db), std::vector<std::string>{}) << failed;
    }
  }
}

}  // namespace
}  // namespace tw::storage

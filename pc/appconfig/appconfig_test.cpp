/*
 * Exercises the configuration functions and Store against real files in a temporary directory. The
 * first tests cover creation, validation, defaults and the exact text that is written; the later
 * ones check that Store keeps its running record and the file apart until a save joins them, also
 * with two threads writing. Many checks read the file again after a call, because the returned
 * value alone does not show what reached the disk. The last test replaces the random source to get
 * fixed output and failures.
 */
#include "pc/appconfig/appconfig.hpp"
#include "pc/appconfig/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "common/fsutil.hpp"
#include "common/testutil.hpp"

namespace tw::appconfig {
namespace {

// Gives each test its own temporary home and a path whose directory is not created up front, so
// the tests also cover making it.
class AppConfig : public ::testing::Test {
 protected:
  testing::TempDir home;
  // Initialized from home, so it must stay declared after it.
  std::string path = home.Sub(".tidewell/config.json");

  // Puts a document in place byte for byte, without going through Save, so tests can start from
  // files that Save would refuse.
  void write(const std::string& content) {
    ASSERT_TRUE(MkdirAll(DirName(path), 0700));
    ASSERT_TRUE(WriteFileAtomic(path, content, 0600));
  }
  std::string read() { return ReadFile(path, 1 << 20).value(); }
  static mode_t mode(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions, so the result compares directly with
    // 0700 or 0600.
    return st.st_mode & 0777;
  }
};

// The pairing code and the ids are random, so their shape is matched by pattern, and the returned
// values are then used to build the expected file text. The equality at the end could not hold if
// the second call had generated new ones.
TEST_F(AppConfig, MissingFileIsCreatedWithFiveKeysAndPrivateModes) {
  auto cfg = LoadOrCreate(path);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_TRUE(std::regex_match(cfg->PairingCode, std::regex("[0-9]{6}")));
  EXPECT_TRUE(std::regex_match(cfg->LANServiceID, std::regex("lan_[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(cfg->DesktopInstallID, std::regex("desktop_[0-9a-f]{32}")));
  EXPECT_EQ(cfg->ListenPort, 8080);
  EXPECT_EQ(cfg->MaxConcurrency, 1);
  // Comparing the whole text pins the key order, the indentation, the final newline and the
  // absence of the empty cloud keys at once.
  EXPECT_EQ(read(), "{\n  \"pairing_code\": \"" + cfg->PairingCode +
                        "\",\n  \"listen_port\": 8080,\n  \"max_concurrency\": 1,\n  \"lan_service_id\": \"" +
                        cfg->LANServiceID + "\",\n  \"desktop_install_id\": \"" + cfg->DesktopInstallID + "\"\n}\n");
  EXPECT_EQ(mode(DirName(path)), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  // A second start reads the same values and does not rewrite.
  EXPECT_EQ(LoadOrCreate(path).value(), *cfg);
}

// Each row is a document with either the values it loads to or the start of its error text. The
// port rows cover 1, 0 and 65536, and the concurrency rows 4, 0 and 5, so both sides of the limits
// are tried.
TEST_F(AppConfig, ValidationTextsAndDefaults) {
  const struct {
    std::string Doc;
    std::string Err;  // empty: loads
    std::int64_t Port, Conc;
  } cases[] = {
      {R"({"pairing_code":"012345","listen_port":null})", "", 8080, 1},
      {R"({"pairing_code":"012345","listen_port":0})", "listen_port must be between 1 and 65535", 0, 0},
      {R"({"pairing_code":"012345","listen_port":65536})", "listen_port must be between 1 and 65535", 0, 0},
      {R"({"pairing_code":"012345","max_concurrency":4,"listen_port":1})", "", 1, 4},
      {R"({"pairing_code":"012345","max_concurrency":5})", "max_concurrency must be between 1 and 4", 0, 0},
      {R"({"pairing_code":"012345","max_concurrency":0})", "max_concurrency must be between 1 and 4", 0, 0},
      {R"({"listen_port":8080})", "pairing_code is required", 0, 0},
      {R"({"pairing_code":null})", "pairing_code is required", 0, 0},
      {R"({"pairing_code":"12345"})", "pairing_code must be six digits", 0, 0},
      {R"({"pairing_code":"12345a"})", "pairing_code must be numeric", 0, 0},
      // six full-width digits are 18 bytes
      {"{\"pairing_code\":\"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\"}",
       "pairing_code must be six digits", 0, 0},
      {R"({"pairing_code":"123456","listen_port":80.5})", "json", 0, 0},
      {R"({"pairing_code":123456})", "json", 0, 0},
      {R"({"PAIRING_CODE":"123456","Listen_Port":9000,"MAX_CONCURRENCY":2})", "", 9000, 2},
      {R"({"pairing_code":"123456",)", "invalid JSON", 0, 0},
  };
  for (const auto& c : cases) {
    write(c.Doc);
    auto cfg = Load(path);
    if (c.Err.empty()) {
      ASSERT_TRUE(cfg) << c.Doc << ": " << cfg.error().Text();
      EXPECT_EQ(cfg->ListenPort, c.Port) << c.Doc;
      EXPECT_EQ(cfg->MaxConcurrency, c.Conc) << c.Doc;
    } else {
      ASSERT_FALSE(cfg) << c.Doc;
      // rfind with position 0 matches only at the start, so this is a prefix test. The rows with
      // "json" rely on it, as they give just the beginning of the message.
      EXPECT_EQ(cfg.error().Text().rfind(c.Err, 0), 0u) << c.Doc << " gave " << cfg.error().Text();
      // An invalid file is never repaired or replaced.
      EXPECT_FALSE(LoadOrCreate(path)) << c.Doc;
      EXPECT_EQ(read(), c.Doc);
    }
  }
}

// The library check's interval: 30 days when absent, 0 to switch the
// schedule off, written back only when it is not the default.
TEST_F(AppConfig, LibraryCheckDays) {
  // The rows sit on and just outside the limits: 0 and 3650 load, -1 and 3651 do not. A number in
  // quotes fails earlier, while decoding.
  const struct {
    std::string Doc;
    std::string Err;
    std::int64_t Days;
  } cases[] = {
      {R"({"pairing_code":"012345"})", "", 30},
      {R"({"pairing_code":"012345","library_check_days":0})", "", 0},
      {R"({"pairing_code":"012345","library_check_days":3650})", "", 3650},
      {R"({"pairing_code":"012345","library_check_days":-1})", "library_check_days must be between 0 and 3650", 0},
      {R"({"pairing_code":"012345","library_check_days":3651})", "library_check_days must be between 0 and 3650", 0},
      {R"({"pairing_code":"012345","library_check_days":"7"})", "json", 0},
  };
  for (const auto& c : cases) {
    write(c.Doc);
    auto cfg = Load(path);
    if (!c.Err.empty()) {
      ASSERT_FALSE(cfg) << c.Doc;
      EXPECT_EQ(cfg.error().Text().rfind(c.Err, 0), 0u) << c.Doc << " gave " << cfg.error().Text();
      continue;
    }
    ASSERT_TRUE(cfg) << c.Doc << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->LibraryCheckDays, c.Days) << c.Doc;
    // The key must appear exactly when the value differs from 30, so it is expected for 0 and 3650
    // and not for the row that leaves it out.
    EXPECT_EQ(Encode(*cfg).find("library_check_days") != std::string::npos, c.Days != 30) << c.Doc;
  }
}

TEST_F(AppConfig, MissingIdentityIsFilledAndUnknownKeysDropped) {
  // The document has no ids, which makes LoadOrCreate fill them and save. The file is then
  // rewritten from the Config, and "extra" has no field there to survive in.
  write(R"({"pairing_code":"000042","listen_port":9100,"extra":"x","last_target_dir":"/a&b<c>"})");
  auto cfg = LoadOrCreate(path);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->PairingCode, "000042");
  EXPECT_EQ(cfg->LastTargetDir, "/a&b<c>");
  const std::string text = read();
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find(R"("last_target_dir": "/a\u0026b\u003cc\u003e")"), std::string::npos);
  EXPECT_NE(text.find("\"lan_service_id\": \"lan_"), std::string::npos);
  EXPECT_EQ(Load(path)->LastTargetDir, "/a&b<c>");
}

TEST_F(AppConfig, FileWithOnlyTheDesktopInstallIDIsCompleted) {
  write(R"({"desktop_install_id":"desktop_0123456789abcdef0123456789abcdef"})");
  // Load refuses the same file that LoadOrCreate completes; the exception for a lone install id
  // belongs to LoadOrCreate.
  EXPECT_TRUE(Is(Load(path).error(), ErrPairingCodeRequired));
  auto cfg = LoadOrCreate(path);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->DesktopInstallID, "desktop_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(cfg->PairingCode.size(), 6u);
  EXPECT_EQ(Load(path).value(), *cfg);
  // Other files without a pairing code still fail.
  write(R"({"desktop_install_id":"desktop_x","listen_port":8080})");
  // One more key is enough to end the exception, even with a valid port, and the missing pairing
  // code is reported.
  EXPECT_TRUE(Is(LoadOrCreate(path).error(), ErrPairingCodeRequired));
  write("{}");
  // An object without members does not count as holding only the id.
  EXPECT_TRUE(Is(LoadOrCreate(path).error(), ErrPairingCodeRequired));
}

TEST_F(AppConfig, SaveWritesTheFixedOrderAndLeavesTheCallerRecordAlone) {
  Config cfg;
  cfg.PairingCode = "123456";
  // The two zeros must come out as 8080 and 1 in the file while the caller's record keeps them.
  // The ids are set by hand so that Save generates none and the text below is predictable.
  cfg.ListenPort = 0;
  cfg.MaxConcurrency = 0;
  cfg.LANServiceID = "lan_x";
  cfg.DesktopInstallID = "desktop_y";
  cfg.CloudBaseURL = "https://relay.example";
  cfg.CloudToken = "tok";
  cfg.CloudUserID = "u1";
  cfg.CloudComputerID = "c1";
  cfg.CloudComputerPrivateKey = "priv";
  cfg.CloudComputerPublicKey = "pub";
  cfg.CloudComputerPublicKeyDoc = "doc";
  cfg.CloudComputerKeyFingerprint = "fp";
  const Config before = cfg;
  ASSERT_TRUE(Save(path, cfg));
  EXPECT_EQ(cfg, before);
  EXPECT_EQ(read(),
            "{\n"
            "  \"pairing_code\": \"123456\",\n"
            "  \"listen_port\": 8080,\n"
            "  \"max_concurrency\": 1,\n"
            "  \"lan_service_id\": \"lan_x\",\n"
            "  \"desktop_install_id\": \"desktop_y\",\n"
            "  \"cloud_base_url\": \"https://relay.example\",\n"
            "  \"cloud_token\": \"tok\",\n"
            "  \"cloud_user_id\": \"u1\",\n"
            "  \"cloud_computer_id\": \"c1\",\n"
            "  \"cloud_computer_private_key\": \"priv\",\n"
            "  \"cloud_computer_public_key\": \"pub\",\n"
            "  \"cloud_computer_public_key_doc\": \"doc\",\n"
            "  \"cloud_computer_key_fingerprint\": \"fp\"\n"
            "}\n");

  // ClearCloudReceiveConfig keeps the key fields only.
  ASSERT_TRUE(ClearCloudReceiveConfig(path));
  // ClearCloudReceiveConfig returns only a status, so its effect is read back from the file.
  auto cleared = Load(path).value();
  EXPECT_EQ(cleared.CloudBaseURL, "");
  EXPECT_EQ(cleared.CloudToken, "");
  EXPECT_EQ(cleared.CloudUserID, "");
  EXPECT_EQ(cleared.CloudComputerID, "");
  EXPECT_EQ(cleared.CloudComputerPrivateKey, "priv");
  EXPECT_EQ(cleared.CloudComputerPublicKey, "pub");
  EXPECT_EQ(cleared.CloudComputerPublicKeyDoc, "doc");
  EXPECT_EQ(cleared.CloudComputerKeyFingerprint, "fp");

  // An invalid record is refused and nothing is written.
  cfg.PairingCode = "x";
  EXPECT_FALSE(Save(path, cfg));
  // Still the earlier code, because Save validates before it writes.
  EXPECT_EQ(Load(path)->PairingCode, "123456");
}

TEST_F(AppConfig, ClearWithoutFileCreatesNothing) {
  EXPECT_TRUE(ClearCloudReceiveConfig(path));
  // The call reports success for a missing file, so this read is what shows that none was created.
  EXPECT_FALSE(ReadFile(path, 10));
  EXPECT_FALSE(ReadFile(DirName(path), 10));
}

TEST_F(AppConfig, StoreKeepsCommandLineValuesOutOfTheFileUntilASave) {
  auto saved = LoadOrCreate(path).value();
  // Stands for a start where a command line flag overrides the file: the running record has a
  // token that the file lacks.
  Config running = saved;
  running.CloudToken = "from-the-flag";
  Store store(path, running);

  // Update edits both, and the file keeps its own content.
  ASSERT_TRUE(store.Update([](Config& c) { c.PairingCode = "654321"; }));
  EXPECT_EQ(store.Running().PairingCode, "654321");
  EXPECT_EQ(store.Running().CloudToken, "from-the-flag");
  EXPECT_EQ(Load(path)->PairingCode, "654321");
  // Update must not carry the flag's token into the file along with the new pairing code.
  EXPECT_EQ(Load(path)->CloudToken, "");

  // EditRunning leaves the file alone; Save writes the running record whole.
  store.EditRunning([](Config& c) { c.CloudBaseURL = "https://relay.example"; });
  EXPECT_EQ(Load(path)->CloudBaseURL, "");
  // Unlike Update, this writes the running record as a whole, so the token and the base URL edited
  // above reach the file too.
  ASSERT_TRUE(store.Save([](Config& c) { c.ListenPort = 9090; }));
  const Config onDisk = Load(path).value();
  EXPECT_EQ(onDisk, store.Running());
  EXPECT_EQ(onDisk.CloudToken, "from-the-flag");

  // Forgetting the account clears it in both.
  ASSERT_TRUE(store.ClearCloudAccount());
  EXPECT_EQ(Load(path)->CloudToken, "");
  EXPECT_EQ(store.Running().CloudBaseURL, "");
  // Clearing the account leaves other settings alone, here the port saved just before.
  EXPECT_EQ(store.Running().ListenPort, 9090);

  // A write that fails is reported; the file is left as it was.
  EXPECT_FALSE(store.Save([](Config& c) { c.PairingCode = "x"; }));
  EXPECT_EQ(Load(path)->PairingCode, "654321");
}

// Each thread edits a different field through a different method of the same Store. If either
// wrote back a stale copy, the other thread's last value could be lost.
TEST_F(AppConfig, StoreWritersDoNotUndoEachOther) {
  Store store(path, LoadOrCreate(path).value());
  // Thirty rounds stay within the limits: codes run from 100000 to 100029, always six digits, and
  // ports from 9000 to 9029.
  constexpr int kRounds = 30;
  std::thread codes([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(store.Update([i](Config& c) { c.PairingCode = std::to_string(100000 + i); }));
    }
  });
  std::thread ports([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(store.Save([i](Config& c) { c.ListenPort = 9000 + i; }));
    }
  });
  // Both threads must have ended before the file is compared with their last values.
  codes.join();
  ports.join();
  const Config onDisk = Load(path).value();
  EXPECT_EQ(onDisk.PairingCode, std::to_string(100000 + kRounds - 1));
  EXPECT_EQ(onDisk.ListenPort, 9000 + kRounds - 1);
}

TEST(AppConfigRandom, PairingCodeKeepsLeadingZerosAndFailuresSurface) {
  // With zero bytes the draw is 0, which shows the padding to "000000", and the 16 bytes of the id
  // become 32 zeros.
  RandomSource zeros = [](std::span<std::uint8_t> b) -> Status {
    std::fill(b.begin(), b.end(), 0);
    return {};
  };
  EXPECT_EQ(GeneratePairingCode(zeros).value(), "000000");
  EXPECT_EQ(GenerateLANServiceID(zeros).value(), "lan_00000000000000000000000000000000");
  RandomSource broken = [](std::span<std::uint8_t>) -> Status { return Fail(Error::Msg("no entropy")); };
  testing::TempDir home;
  // The file is missing, so a pairing code has to be drawn first. That failure comes back to the
  // caller, and the next line checks that no file was left behind.
  EXPECT_FALSE(LoadOrCreate(home.Sub("c.json"), broken));
  EXPECT_FALSE(ReadFile(home.Sub("c.json"), 10));
}

}  // namespace
}  // namespace tw::appconfig

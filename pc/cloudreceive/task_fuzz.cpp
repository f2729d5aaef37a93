// Whole cloud tasks, as the receiver reads them: the envelope in the task's
// "encrypted_metadata", the sealed metadata inside it and the downloaded
// object, received by one pass into a real media store. The sender seals
// properly (so that fuzzed metadata and content reach the parsers behind
// the key unwrap) and then lies in the envelope, damages the object, or
// hands over raw bytes. A pass must never crash, never leave a temporary
// file, store only content whose digest its sealed metadata names, and
// store an honest task.
//
// Input layout (short inputs are padded with zeros):
//   [0]       bit 0: chunked; bits 1-2: envelope (0 base64url, 1 JSON, 2 the
//             raw text section, 3 base64url of it); bits 3-5: damage
//   [1..2]    chunk size - 1 (big-endian), for sealing
//   [3..10]   "chunk_size" written into the envelope when not zero
//   [11..14]  "chunk_count" written into the envelope when not zero
//   [15..18]  a parameter of the damage
//   [19..20]  length of the metadata section (0: the honest metadata)
//   [21..22]  length of the text section (raw envelope or raw object)
//   then the metadata JSON, the text section, and the plaintext ("x" when empty)
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/testutil.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/testing/sealer.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/index/index.hpp"

namespace {

using namespace tw;

enum Damage : std::uint8_t {
  KNone = 0,
  KTruncate = 1,  // drop the last `param % 4096` bytes
  KAppend = 2,    // append `param % 4096` bytes
  KFlip = 3,      // flip one bit at `param`
  KReplace = 4,   // the object is the text section
};

// The one task, its object delivered in pieces; a limit is kept as the
// HTTP client keeps it.
class OneTask final : public cloudclient::TaskSource {
 public:
  cloudclient::Task Task;
  e2ee::Bytes Object;

  Result<std::vector<cloudclient::Task>> ListTasks(const CancelToken&, const std::string&) override {
    return std::vector<cloudclient::Task>{Task};
  }
  Status DownloadObject(const CancelToken& cancel, const std::string&, std::uint64_t maxBytes,
                        const std::function<Status(std::span<const char>)>& sink) override {
    std::uint64_t sent = 0;
    for (std::size_t off = 0; off < Object.size(); off += 1000) {
      if (cancel.Cancelled()) return Fail(cloudclient::ErrCancelled);
      const std::size_t n = std::min<std::size_t>(1000, Object.size() - off);
      sent += n;
      if (sent > maxBytes) return Fail(cloudclient::ErrObjectTooLarge);
      if (auto ok = sink(std::span(reinterpret_cast<const char*>(Object.data()) + off, n)); !ok) return ok;
    }
    return {};
  }
  Status CompleteTask(const CancelToken&, const std::string&, const std::string&) override { return {}; }
};

std::uint64_t bigEndian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct World {
  tw::testing::TempDir Dir;
  std::string Target = Dir.Sub("target");
  std::shared_ptr<index::DB> DB;
  e2ee::testing::KeyPair Computer = e2ee::testing::KeyPairFromSeed(42);

  World() {
    if (::mkdir(Target.c_str(), 0700) != 0) std::abort();
    auto opened = index::DB::Open(Target + "/.tidewell-index.sqlite");
    if (!opened) std::abort();
    DB = *opened;
  }

  // Stored files are removed after each input, so that every input stores
  // afresh (the index heals rows whose file has gone).
  void Clear() {
    for (const auto& e : std::filesystem::directory_iterator(Target)) {
      if (e.path().filename().string()[0] != '.') std::filesystem::remove(e.path());
    }
  }

  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(Target)) {
      if (e.path().filename().string()[0] != '.') out.push_back(e.path());
    }
    return out;
  }

  bool TempAreaEmpty() const {
    std::error_code ec;
    return std::filesystem::directory_iterator(Target + "/.tidewell-tmp", ec) ==
           std::filesystem::directory_iterator();
  }
};

std::string fileSHA256(const std::string& path) {
  const std::string content = tw::testing::ReadAll(path);
  return e2ee::testing::MetadataFor(e2ee::AsBytes(content)).PlainSHA256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;

  std::uint8_t head[23] = {};
  std::memcpy(head, data, std::min(size, sizeof head));
  const e2ee::ByteView rest = size > sizeof head ? e2ee::ByteView(data + sizeof head, size - sizeof head)
                                                 : e2ee::ByteView();
  const bool chunked = (head[0] & 1) != 0;
  const int form = (head[0] >> 1) & 3;
  const auto damage = static_cast<Damage>((head[0] >> 3) & 7);
  const std::int64_t chunkSize = static_cast<std::int64_t>(bigEndian(head + 1, 2)) + 1;
  const auto sizeLie = static_cast<std::int64_t>(bigEndian(head + 3, 8));
  const auto countLie = static_cast<std::int64_t>(bigEndian(head + 11, 4));
  const auto param = static_cast<std::uint32_t>(bigEndian(head + 15, 4));
  const std::size_t mdLen = std::min<std::size_t>(bigEndian(head + 19, 2), rest.size());
  const std::size_t textLen = std::min<std::size_t>(bigEndian(head + 21, 2), rest.size() - mdLen);
  const std::string_view metadataJSON = e2ee::AsText(rest.subspan(0, mdLen));
  const e2ee::ByteView text = rest.subspan(mdLen, textLen);
  const e2ee::ByteView tail = rest.subspan(mdLen + textLen);
  const e2ee::Bytes plaintext = tail.empty() ? e2ee::Bytes{'x'} : e2ee::Bytes(tail.begin(), tail.end());

  e2ee::testing::SealOptions opts;
  opts.Context = e2ee::Context{"task-1", "phone-1", "computer-1"};
  opts.ComputerPublicKey = world.Computer.PublicKey;
  opts.Chunked = chunked;
  opts.ChunkSize = chunkSize;
  if (!metadataJSON.empty()) opts.MetadataJSON = std::string(metadataJSON);
  e2ee::testing::Sealed sealed = e2ee::testing::Seal(plaintext, opts);
  if (sizeLie != 0) sealed.Envelope.ChunkSize = sizeLie;
  if (countLie != 0) sealed.Envelope.ChunkCount = countLie;

  e2ee::Bytes& object = sealed.Content;
  switch (damage) {
    case KTruncate: object.resize(object.size() - std::min<std::size_t>(param % 4096, object.size())); break;
    case KAppend: object.insert(object.end(), param % 4096, 0x5A); break;
    case KFlip:
      if (!object.empty()) object[(param / 8) % object.size()] ^= static_cast<std::uint8_t>(1u << (param % 8));
      break;
    case KReplace: object.assign(text.begin(), text.end()); break;
    default: break;
  }

  const std::string envJSON = e2ee::testing::MarshalEnvelope(sealed.Envelope);
  std::string carried;
  switch (form) {
    case 0: carried = e2ee::EncodeBase64URL(e2ee::AsBytes(envJSON)); break;
    case 1: carried = envJSON; break;
    case 2: carried = std::string(e2ee::AsText(text)); break;
    default: carried = e2ee::EncodeBase64URL(text); break;
  }

  auto source = std::make_shared<OneTask>();
  source->Task = cloudclient::Task{.TaskID = "task-1",
                                   .SourceDeviceID = "phone-1",
                                   .TargetComputerID = "computer-1",
                                   .ObjectKey = "objects/1",
                                   .EncryptedFileKey = sealed.Envelope.EncryptedFileKey,
                                   .EncryptedMetadata = carried,
                                   .EncryptedSize = 0,
                                   .DownloadToken = "token-1",
                                   .ExpiresAt = ""};
  source->Object = std::move(object);

  cloudreceive::Receiver r;
  r.Client = source;
  r.Storage.emplace(world.Target, world.DB,
                    storage::ServiceOptions{.Space = [](const std::string&) -> Result<std::uint64_t> {
                      return std::uint64_t{1} << 40;
                    }});
  r.ComputerID = "computer-1";
  r.ComputerPrivateKey = world.Computer.PrivateKey;
  r.ComputerPublicKey = world.Computer.PublicKey;
  const cloudreceive::Outcome o = r.RunOnce(CancelToken::Never());

  if (!world.TempAreaEmpty()) std::abort();
  const std::vector<std::string> files = world.Stored();
  if (o.Counts.Completed == 1) {
    // Stored content is authentic: the sealed plaintext, named by its metadata.
    if (files.size() > 1) std::abort();
    if (files.size() == 1 && tw::testing::ReadAll(files[0]) != std::string(e2ee::AsText(plaintext))) std::abort();
  } else if (!files.empty()) {
    std::abort();
  }
  const bool honest = form < 2 && damage == KNone && sizeLie == 0 && countLie == 0 && metadataJSON.empty();
  if (honest && (o.Err || o.Counts.Completed != 1 || files.size() != 1 ||
                 fileSHA256(files[0]) != e2ee::testing::MetadataFor(plaintext).PlainSHA256)) {
    std::abort();
  }
  world.Clear();
  return 0;
}

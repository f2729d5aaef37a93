// One task's way from its envelope to its completion: the envelope read and
// opened, the room checked, the sealed object downloaded on one thread while
// this one decrypts it into the media store, and the task completed.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <system_error>
#include <thread>
#include <utility>

#include "e2ee/crypto.hpp"
#include "e2ee/encoding.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/cloudreceive/sealed_file.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::cloudreceive {

namespace {

// The writer of the decryption: plaintext goes to the media store as it is
// decrypted (the store drops it when it holds the content already). Nothing
// is placed before Finish(), which comes only after every tag and the
// digest were checked. A store error does not stop the decryption: every
// chunk is still authenticated, and a decryption error wins over the
// store's error, as it would if the plaintext were stored only after
// decryption ended.
class StoreWriter final : public e2ee::ByteWriter {
 public:
  StoreWriter(const storage::Service& store, const std::string& taskID, const storage::SaveRequest& req)
      : file_(store.Receive(taskID)) {
    std::ignore = file_.Describe(req);  // a failed start is Finish's answer
  }

  tw::Result<std::size_t> Write(e2ee::ByteView data) override {
    // A failed write is kept by the store for Finish; its file is gone.
    std::ignore = file_.Write(std::span(reinterpret_cast<const char*>(data.data()), data.size()));
    return data.size();
  }

  // After a decryption without error: the store's error, or the save.
  Status Finish() {
    TW_RETURN_IF_ERROR(file_.Finish());
    return {};
  }

 private:
  storage::Incoming file_;
};

storage::SaveRequest requestFor(const cloudclient::Task& task, const e2ee::Metadata& md) {
  return storage::SaveRequest{
      .DeviceID = task.SourceDeviceID,
      .LocalAssetID = task.TaskID,
      .OriginalFilename = md.OriginalFilename,
      .MediaType = md.MediaType,
      .SHA256 = md.PlainSHA256,
      .CreatedAt = md.CreatedAt,
      .FileSize = md.PlainSize,
  };
}

// Everything a task needs before its content: the envelope read from the
// task, its encoding checked, the file key unwrapped and the metadata opened.
tw::Result<e2ee::OpenedFile> openTask(const Receiver& r, const cloudclient::Task& task) {
  TW_ASSIGN_OR_RETURN(e2ee::Envelope env, decodeEnvelope(task.EncryptedMetadata));
  if (env.ContentEncoding != e2ee::kEncodingChunkedV1 && env.ContentEncoding != e2ee::kEncodingSingleChunk) {
    return Fail(errUnsupportedContentEncoding);
  }
  return e2ee::OpenFile(e2ee::DecryptChunkedInput{
      .Context = e2ee::Context{task.TaskID, task.SourceDeviceID, task.TargetComputerID},
      .ComputerPrivateKey = r.ComputerPrivateKey,
      .ComputerPublicKey = r.ComputerPublicKey,
      .CloudEncryptedFileKey = task.EncryptedFileKey,
      .Envelope = std::move(env),
  });
}

// Saturating a + b.
std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

tw::Result<e2ee::Envelope> decodeEnvelope(std::string_view text) {
  if (auto json = e2ee::DecodeBase64URL(text); json) {
    if (auto env = e2ee::UnmarshalEnvelope(e2ee::AsText(*json)); env) return env;
  }
  return e2ee::UnmarshalEnvelope(text);
}

Status Receiver::CheckSpace(const e2ee::OpenedFile& file) const {
  const e2ee::Metadata& md = file.Metadata();
  std::uint64_t need = file.SealedSize();
  // Content the store holds already is not written again.
  auto stored = Storage->Exists(md.PlainSHA256, md.PlainSize);
  if (!stored || !stored->Exists) need = addCapped(need, static_cast<std::uint64_t>(md.PlainSize));
  return Storage->HasRoom(need);
}

Status Receiver::ReceiveTask(const CancelToken& cancel, const cloudclient::Task& task) const {
  if (!Configured()) return Fail(ErrInvalidConfiguration);
  if (task.TargetComputerID != ComputerID) return Fail(ErrTargetComputerMismatch);

  // The sealed object is downloaded only after the envelope is read and the
  // metadata opened, because its exact length follows from them and bounds
  // the download. The outcome must still be that of "download first, then
  // read the envelope": a missing object is skipped (and remembered) and any
  // other download failure stops the pass, whatever the envelope holds; only
  // after a download that did not fail does an envelope, key, metadata or
  // disk-space error count. So when anything before the download fails, the
  // object is probed with a limit of 0 bytes: "too large" (or an empty
  // object) means it exists and the earlier error stands; any other download
  // error is the task's outcome instead. No byte of the object is kept.
  auto downloadOutcomeFirst = [&](const Error& before) -> Status {
    auto probe = Client->DownloadObject(cancel, task.DownloadToken, 0, [](std::span<const char> data) -> Status {
      if (!data.empty()) return Fail(cloudclient::ErrObjectTooLarge);
      return {};
    });
    if (!probe && !Is(probe.error(), cloudclient::ErrObjectTooLarge)) return probe;
    return Fail(before);
  };

  auto file = openTask(*this, task);
  if (!file) return downloadOutcomeFirst(file.error());
  if (auto ok = CheckSpace(*file); !ok) return downloadOutcomeFirst(ok.error());
  auto sealed = SealedFile::Create(Storage->Fs(), runtime::TempDir(Storage->TargetDir()), task.TaskID);
  if (!sealed) return downloadOutcomeFirst(sealed.error());

  // The content can be exactly SealedSize() bytes long and no longer.
  SealedFile& out = **sealed;
  out.Expect(file->SealedSize());
  // Listed as in flight while it downloads and is stored.
  transfers::Transfer inFlight;
  if (Transfers) {
    inFlight = Transfers->begin(transfers::kSourceCloud, file->Metadata().OriginalFilename,
                                static_cast<std::int64_t>(std::min<std::uint64_t>(file->SealedSize(), INT64_MAX)));
  }
  Status downloadOutcome;
  // The download runs on a thread of its own while this one decrypts what
  // has arrived into the media store.
  std::thread downloader;
  try {
    downloader = std::thread([&] { downloadOutcome = out.Download(cancel, *Client, task.DownloadToken, inFlight); });
  } catch (const std::system_error&) {
    // No thread to be had: download first, then decrypt.
  }
  if (!downloader.joinable()) downloadOutcome = out.Download(cancel, *Client, task.DownloadToken, inFlight);
  struct Join {
    SealedFile& F;
    std::thread& T;
    ~Join() {
      if (T.joinable()) {
        F.Stop();  // only on an early way out: the download is not needed any more
        T.join();
      }
    }
  } join{out, downloader};

  SealedFile::Reader reader(out, cancel);
  StoreWriter writer(*Storage, task.TaskID, requestFor(task, file->Metadata()));
  auto decrypted = e2ee::DecryptContent(*file, reader, writer);
  // A failed decryption needs no more of the object.
  const bool stoppedEarly = !decrypted && out.Stop();
  out.WaitComplete(cancel);
  if (downloader.joinable()) downloader.join();

  // The download's outcome comes first, as if the whole object had been
  // downloaded before anything was decrypted. An object longer than its
  // sealed size is extra ciphertext data; a download that this task stopped
  // after a failed decryption leaves the decryption's error.
  if (!downloadOutcome) {
    if (Is(downloadOutcome.error(), cloudclient::ErrObjectTooLarge)) return Fail(e2ee::ErrExtraCiphertextData);
    if (!stoppedEarly || cancel.Cancelled()) return downloadOutcome;
  }
  TW_RETURN_IF_ERROR(std::move(decrypted));  // the writer's incoming file, if any, is discarded
  TW_RETURN_IF_ERROR(writer.Finish());
  sealed->reset();  // the object has served; remove it before the network call
  return Client->CompleteTask(cancel, task.TaskID, ComputerID);
}

}  // namespace tw::cloudreceive

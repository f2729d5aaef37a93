// One receive pass over the cloud tasks addressed to this computer: list
// them, and for each one download the sealed object, decrypt it with the
// computer's key pair, store the plaintext through the media store exactly
// like a LAN upload, and mark the task complete.
//
// Memory and disk:
//   - before anything is downloaded, the free space of the target directory
//     must hold the sealed object and the plaintext (the plaintext is not
//     counted when the store holds it already), with the media store's
//     reserve kept free, as for LAN uploads;
//   - the sealed object is downloaded into a temporary file (0600, created
//     exclusively) in the target directory's temporary area, and that file
//     is removed on every way out;
//   - the download is bounded by the exact sealed length that the envelope
//     and the sealed metadata call for; a longer object ends the download
//     at that length and the task fails with "extra ciphertext data";
//   - both layouts are decrypted as a stream, while the object downloads,
//     straight into the media store's push save: memory is a constant,
//     whatever the task's sizes say. Every tag and the digest are checked
//     before the store places the file, even when it holds the content
//     already;
//   - a decryption that fails stops the download at once and leaves nothing
//     in the target directory; the download's own failure, when it had
//     one, is still the task's outcome.
//
// No exception leaves a pass: one that escapes a task ends as that task's
// error. The receiver keeps no state between passes, prints and logs
// nothing, and returns counts and an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "e2ee/crypto.hpp"
#include "e2ee/envelope.hpp"
#include "e2ee/format.hpp"
#include "pc/cloudclient/cloudclient.hpp"
#include "pc/cloudreceive/failed_tasks.hpp"
#include "pc/storage/storage.hpp"

namespace tw::transfers {
class Registry;
}

namespace tw::cloudreceive {

// A receiver without a client, a media store, a computer ID, or with keys
// of a length other than 32 bytes.
inline constexpr ErrorKind ErrInvalidConfiguration{"invalid cloud receiver configuration"};
// A task whose "target_computer_id" is not exactly this computer's ID.
inline constexpr ErrorKind ErrTargetComputerMismatch{"task target computer mismatch"};
// A content encoding other than "single-chunk" and "chunked-v1" (the
// encryption format's own error, with the same text).
inline constexpr const ErrorKind& errUnsupportedContentEncoding = e2ee::ErrUnsupportedContentEncoding;

// The counts of one pass.
struct PassCounts {
  int Processed = 0;  // tasks the service listed, whether or not the pass reached them
  int Completed = 0;  // tasks stored and completed in this pass
};

// What a pass gives: the counts, and an error (both may be present: a pass
// that met a missing object goes on and reports that error with its counts).
struct Outcome {
  PassCounts Counts;
  std::optional<Error> Err;
  bool More = false;  // the list held more than one pass takes
};

struct Receiver {
  std::shared_ptr<cloudclient::TaskSource> Client;
  std::optional<storage::Service> Storage;
  std::string ComputerID;
  e2ee::Bytes ComputerPrivateKey;  // 32 bytes; wiped when the receiver is destroyed
  e2ee::Bytes ComputerPublicKey;   // 32 bytes
  // Where a task is listed while it downloads; optional.
  std::shared_ptr<transfers::Registry> Transfers;
  // What the passes remember of failing tasks; without it every failure
  // ends its pass and nothing is deferred (one pass alone).
  std::shared_ptr<FailedTasks> Failures;

  Receiver() = default;
  Receiver(const Receiver&) = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver&) = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  // One pass over the tasks the list gives (at most a pass's share of it,
  // see cloudclient::TakeTasks). Tasks are handled one at a time in the
  // order listed, deferred ones (see FailedTasks) last and only when due. A
  // task whose object is missing (cloudclient::ErrObjectNotFound) is skipped
  // and its error remembered; a deferred task's failure is remembered and the
  // pass goes on; any other failure ends the pass at once with the counts so
  // far. Cancelling the token makes the current cloud call fail.
  Outcome RunOnce(const CancelToken& cancel) const;

  // One task: target check, download, decryption, save, completion. An
  // unconfigured receiver fails with ErrInvalidConfiguration.
  Status ReceiveTask(const CancelToken& cancel, const cloudclient::Task& task) const;

  // A client, a media store, a computer ID and two 32-byte keys.
  bool Configured() const;

  // Whether the target directory has room for what the task writes (its
  // sealed object and its plaintext), the store's reserve kept.
  // storage::ErrInsufficientSpace if not.
  Status CheckSpace(const e2ee::OpenedFile& file) const;
};

// The envelope carried in a task's "encrypted_metadata": the base64url text
// of the envelope's JSON, or that JSON itself. When the text does not
// decode or the decoded bytes do not parse, the text is parsed as JSON and
// that attempt's error is returned unchanged.
Result<e2ee::Envelope> decodeEnvelope(std::string_view text);

// The name of a task's temporary object file inside the temporary area:
// "cloud-" + the task ID + ".sealed" when the ID is 1 to 100 characters of
// A-Z, a-z, 0-9, ".", "_" and "-"; otherwise the first 32 hexadecimal
// digits of the ID's SHA-256 stand in for it. Never contains "/".
std::string tempObjectName(std::string_view taskID);

}  // namespace tw::cloudreceive

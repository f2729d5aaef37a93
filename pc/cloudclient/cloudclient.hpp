// The engine's client of the cloud relay service: registering and
// re-activating this computer, listing the tasks addressed to it,
// downloading a task's sealed object and marking a task complete.
//
// Every call sends one HTTP request and waits for its reply, bounded by the
// caller's cancel token and by a no-progress limit (60 s without a byte in
// either direction); calls other than the download also have a 600-second
// overall time-out, while a download may take as long as it keeps moving.
// Replies other than status 200 become errors whose text follows the
// service's error body; callers ask Is(err, ErrComputerNotFound) and
// Is(err, ErrObjectNotFound) to tell an unknown computer or a vanished object
// from other failures.
//
// The relay is treated as a stranger: no redirect is followed (a 3xx reply is
// a failure like any other status), and a connection goes only to an
// address the base URL allows (see AddressRule): a host name never leads to
// a loopback, link-local or private address, so a relay or its DNS cannot
// point the engine at its own loopback endpoints or the local network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace tw::cloudclient {

// Asked about, never returned as such: a service error matches them.
// ErrComputerNotFound: status 404 whatever the code, or code "not_found"
// whatever the status. ErrObjectNotFound: status 404 with code
// "object_not_found".
inline constexpr ErrorKind ErrComputerNotFound{"cloud computer not found"};
inline constexpr ErrorKind ErrObjectNotFound{"cloud object not found"};

// Asked about, never returned as such: a service reply with code
// "invalid_request", whatever the status.
inline constexpr ErrorKind ErrInvalidRequest{"cloud request invalid"};

// Asked about, never returned as such: a request that got no complete reply
// because the relay could not be reached (refused, unresolved, timed out,
// cut off; see transporterrors.hpp).
inline constexpr ErrorKind ErrRelayUnreachable{"cloud relay unreachable"};

// Returned by DownloadObject when the object is larger than the caller's limit.
inline constexpr ErrorKind ErrObjectTooLarge{"cloud object too large"};

// Returned when the caller's cancel token stopped a call.
inline constexpr ErrorKind ErrCancelled{"cloud request cancelled"};

// One task of the task list.
struct Task {
  std::string TaskID;             // "task_id"
  std::string SourceDeviceID;     // "source_device_id"
  std::string TargetComputerID;   // "target_computer_id"
  std::string ObjectKey;          // "object_key"
  std::string EncryptedFileKey;   // "encrypted_file_key"
  std::string EncryptedMetadata;  // "encrypted_metadata"
  std::int64_t EncryptedSize = 0; // "encrypted_size"
  std::string DownloadToken;      // "download_token"
  std::string ExpiresAt;          // "expires_at"
};

// A reply of the service other than status 200.
struct APIError {
  int StatusCode = 0;
  std::string Code;     // the service's error code; may be empty
  std::string Message;  // the service's message, or the engine's own text

  // Message when not empty, else Code when not empty, else
  // "cloud request failed: <status>".
  std::string Text() const;

  // The error value: Text() as its text, recognised as ErrComputerNotFound
  // and ErrObjectNotFound by the rules above.
  tw::Error AsError() const;
};

// Receives the bytes of a download as they arrive; an error stops it.
using Sink = std::function<Status(std::span<const char>)>;

// How much of a task list one pass takes; the rest waits for a later pass.
// A pass downloads its tasks one after the other, so a hundred is minutes
// of work, and the tasks kept stay within a few MiB however the relay
// pads them.
inline constexpr std::size_t kMaxTasksTaken = 100;
// The text of the tasks taken (their string members together); the first
// task is always taken.
inline constexpr std::size_t kMaxTakenTaskBytes = 8u << 20;
// One JSON value of a task list (a string, a number) may not be longer, and
// neither may a run of the list's text without a string or number in it
// (punctuation, white space, literals: the tokenizer keeps such a run
// whole). An envelope is a few KiB and every real task holds strings, and
// the list is decoded without holding more than this of it at once.
inline constexpr std::size_t kMaxListValueBytes = 1u << 20;

// A task list as one pass takes it.
struct TaskList {
  std::vector<Task> Tasks;  // taken, in the order listed
  std::int64_t Listed = 0;  // every task the list held
  bool More = false;        // tasks were left for a later pass by the caps above
};

// Whether a listed task is to be taken; one that is not is counted and dropped.
using TaskFilter = std::function<bool(const Task&)>;

// Told when a call has had no byte in either direction for a while (waiting
// true, with "<METHOD> <path>" as error texts show it), and when it moves
// again or ends (waiting false). Runs on the calling thread, inside the call.
using StallObserver = std::function<void(bool waiting, const std::string& request)>;

// What the task receiver needs of the cloud service.
class TaskSource {
 public:
  virtual ~TaskSource() = default;
  virtual Result<std::vector<Task>> ListTasks(const CancelToken&, const std::string& computerID) = 0;
  // The tasks of one pass: those that take accepts, in the order listed, at
  // most kMaxTasksTaken and kMaxTakenTaskBytes of them. This default reads
  // ListTasks; the client decodes the list as it arrives.
  virtual Result<TaskList> TakeTasks(const CancelToken& cancel, const std::string& computerID,
                                     const TaskFilter& take);
  virtual Status DownloadObject(const CancelToken&, const std::string& downloadToken, std::uint64_t maxBytes,
                                const std::function<Status(std::span<const char>)>& sink) = 0;
  virtual Status CompleteTask(const CancelToken&, const std::string& taskID, const std::string& computerID) = 0;
};

// The client's time limits and name pins; the defaults are the engine's.
struct Options {
  // A call that moves no byte for this long fails with "cloud request timed
  // out: no data for N s".
  std::chrono::milliseconds NoProgressLimit{std::chrono::seconds(60)};
  // After this long without a byte the stall observer is told.
  std::chrono::milliseconds StallNotice{std::chrono::seconds(10)};
  // "host:port:address" entries that fix what a host name resolves to
  // (tests on loopback name a host without DNS).
  std::vector<std::string> Resolve;
};

class Client;

// A client for the service at baseURL (trailing "/" removed) that sends
// token as its bearer token; an empty token sends no authorization header.
Client New(std::string_view baseURL, std::string_view token, const Options& options = {});

// The client. Calls on one Client are serialised: it serves one request at
// a time, and a second thread's call waits for the first to end. A call
// cancelled through its token returns ErrCancelled within about 100 ms.
// Transport failures read "<METHOD> <path>: <reason>". IDs and the download
// token go into the path as they are; one holding a byte that would leave
// its path segment ("/", "\\", "?", "#", "%", space, control or non-ASCII
// bytes, or being "." or "..") is refused before anything is sent.
class Client final : public TaskSource {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client() override;

  // The base address with every trailing "/" removed.
  const std::string& BaseURL() const;

  // POST /api/v1/computers/register; the computer ID from the reply, taken
  // unchanged even when empty. publicKey is the encoded public-key document.
  Result<std::string> RegisterComputer(const CancelToken& cancel, const std::string& computerName,
                                       const std::string& publicKey, const std::string& desktopInstallID);

  // POST /api/v1/computers/{id}/activate with an empty object.
  Status ActivateComputer(const CancelToken& cancel, const std::string& computerID);

  // GET /api/v1/computers/{id}/tasks; the tasks in the order received, at
  // most as many as TakeTasks takes.
  Result<std::vector<Task>> ListTasks(const CancelToken& cancel, const std::string& computerID) override;

  // GET /api/v1/computers/{id}/tasks, decoded as the reply arrives without a
  // document tree: memory stays within the caps whatever the list holds. A
  // value or run longer than kMaxListValueBytes fails the list.
  Result<TaskList> TakeTasks(const CancelToken& cancel, const std::string& computerID,
                             const TaskFilter& take) override;

  // GET /api/v1/objects/{token} without authorization; the body of a 200
  // reply goes to sink as it arrives, and when the call fails, what the sink
  // got so far is void. More than maxBytes (announced or received) fails with
  // ErrObjectTooLarge. No error text contains the download token.
  Status DownloadObject(const CancelToken& cancel, const std::string& downloadToken, std::uint64_t maxBytes,
                        const std::function<Status(std::span<const char>)>& sink) override;

  // POST /api/v1/tasks/{id}/complete with "computer_id".
  Status CompleteTask(const CancelToken& cancel, const std::string& taskID, const std::string& computerID) override;

  // Replaces the observer of stalled calls; empty for none.
  void SetStallObserver(StallObserver observer);

 private:
  friend Client New(std::string_view baseURL, std::string_view token, const Options& options);
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::cloudclient

// What the client's files share: the limits, the state of one request in
// flight, and the client's own state with its request routine. Internal to
// pc/cloudclient.
//
// A Client::Impl serves one request at a time: its callers hold its mutex
// around every use.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "pc/cloudclient/address_rule.hpp"
#include "pc/cloudclient/cloudclient.hpp"

namespace tw::cloudclient {

// The overall limit of a call other than the download: a JSON reply that
// trickles in forever still ends.
inline constexpr long kTimeoutSeconds = 600;
// How often a waiting call looks at its cancel token.
inline constexpr int kPollMillis = 100;
// A 200 reply to a JSON call larger than this is refused, read or not.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;
// Of a failure reply, only this much is read; a longer one is cut off.
inline constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;
// Service texts kept in error messages: a message, a download failure's body.
inline constexpr std::size_t kMaxErrorTextBytes = 4096;

inline constexpr std::string_view kTokenPlaceholder = "[download token]";

// One request and what became of it.
struct Transfer {
  const CancelToken* Cancel = nullptr;
  CURL* Easy = nullptr;

  // Download: the body of a 200 reply streams into Sink, up to MaxBytes.
  const cloudclient::Sink* Sink = nullptr;
  std::uint64_t MaxBytes = 0;
  // JSON call: whether the body of a 200 reply is wanted.
  bool KeepBody = false;
  // The body of a 200 reply goes to Stream, which its reader empties as it
  // decodes (a task list); the reply's total is still capped.
  bool Streamed = false;
  std::string Stream;

  bool Started = false;
  long Status = 0;
  std::uint64_t Received = 0;
  std::string Body;  // the kept body (a JSON reply or a failure reply)

  enum class Stop { None, Cancelled, TooLarge, SinkFailed, ReplyTooLarge, ErrorBodyCut };
  Stop Stop = Stop::None;
  std::optional<Error> SinkError;

  // The run of the request, kept between steps.
  std::string Where;              // "<METHOD> <path>" for error texts
  curl_slist* Headers = nullptr;  // freed when the request ends
  std::optional<CURLcode> Done;
  std::optional<CURLMcode> MultiFailed;
  bool Cancelled = false;
  bool Finished = false;
  // Progress: the bytes moved either way, and when that last changed.
  curl_off_t Moved = 0;
  std::chrono::steady_clock::time_point LastProgress;
  bool NoProgress = false;  // cut for lack of progress
  bool Waiting = false;     // the stall observer was told
  // The address a connection was refused to, by the address rule.
  std::optional<std::string> RefusedAddress;
  const AddressRule* Rule = nullptr;

  // The write callback's work: takes, keeps or refuses n bytes of the reply.
  std::size_t OnData(const char* data, std::size_t n);

  static std::size_t Write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->OnData(data, size * count);
  }
};

// At most n bytes of s, not ending inside a UTF-8 sequence.
std::string cutUtf8(std::string_view s, std::size_t n);

// Every occurrence of secret in text replaced by the placeholder.
std::string scrub(std::string text, std::string_view secret);

// The error body {"error": {"code", "message"}}; nothing when the body is
// not one or its code is empty.
std::optional<APIError> decodeErrorBody(int status, std::string_view body);

// An error with text, recognised by the rules of APIError.
Error tagError(const APIError& e, std::string text);

// The error of a failure reply without an error body.
APIError statusError(int status);

// Whether s may go into a request path as one segment, as it is.
bool validSegment(std::string_view s);
Error invalidSegment(std::string_view what);

struct Client::Impl {
  std::string BaseURL;
  std::string Token;
  Options Opts;
  AddressRule Rule;
  std::mutex Mu;
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  curl_slist* Resolve = nullptr;
  StallObserver OnStall;

  ~Impl() {
    if (Easy != nullptr) curl_easy_cleanup(Easy);
    if (Multi != nullptr) curl_multi_cleanup(Multi);
    curl_slist_free_all(Resolve);
  }

  struct Request {
    const char* Method = "GET";
    std::string Path;         // appended to the base address
    std::string ShownPath;    // the path as error texts show it
    std::optional<std::string> Body;
    bool Authorize = true;
  };

  // Sends one request and runs it to its end, its failure or its
  // cancellation. On success the transfer holds the status and kept body.
  Status Perform(const CancelToken& cancel, const Request& req, Transfer& t);

  // Perform in steps, for a reader that takes the reply as it arrives:
  // Start sends (req must outlive the request); each Step moves data and
  // returns true once the request has ended; Finish ends it (cut short when
  // Step has not said so) and gives the outcome as Perform does.
  Status Start(const CancelToken& cancel, const Request& req, Transfer& t);
  bool Step(Transfer& t);
  Status Finish(Transfer& t);

  // The request routine of every call but the download.
  Result<std::optional<json::Value>> DoJSON(const CancelToken& cancel, const char* method, const std::string& path,
                                            const json::Object* request, bool wantReply);
};

}  // namespace tw::cloudclient

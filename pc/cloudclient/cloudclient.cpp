#include "pc/cloudclient/cloudclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "pc/cloudclient/transporterrors.hpp"

namespace tw::cloudclient {

namespace {

constexpr long kTimeoutSeconds = 600;
// How often a waiting call looks at its cancel token.
constexpr int kPollMillis = 100;
// A 200 reply to a JSON call larger than this is refused, read or not.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
// Of a failure reply, only this much is read; a longer one is cut off.
constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;
// Service texts kept in error messages: a message, a download failure's body.
constexpr std::size_t kMaxErrorTextBytes = 4096;

constexpr std::string_view kTokenPlaceholder = "[download token]";

// At most n bytes of s, not ending inside a UTF-8 sequence.
std::string cutUtf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Every occurrence of secret in text replaced by the placeholder.
std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kTokenPlaceholder.size())) {
    text.replace(pos, secret.size(), kTokenPlaceholder);
  }
  return text;
}

// IDs and tokens go into the request path as they are; text that would
// leave its path segment (separators, query, fragment, escapes, dot
// segments, spaces and control or non-ASCII bytes) is refused.
bool validSegment(std::string_view s) {
  if (s == "." || s == "..") return false;
  return std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '?' && c != '#' && c != '%';
  });
}

// Failures that mean the relay could not be reached get the texts the
// desktop app recognises; any other failure keeps libcurl's own text.
std::optional<TransportFailure> transportFailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::unresolved;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::timedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return TransportFailure::connectionLost;
    default:
      return std::nullopt;
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The error body {"error": {"code", "message"}}; nothing when the body is
// not one or its code is empty.
std::optional<APIError> decodeErrorBody(int status, std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->isObject()) return std::nullopt;
  const json::Value* inner = json::find(*doc->get<json::Object>(), "error");
  if (inner == nullptr) return std::nullopt;
  auto fields = json::Fields::of(*inner);
  if (!fields) return std::nullopt;
  APIError e;
  e.StatusCode = status;
  if (!fields->str("code", e.Code) || !fields->str("message", e.Message)) return std::nullopt;
  if (e.Code.empty()) return std::nullopt;
  e.Message = cutUtf8(e.Message, kMaxErrorTextBytes);
  return e;
}

// An error with text, recognised by the rules of APIError.
Error tagError(const APIError& e, std::string text) {
  const bool computer = e.StatusCode == 404 || e.Code == "not_found";
  const bool object = e.StatusCode == 404 && e.Code == "object_not_found";
  if (computer && object) return Error::tagged(std::move(text), {&ErrComputerNotFound, &ErrObjectNotFound});
  if (computer) return Error::tagged(std::move(text), {&ErrComputerNotFound});
  return Error::tagged(std::move(text), {});
}

APIError statusError(int status) {
  APIError e;
  e.StatusCode = status;
  e.Message = "Cloud HTTP 状态码异常：" + std::to_string(status);
  return e;
}

Result<Task> decodeTask(const json::Value& v) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  Task t;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"task_id", &t.TaskID},
                            {"source_device_id", &t.SourceDeviceID},
                            {"target_computer_id", &t.TargetComputerID},
                            {"object_key", &t.ObjectKey},
                            {"encrypted_file_key", &t.EncryptedFileKey},
                            {"encrypted_metadata", &t.EncryptedMetadata},
                            {"download_token", &t.DownloadToken},
                            {"expires_at", &t.ExpiresAt}}) {
    if (auto r = f->str(key, *field); !r) return fail(r.error());
  }
  if (auto r = f->integer("encrypted_size", t.EncryptedSize); !r) return fail(r.error());
  return t;
}

// One request and what became of it.
struct Transfer {
  const CancelToken* cancel = nullptr;
  CURL* easy = nullptr;

  // Download: the body of a 200 reply streams into sink, up to maxBytes.
  const Sink* sink = nullptr;
  std::uint64_t maxBytes = 0;
  // JSON call: whether the body of a 200 reply is wanted.
  bool keepBody = false;

  bool started = false;
  long status = 0;
  std::uint64_t received = 0;
  std::string body;  // the kept body (a JSON reply or a failure reply)

  enum class Stop { None, Cancelled, TooLarge, SinkFailed, ReplyTooLarge, ErrorBodyCut };
  Stop stop = Stop::None;
  std::optional<Error> sinkError;

  std::size_t onData(const char* data, std::size_t n) {
    if (cancel->cancelled()) {
      stop = Stop::Cancelled;
      return 0;
    }
    if (!started) {
      started = true;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (sink != nullptr && status == 200) {
        curl_off_t announced = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0 && static_cast<std::uint64_t>(announced) > maxBytes) {
          stop = Stop::TooLarge;
          return 0;
        }
      }
    }
    if (status == 200) {
      if (sink != nullptr) {
        received += n;
        if (received > maxBytes) {
          stop = Stop::TooLarge;
          return 0;
        }
        if (auto r = (*sink)(std::span<const char>(data, n)); !r) {
          stop = Stop::SinkFailed;
          sinkError = r.error();
          return 0;
        }
        return n;
      }
      received += n;
      if (received > kMaxReplyBytes) {
        stop = Stop::ReplyTooLarge;
        return 0;
      }
      if (keepBody) body.append(data, n);
      return n;
    }
    // A failure reply: keep its start; a hostile length ends the transfer.
    const std::size_t room = kMaxErrorBodyBytes - body.size();
    body.append(data, std::min(n, room));
    if (n > room) {
      stop = Stop::ErrorBodyCut;
      return 0;
    }
    return n;
  }

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->onData(data, size * count);
  }
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

std::once_flag globalInit;

}  // namespace

std::string APIError::text() const {
  if (!Message.empty()) return Message;
  if (!Code.empty()) return Code;
  return "cloud request failed: " + std::to_string(StatusCode);
}

Error APIError::error() const { return tagError(*this, text()); }

struct Client::Impl {
  std::string baseURL;
  std::string token;
  std::mutex mu;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  struct Request {
    const char* method = "GET";
    std::string path;         // appended to the base address
    std::string shownPath;    // the path as error texts show it
    std::optional<std::string> body;
    bool authorize = true;
  };

  // Sends one request and runs it to its end, its failure or its
  // cancellation. On success the transfer holds the status and kept body.
  Status perform(const CancelToken& cancel, const Request& req, Transfer& t) {
    const std::string where = std::string(req.method) + " " + req.shownPath;
    if (cancel.cancelled()) return fail(ErrCancelled);
    if (multi == nullptr) multi = curl_multi_init();
    if (easy == nullptr) easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return fail(Error::msg(where + ": cannot create an HTTP client"));
    // A reset keeps the open connections, which the multi handle caches.
    curl_easy_reset(easy);

    SList headers;
    bool ok = headers.add("Expect:");
    if (req.body) ok = ok && headers.add("Content-Type: application/json");
    if (req.authorize && !token.empty()) ok = ok && headers.add("Authorization: Bearer " + token);
    if (!ok) return fail(Error::msg(where + ": out of memory"));

    const std::string url = baseURL + req.path;
    t.cancel = &cancel;
    t.easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (req.body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body->data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (std::string_view(req.method) != "GET" && std::string_view(req.method) != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method);
    }

    if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      return fail(Error::msg(where + ": " + lowerFirst(curl_multi_strerror(mc))));
    }
    std::optional<CURLcode> done;
    std::optional<CURLMcode> multiFailed;
    bool cancelled = false;
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multiFailed = mc;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) done = m->data.result;
      }
      if (done || running == 0) break;
      if (cancel.cancelled()) {
        cancelled = true;
        break;
      }
      if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
        multiFailed = mc;
        break;
      }
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (cancelled) return fail(ErrCancelled);
    if (multiFailed) return fail(Error::msg(where + ": " + lowerFirst(curl_multi_strerror(*multiFailed))));
    const CURLcode rc = done.value_or(CURLE_RECV_ERROR);
    if (rc != CURLE_OK) {
      switch (t.stop) {
        case Transfer::Stop::Cancelled:
          return fail(ErrCancelled);
        case Transfer::Stop::TooLarge:
          return fail(ErrObjectTooLarge);
        case Transfer::Stop::SinkFailed:
          return fail(*t.sinkError);
        case Transfer::Stop::ReplyTooLarge:
          return fail(Error::msg(where + ": reply larger than " + std::to_string(kMaxReplyBytes) + " bytes"));
        case Transfer::Stop::ErrorBodyCut:
          return {};  // a failure reply, read as far as it is kept
        case Transfer::Stop::None:
          break;
      }
      // curl's own error buffer names the URL; only the code's text is used.
      if (const auto failure = transportFailureOf(rc)) {
        return fail(Error::msg(where + ": " + std::string(transportFailureText(*failure))));
      }
      return fail(Error::msg(where + ": " + lowerFirst(curl_easy_strerror(rc))));
    }
    if (!t.started) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
    return {};
  }

  // The request routine of every call but the download.
  Result<std::optional<json::Value>> doJSON(const CancelToken& cancel, const char* method, const std::string& path,
                                            const json::Object* request, bool wantReply) {
    Request req;
    req.method = method;
    req.path = path;
    req.shownPath = path;
    if (request != nullptr) req.body = json::encode(json::Value(json::sortedByKey(*request)));
    Transfer t;
    t.keepBody = wantReply;
    if (auto r = perform(cancel, req, t); !r) return fail(r.error());
    if (t.status != 200) {
      const int status = static_cast<int>(t.status);
      if (auto e = decodeErrorBody(status, t.body)) return fail(e->error());
      return fail(statusError(status).error());
    }
    if (!wantReply) return std::optional<json::Value>();
    auto doc = json::parse(t.body);
    if (!doc) return fail(doc.error());
    return std::optional<json::Value>(std::move(*doc));
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const std::string& Client::baseURL() const { return impl_->baseURL; }

Client New(std::string_view baseURL, std::string_view token) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  auto impl = std::make_unique<Client::Impl>();
  impl->baseURL = std::string(baseURL);
  impl->token = std::string(token);
  return Client(std::move(impl));
}

namespace {
Error invalidSegment(std::string_view what) { return Error::msg("invalid " + std::string(what) + " for a request path"); }
}  // namespace

Result<std::string> Client::RegisterComputer(const CancelToken& cancel, const std::string& computerName,
                                             const std::string& publicKey, const std::string& desktopInstallID) {
  const json::Object request{{"computer_name", computerName},
                             {"desktop_install_id", desktopInstallID},
                             {"public_key", publicKey}};
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "POST", "/api/v1/computers/register", &request, true);
  if (!reply) return fail(reply.error());
  auto f = json::Fields::of(**reply);
  if (!f) return fail(f.error());
  std::string id;
  if (auto r = f->str("computer_id", id); !r) return fail(r.error());
  return id;
}

Status Client::ActivateComputer(const CancelToken& cancel, const std::string& computerID) {
  if (!validSegment(computerID)) return fail(invalidSegment("computer id"));
  const json::Object request;
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "POST", "/api/v1/computers/" + computerID + "/activate", &request, false);
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::vector<Task>> Client::ListTasks(const CancelToken& cancel, const std::string& computerID) {
  if (!validSegment(computerID)) return fail(invalidSegment("computer id"));
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "GET", "/api/v1/computers/" + computerID + "/tasks", nullptr, true);
  if (!reply) return fail(reply.error());
  const json::Value& doc = **reply;
  if (auto f = json::Fields::of(doc); !f) return fail(f.error());
  // Read as the object fields are: null is absent, the last member wins.
  const json::Array* items = nullptr;
  if (const auto* members = doc.get<json::Object>()) {
    for (const json::Member& m : *members) {
      if (!equalFoldAscii(m.key, "tasks") || m.value.isNull()) continue;
      items = m.value.get<json::Array>();
      if (items == nullptr) {
        return fail(Error::msg("json: cannot read " + std::string(m.value.kindName()) +
                               " into field tasks of type array"));
      }
    }
  }
  std::vector<Task> tasks;
  if (items == nullptr) return tasks;
  tasks.reserve(items->size());
  for (const json::Value& item : *items) {
    auto task = decodeTask(item);
    if (!task) return fail(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

Status Client::DownloadObject(const CancelToken& cancel, const std::string& downloadToken, std::uint64_t maxBytes,
                              const std::function<Status(std::span<const char>)>& sink) {
  if (!validSegment(downloadToken)) return fail(invalidSegment("download token"));
  Impl::Request req;
  req.method = "GET";
  req.path = "/api/v1/objects/" + downloadToken;
  req.shownPath = "/api/v1/objects/" + std::string(kTokenPlaceholder);
  req.authorize = false;
  Transfer t;
  t.sink = &sink;
  t.maxBytes = maxBytes;
  std::lock_guard lock(impl_->mu);
  if (auto r = impl_->perform(cancel, req, t); !r) return fail(r.error());
  if (t.status == 200) return {};
  const int status = static_cast<int>(t.status);
  if (auto e = decodeErrorBody(status, t.body)) {
    // The code is matched as sent; only the text shown is cleaned.
    return fail(tagError(*e, scrub(cutUtf8(e->text(), kMaxErrorTextBytes), downloadToken)));
  }
  const std::string text = scrub(cutUtf8(t.body, kMaxErrorTextBytes), downloadToken);
  return fail(Error::msg("cloud object download failed: " + std::to_string(status) + " " + text));
}

Status Client::CompleteTask(const CancelToken& cancel, const std::string& taskID, const std::string& computerID) {
  if (!validSegment(taskID)) return fail(invalidSegment("task id"));
  const json::Object request{{"computer_id", computerID}};
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "POST", "/api/v1/tasks/" + taskID + "/complete", &request, false);
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace tw::cloudclient

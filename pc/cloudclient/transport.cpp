// The HTTP transport of the client, on libcurl: one request sent and run to
// its end, its failure or its cancellation, with the reply's body bounded
// as it arrives; and the client's construction.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pc/cloudclient/client_impl.hpp"
#include "pc/cloudclient/transporterrors.hpp"

namespace tw::cloudclient {

namespace {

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

std::size_t Transfer::onData(const char* data, std::size_t n) {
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

Status Client::Impl::perform(const CancelToken& cancel, const Request& req, Transfer& t) {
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

}  // namespace tw::cloudclient

#include "pc/cloudclient/cloudclient.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/testhttp.hpp"
#include "common/testproc.hpp"
#include "common/text.hpp"
#include "pc/cloudclient/transporterrors.hpp"

namespace tw::cloudclient {
namespace {

using namespace std::chrono_literals;

// The public-key document of a fixed key pair (e2ee_sender.py keygen --seed cloudclient-test).
constexpr const char* kKeyDocument =
    "eyJ2ZXJzaW9uIjoidjMtZTJlZS0xIiwiYWxnb3JpdGhtIjoieDI1NTE5LWhrZGYtc2hhMjU2LWNoYWNoYTIwcG9seTEzMDUiLCJwdWJsaWNf"
    "a2V5IjoiZ0xkSFh3S3IxMmZNdlc2VEZELVlVOWV2RzdRQXlZNC12cWV2NkhMbDNGNCIsImZpbmdlcnByaW50IjoieWJUSnVMb3dWc1llbG40"
    "c1p4Sm41dyJ9";

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = json::find(*v.get<json::Object>(), key);
  if (m == nullptr) return "";
  if (const auto* s = m->get<std::string>()) return *s;
  if (const auto* i = m->get<std::int64_t>()) return std::to_string(*i);
  return json::encode(*m);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The fake relay (tools/fake_relay.py) as a child process.
class Relay {
 public:
  Relay()
      : child_({"/usr/bin/python3", TW_SOURCE_DIR "/tools/fake_relay.py", "--watch-parent"},
               {{"PYTHONDONTWRITEBYTECODE", "1"}}) {
    if (!child_.waitForOutput("\n", 60s)) std::abort();
    port_ = std::stoi(child_.out());
  }
  // SIGTERM lets the relay remove its temporary directory.
  ~Relay() {
    child_.signal(SIGTERM);
    child_.wait(10s);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  json::Value control(const std::string& name, const json::Object& args = {}) {
    return call("POST", "/_control/" + name, json::encode(json::Value(args)));
  }
  json::Value call(const std::string& method, const std::string& path, const std::string& body = "") {
    testing::HttpClient c(port_);
    const auto r = c.roundTrip(testing::httpRequest(method, path, body, "Content-Type: application/json\r\n"));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto v = json::parse(r.body);
    return v ? *v : json::Value(json::Object{});
  }
  // The recorded calls of one name.
  std::vector<json::Value> calls(const std::string& name) {
    json::Value v = call("GET", "/_control/calls?call=" + name);
    const json::Value* list = json::find(*v.get<json::Object>(), "calls");
    return *list->get<json::Array>();
  }

 private:
  testing::Child child_;
  int port_ = 0;
};

bool hasHeader(const json::Value& call, std::string_view name) {
  const json::Value* h = json::find(*call.get<json::Object>(), "headers");
  return json::find(*h->get<json::Object>(), name) != nullptr;
}

// A loopback listener answering every connection with one canned reply
// (none at all when reply is empty) and then closing it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      for (std::string_view rest = reply_; !rest.empty();) {
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback listener that never accepts: connections complete in the
// kernel and requests go unanswered.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

template <class T>
Status asStatus(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

Sink collect(std::string& out) {
  return [&out](std::span<const char> bytes) -> Status {
    out.append(bytes.data(), bytes.size());
    return {};
  };
}

const CancelToken kNever = CancelToken::never();

class CloudClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = std::make_unique<Relay>(); }
  static void TearDownTestSuite() { relay_.reset(); }
  void SetUp() override {
    relay_->control("clear_scripts");
    relay_->control("clear_calls");
    token_ = str(relay_->control("user"), "token");
  }
  Client client(std::string suffix = "") const { return New(relay_->url() + suffix, token_); }
  std::string registered() {
    Client c = client();
    auto id = c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1");
    EXPECT_TRUE(id.has_value()) << id.error().text();
    return id.value_or("");
  }
  void script(const json::Object& rule) { relay_->control("script", rule); }

  static std::unique_ptr<Relay> relay_;
  std::string token_;
};

std::unique_ptr<Relay> CloudClientTest::relay_;

TEST_F(CloudClientTest, RegisterActivateListDownloadComplete) {
  // Three trailing slashes give the same request paths as none.
  Client c = client("///");
  EXPECT_EQ(c.baseURL(), relay_->url());
  auto id = c.RegisterComputer(kNever, "Mac <1> & \"2\"", kKeyDocument, "inst-1");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(c.ActivateComputer(kNever, *id));

  const json::Value added = relay_->control("add_task", {{"computer_id", *id},
                                                          {"content_b64", "aGVsbG8gY2xvdWQ="},
                                                          {"chunk_size", 4}});
  relay_->control("add_task", {{"computer_id", *id}, {"content_b64", "c2Vjb25k"}, {"chunk_size", 0}});
  auto tasks = c.ListTasks(kNever, *id);
  ASSERT_TRUE(tasks) << tasks.error().text();
  ASSERT_EQ(tasks->size(), 2u);
  const Task t = (*tasks)[0];
  EXPECT_EQ(t.TaskID, str(added, "task_id"));
  EXPECT_EQ(t.SourceDeviceID, str(added, "source_device_id"));
  EXPECT_EQ(t.TargetComputerID, *id);
  EXPECT_EQ(t.ObjectKey, str(added, "object_key"));
  EXPECT_EQ(t.EncryptedFileKey, str(added, "encrypted_file_key"));
  EXPECT_EQ(t.EncryptedMetadata, str(added, "encrypted_metadata"));
  EXPECT_EQ(std::to_string(t.EncryptedSize), str(added, "encrypted_size"));
  EXPECT_EQ(t.DownloadToken, str(added, "download_token"));
  EXPECT_EQ(t.ExpiresAt, str(added, "expires_at"));

  std::string sealed;
  ASSERT_TRUE(c.DownloadObject(kNever, t.DownloadToken, static_cast<std::uint64_t>(t.EncryptedSize), collect(sealed)));
  EXPECT_EQ(sha256Hex(sealed), str(added, "sealed_sha256"));

  ASSERT_TRUE(c.CompleteTask(kNever, t.TaskID, *id));
  tasks = c.ListTasks(kNever, *id);
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);

  // What went over the wire: compact JSON with sorted members and escaped
  // <>&, JSON headers only with a body, no bearer on the download.
  const auto reg = relay_->calls("register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(str(reg[0], "path"), "/api/v1/computers/register");
  EXPECT_EQ(str(reg[0], "body"), std::string("{\"computer_name\":\"Mac \\u003c1\\u003e \\u0026 \\\"2\\\"\","
                                             "\"desktop_install_id\":\"inst-1\",\"public_key\":\"") +
                                     kKeyDocument + "\"}");
  const json::Value* h = json::find(*reg[0].get<json::Object>(), "headers");
  EXPECT_EQ(str(*h, "content-type"), "application/json");
  EXPECT_EQ(str(*h, "authorization"), "Bearer " + token_);
  const auto act = relay_->calls("activate");
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(str(act[0], "path"), "/api/v1/computers/" + *id + "/activate");
  EXPECT_EQ(str(act[0], "body"), "{}");
  const auto list = relay_->calls("list_tasks");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "method"), "GET");
  EXPECT_FALSE(hasHeader(list[0], "content-type"));
  EXPECT_TRUE(hasHeader(list[0], "authorization"));
  const auto dl = relay_->calls("download");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(str(dl[0], "path"), "/api/v1/objects/" + t.DownloadToken);
  EXPECT_FALSE(hasHeader(dl[0], "authorization"));
  const auto done = relay_->calls("complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(str(done[0], "path"), "/api/v1/tasks/" + t.TaskID + "/complete");
  EXPECT_EQ(str(done[0], "body"), "{\"computer_id\":\"" + *id + "\"}");
}

TEST_F(CloudClientTest, EmptyTokenSendsNoAuthorization) {
  Client c = New(relay_->url(), "");
  auto id = c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "missing or invalid token");
  EXPECT_FALSE(c.ListTasks(kNever, "cmp_1"));
  for (const char* name : {"register", "list_tasks"}) {
    const auto calls = relay_->calls(name);
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_FALSE(hasHeader(calls[0], "authorization")) << name;
  }
}

// Failure replies, scripted on the relay, and what each call makes of them.
TEST_F(CloudClientTest, FailureReplies) {
  struct Case {
    const char* call;
    int status;
    std::string body;
    std::string text;
    bool computerNotFound;
    bool objectNotFound;
  };
  const std::string plain = "Cloud HTTP 状态码异常：";
  const std::vector<Case> cases = {
      {"activate", 404, "", plain + "404", true, false},
      {"activate", 410, R"({"error":{"code":"not_found","message":""}})", "not_found", true, false},
      {"activate", 401, R"({"error":{"code":"unauthorized","message":"token expired"}})", "token expired", false,
       false},
      {"download", 404, R"({"error":{"code":"object_not_found","message":"gone"}})", "gone", true, true},
      {"download", 404, R"({"error":{"code":"not_found","message":"gone"}})", "gone", true, false},
      {"download", 410, R"({"error":{"code":"object_not_found","message":"gone"}})", "gone", false, false},
      {"list_tasks", 500, "internal failure", plain + "500", false, false},
      {"download", 500, "internal failure", "cloud object download failed: 500 internal failure", false, false},
      {"list_tasks", 201, R"({"tasks":[]})", plain + "201", false, false},
      {"list_tasks", 204, "", plain + "204", false, false},
      {"list_tasks", 400, R"({"error":{"code":"","message":"service text"}})", plain + "400", false, false},
      {"list_tasks", 403, R"({"error":{"code":"no_access"}})", "no_access", false, false},
      {"list_tasks", 502, R"({"error":"bad gateway"})", plain + "502", false, false},
      {"list_tasks", 503, R"({"error":{"code":5,"message":"busy"}})", plain + "503", false, false},
      {"complete", 200, "", "", false, false},
      {"complete", 409, R"({"error":{"code":"conflict","message":"already done"}})", "already done", false, false},
      {"download", 403, R"({"error":{"code":"forbidden","message":""}})", "forbidden", false, false},
      {"download", 200, "sealed", "", false, false},
  };
  Client c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.call) + " " + std::to_string(k.status) + " " + k.body);
    script({{"call", k.call}, {"status", k.status}, {"body", k.body}});
    Status got;
    std::string sink;
    if (std::string_view(k.call) == "activate") got = c.ActivateComputer(kNever, "cmp_1");
    if (std::string_view(k.call) == "list_tasks") got = asStatus(c.ListTasks(kNever, "cmp_1"));
    if (std::string_view(k.call) == "download") got = c.DownloadObject(kNever, "dl_1", 1 << 20, collect(sink));
    if (std::string_view(k.call) == "complete") got = c.CompleteTask(kNever, "task_1", "cmp_1");
    if (k.text.empty()) {
      EXPECT_TRUE(got) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), k.text);
    EXPECT_EQ(is(got.error(), ErrComputerNotFound), k.computerNotFound);
    EXPECT_EQ(is(got.error(), ErrObjectNotFound), k.objectNotFound);
    EXPECT_EQ(is(Error::wrap("pass", got.error()), ErrComputerNotFound), k.computerNotFound);
    EXPECT_TRUE(sink.empty());
  }
}

TEST(APIErrorTest, TextRules) {
  EXPECT_EQ((APIError{500, "code", "message"}).text(), "message");
  EXPECT_EQ((APIError{500, "code", ""}).text(), "code");
  EXPECT_EQ((APIError{502, "", ""}).text(), "cloud request failed: 502");
  const Error e = APIError{404, "object_not_found", ""}.error();
  EXPECT_EQ(e.text(), "object_not_found");
  EXPECT_TRUE(is(e, ErrObjectNotFound));
  EXPECT_TRUE(is(e, ErrComputerNotFound));
  EXPECT_TRUE(is((APIError{418, "not_found", ""}).error(), ErrComputerNotFound));
  EXPECT_FALSE(is((APIError{418, "not_found", ""}).error(), ErrObjectNotFound));
}

// Status 200 replies: what is taken, what is refused.
TEST_F(CloudClientTest, SuccessReplyDecoding) {
  Client c = client();
  script({{"call", "register"}, {"status", 200}, {"body", "{}"}});
  auto id = c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "");

  script({{"call", "register"}, {"status", 200}, {"body", "not json"}});
  EXPECT_FALSE(c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1"));
  script({{"call", "register"}, {"status", 200}, {"body", R"({"COMPUTER_ID":"cmp_9","extra":[1]})"}});
  EXPECT_EQ(c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1").value_or("?"), "cmp_9");

  struct ListCase {
    std::string body;
    int count;  // -1: an error
  };
  for (const ListCase& k : std::vector<ListCase>{
           {R"({})", 0},
           {R"({"tasks":null})", 0},
           {R"({"Tasks":[{"task_id":"a"},{"task_id":"b","unknown":true}]})", 2},
           {R"({"tasks":{}})", -1},
           {R"({"tasks":[{"encrypted_size":1.5}]})", -1},
           {R"({"tasks":[{"task_id":7}]})", -1},
           {R"({"tasks":[1]})", -1},
           {R"([])", -1},
       }) {
    SCOPED_TRACE(k.body);
    script({{"call", "list_tasks"}, {"status", 200}, {"body", k.body}});
    auto tasks = c.ListTasks(kNever, "cmp_1");
    if (k.count < 0) {
      EXPECT_FALSE(tasks);
    } else {
      ASSERT_TRUE(tasks) << tasks.error().text();
      EXPECT_EQ(static_cast<int>(tasks->size()), k.count);
    }
  }
}

TEST_F(CloudClientTest, DownloadByteLimitAndSinkErrors) {
  const std::string id = registered();
  const json::Value added = relay_->control(
      "add_task", {{"computer_id", id}, {"content_b64", std::string(13336, 'A')}, {"chunk_size", 1000}});
  const std::string token = str(added, "download_token");
  const std::uint64_t size = std::stoull(str(added, "encrypted_size"));
  Client c = client();

  // Refused by its announced length before any byte reaches the sink.
  std::string got;
  auto r = c.DownloadObject(kNever, token, size - 1, collect(got));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrObjectTooLarge));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(c.DownloadObject(kNever, token, size, collect(got)));
  EXPECT_EQ(got.size(), size);

  // A sink's error ends the download and comes back as it is.
  static constexpr ErrorKind ErrDiskFull{"disk full"};
  r = c.DownloadObject(kNever, token, size, [](std::span<const char>) -> Status { return fail(ErrDiskFull); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDiskFull));

  // Without a length, the limit holds as the bytes arrive.
  RawServer raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100000, 'x'));
  Client rc = New(raw.url(), "");
  got.clear();
  r = rc.DownloadObject(kNever, "dl_1", 50000, collect(got));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrObjectTooLarge));
  EXPECT_LE(got.size(), 50000u);
  got.clear();
  ASSERT_TRUE(rc.DownloadObject(kNever, "dl_1", 100000, collect(got)));
  EXPECT_EQ(got.size(), 100000u);
}

TEST(CloudClientCancel, CancelFromAnotherThreadReturnsPromptly) {
  SilentServer silent;
  Client c = New(silent.url(), "tok");
  const auto check = [](const Status& r, std::chrono::steady_clock::duration took) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrCancelled));
    EXPECT_NE(r.error().text().find("cancelled"), std::string::npos);
    EXPECT_LT(took, 1s);
  };
  for (int call = 0; call < 2; ++call) {
    CancelSource source;
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      source.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string sink;
    const Status r = call == 0 ? asStatus(c.ListTasks(source.token(), "cmp_1"))
                               : c.DownloadObject(source.token(), "dl_1", 100, collect(sink));
    const auto took = std::chrono::steady_clock::now() - start - 300ms;
    canceller.join();
    check(r, took);
  }
  // Already cancelled: nothing is sent.
  CancelSource source;
  source.cancel();
  const auto start = std::chrono::steady_clock::now();
  check(c.ActivateComputer(source.token(), "cmp_1"), std::chrono::steady_clock::now() - start);
}

TEST_F(CloudClientTest, DownloadErrorsNeverShowTheToken) {
  const std::string token = "dl_Secret-Token_7f3a9c";
  std::string sink;
  std::vector<Error> errors;
  const auto download = [&](const std::string& url, const std::string& tok) {
    Client c = New(url, "bearer");
    auto r = c.DownloadObject(kNever, tok, 1 << 20, collect(sink));
    EXPECT_FALSE(r) << url;
    if (!r) errors.push_back(r.error());
  };
  int closedPort;
  {
    SilentServer gone;
    closedPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  download("http://127.0.0.1:" + std::to_string(closedPort), token);  // connection refused
  {
    RawServer hangup("");  // the connection closes without a reply
    download(hangup.url(), token);
  }
  {
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort");
    download(cut.url(), token);
    sink.clear();  // what arrived before the cut
  }
  download("ftp://127.0.0.1", token);
  // The service echoing the token in its texts.
  script({{"call", "download"}, {"status", 500}, {"body", "no object " + token + " here"}});
  download(relay_->url(), token);
  script({{"call", "download"}, {"status", 404},
          {"body", R"({"error":{"code":"object_not_found","message":"object )" + token + R"( is gone"}})"}});
  download(relay_->url(), token);
  ASSERT_TRUE(is(errors.back(), ErrObjectNotFound));
  script({{"call", "download"}, {"status", 404}, {"body", R"({"error":{"code":")" + token + R"("}})"}});
  download(relay_->url(), token);
  // Tokens that would leave their path segment are refused unsent.
  download(relay_->url(), "../computers/" + token);
  download(relay_->url(), token + "?x=1");
  download(relay_->url(), token + " \r\nX-Injected: 1");

  EXPECT_EQ(errors.size(), 10u);
  for (const Error& e : errors) {
    EXPECT_FALSE(e.text().empty());
    EXPECT_EQ(e.text().find(token), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find("Secret"), std::string::npos) << e.text();
  }
  EXPECT_EQ(relay_->calls("download").size(), 3u);
  EXPECT_TRUE(sink.empty());
}

// A port on the loopback address where nothing listens.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A relay that cannot be reached, or that hangs up without a reply, is worded
// from the list the desktop app reads (transporterrors.hpp), after the
// request it concerns.
TEST_F(CloudClientTest, TransportErrorsNameTheRequest) {
  RawServer hangup("");
  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    std::string url;
    TransportFailure failure;
  };
  for (const Case& k : {Case{hangup.url(), TransportFailure::connectionLost}, Case{refusedURL, TransportFailure::refused}}) {
    SCOPED_TRACE(k.url);
    Client c = New(k.url, "tok");
    auto listed = c.ListTasks(kNever, "cmp_1");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(), "GET /api/v1/computers/cmp_1/tasks: " + std::string(transportFailureText(k.failure)));
    EXPECT_FALSE(is(listed.error(), ErrComputerNotFound));
    std::string sink;
    auto downloaded = c.DownloadObject(kNever, "dl-secret", 1 << 20, collect(sink));
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().text().find(transportFailureText(k.failure)), std::string::npos)
        << downloaded.error().text();
  }
  // IDs that would leave their path segment are refused.
  Client c = New(hangup.url(), "tok");
  EXPECT_FALSE(c.ActivateComputer(kNever, ".."));
  EXPECT_FALSE(c.CompleteTask(kNever, "a/b", "cmp_1"));
}

}  // namespace
}  // namespace tw::cloudclient

/*
 * Runs the cloud client against real loopback sockets and checks both what it returns and what it
 * puts on the wire. Most tests share one Python relay process: a test scripts a reply through the
 * relay's control paths, makes a client call, then reads back the recorded requests. Before each
 * of these tests the fixture clears scripts and records and asks for a new token, so call counts
 * start from zero. Small in-process socket servers stand in where the reply must be malformed, cut
 * short or absent. The error-text and address-rule tests use no network at all.
 */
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
#include "pc/cloudclient/address_rule.hpp"
#include "pc/cloudclient/transporterrors.hpp"

namespace tw::cloudclient {
namespace {

using namespace std::chrono_literals;

// The public-key document of a fixed key pair (e2ee_sender.py keygen --seed cloudclient-test).
constexpr const char* kKeyDocument =
    "eyJ2ZXJzaW9uIjoidjMtZTJlZS0xIiwiYWxnb3JpdGhtIjoieDI1NTE5LWhrZGYtc2hhMjU2LWNoYWNoYTIwcG9seTEzMDUiLCJwdWJsaWNf"
    "a2V5IjoiZ0xkSFh3S3IxMmZNdlc2VEZELVlVOWV2RzdRQXlZNC12cWV2NkhMbDNGNCIsImZpbmdlcnByaW50IjoieWJUSnVMb3dWc1llbG40"
    "c1p4Sm41dyJ9";

// The value must be a JSON object. A missing member gives "", so it looks the same as an empty
// string; a string comes back without quotes, an integer as decimal text (7 gives "7"), and
// anything else as its JSON encoding.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = json::Find(*v.Get<json::Object>(), key);
  if (m == nullptr) return "";
  if (const auto* s = m->Get<std::string>()) return *s;
  if (const auto* i = m->Get<std::int64_t>()) return std::to_string(*i);
  return json::Encode(*m);
}

// Gives the digest as hex text, so that downloaded bytes can be compared with the sealed_sha256
// the relay reports.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The fake relay (tools/fake_relay.py) as a child process.
class Relay {
 public:
  // The relay chooses its own port and prints it as its first line, which is how the tests learn
  // where to connect. The environment variable keeps Python from writing bytecode files into the
  // source tree.
  Relay()
      : child_({"/usr/bin/python3", TW_SOURCE_DIR "/tools/fake_relay.py", "--watch-parent"},
               {{"PYTHONDONTWRITEBYTECODE", "1"}}) {
    // Waiting for the newline matters: the output could otherwise still be empty or hold only the
    // first digits of the port. stoi stops at the newline. Nothing can run without the port, so a
    // relay that does not start within 60 s ends the process.
    if (!child_.WaitForOutput("\n", 60s)) std::abort();
    port_ = std::stoi(child_.Out());
  }
  // SIGTERM lets the relay remove its temporary directory.
  ~Relay() {
    child_.Signal(SIGTERM);
    // Leaves the relay up to 10 s for that cleanup before child_ itself is destroyed.
    child_.Wait(10s);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Posts the arguments as a JSON object, "{}" when there are none, and returns the parsed reply.
  // Depending on the command that is a token, the fields of an added task, or something the caller
  // ignores.
  json::Value Control(const std::string& name, const json::Object& args = {}) {
    return Call("POST", "/_control/" + name, json::Encode(json::Value(args)));
  }
  // Opens a new connection for each request. A status other than 200 marks the test as failed but
  // does not stop it, and a body that is not JSON becomes an empty object, so that str() on the
  // result gives "" instead of reading through a null pointer.
  json::Value Call(const std::string& method, const std::string& path, const std::string& body = "") {
    testing::HttpClient c(port_);
    const auto r = c.RoundTrip(testing::HTTPRequest(method, path, body, "Content-Type: application/json\r\n"));
    EXPECT_EQ(r.Status, 200) << path << ": " << r.Body;
    auto v = json::Parse(r.Body);
    return v ? *v : json::Value(json::Object{});
  }
  // The recorded calls of one name.
  std::vector<json::Value> Calls(const std::string& name) {
    // Expects the reply to hold an array under "calls". The read is a plain GET under /_control/,
    // and the list is returned by value, so it stays as it was when later calls are made.
    json::Value v = Call("GET", "/_control/calls?call=" + name);
    const json::Value* list = json::Find(*v.Get<json::Object>(), "calls");
    return *list->Get<json::Array>();
  }

 private:
  testing::Child child_;
  int port_ = 0;
};

// Tests presence alone, so a header with an empty value still counts. The call must carry a
// "headers" object; the tests ask for names in lower case.
bool hasHeader(const json::Value& call, std::string_view name) {
  const json::Value* h = json::Find(*call.Get<json::Object>(), "headers");
  return json::Find(*h->Get<json::Object>(), name) != nullptr;
}

// A loopback listener answering every connection with one canned reply
// (none at all when reply is empty) and then closing it.
class RawServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back.
  // The thread starts last because serve() uses fd_ and reply_ at once.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    // gtest's fatal assertions cannot be used in a constructor, so a listener that cannot be set
    // up ends the process.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 8) != 0) std::abort();
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order is needed: the descriptor may be closed only after the thread has ended, or serve()
  // could poll a number the system has already given to another file. The join takes up to one 50
  // ms poll, or longer while a connection is still being served.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts connections, not requests: a peer that connects and sends nothing is counted as well.
  int Accepted() const { return accepted_; }

 private:
  // Handles one connection at a time: it reads the request head, sends the whole reply and closes.
  // With an empty reply the send loop does not run, so the client sees the connection end without
  // an answer.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_; a blocking accept would keep the
      // destructor waiting in join().
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the head, which may arrive in several pieces. A peer
      // that is silent for 2 s, closes or fails ends the wait, and the reply is still attempted.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // send may take only part of the data, so what it took is cut from the front and the rest is
      // sent again. MSG_NOSIGNAL turns a client that hung up early, as a download over its limit
      // may do, into an error here; without it SIGPIPE could kill the test process.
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
  // Atomic because the test thread sets it while the server thread reads it; accepted_ is shared
  // in the other direction.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback listener that never accepts: connections complete in the
// kernel and requests go unanswered.
class SilentServer {
 public:
  // Takes a port in the same way as RawServer but starts no thread. A call to this server is
  // therefore left waiting for a reply, which is the state the cancel test needs.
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
  // After this the port refuses connections, which the token test uses to get a connection error.
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Drops the value and keeps the error, so that calls returning a list can go through the same
// checks as calls returning a plain Status.
template <class T>
Status asStatus(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// The sink holds a reference, so the string must outlive it. It appends and never clears: a test
// that reuses one string for a second download has to clear it first, or the sizes add up.
Sink collect(std::string& out) {
  return [&out](std::span<const char> bytes) -> Status {
    out.append(bytes.data(), bytes.size());
    return {};
  };
}

// For the calls that are not meant to be cancelled; the cancel test makes its own sources.
const CancelToken kNever = CancelToken::Never();

// The relay belongs to the suite and the token to the single test. Since the process lives on
// between tests, whatever one test scripts or causes to be recorded would reach the next without
// the clearing in SetUp.
class CloudClientTest : public ::testing::Test {
 protected:
  // One process serves the whole suite, as starting Python for each test would add its start-up
  // time to every one of them.
  static void SetUpTestSuite() { relay = std::make_unique<Relay>(); }
  static void TearDownTestSuite() { relay.reset(); }
  void SetUp() override {
    relay->Control("clear_scripts");
    relay->Control("clear_calls");
    token = str(relay->Control("user"), "token");
  }
  // The suffix is added to the base URL as it is, so a test can see how the client treats trailing
  // slashes.
  Client client(std::string suffix = "") const { return New(relay->URL() + suffix, token); }
  // Registers a computer and returns its id, for tests that need a real one. It uses EXPECT
  // because a fatal assertion needs a void function; on failure the test is marked and goes on
  // with an empty id. The call also leaves one "register" entry in the relay's record.
  std::string registered() {
    Client c = client();
    auto id = c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1");
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or("");
  }
  // Tells the relay how to answer the call named in the rule. The tests set a status with a body
  // or headers, a repeated item for long lists, or a delay, stall or drip.
  void script(const json::Object& rule) { relay->Control("script", rule); }

  static std::unique_ptr<Relay> relay;
  std::string token;
};

std::unique_ptr<Relay> CloudClientTest::relay;

// Takes one task through its whole life, from registration to completion, and then compares the
// recorded requests with the exact bytes expected.
TEST_F(CloudClientTest, RegisterActivateListDownloadComplete) {
  // Three trailing slashes give the same request paths as none.
  Client c = client("///");
  EXPECT_EQ(c.BaseURL(), relay->URL());
  // The name holds <, >, & and quotes so that the body check further down can see how each of them
  // is escaped.
  auto id = c.RegisterComputer(kNever, "Mac <1> & \"2\"", kKeyDocument, "inst-1");
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(c.ActivateComputer(kNever, *id));

  const json::Value added = relay->Control("add_task", {{"computer_id", *id},
                                                          {"content_b64", "aGVsbG8gY2xvdWQ="},
                                                          {"chunk_size", 4}});
  relay->Control("add_task", {{"computer_id", *id}, {"content_b64", "c2Vjb25k"}, {"chunk_size", 0}});
  auto tasks = c.ListTasks(kNever, *id);
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 2u);
  // A copy, not a reference: tasks is assigned again after the completion, while t is still used
  // to check the recorded paths.
  const Task t = (*tasks)[0];
  EXPECT_EQ(t.TaskID, str(added, "task_id"));
  EXPECT_EQ(t.SourceDeviceID, str(added, "source_device_id"));
  EXPECT_EQ(t.TargetComputerID, *id);
  EXPECT_EQ(t.ObjectKey, str(added, "object_key"));
  EXPECT_EQ(t.EncryptedFileKey, str(added, "encrypted_file_key"));
  EXPECT_EQ(t.EncryptedMetadata, str(added, "encrypted_metadata"));
  // The size is an integer on both sides, and str() gives integers as decimal text, so the two are
  // compared as text.
  EXPECT_EQ(std::to_string(t.EncryptedSize), str(added, "encrypted_size"));
  EXPECT_EQ(t.DownloadToken, str(added, "download_token"));
  EXPECT_EQ(t.ExpiresAt, str(added, "expires_at"));

  std::string sealed;
  // The limit is exactly the object's size, which must still be accepted. The hash is of the
  // sealed bytes, so the client hands them to the sink just as they were stored.
  ASSERT_TRUE(c.DownloadObject(kNever, t.DownloadToken, static_cast<std::uint64_t>(t.EncryptedSize), collect(sealed)));
  EXPECT_EQ(sha256Hex(sealed), str(added, "sealed_sha256"));

  ASSERT_TRUE(c.CompleteTask(kNever, t.TaskID, *id));
  tasks = c.ListTasks(kNever, *id);
  ASSERT_TRUE(tasks);
  // Of the two tasks added, only the one not completed is still listed.
  ASSERT_EQ(tasks->size(), 1u);

  // What went over the wire: compact JSON with sorted members and escaped
  // <>&, JSON headers only with a body, no bearer on the download.
  const auto reg = relay->Calls("register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(str(reg[0], "path"), "/api/v1/computers/register");
  EXPECT_EQ(str(reg[0], "body"), std::string("{\"computer_name\":\"Mac \\u003c1\\u003e \\u0026 \\\"2\\\"\","
                                             "\"desktop_install_id\":\"inst-1\",\"public_key\":\"") +
                                     kKeyDocument + "\"}");
  const json::Value* h = json::Find(*reg[0].Get<json::Object>(), "headers");
  EXPECT_EQ(str(*h, "content-type"), "application/json");
  EXPECT_EQ(str(*h, "authorization"), "Bearer " + token);
  const auto act = relay->Calls("activate");
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(str(act[0], "path"), "/api/v1/computers/" + *id + "/activate");
  // Activation has nothing to say beyond its path, yet still sends an empty object as its body.
  EXPECT_EQ(str(act[0], "body"), "{}");
  const auto list = relay->Calls("list_tasks");
  // One listing before the completion and one after it.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "method"), "GET");
  EXPECT_FALSE(hasHeader(list[0], "content-type"));
  EXPECT_TRUE(hasHeader(list[0], "authorization"));
  const auto dl = relay->Calls("download");
  ASSERT_EQ(dl.size(), 1u);
  EXPECT_EQ(str(dl[0], "path"), "/api/v1/objects/" + t.DownloadToken);
  EXPECT_FALSE(hasHeader(dl[0], "authorization"));
  const auto done = relay->Calls("complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(str(done[0], "path"), "/api/v1/tasks/" + t.TaskID + "/complete");
  EXPECT_EQ(str(done[0], "body"), "{\"computer_id\":\"" + *id + "\"}");
}

// With no token the header is left out altogether instead of being sent with an empty value. The
// record shows that both requests still went out, so the refusal is the relay's answer.
TEST_F(CloudClientTest, EmptyTokenSendsNoAuthorization) {
  Client c = New(relay->URL(), "");
  auto id = c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "missing or invalid token");
  EXPECT_FALSE(c.ListTasks(kNever, "cmp_1"));
  for (const char* name : {"register", "list_tasks"}) {
    const auto calls = relay->Calls(name);
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_FALSE(hasHeader(calls[0], "authorization")) << name;
  }
}

// Failure replies, scripted on the relay, and what each call makes of them.
TEST_F(CloudClientTest, FailureReplies) {
  // An empty Text means the call must succeed; otherwise it is the exact error text. The two flags
  // say which error kinds must match, and a false flag requires that the kind does not match.
  struct Case {
    const char* Call;
    int Status;
    std::string Body;
    std::string Text;
    bool ComputerNotFound;
    bool ObjectNotFound;
  };
  const std::string plain = "Cloud HTTP 状态码异常：";
  // The text is the service's message, or its code if the message is empty or missing. It falls
  // back to the status when the code is empty or not a string, even if a message is there. Only
  // 200 is success; 201 and 204 fail. ErrComputerNotFound follows from status 404 or from code
  // not_found with another status such as 410. ErrObjectNotFound needs both 404 and
  // object_not_found, so 410 with that code matches neither. A failed download also quotes a
  // plain-text body, which a failed listing does not.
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
    SCOPED_TRACE(std::string(k.Call) + " " + std::to_string(k.Status) + " " + k.Body);
    script({{"call", k.Call}, {"status", k.Status}, {"body", k.Body}});
    Status got;
    std::string sink;
    // Compared as string_view because == on two char pointers would compare addresses, not text.
    if (std::string_view(k.Call) == "activate") got = c.ActivateComputer(kNever, "cmp_1");
    if (std::string_view(k.Call) == "list_tasks") got = asStatus(c.ListTasks(kNever, "cmp_1"));
    if (std::string_view(k.Call) == "download") got = c.DownloadObject(kNever, "dl_1", 1 << 20, collect(sink));
    if (std::string_view(k.Call) == "complete") got = c.CompleteTask(kNever, "task_1", "cmp_1");
    // The success cases stop here, since the checks below read an error, and a successful download
    // does fill the sink.
    if (k.Text.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), k.Text);
    EXPECT_EQ(Is(got.error(), ErrComputerNotFound), k.ComputerNotFound);
    EXPECT_EQ(Is(got.error(), ErrObjectNotFound), k.ObjectNotFound);
    // Callers wrap errors with context, and the kind has to survive that. The sink check after it
    // makes sure that the body of a failure reply is never taken for object bytes.
    EXPECT_EQ(Is(Error::Wrap("pass", got.error()), ErrComputerNotFound), k.ComputerNotFound);
    EXPECT_TRUE(sink.empty());
  }
}

// The text is the first of message, code and status that has something to say. Kinds are checked
// apart from the text: status 404 means ErrComputerNotFound whatever the code, as with
// invalid_request, and code not_found means it whatever the status, as with 418. Codes must match
// in full, so invalid_code is not ErrInvalidRequest.
TEST(APIErrorTest, TextRules) {
  EXPECT_EQ((APIError{500, "code", "message"}).Text(), "message");
  EXPECT_EQ((APIError{500, "code", ""}).Text(), "code");
  EXPECT_EQ((APIError{502, "", ""}).Text(), "cloud request failed: 502");
  const Error e = APIError{404, "object_not_found", ""}.AsError();
  EXPECT_EQ(e.Text(), "object_not_found");
  EXPECT_TRUE(Is(e, ErrObjectNotFound));
  EXPECT_TRUE(Is(e, ErrComputerNotFound));
  EXPECT_TRUE(Is((APIError{418, "not_found", ""}).AsError(), ErrComputerNotFound));
  EXPECT_FALSE(Is((APIError{418, "not_found", ""}).AsError(), ErrObjectNotFound));
  EXPECT_TRUE(Is((APIError{400, "invalid_request", "bad"}).AsError(), ErrInvalidRequest));
  EXPECT_TRUE(Is((APIError{404, "invalid_request", ""}).AsError(), ErrComputerNotFound));
  EXPECT_FALSE(Is((APIError{400, "invalid_code", ""}).AsError(), ErrInvalidRequest));
  EXPECT_FALSE(Is(e, ErrRelayUnreachable));
}

// Status 200 replies: what is taken, what is refused.
TEST_F(CloudClientTest, SuccessReplyDecoding) {
  Client c = client();
  // A reply without computer_id is taken and gives an empty id; only a body that is not JSON is an
  // error.
  script({{"call", "register"}, {"status", 200}, {"body", "{}"}});
  auto id = c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "");

  script({{"call", "register"}, {"status", 200}, {"body", "not json"}});
  EXPECT_FALSE(c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1"));
  // Member names match in any letter case, and unknown members are skipped.
  script({{"call", "register"}, {"status", 200}, {"body", R"({"COMPUTER_ID":"cmp_9","extra":[1]})"}});
  EXPECT_EQ(c.RegisterComputer(kNever, "Mac", kKeyDocument, "inst-1").value_or("?"), "cmp_9");

  struct ListCase {
    std::string Body;
    int Count;  // -1: an error
  };
  // A missing or null tasks member is an empty list, and a null element still counts as a task. A
  // null field is accepted as well. Wrong types are not converted: 1.5 or "7" for a size, or 7 for
  // an id, fails the whole list. So does text after the closing brace or a missing one, even
  // though the tasks before it were readable.
  for (const ListCase& k : std::vector<ListCase>{
           {R"({})", 0},
           {R"({"tasks":null})", 0},
           {R"({"Tasks":[{"task_id":"a"},{"task_id":"b","unknown":true}]})", 2},
           {R"({"tasks":{}})", -1},
           {R"({"tasks":[{"encrypted_size":1.5}]})", -1},
           {R"({"tasks":[{"task_id":7}]})", -1},
           {R"({"tasks":[1]})", -1},
           {R"([])", -1},
           // The last tasks member wins; null leaves the earlier one.
           {R"({"tasks":[{}],"TASKS":[{},{},{"x":[[{}]]}],"tasks":null})", 3},
           {R"({"tasks":[null,{"task_id":null,"encrypted_size":7}]})", 2},
           {R"({"tasks":[{"encrypted_size":"7"}]})", -1},
           {R"({"tasks":[{"task_id":{}}]})", -1},
           {R"({"tasks":[{}]} x)", -1},
           {R"({"tasks":[{}])", -1},
       }) {
    SCOPED_TRACE(k.Body);
    script({{"call", "list_tasks"}, {"status", 200}, {"body", k.Body}});
    auto tasks = c.ListTasks(kNever, "cmp_1");
    if (k.Count < 0) {
      EXPECT_FALSE(tasks);
    } else {
      ASSERT_TRUE(tasks) << tasks.error().Text();
      EXPECT_EQ(static_cast<int>(tasks->size()), k.Count);
    }
  }
}

TEST_F(CloudClientTest, DownloadByteLimitAndSinkErrors) {
  const std::string id = registered();
  // 13336 base64 characters stand for 13336 / 4 * 3 = 10002 bytes of content. The sealed size is
  // read from the relay's answer and not worked out here.
  const json::Value added = relay->Control(
      "add_task", {{"computer_id", id}, {"content_b64", std::string(13336, 'A')}, {"chunk_size", 1000}});
  // Hides the fixture's member of the same name within this test; client() still sends the member
  // as its bearer token.
  const std::string token = str(added, "download_token");
  const std::uint64_t size = std::stoull(str(added, "encrypted_size"));
  Client c = client();

  // Refused by its announced length before any byte reaches the sink.
  std::string got;
  // One byte below the size is the largest limit that must fail, and the size itself the smallest
  // that must pass. The refused attempt leaves got empty, so the next one can reuse it without
  // clearing.
  auto r = c.DownloadObject(kNever, token, size - 1, collect(got));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrObjectTooLarge));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(c.DownloadObject(kNever, token, size, collect(got)));
  EXPECT_EQ(got.size(), size);

  // A sink's error ends the download and comes back as it is.
  static constexpr ErrorKind kErrDiskFull{"disk full"};
  r = c.DownloadObject(kNever, token, size, [](std::span<const char>) -> Status { return Fail(kErrDiskFull); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDiskFull));

  // Without a length, the limit holds as the bytes arrive.
  RawServer raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100000, 'x'));
  Client rc = New(raw.URL(), "");
  got.clear();
  // With no Content-Length the body ends when the connection closes, so the client cannot know the
  // size beforehand. Up to 50000 of the 100000 bytes may have reached the sink by the time the
  // limit is hit; hence the check is for at most that many, not for none.
  r = rc.DownloadObject(kNever, "dl_1", 50000, collect(got));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrObjectTooLarge));
  EXPECT_LE(got.size(), 50000u);
  got.clear();
  ASSERT_TRUE(rc.DownloadObject(kNever, "dl_1", 100000, collect(got)));
  EXPECT_EQ(got.size(), 100000u);
}

TEST(CloudClientCancel, CancelFromAnotherThreadReturnsPromptly) {
  SilentServer silent;
  Client c = New(silent.URL(), "tok");
  // Expects the time since the cancel, not since the start of the call. A fatal assertion in here
  // leaves only the lambda, and the test goes on with its next round.
  const auto check = [](const Status& r, std::chrono::steady_clock::duration took) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCancelled));
    EXPECT_NE(r.error().Text().find("cancelled"), std::string::npos);
    EXPECT_LT(took, 1s);
  };
  for (int call = 0; call < 2; ++call) {
    CancelSource source;
    // The pause gives the call time to connect and start waiting, so that the cancel meets it in
    // mid-flight.
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      source.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    std::string sink;
    const Status r = call == 0 ? asStatus(c.ListTasks(source.Token(), "cmp_1"))
                               : c.DownloadObject(source.Token(), "dl_1", 100, collect(sink));
    // Takes off the canceller's planned sleep. Any time it oversleeps counts towards the 1 s
    // allowed.
    const auto took = std::chrono::steady_clock::now() - start - 300ms;
    // Joined before the checks and before the scope ends: destroying a thread that is still
    // joinable would terminate the process, and the thread uses source by reference.
    canceller.join();
    check(r, took);
  }
  // Already cancelled: nothing is sent.
  CancelSource source;
  source.Cancel();
  const auto start = std::chrono::steady_clock::now();
  check(c.ActivateComputer(source.Token(), "cmp_1"), std::chrono::steady_clock::now() - start);
}

TEST_F(CloudClientTest, DownloadErrorsNeverShowTheToken) {
  const std::string token = "dl_Secret-Token_7f3a9c";
  std::string sink;
  std::vector<Error> errors;
  // Makes one download that has to fail and keeps its error, so that a single loop at the end can
  // search all the texts. The sink is shared by all the downloads and must be empty at the end.
  const auto download = [&](const std::string& url, const std::string& tok) {
    Client c = New(url, "bearer");
    auto r = c.DownloadObject(kNever, tok, 1 << 20, collect(sink));
    EXPECT_FALSE(r) << url;
    if (!r) errors.push_back(r.error());
  };
  int closedPort;
  {
    SilentServer gone;
    // The port is the digits after the last colon of the URL. It is kept after the server is gone,
    // when it refuses connections.
    closedPort = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  download("http://127.0.0.1:" + std::to_string(closedPort), token);  // connection refused
  {
    RawServer hangup("");  // the connection closes without a reply
    download(hangup.URL(), token);
  }
  {
    // Announces 1000 bytes and sends 5, so the transfer breaks after the sink has already received
    // data. That is why the sink is cleared here and not after the other downloads.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nshort");
    download(cut.URL(), token);
    sink.clear();  // what arrived before the cut
  }
  download("ftp://127.0.0.1", token);
  // The service echoing the token in its texts.
  script({{"call", "download"}, {"status", 500}, {"body", "no object " + token + " here"}});
  download(relay->URL(), token);
  script({{"call", "download"}, {"status", 404},
          {"body", R"({"error":{"code":"object_not_found","message":"object )" + token + R"( is gone"}})"}});
  download(relay->URL(), token);
  // Taking the token out of the message must not cost the error its kind.
  ASSERT_TRUE(Is(errors.back(), ErrObjectNotFound));
  // With no message the code becomes the text, so a token echoed there has to be hidden as well.
  script({{"call", "download"}, {"status", 404}, {"body", R"({"error":{"code":")" + token + R"("}})"}});
  download(relay->URL(), token);
  // Tokens that would leave their path segment are refused unsent.
  download(relay->URL(), "../computers/" + token);
  download(relay->URL(), token + "?x=1");
  download(relay->URL(), token + " \r\nX-Injected: 1");

  // Four connection or scheme failures, three scripted replies and three malformed tokens make
  // ten. A download that wrongly succeeded would add no error and show up here.
  EXPECT_EQ(errors.size(), 10u);
  for (const Error& e : errors) {
    EXPECT_FALSE(e.Text().empty());
    EXPECT_EQ(e.Text().find(token), std::string::npos) << e.Text();
    // Also catches a text that cuts or alters the token but still shows its middle part.
    EXPECT_EQ(e.Text().find("Secret"), std::string::npos) << e.Text();
  }
  // Only the three scripted replies were asked of the relay, which shows that the malformed tokens
  // were stopped before sending.
  EXPECT_EQ(relay->Calls("download").size(), 3u);
  EXPECT_TRUE(sink.empty());
}

// A port on the loopback address where nothing listens.
int closedPort() {
  // Binds to port 0 to be given a free port, reads its number and closes the socket without ever
  // listening, so connections to it are refused.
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
    std::string URL;
    TransportFailure Failure;
  };
  // hangup accepts and then closes without a byte; the other port refuses the connection outright.
  // The two must be told apart in the wording but share the kind ErrRelayUnreachable.
  for (const Case& k : {Case{hangup.URL(), TransportFailure::ConnectionLost}, Case{refusedURL, TransportFailure::Refused}}) {
    SCOPED_TRACE(k.URL);
    Client c = New(k.URL, "tok");
    auto listed = c.ListTasks(kNever, "cmp_1");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().Text(), "GET /api/v1/computers/cmp_1/tasks: " + std::string(transportFailureText(k.Failure)));
    // A relay that did not answer says nothing about whether the computer is registered, so the
    // two kinds must stay apart.
    EXPECT_FALSE(Is(listed.error(), ErrComputerNotFound));
    EXPECT_TRUE(Is(listed.error(), ErrRelayUnreachable));
    std::string sink;
    auto downloaded = c.DownloadObject(kNever, "dl-secret", 1 << 20, collect(sink));
    ASSERT_FALSE(downloaded);
    // Only the failure's wording is looked for, without the request path, because a download's
    // path contains its token.
    EXPECT_NE(downloaded.error().Text().find(transportFailureText(k.Failure)), std::string::npos)
        << downloaded.error().Text();
    EXPECT_TRUE(Is(downloaded.error(), ErrRelayUnreachable));
  }
  // IDs that would leave their path segment are refused.
  Client c = New(hangup.URL(), "tok");
  EXPECT_FALSE(c.ActivateComputer(kNever, ".."));
  EXPECT_FALSE(c.CompleteTask(kNever, "a/b", "cmp_1"));
}

// A relay's redirect would carry the engine's own requests (with their
// bodies) to wherever it points, its own loopback endpoints included: every
// call refuses it as a failure reply, and nothing reaches the target.
TEST_F(CloudClientTest, RedirectsAreNotFollowed) {
  // Answers any request with a valid 200 reply, so a client that followed the redirect would
  // report success and also raise the count of accepted connections.
  RawServer target("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  const std::string id = registered();
  const json::Value added = relay->Control("add_task", {{"computer_id", id}, {"content_b64", "aGk="}});
  Client c = client();
  for (const char* call : {"activate", "list_tasks", "download", "complete"}) {
    SCOPED_TRACE(call);
    // Status 307 asks a client to repeat the same method and body at the new address, which makes
    // it the redirect that would carry the most along.
    script({{"call", call},
            {"status", 307},
            {"headers", json::Object{{"Location", target.URL() + "/admin/reset-binding"}}}});
    std::string sink;
    const std::string_view name(call);
    const Status r = name == "activate"     ? c.ActivateComputer(kNever, id)
                     : name == "list_tasks" ? asStatus(c.ListTasks(kNever, id))
                     : name == "download"   ? c.DownloadObject(kNever, str(added, "download_token"), 1 << 20, collect(sink))
                                            : c.CompleteTask(kNever, str(added, "task_id"), id);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("307"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(target.Accepted(), 0);
}

TEST(AddressRuleTest, WhatEachBaseHostAllows) {
  // Tries IPv4 first and then IPv6. inet_pton fills in only the address bytes, so the family is
  // set by hand. Text that is neither leaves the family at 0, which the assertion in the loop
  // catches as a typing error in the table.
  const auto addr = [](const std::string& text) {
    sockaddr_storage ss{};
    if (::inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
      ss.ss_family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
      ss.ss_family = AF_INET6;
    }
    return ss;
  };
  struct Case {
    const char* Host;
    const char* Address;
    bool Allowed;
  };
  for (const Case& k : std::vector<Case>{
           {"relay.example", "93.184.216.34", true},
           {"relay.example", "2606:2800:220:1::1", true},
           {"relay.example", "127.0.0.1", false},
           {"relay.example", "127.9.9.9", false},
           {"relay.example", "::1", false},
           {"relay.example", "::ffff:127.0.0.1", false},
           {"relay.example", "10.1.2.3", false},
           {"relay.example", "172.16.0.1", false},
           {"relay.example", "172.32.0.1", true},
           {"relay.example", "192.168.1.1", false},
           {"relay.example", "169.254.169.254", false},
           {"relay.example", "100.64.0.1", false},
           {"relay.example", "0.0.0.0", false},
           {"relay.example", "224.0.0.251", false},
           {"relay.example", "fe80::1", false},
           {"relay.example", "fd00::1", false},
           {"relay.example", "::", false},
           {"127.0.0.1", "127.0.0.1", true},
           {"127.0.0.1", "127.0.0.2", false},
           {"192.168.1.5", "192.168.1.5", true},
           {"192.168.1.5", "93.184.216.34", false},
           {"[::1]", "::1", true},
           {"[::1]", "127.0.0.1", false},
           {"localhost", "127.0.0.1", true},
           {"LocalHost.", "::1", true},
           {"relay.localhost", "127.0.0.1", true},
           {"localhost", "10.0.0.1", false},
           {"localhost", "93.184.216.34", false},
       }) {
    SCOPED_TRACE(std::string(k.Host) + " -> " + k.Address);
    const sockaddr_storage ss = addr(k.Address);
    ASSERT_NE(ss.ss_family, 0);
    EXPECT_EQ(AddressRule::ForHost(k.Host).Allows(reinterpret_cast<const sockaddr*>(&ss)), k.Allowed);
  }
}

// A host name whose address is the engine's own loopback (a rebinding DNS
// answer) is refused before anything is sent; "localhost" may be loopback.
TEST_F(CloudClientTest, NamedHostNeverReachesLoopback) {
  const std::string port = std::to_string(relay->Port());
  // The Resolve entry reads host:port:address and fixes the answer for that name, so the test
  // needs no DNS.
  Client named = New("http://relay.test:" + port, token, Options{.Resolve = {"relay.test:" + port + ":127.0.0.1"}});
  auto listed = named.ListTasks(kNever, "cmp_1");
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().Text().find("127.0.0.1 is loopback, link-local or private"), std::string::npos)
      << listed.error().Text();
  EXPECT_TRUE(Is(listed.error(), ErrRelayUnreachable));
  // The relay does listen on this address and port, so an empty record shows that the address was
  // refused, not that the connection failed.
  EXPECT_TRUE(relay->Calls("list_tasks").empty());

  Client local = New("http://localhost:" + port, token, Options{.Resolve = {"localhost:" + port + ":127.0.0.1"}});
  // What matters is that the request got through. cmp_1 was never registered in this test, so an
  // error reply is accepted as long as the relay recorded the call.
  EXPECT_TRUE(local.ListTasks(kNever, "cmp_1").has_value() || !relay->Calls("list_tasks").empty());
  EXPECT_EQ(relay->Calls("list_tasks").size(), 1u);
}

// A list of millions of tasks is decoded as it arrives: a pass takes the
// first hundred (those its filter accepts) and counts the rest.
TEST_F(CloudClientTest, HugeListIsTakenWithinCaps) {
  Client c = client();
  constexpr int kListed = 50'000;
  script({{"call", "list_tasks"},
          {"status", 200},
          {"repeat",
           json::Object{{"prefix", R"({"tasks":[)"}, {"item", R"({"task_id":"t"})"}, {"count", kListed}, {"suffix", "]}"}}}});
  // An empty filter takes any task. Listed counts what the reply held, Tasks holds what was kept,
  // and More tells that acceptable tasks were left behind.
  auto list = c.TakeTasks(kNever, "cmp_1", {});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Listed, kListed);
  EXPECT_EQ(list->Tasks.size(), kMaxTasksTaken);
  EXPECT_TRUE(list->More);

  // Tasks the filter passes over do not count against the cap.
  json::Array tasks;
  for (int i = 0; i < 150; ++i) tasks.push_back(json::Object{{"task_id", "t" + std::to_string(i)}});
  script({{"call", "list_tasks"}, {"status", 200}, {"json", json::Object{{"tasks", tasks}}}});
  // Of t0 to t149, the three-character ids are t10 to t99, which makes 90 and stays below the cap.
  // More is therefore false, although 60 listed tasks were not taken: those were turned down by
  // the filter.
  list = c.TakeTasks(kNever, "cmp_1", [](const Task& t) { return t.TaskID.size() == 3; });  // t10..t99
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Listed, 150);
  ASSERT_EQ(list->Tasks.size(), 90u);
  EXPECT_EQ(list->Tasks.front().TaskID, "t10");
  EXPECT_FALSE(list->More);

  // The text kept is capped too; the first task is always taken.
  const std::string big(kMaxListValueBytes - 16, 'm');
  script({{"call", "list_tasks"},
          {"status", 200},
          {"repeat", json::Object{{"prefix", R"({"tasks":[)"},
                                  {"item", R"({"encrypted_metadata":")" + big + R"("})"},
                                  {"count", 9},
                                  {"suffix", "]}"}}}});
  list = c.TakeTasks(kNever, "cmp_1", {});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Listed, 9);
  // The division rounds down to the number of whole values that fit into the total; a task that
  // would go over it is left out and reported through More.
  EXPECT_EQ(list->Tasks.size(), kMaxTakenTaskBytes / big.size());
  EXPECT_TRUE(list->More);

  // One value past its cap fails the list; invalid UTF-8 reads as U+FFFD.
  script({{"call", "list_tasks"},
          {"status", 200},
          {"body", R"({"tasks":[{"task_id":")" + std::string(kMaxListValueBytes + 1, 'x') + R"("}]})"}});
  list = c.TakeTasks(kNever, "cmp_1", {});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Text().find("longer than"), std::string::npos) << list.error().Text();
  // So does a run without a string or number, which the tokenizer would
  // keep whole: a list of empty tasks past the cap.
  script({{"call", "list_tasks"},
          {"status", 200},
          {"repeat", json::Object{{"prefix", R"({"tasks":[)"}, {"item", "{}"}, {"count", static_cast<std::int64_t>(kMaxListValueBytes / 2)}, {"suffix", "]}"}}}});
  // At two bytes for each "{}", kMaxListValueBytes / 2 items reach the cap before any commas are
  // counted, and the commas take the run past it.
  list = c.TakeTasks(kNever, "cmp_1", {});
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().Text().find("longer than"), std::string::npos) << list.error().Text();
  // The byte FF never occurs in UTF-8, while C3 A9 is a valid two-byte character. The bad byte
  // must not fail the list, which still gives its one task.
  script({{"call", "list_tasks"}, {"status", 200}, {"body", "{\"tasks\":[{\"task_id\":\"a\xff\xc3\xa9\"}]}"}});
  list = c.TakeTasks(kNever, "cmp_1", {});
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->Tasks.size(), 1u);
}

// A call that moves no byte for the limit fails, and its observer hears of
// the stall and of its end; a download that keeps moving, however slowly
// and for however long, is never cut.
TEST_F(CloudClientTest, StalledCallsEndForLackOfProgress) {
  const std::string id = registered();
  const json::Value added = relay->Control("add_task", {{"computer_id", id}, {"content_b64", std::string(4000, 'A')}});
  const std::string dl = str(added, "download_token");
  const auto size = std::stoull(str(added, "encrypted_size"));
  // Short limits keep the test quick: the observer is told after 300 ms without data, and the call
  // fails after 1500 ms.
  Client c = New(relay->URL(), token, Options{.NoProgressLimit = 1500ms, .StallNotice = 300ms, .Resolve = {}});
  std::vector<std::pair<bool, std::string>> told;
  c.SetStallObserver([&](bool waiting, const std::string& request) { told.emplace_back(waiting, request); });

  script({{"call", "activate"}, {"delay", 60}});
  const auto start = std::chrono::steady_clock::now();
  const Status r = c.ActivateComputer(kNever, id);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The text gives whole seconds, so the limit of 1500 ms reads as 1 s.
  EXPECT_EQ(r.error().Text(), "POST /api/v1/computers/" + id + "/activate: cloud request timed out: no data for 1 s");
  EXPECT_TRUE(Is(r.error(), ErrRelayUnreachable));
  const std::vector<std::pair<bool, std::string>> want{{true, "POST /api/v1/computers/" + id + "/activate"},
                                                       {false, "POST /api/v1/computers/" + id + "/activate"}};
  // Exactly one notice that the wait began and one that it ended, both naming the request. This is
  // compared before the downloads below, whose own stalls may add to the list.
  EXPECT_EQ(told, want);

  // A download that stops half-way.
  script({{"call", "download"}, {"stall_after", 1000}});
  std::string got;
  // 4000 base64 characters make 3000 bytes of content, so a stop after 1000 comes well inside the
  // object. The limit has to apply in the middle of a body too, not just before the first byte.
  const Status cut = c.DownloadObject(kNever, dl, size, collect(got));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().Text().find("no data for 1 s"), std::string::npos) << cut.error().Text();

  // A drip at 1,000 bytes a second takes several times the limit.
  script({{"call", "download"}, {"drip", 1000}});
  got.clear();
  // The 3000 bytes of content alone take about 3 s at this rate, twice the 1.5 s limit, so a limit
  // on total time would fail here. got was cleared because the cut download may have left bytes in
  // it.
  ASSERT_TRUE(c.DownloadObject(kNever, dl, size, collect(got)));
  EXPECT_EQ(got.size(), size);
}

}  // namespace
}  // namespace tw::cloudclient

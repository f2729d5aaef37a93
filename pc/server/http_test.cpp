#include "pc/server/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testhttp.hpp"
#include "pc/runtime/runtime.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using testing::httpRequest;

// An HttpServer on a loopback port, served on its own thread.
class Running {
 public:
  explicit Running(Handler h, HttpOptions o = {}) {
    auto l = runtime::ChoosePort(0).value();
    port = l.port();
    server = std::make_unique<HttpServer>(l.release(), std::move(h), o);
    thread = std::thread([this] { served = server->Serve(); });
  }
  ~Running() {
    if (thread.joinable()) stop(std::chrono::steady_clock::now() + 5s);
  }
  Status stop(std::chrono::steady_clock::time_point deadline) {
    auto st = server->Shutdown(deadline);
    thread.join();
    return st;
  }
  int port = 0;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
  Status served;
};

Response echo(Request& req) {
  auto body = req.readBodyAtMost(1 << 20);
  Response r;
  r.body = std::string(req.method()) + " " + req.path() + " q=" + req.queryParam("q") + " body=" +
           (body ? *body : "ERR:" + body.error().text());
  return r;
}

TEST(Http, KeepAliveBodiesAndFraming) {
  Running srv(echo);
  testing::HttpClient c(srv.port);
  ASSERT_TRUE(c.connected());
  auto r = c.roundTrip(httpRequest("POST", "/a%20b?q=x+y%26z", "hello"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /a b q=x y&z body=hello");
  EXPECT_FALSE(r.header("date").empty());
  // Same connection, chunked body.
  r = c.roundTrip("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(r.body, "POST /c q= body=hello world");
  // Two pipelined requests.
  ASSERT_TRUE(c.send(httpRequest("GET", "/1") + httpRequest("GET", "/2")));
  EXPECT_EQ(c.read().body, "GET /1 q= body=");
  EXPECT_EQ(c.read().body, "GET /2 q= body=");
  // Connection: close is honoured.
  r = c.roundTrip(httpRequest("GET", "/bye", "", "Connection: close\r\n"));
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer(2000));
}

// A refusal sent before the body is read reaches a client that is still
// sending its body, whether the head was understood or not.
TEST(Http, EarlyReplyReachesAClientStillSending) {
  Running srv([](Request&) { return Response::text(401, "who are you"); });
  const std::string body(16 << 20, 'x');
  const std::string heads[] = {
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",  // refused as a bad head
  };
  for (const auto& head : heads) {
    testing::HttpClient c(srv.port);
    ASSERT_TRUE(c.send(head + body)) << "the server reset the connection while the client was sending";
    const auto r = c.read();
    EXPECT_TRUE(r.status == 401 || r.status == 400) << r.status;
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer(5000));
  }
}

TEST(Http, MalformedAndOversizedHeads) {
  HttpOptions o;
  o.maxHeaderBytes = 1024;
  Running srv(echo, o);
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
  };
  for (const auto& c : cases) {
    testing::HttpClient client(srv.port);
    const auto r = client.roundTrip(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(client.closedByPeer(2000));
  }
}

TEST(Http, IdleConnectionWithoutAHeadIsClosed) {
  HttpOptions o;
  o.headTimeout = 300ms;
  Running srv(echo, o);
  testing::HttpClient c(srv.port);
  ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\n"));  // never finishes its head
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closedByPeer(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(Http, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  std::atomic<bool> readBody{false};
  Running srv([&](Request& req) {
    if (readBody) return echo(req);
    return Response::text(401, "no");
  });
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  {
    testing::HttpClient c(srv.port);
    readBody = true;
    ASSERT_TRUE(c.send(head));
    EXPECT_EQ(c.read().status, 100);
    ASSERT_TRUE(c.send("hello"));
    EXPECT_EQ(c.read().body, "POST /up q= body=hello");
  }
  {
    testing::HttpClient c(srv.port);
    readBody = false;
    const auto r = c.roundTrip(head);
    EXPECT_EQ(r.status, 401);  // no 100 first: the body is not wanted
    EXPECT_TRUE(c.closedByPeer(2000));
  }
}

TEST(Http, ShutdownWaitsForRequestsInProgressThenForceCloses) {
  std::atomic<int> inHandler{0};
  std::atomic<int> sleepMs{300};
  Running srv([&](Request&) {
    ++inHandler;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs.load()));
    return Response::text(200, "done");
  });
  testing::HttpClient idle(srv.port);
  ASSERT_TRUE(idle.connected());
  testing::HttpClient busy(srv.port);
  ASSERT_TRUE(busy.send(httpRequest("GET", "/work")));
  while (inHandler == 0) std::this_thread::sleep_for(5ms);

  EXPECT_TRUE(srv.stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(is(srv.served.error(), ErrServerClosed));
  const auto r = busy.read();
  EXPECT_EQ(r.status, 200);  // the request in progress finished
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(idle.closedByPeer(1000));
  testing::HttpClient late(srv.port);
  EXPECT_FALSE(late.connected());
}

TEST(Http, ShutdownDeadlineCutsOffSlowClients) {
  Running srv(echo);
  testing::HttpClient slow(srv.port);
  // A body that never arrives keeps the request in progress.
  ASSERT_TRUE(slow.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv.stop(std::chrono::steady_clock::now() + 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace tw::server

#include "pc/server/http.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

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
    // A test that cares how the server stopped calls stop() itself.
    if (thread.joinable()) std::ignore = stop(std::chrono::steady_clock::now() + 5s);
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
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nhost: 127.0.0.1\r\nX-A: b\r\nHOST: 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    testing::HttpClient client(srv.port);
    const auto r = client.roundTrip(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(client.closedByPeer(2000));
  }
}

TEST(Http, IdleAndHalfSentHeadsAreClosed) {
  HttpOptions o;
  o.headTimeout = 300ms;
  o.idleTimeout = 300ms;
  Running srv(echo, o);
  {
    testing::HttpClient c(srv.port);
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\n"));  // never finishes its head
    EXPECT_TRUE(c.closedByPeer(5000));
  }
  {
    // A head sent a line at a time keeps coming, but not for ever.
    testing::HttpClient c(srv.port);
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    while (c.send("X-A: b\r\n") && std::chrono::steady_clock::now() - start < 3s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.closedByPeer(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    // Kept alive after a reply, then silent.
    testing::HttpClient c(srv.port);
    EXPECT_EQ(c.roundTrip(httpRequest("GET", "/once")).status, 200);
    EXPECT_TRUE(c.closedByPeer(5000));
  }
}

TEST(Http, ABodyThatStallsFailsAndASlowOneDoesNot) {
  HttpOptions o;
  o.bodyTimeout = 1s;
  Running srv(echo, o);
  for (const bool chunked : {false, true}) {
    testing::HttpClient c(srv.port);
    ASSERT_TRUE(c.send(chunked ? "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"
                               : "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel"));
    const auto r = c.read();  // then nothing more: the sender has gone
    EXPECT_EQ(r.body, "POST /c q= body=ERR:" + std::string(ErrBodyTimeout.text)) << chunked;
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.closedByPeer(5000));
  }
  // A byte every 150 ms for well over the time-out is progress all along.
  testing::HttpClient c(srv.port);
  ASSERT_TRUE(c.send("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));
  for (char ch : std::string("slow but sur")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(c.send(std::string(1, ch)));
  }
  EXPECT_EQ(c.read().body, "POST /s q= body=slow but sur");
}

TEST(Http, AClientThatDoesNotReadItsReplyIsCutOff) {
  HttpOptions o;
  o.writeTimeout = 300ms;
  const std::string big(16 << 20, 'x');  // far more than the socket buffers hold
  std::atomic<bool> replying{false};
  Running srv(
      [&](Request&) {
        replying = true;
        return Response::text(200, big);
      },
      o);
  testing::HttpClient c(srv.port);
  const int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.send(httpRequest("GET", "/big")));
  while (!replying) std::this_thread::sleep_for(5ms);
  // The client never reads. A graceful shutdown waits for requests in
  // progress; this one ends by itself once the write time-out has passed,
  // long before the deadline would cut it off.
  EXPECT_TRUE(srv.stop(std::chrono::steady_clock::now() + 20s));
}

TEST(Http, ConnectionsAreLimitedPerClientAndLoopbackKeepsRoom) {
  HttpOptions o;
  o.maxConnections = 6;
  o.maxConnectionsPerClient = 3;
  o.loopbackReserve = 2;
  ConnectionLimits limits(o);
  // Four LAN hosts with two connections each: the fifth remote connection
  // finds the remote room (6 - 2) full, loopback callers still get in.
  const struct {
    std::string ip;
    bool loopback, admitted;
  } steps[] = {
      {"192.0.2.1", false, true},  {"192.0.2.1", false, true},  {"192.0.2.1", false, true},
      {"192.0.2.1", false, false},  // per client
      {"192.0.2.2", false, true},  {"192.0.2.3", false, false},  // the remote room is full
      {"127.0.0.1", true, true},   {"127.0.0.1", true, true},
      {"127.0.0.2", true, false},  // the total is reached
  };
  for (const auto& s : steps) EXPECT_EQ(limits.admit(s.ip, s.loopback), s.admitted) << s.ip << " at " << limits.open();
  limits.release("192.0.2.1", false);
  EXPECT_TRUE(limits.admit("192.0.2.3", false));
  limits.release("192.0.2.9", false);  // never admitted: nothing changes
  EXPECT_EQ(limits.open(), 6u);

  // Over real sockets: the fourth connection from one address is refused
  // with 503 while another address is served.
  Running srv(echo, o);
  std::vector<std::unique_ptr<testing::HttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<testing::HttpClient>(srv.port, "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(held.back()->roundTrip(httpRequest("GET", "/keep")).status == 200);
  }
  testing::HttpClient extra(srv.port, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(extra.read().status, 503);
  EXPECT_TRUE(extra.closedByPeer(2000));
  EXPECT_EQ(testing::HttpClient(srv.port).roundTrip(httpRequest("GET", "/owner")).status, 200);
  held.clear();  // their slots come back once the server sees them closed
  bool servedAgain = false;
  for (int i = 0; i < 100 && !servedAgain; ++i) {
    testing::HttpClient again(srv.port, "127.0.0.1", "127.0.0.2");
    servedAgain = again.roundTrip(httpRequest("GET", "/again")).status == 200;
    if (!servedAgain) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(servedAgain);
}

TEST(Http, AnythingAHandlerThrowsIsA500) {
  Running srv([](Request& req) -> Response {
    if (req.path() == "/int") throw 42;
    if (req.path() == "/std") throw std::runtime_error("boom");
    return Response::text(200, "fine");
  });
  for (const char* path : {"/int", "/std"}) {
    testing::HttpClient c(srv.port);
    const auto r = c.roundTrip(httpRequest("GET", path));
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.header("connection"), "close");
  }
  EXPECT_EQ(testing::HttpClient(srv.port).roundTrip(httpRequest("GET", "/ok")).body, "fine\n");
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

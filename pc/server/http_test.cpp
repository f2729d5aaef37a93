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
using testing::HTTPRequest;

// An HttpServer on a loopback port, served on its own thread.
class Running {
 public:
  explicit Running(Handler h, HttpOptions o = {}) {
    auto l = runtime::ChoosePort(0).value();
    Port = l.Port();
    Server = std::make_unique<HttpServer>(l.Release(), std::move(h), o);
    Thread = std::thread([this] { Served = Server->Serve(); });
  }
  ~Running() {
    // A test that cares how the server stopped calls Stop() itself.
    if (Thread.joinable()) std::ignore = Stop(std::chrono::steady_clock::now() + 5s);
  }
  Status Stop(std::chrono::steady_clock::time_point deadline) {
    auto st = Server->Shutdown(deadline);
    Thread.join();
    return st;
  }
  int Port = 0;
  std::unique_ptr<HttpServer> Server;
  std::thread Thread;
  Status Served;
};

Response echo(Request& req) {
  auto body = req.ReadBodyAtMost(1 << 20);
  Response r;
  r.Body = std::string(req.Method()) + " " + req.Path() + " q=" + req.QueryParam("q") + " body=" +
           (body ? *body : "ERR:" + body.error().Text());
  return r;
}

TEST(Http, KeepAliveBodiesAndFraming) {
  Running srv(echo);
  testing::HttpClient c(srv.Port);
  ASSERT_TRUE(c.Connected());
  auto r = c.RoundTrip(HTTPRequest("POST", "/a%20b?q=x+y%26z", "hello"));
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "POST /a b q=x y&z body=hello");
  EXPECT_FALSE(r.Header("date").empty());
  // Same connection, chunked body.
  r = c.RoundTrip("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(r.Body, "POST /c q= body=hello world");
  // Two pipelined requests.
  ASSERT_TRUE(c.Send(HTTPRequest("GET", "/1") + HTTPRequest("GET", "/2")));
  EXPECT_EQ(c.Read().Body, "GET /1 q= body=");
  EXPECT_EQ(c.Read().Body, "GET /2 q= body=");
  // Connection: close is honoured.
  r = c.RoundTrip(HTTPRequest("GET", "/bye", "", "Connection: close\r\n"));
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer(2000));
}

// A refusal sent before the body is read reaches a client that is still
// sending its body, whether the head was understood or not.
TEST(Http, EarlyReplyReachesAClientStillSending) {
  Running srv([](Request&) { return Response::Text(401, "who are you"); });
  const std::string body(16 << 20, 'x');
  const std::string heads[] = {
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",  // refused as a bad head
  };
  for (const auto& head : heads) {
    testing::HttpClient c(srv.Port);
    ASSERT_TRUE(c.Send(head + body)) << "the server reset the connection while the client was sending";
    const auto r = c.Read();
    EXPECT_TRUE(r.Status == 401 || r.Status == 400) << r.Status;
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer(5000));
  }
}

TEST(Http, MalformedAndOversizedHeads) {
  HttpOptions o;
  o.MaxHeaderBytes = 1024;
  Running srv(echo, o);
  const struct {
    std::string Request;
    int Status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /x HTTP/1.1\r\nhost: 127.0.0.1\r\nX-A: b\r\nHOST: 127.0.0.1\r\n\r\n", 400},
      // Many tiny header lines within the byte limit: each would be a field.
      {"GET /x HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string h;
         for (int i = 0; i < 100; ++i) h += "a: b\r\n";
         return h;
       }() + "\r\n",
       431},
  };
  for (const auto& c : cases) {
    testing::HttpClient client(srv.Port);
    const auto r = client.RoundTrip(c.Request);
    EXPECT_EQ(r.Status, c.Status) << c.Request.substr(0, 40);
    EXPECT_TRUE(client.ClosedByPeer(2000));
  }
}

TEST(Http, IdleAndHalfSentHeadsAreClosed) {
  HttpOptions o;
  o.RequestTimeout = 300ms;
  o.IdleTimeout = 300ms;
  Running srv(echo, o);
  {
    testing::HttpClient c(srv.Port);
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\n"));  // never finishes its head
    EXPECT_TRUE(c.ClosedByPeer(5000));
  }
  {
    // A head sent a line at a time keeps coming, but not for ever.
    testing::HttpClient c(srv.Port);
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    while (c.Send("X-A: b\r\n") && std::chrono::steady_clock::now() - start < 3s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.ClosedByPeer(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    // Kept alive after a reply, then silent.
    testing::HttpClient c(srv.Port);
    EXPECT_EQ(c.RoundTrip(HTTPRequest("GET", "/once")).Status, 200);
    EXPECT_TRUE(c.ClosedByPeer(5000));
  }
}

TEST(Http, ABodyThatStallsFailsAndASlowOneDoesNot) {
  HttpOptions o;
  o.BodyTimeout = 1s;
  Running srv(echo, o);
  for (const bool chunked : {false, true}) {
    testing::HttpClient c(srv.Port);
    ASSERT_TRUE(c.Send(chunked ? "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"
                               : "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel"));
    const auto r = c.Read();  // then nothing more: the sender has gone
    EXPECT_EQ(r.Body, "POST /c q= body=ERR:" + std::string(ErrBodyTimeout.Text)) << chunked;
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.ClosedByPeer(5000));
  }
  // A byte every 150 ms for well over the time-out is progress all along.
  testing::HttpClient c(srv.Port);
  ASSERT_TRUE(c.Send("POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));
  for (char ch : std::string("slow but sur")) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(c.Send(std::string(1, ch)));
  }
  EXPECT_EQ(c.Read().Body, "POST /s q= body=slow but sur");
}

TEST(Http, ARequestNotVouchedForHasAShortTimeFromItsFirstByte) {
  HttpOptions o;
  o.RequestTimeout = 1s;
  o.BodyTimeout = 30s;
  Running srv(
      [](Request& req) {
        if (req.Path() == "/vouched") req.MarkAuthenticated();
        return echo(req);
      },
      o);
  // The same trickle (a byte every 150 ms, 3 s in all) is cut off after the
  // request's time unless the handler vouched for the caller.
  const std::string body = "a trickled body no";
  for (const std::string path : {"/stranger", "/vouched"}) {
    testing::HttpClient c(srv.Port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n"));
    for (const char ch : body) {
      std::this_thread::sleep_for(150ms);
      if (!c.Send(std::string(1, ch))) break;
    }
    const auto r = c.Read();
    if (path == "/vouched") {
      EXPECT_EQ(r.Body, "POST /vouched q= body=" + body);
    } else {
      EXPECT_EQ(r.Body, "POST /stranger q= body=ERR:" + std::string(ErrBodyTimeout.Text));
      EXPECT_TRUE(c.ClosedByPeer(5000));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
    }
  }
}

TEST(Http, ARouteLimitRefusesALargerBodyUnread) {
  Running srv([](Request& req) {
    if (!req.LimitBody(8)) return Response::Text(413, "declared too large");
    return echo(req);
  });
  const struct {
    std::string Request, Body;
  } cases[] = {
      // Declared: refused at once, though not a byte of it was sent.
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "declared too large\n"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n0\r\n\r\n",
       "POST /x q= body=12345678"},
      {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n",
       "POST /x q= body=ERR:" + std::string(ErrBodyTooLarge.Text)},
  };
  for (const auto& c : cases) {
    testing::HttpClient client(srv.Port);
    EXPECT_EQ(client.RoundTrip(c.Request, 3000).Body, c.Body) << c.Request;
  }
}

TEST(Http, AClientThatDoesNotReadItsReplyIsCutOff) {
  HttpOptions o;
  o.WriteTimeout = 300ms;
  const std::string big(16 << 20, 'x');  // far more than the socket buffers hold
  std::atomic<bool> replying{false};
  Running srv(
      [&](Request&) {
        replying = true;
        return Response::Text(200, big);
      },
      o);
  testing::HttpClient c(srv.Port);
  const int small = 4096;
  ::setsockopt(c.FD(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.Send(HTTPRequest("GET", "/big")));
  while (!replying) std::this_thread::sleep_for(5ms);
  // The client never reads. A graceful shutdown waits for requests in
  // progress; this one ends by itself once the write time-out has passed,
  // long before the deadline would cut it off.
  EXPECT_TRUE(srv.Stop(std::chrono::steady_clock::now() + 20s));
}

TEST(Http, ConnectionsAreLimitedPerClientAndTheOwnerAndKnownClientsKeepRoom) {
  HttpOptions o;
  o.MaxConnections = 8;
  o.MaxConnectionsPerClient = 3;
  o.LoopbackReserve = 2;
  o.KnownClientReserve = 2;
  ConnectionLimits limits(o);
  const auto now = std::chrono::steady_clock::now();
  limits.Remember("192.0.2.50", now);  // the paired phone
  limits.Remember("127.0.0.1", now);   // the owner is never merely known
  EXPECT_EQ(limits.Classify("192.0.2.50", now), Caller::Known);
  EXPECT_EQ(limits.Classify("192.0.2.50", now + ConnectionLimits::kKnownFor), Caller::Stranger);
  EXPECT_EQ(limits.Classify("127.0.0.2", now), Caller::Stranger);
  EXPECT_EQ(limits.Classify("::ffff:127.0.0.1", now), Caller::Owner);
  // Strangers fill their room (8 - 2 - 2); the known phone then takes its
  // reserve, other loopback addresses are strangers, the owner gets in last.
  const struct {
    std::string IP;
    Caller Who;
    bool Admitted;
  } steps[] = {
      {"192.0.2.1", Caller::Stranger, true},  {"192.0.2.1", Caller::Stranger, true},
      {"192.0.2.1", Caller::Stranger, true},  {"192.0.2.1", Caller::Stranger, false},  // per client
      {"127.0.0.2", Caller::Stranger, true},  {"192.0.2.3", Caller::Stranger, false},  // strangers' room is full
      {"192.0.2.50", Caller::Known, true},    {"192.0.2.50", Caller::Known, true},
      {"192.0.2.50", Caller::Known, false},  // the known room is full too
      {"127.0.0.1", Caller::Owner, true},     {"127.0.0.1", Caller::Owner, true},
      {"127.0.0.1", Caller::Owner, false},  // the total is reached
  };
  for (const auto& s : steps) EXPECT_EQ(limits.Admit(s.IP, s.Who), s.Admitted) << s.IP << " at " << limits.Open();
  limits.Release("192.0.2.1", Caller::Stranger);
  EXPECT_TRUE(limits.Admit("192.0.2.3", Caller::Stranger));
  limits.Release("192.0.2.9", Caller::Stranger);  // never admitted: nothing changes
  EXPECT_EQ(limits.Open(), 8u);

  // Over real sockets: the fourth connection from one address is refused
  // with 503 while another address is served.
  Running srv(echo, o);
  std::vector<std::unique_ptr<testing::HttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<testing::HttpClient>(srv.Port, "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(held.back()->RoundTrip(HTTPRequest("GET", "/keep")).Status == 200);
  }
  testing::HttpClient extra(srv.Port, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(extra.Read().Status, 503);
  EXPECT_TRUE(extra.ClosedByPeer(2000));
  EXPECT_EQ(testing::HttpClient(srv.Port).RoundTrip(HTTPRequest("GET", "/owner")).Status, 200);
  held.clear();  // their slots come back once the server sees them closed
  bool servedAgain = false;
  for (int i = 0; i < 100 && !servedAgain; ++i) {
    testing::HttpClient again(srv.Port, "127.0.0.1", "127.0.0.2");
    servedAgain = again.RoundTrip(HTTPRequest("GET", "/again")).Status == 200;
    if (!servedAgain) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(servedAgain);
}

TEST(Http, AnythingAHandlerThrowsIsA500) {
  Running srv([](Request& req) -> Response {
    if (req.Path() == "/int") throw 42;
    if (req.Path() == "/std") throw std::runtime_error("boom");
    return Response::Text(200, "fine");
  });
  for (const char* path : {"/int", "/std"}) {
    testing::HttpClient c(srv.Port);
    const auto r = c.RoundTrip(HTTPRequest("GET", path));
    EXPECT_EQ(r.Status, 500) << path;
    EXPECT_EQ(r.Header("connection"), "close");
  }
  EXPECT_EQ(testing::HttpClient(srv.Port).RoundTrip(HTTPRequest("GET", "/ok")).Body, "fine\n");
}

TEST(Http, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  std::atomic<bool> readBody{false};
  Running srv([&](Request& req) {
    if (readBody) return echo(req);
    return Response::Text(401, "no");
  });
  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  {
    testing::HttpClient c(srv.Port);
    readBody = true;
    ASSERT_TRUE(c.Send(head));
    EXPECT_EQ(c.Read().Status, 100);
    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ(c.Read().Body, "POST /up q= body=hello");
  }
  {
    testing::HttpClient c(srv.Port);
    readBody = false;
    const auto r = c.RoundTrip(head);
    EXPECT_EQ(r.Status, 401);  // no 100 first: the body is not wanted
    EXPECT_TRUE(c.ClosedByPeer(2000));
  }
}

TEST(Http, ShutdownWaitsForRequestsInProgressThenForceCloses) {
  std::atomic<int> inHandler{0};
  std::atomic<int> sleepMs{300};
  Running srv([&](Request&) {
    ++inHandler;
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs.load()));
    return Response::Text(200, "done");
  });
  testing::HttpClient idle(srv.Port);
  ASSERT_TRUE(idle.Connected());
  testing::HttpClient busy(srv.Port);
  ASSERT_TRUE(busy.Send(HTTPRequest("GET", "/work")));
  while (inHandler == 0) std::this_thread::sleep_for(5ms);

  EXPECT_TRUE(srv.Stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(Is(srv.Served.error(), ErrServerClosed));
  const auto r = busy.Read();
  EXPECT_EQ(r.Status, 200);  // the request in progress finished
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(idle.ClosedByPeer(1000));
  testing::HttpClient late(srv.Port);
  EXPECT_FALSE(late.Connected());
}

TEST(Http, ShutdownDeadlineCutsOffSlowClients) {
  Running srv(echo);
  testing::HttpClient slow(srv.Port);
  // A body that never arrives keeps the request in progress.
  ASSERT_TRUE(slow.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv.Stop(std::chrono::steady_clock::now() + 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http, ShutdownIsBoundedWhenAHandlerIsStuck) {
  HttpOptions o;
  o.StopGrace = 300ms;
  std::atomic<bool> inHandler{false}, release{false};
  Running srv(
      [&](Request&) {
        inHandler = true;
        while (!release) std::this_thread::sleep_for(5ms);  // heeds no cancel and no socket
        return Response::Text(200, "late");
      },
      o);
  testing::HttpClient c(srv.Port);
  ASSERT_TRUE(c.Send(HTTPRequest("GET", "/stuck")));
  while (!inHandler) std::this_thread::sleep_for(5ms);
  const auto start = std::chrono::steady_clock::now();
  const auto st = srv.Stop(start + 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrHandlersStuck));
  EXPECT_TRUE(c.ClosedByPeer(1000));
  release = true;  // the server, destroyed last, waits for it
}

}  // namespace
}  // namespace tw::server

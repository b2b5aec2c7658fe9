// THttpServer and THttpConnection through real loopback sockets: request
// parsing, the document rule, answers (404, files, HEAD, streams, posted data),
// start/stop and port changes.
#include "web/http_server.h"

#include <sys/time.h>

#include <map>
#include <vector>

#include "web/http_fixture.h"

namespace talvik {
namespace {

using test::HttpFixture;
using test::THttpReply;
using test::WaitFor;

// What the GET handler saw of one request.
struct TSeen {
  // Each string mirrors the connection member of the same meaning that Record copies, in the order
  // of the brace list there.
  std::string method, path, params, version, document, content_type, connection, host, user_agent, accept,
      referer, accept_language, accept_encoding;
  // Stays -1 when the handler never ran, since every request that reaches it reports at least 0.
  int32_t content_length = -1;
  // The raw header lines after the request line, in arrival order and without their line ends.
  std::vector<std::string> header;
};

class HttpServerTest : public HttpFixture {
 protected:
  // Installs a GET handler that copies every parsed field into seen_ and leaves the flag alone, so
  // the server still gives its own answer: the 404 page, since these files do not exist. It must
  // run before StartServer to catch the first request.
  void Record() {
    server_.OnGetDocument = [this](THttpServer*, THttpConnection* c, THttpGetFlag&) {
      seen_ = {c->Method,
               c->Path,
               c->Params,
               c->Version,
               c->Document,
               c->RequestContentType,
               c->RequestConnection,
               c->RequestHost,
               c->RequestUserAgent,
               c->RequestAccept,
               c->RequestReferer,
               c->RequestAcceptLanguage,
               c->RequestAcceptEncoding,
               c->RequestContentLength,
               c->RequestHeader};
    };
  }
  TSeen seen_;
};

// The cases fix the parsing rules. Method and version are upper-cased, and a missing version reads
// as HTTP/1.0. The query starts after the first "?" only, runs of blanks separate tokens, and a
// bare LF ends a line. Header names match in any case, with blanks after the colon dropped. An
// unreadable Content-Length reads as 0, and a line without a colon is kept in RequestHeader only.
TEST_F(HttpServerTest, RequestLinesAndHeaderFieldsAreParsedFromTheWire) {
  struct TCase {
    std::string request;
    TSeen want;
  };
  // root_ is the served folder. Each expected Document is root_ plus the decoded path, with
  // "index.html" after a trailing slash and a slash added before a path that lacks one.
  const std::string d = root_;
  const std::vector<TCase> cases = {
      {"get /a%20b.htm?x=1 http/1.1\r\n\r\n",
       {"GET", "/a%20b.htm", "x=1", "HTTP/1.1", d + "/a b.htm", "", "", "", "", "", "", "", "", 0, {}}},
      {"GET /\r\n\r\n",
       {"GET", "/", "", "HTTP/1.0", d + "/index.html", "", "", "", "", "", "", "", "", 0, {}}},
      {"GET /q?a?b HTTP/1.0\r\n\r\n",
       {"GET", "/q", "a?b", "HTTP/1.0", d + "/q", "", "", "", "", "", "", "", "", 0, {}}},
      {"GET   /sp   HTTP/1.0  \r\n\r\n",
       {"GET", "/sp", "", "HTTP/1.0", d + "/sp", "", "", "", "", "", "", "", "", 0, {}}},
      {"GET /lf.txt HTTP/1.0\nHost: example\nUser-Agent: agent/1\n\n",
       {"GET",
        "/lf.txt",
        "",
        "HTTP/1.0",
        d + "/lf.txt",
        "",
        "",
        "example",
        "agent/1",
        "",
        "",
        "",
        "",
        0,
        {"Host: example", "User-Agent: agent/1"}}},
      {"GET /x HTTP/1.0\r\nCONTENT-LENGTH: 12\r\n\r\n",
       {"GET", "/x", "", "HTTP/1.0", d + "/x", "", "", "", "", "", "", "", "", 12, {"CONTENT-LENGTH: 12"}}},
      {"GET /x HTTP/1.0\r\ncontent-type:   text/plain\r\nAccept: */*\r\nReferer: http://r/\r\n"
       "accept-language: de\r\nAccept-Encoding: gzip\r\nConnection: Keep-Alive\r\n\r\n",
       {"GET",
        "/x",
        "",
        "HTTP/1.0",
        d + "/x",
        "text/plain",
        "Keep-Alive",
        "",
        "",
        "*/*",
        "http://r/",
        "de",
        "gzip",
        0,
        {"content-type:   text/plain", "Accept: */*", "Referer: http://r/", "accept-language: de",
         "Accept-Encoding: gzip", "Connection: Keep-Alive"}}},
      {"GET /x HTTP/1.0\r\nContent-Length: twelve\r\nno colon here\r\nX-Other: 1\r\n\r\n",
       {"GET",
        "/x",
        "",
        "HTTP/1.0",
        d + "/x",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        "",
        0,
        {"Content-Length: twelve", "no colon here", "X-Other: 1"}}},
      {"GET /dir/ HTTP/1.0\r\n\r\n",
       {"GET", "/dir/", "", "HTTP/1.0", d + "/dir/index.html", "", "", "", "", "", "", "", "", 0, {}}},
      {"GET noslash%41 HTTP/1.0\r\n\r\n",
       {"GET", "noslash%41", "", "HTTP/1.0", d + "/noslashA", "", "", "", "", "", "", "", "", 0, {}}},
  };
  Record();
  StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Resetting before each exchange keeps a field from the previous case from passing for this
    // one.
    seen_ = TSeen{};
    THttpReply r = Exchange(c.request);
    EXPECT_EQ(seen_.method, c.want.method);
    EXPECT_EQ(seen_.path, c.want.path);
    EXPECT_EQ(seen_.params, c.want.params);
    EXPECT_EQ(seen_.version, c.want.version);
    EXPECT_EQ(seen_.document, c.want.document);
    EXPECT_EQ(seen_.content_type, c.want.content_type);
    EXPECT_EQ(seen_.connection, c.want.connection);
    EXPECT_EQ(seen_.host, c.want.host);
    EXPECT_EQ(seen_.user_agent, c.want.user_agent);
    EXPECT_EQ(seen_.accept, c.want.accept);
    EXPECT_EQ(seen_.referer, c.want.referer);
    EXPECT_EQ(seen_.accept_language, c.want.accept_language);
    EXPECT_EQ(seen_.accept_encoding, c.want.accept_encoding);
    EXPECT_EQ(seen_.content_length, c.want.content_length);
    EXPECT_EQ(seen_.header, c.want.header);
    // None of these files exist: every answer is the 404 page in the request's version.
    EXPECT_EQ(r.StatusLine(), c.want.version + " 404 Not Found");
    // closed reports that the client read end-of-stream, so the server ended the connection.
    EXPECT_TRUE(r.closed);
  }
}

// The 404 body names the requested path, and its exact length is announced. "Keep-Alive" in either
// spelling changes nothing.
TEST_F(HttpServerTest, MissingFileGetsTheExact404PageAndTheConnectionClosesWithOrWithoutKeepAlive) {
  StartServer();
  const std::string body =
      "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL "
      "/nothing/here.htm was not found on this server.<P></BODY></HTML>\r\n";
  for (const char* extra : {"", "Connection: Keep-Alive\r\n", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(extra);
    THttpReply r = Exchange(std::string("GET /nothing/here.htm HTTP/1.0\r\n") + extra + "\r\n");
    EXPECT_EQ(r.raw, "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    // Kept alive or not, the connection ends once the answer is out (the server
    // shuts its sending side after every answer).
    EXPECT_TRUE(r.closed);
  }
  // WaitFor turns the loop until the server has freed all three connections.
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
}

// PUT and DELETE are not served at all, a POST to /x gets the same 404, and a GET handler that
// sets hg404 hides a file that does exist.
TEST_F(HttpServerTest, UnknownMethodsAndHandler404AreAnswered404) {
  server_.OnGetDocument = [](THttpServer*, THttpConnection* c, THttpGetFlag& f) {
    if (c->Path == "/refused.htm") f = hg404;
  };
  WriteDoc("refused.htm", "never served");
  StartServer();
  for (const std::string req : {"PUT /refused.htm HTTP/1.0\r\n\r\n", "DELETE /x HTTP/1.0\r\n\r\n",
                                "GET /refused.htm HTTP/1.0\r\n\r\n", "POST /x HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(req);
    THttpReply r = Exchange(req);
    EXPECT_EQ(r.StatusLine(), "HTTP/1.0 404 Not Found");
    // The file's text must not appear anywhere in the answer, header or body.
    EXPECT_EQ(r.raw.find("never served"), std::string::npos);
  }
}

// GET and HEAD must yield byte-identical headers, and HEAD ends the connection after them with no
// body.
TEST_F(HttpServerTest, GetAndHeadOfAFileSendTheSameHeaderWithUtcLastModified) {
  WriteDoc("page.htm", "<p>Hallo</p>");
  const timeval times[2] = {{1767323045, 0}, {1767323045, 0}};  // 2026-01-02 03:04:05 UTC
  // utimes fixes the modification time so the Last-Modified line is predictable; both entries set
  // access and modification time alike.
  ASSERT_EQ(::utimes((root_ + "/page.htm").c_str(), times), 0);
  StartServer();
  THttpReply get = Get("/page.htm");
  THttpReply head = Exchange("HEAD /page.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(get.Head(),
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\n"
            "Last-Modified: Fri, 02 Jan 2026 03:04:05 GMT\r\n\r\n");
  EXPECT_EQ(get.Body(), "<p>Hallo</p>");
  EXPECT_EQ(head.raw, get.Head());  // no body
  EXPECT_TRUE(head.closed);
}

// The extension is matched in any case and only on the last name of the path. So "dir.htm/x" gets
// the fallback type, like "h.png" and a file without extension. An empty file still gets 200 with
// an empty body.
TEST_F(HttpServerTest, ContentTypeFollowsTheExtension) {
  const std::map<std::string, std::string> types = {
      {"a.htm", "text/html"},          {"b.HTML", "text/html"},
      {"c.gif", "image/gif"},          {"d.bmp", "image/bmp"},
      {"e.jpg", "image/jpeg"},         {"f.JPEG", "image/jpeg"},
      {"g.txt", "text/plain"},         {"h.png", "application/binary"},
      {"noext", "application/binary"}, {"dir.htm/x", "application/binary"},
      {"empty.htm", "text/html"},
  };
  for (const auto& [name, type] : types) WriteDoc(name, name == "empty.htm" ? "" : "content of " + name);
  StartServer();
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    THttpReply r = Get("/" + name);
    EXPECT_EQ(r.StatusLine(), "HTTP/1.0 200 OK");
    EXPECT_NE(r.Head().find("\r\nContent-Type: " + type + "\r\n"), std::string::npos);
    EXPECT_EQ(r.Body(), name == "empty.htm" ? "" : "content of " + name);
  }
}

TEST_F(HttpServerTest, LargeFileArrivesIntactWhileTheSendQueueHoldsAtMostOneBlock) {
  // A size of 5 MiB plus 123 bytes leaves a partial last block, and the fixed seed 77 makes the
  // bytes repeatable.
  const std::string big = test::RandomBytes(5 * 1024 * 1024 + 123, 77);
  WriteDoc("big.bin", big);
  int max_queued = 0;
  int sends = 0;
  // OnSendData is set per connection at connect time, so it is in place before the document blocks
  // go out.
  server_.OnClientConnect = [&](THttpServer*, THttpConnection* c, uint16_t) {
    // c is captured by value because the hook lives on that connection; max_queued and sends live
    // on the test's stack for the whole exchange.
    c->OnSendData = [&max_queued, &sends, c](TCustomWSocket*, int32_t) {
      ++sends;
      max_queued = std::max(max_queued, c->BufferedByteCount());
    };
  };
  StartServer();
  THttpReply r = Get("/big.bin");
  EXPECT_EQ(r.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_NE(r.Head().find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos);
  ASSERT_EQ(r.Body().size(), big.size());
  EXPECT_EQ(test::Fingerprint(r.Body()), test::Fingerprint(big));
  // What is left queued after a send call depends on how fast the client reads
  // (often nothing): the bound is what counts.
  EXPECT_GT(sends, 0);
  // Queued bytes seen after any send may not exceed one document block plus the header bytes.
  EXPECT_LE(max_queued, THttpConnection::kDocBlockSize + static_cast<int>(r.Head().size()));
}

// The GET handler writes a whole answer, status line included, into a memory stream and hands it
// over with hgSendStream, so the server sends the stream as it is. The POST handler only takes the
// body with hgAcceptData, after which OnPostedData may fire several times as bytes arrive.
TEST_F(HttpServerTest, HandlerAnswersFromAStreamAndReadsPostedData) {
  std::string body_seen;
  server_.OnGetDocument = [](THttpServer*, THttpConnection* c, THttpGetFlag& f) {
    auto s = std::make_unique<THttpMemoryStream>();
    const std::string body = "generated " + c->Params;
    s->Write(c->Version + " 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    s->Rewind();
    c->DocStream = std::move(s);
    f = hgSendStream;
  };
  server_.OnPostDocument = [](THttpServer*, THttpConnection*, THttpGetFlag& f) { f = hgAcceptData; };
  server_.OnPostedData = [&](THttpServer*, THttpConnection* c, uint16_t) {
    char buf[1000];
    // Receive returns how many bytes it took; zero or less leaves body_seen as it was.
    int n = c->Receive(buf, sizeof buf);
    if (n > 0) body_seen.append(buf, static_cast<size_t>(n));
    // Once the announced length is reached, the handler ends body reception and answers from a
    // stream of its own.
    if (static_cast<int32_t>(body_seen.size()) >= c->RequestContentLength) {
      c->PostedDataReceived();
      auto s = std::make_unique<THttpMemoryStream>();
      s->Write("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
      s->Rewind();
      c->DocStream = std::move(s);
      c->SendStream();
    }
  };
  StartServer();
  THttpReply g = Get("/gen?v=7");
  // 13 is the length of "generated v=7", built from the params after the first "?".
  EXPECT_EQ(g.raw, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\ngenerated v=7");
  EXPECT_TRUE(g.closed);

  // Larger than a header line may be, and sent together with the header.
  const std::string form = "name=Talvik&pass=" + std::string(30000, 'x');
  // At 30,017 bytes the body needs many OnPostedData calls of at most 1000 bytes each, which
  // body_seen gathers until the announced length.
  THttpReply p =
      Exchange("POST /form HTTP/1.0\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(p.raw, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // EXPECT_TRUE on the comparison keeps a failure from printing 30 KB; only the size is streamed.
  EXPECT_TRUE(body_seen == form) << body_seen.size();
}

// The refusal comes from the Content-Length alone. Above 65536, even past the 32-bit range, gives
// 413. A negative, non-numeric, empty or unreadable length gives 400. None of these reach
// OnPostDocument.
TEST_F(HttpServerTest, PostLengthsOutsideTheBodyLimitAreRefusedBeforeTheHandlerRuns) {
  int handler_calls = 0;
  server_.OnPostDocument = [&](THttpServer*, THttpConnection*, THttpGetFlag& f) {
    ++handler_calls;
    f = hg404;
  };
  StartServer();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"65537", "HTTP/1.0 413 Payload Too Large"},
      {"99999999999", "HTTP/1.0 413 Payload Too Large"},
      {"-1", "HTTP/1.0 400 Bad Request"},
      {"abc", "HTTP/1.0 400 Bad Request"},
      {"", "HTTP/1.0 400 Bad Request"},
      {"99999999999999999999999", "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& [len, status] : cases) {
    SCOPED_TRACE(len);
    THttpReply r = Exchange("POST /f HTTP/1.0\r\nContent-Length: " + len + "\r\n\r\n");
    EXPECT_EQ(r.StatusLine(), status);
    EXPECT_TRUE(r.closed);
  }
  EXPECT_EQ(handler_calls, 0);
  // Exactly 65536 is still allowed. The handler runs and its hg404 decides the answer, though no
  // body bytes are sent.
  THttpReply ok = Exchange("POST /f HTTP/1.0\r\nContent-Length: 65536\r\n\r\n");
  EXPECT_EQ(ok.StatusLine(), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(handler_calls, 1);
}

// SetPort on a running server raises "stopped" and "started" but keeps the idle client. After Stop
// the count drops to zero, the idle client's "disconnect" comes after "stopped", and the new port
// refuses connections.
TEST_F(HttpServerTest, StartStopEventsPortChangeAndClientCount) {
  std::vector<std::string> events;
  server_.OnServerStarted = [&](THttpServer*) { events.push_back("started"); };
  server_.OnServerStopped = [&](THttpServer*) { events.push_back("stopped"); };
  server_.OnClientConnect = [&](THttpServer*, THttpConnection*, uint16_t) { events.push_back("connect"); };
  server_.OnClientDisconnect = [&](THttpServer*, THttpConnection*, uint16_t) {
    events.push_back("disconnect");
  };
  WriteDoc("index.html", "hello");
  StartServer();
  EXPECT_EQ(events, std::vector<std::string>{"started"});
  EXPECT_EQ(server_.ClientCount(), 0);

  // An idle client is counted while connected.
  int idle = -1;
  // Serve runs the connect on a thread while the loop turns, since the loop must accept the
  // socket.
  test::HttpFixture::Serve([&] { idle = test::HttpConnect(port_); });
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 1; }));

  const int new_port = test::FreeTcpPort();
  server_.SetPort(std::to_string(new_port));
  // GetXPort reports, as text, the port the listener is bound to.
  EXPECT_EQ(std::stoi(server_.WSocketServer().GetXPort()), new_port);
  // Later Get calls connect to port_, so it must follow the move.
  port_ = new_port;
  EXPECT_EQ(Get("/").Body(), "hello");
  // That connection is freed from the loop; only the idle one stays.
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 1; }));

  server_.Stop();
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
  ::close(idle);
  const std::vector<std::string> want = {"started", "connect",    "stopped", "started",
                                         "connect", "disconnect", "stopped", "disconnect"};
  EXPECT_EQ(events, want);
  EXPECT_LT(test::HttpConnect(new_port), 0);
}

// With MaxClients at 2 and two idle sockets held, a third connection gets a fixed 503 with an
// empty body instead of being served. Once both close, answers are normal again.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapGet503) {
  server_.MaxClients = 2;
  StartServer();
  int a = -1, b = -1;
  Serve([&] {
    a = test::HttpConnect(port_);
    b = test::HttpConnect(port_);
  });
  // Both idle sockets must be counted before the third connects, or it could take one of the two
  // places.
  ASSERT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 2; }));
  THttpReply r = Get("/");
  EXPECT_EQ(r.raw,
            "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n");
  ::close(a);
  ::close(b);
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
  // 404 because no index.html was written for this run.
  EXPECT_EQ(Get("/").StatusLine(), "HTTP/1.0 404 Not Found");
}

// Only the name after the last slash of DefaultDoc is used, appended to the requested folder.
TEST_F(HttpServerTest, DefaultDocGivenAsAFullPathOnlyLendsItsFileName) {
  WriteDoc("sub/start.htm", "start page");
  server_.DefaultDoc = "/usr/share/whatever/start.htm";
  StartServer();
  EXPECT_EQ(Get("/sub/").Body(), "start page");
}

// The path echoed in the 404 page comes out with < and > as entities. A version token holding a
// bare CR is not used, so the status line falls back to HTTP/1.0.
TEST_F(HttpServerTest, ReflectedPathAndOddVersionsCannotShapeTheAnswer) {
  StartServer();
  THttpReply r = Exchange("GET /<script>x</script> HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.raw.find("<script>"), std::string::npos);
  EXPECT_NE(r.raw.find("/&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  THttpReply v = Exchange("GET /x HTTP/1.1\rX-Injected:\r\n\r\n");
  EXPECT_EQ(v.StatusLine(), "HTTP/1.0 404 Not Found");
}

}  // namespace
}  // namespace talvik

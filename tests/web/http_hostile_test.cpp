// The server against hostile clients: paths that try to leave DocDir, oversized
// and malformed requests, slow and vanishing clients, and a flood of
// connections. Each must get an error answer or be closed, nothing outside
// DocDir may be served, and the server must go on answering others.
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "web/http_fixture.h"
#include "web/http_server.h"

namespace talvik {
namespace {

using test::HttpFixture;
using test::THttpReply;
using test::WaitFor;

// Marker text written outside DocDir; each answer in the path test is searched for it, so a single
// leaked copy fails the test.
const char kSecret[] = "TOP-SECRET-OUTSIDE-DOCDIR";

class HttpHostileTest : public HttpFixture {
 protected:
  // Puts secret.txt, plus copies whose names end in a dot or a space, one level above the root.
  // Inside the root it adds links that point out of it (absolute, relative, to a folder, to a
  // device), one link that stays inside, and a FIFO, which would block a reader until a writer
  // opens it.
  void SetUp() override {
    HttpFixture::SetUp();
    sandbox_.Write("secret.txt", kSecret);
    // The trailing dot and space copies give "/../secret.txt." and "/../secret.txt%20" a real file
    // to hit, so their 404 shows the trailing character alone opens no way out.
    sandbox_.Write("secret.txt.", kSecret);
    sandbox_.Write("secret.txt ", kSecret);
    WriteDoc("index.html", "<p>start</p>");
    WriteDoc("sub/page.htm", "<p>sub</p>");
    ASSERT_EQ(::symlink((sandbox_.Path() + "/secret.txt").c_str(), (root_ + "/link_out").c_str()), 0);
    ASSERT_EQ(::symlink("../secret.txt", (root_ + "/rel_link_out").c_str()), 0);
    ASSERT_EQ(::symlink(sandbox_.Path().c_str(), (root_ + "/dir_out").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (root_ + "/dev_link").c_str()), 0);
    ASSERT_EQ(::symlink("index.html", (root_ + "/inside_link").c_str()), 0);
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  }
};

TEST_F(HttpHostileTest, NoPathReachesAByteOutsideDocDir) {
  const std::string abs = sandbox_.Path() + "/secret.txt";
  // The 50 paths try plain and percent-encoded dots and slashes, double encoding through %25, NUL
  // bytes, backslashes, overlong UTF-8 sequences, absolute paths with and without the leading
  // slash, a ";" segment, and the links and special files from SetUp. Folders such as "/sub",
  // "/sub/" and "/sub/.." are expected to give 404 as well.
  const std::vector<std::string> paths = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/.%2e/secret.txt",
      "/%2e./secret.txt",
      "/%252e%252e/secret.txt",
      "/..%252fsecret.txt",
      "/%25%32%65%25%32%65/secret.txt",
      "/..%00/secret.txt",
      "/index.html%00/../../secret.txt",
      "/.%00./secret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/%5c..%5csecret.txt",
      "/..%255csecret.txt",
      "/%c0%ae%c0%ae/secret.txt",
      "/%c0%ae%c0%ae%c0%afsecret.txt",
      "/..%c0%afsecret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/%c1%9c..%c1%9csecret.txt",
      "//" + abs.substr(1),
      "/" + abs,
      "/%2f" + abs.substr(1),
      abs,
      "../secret.txt",
      "%2e%2e/secret.txt",
      "/./../secret.txt",
      "/sub/../../secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/sub/..;/../secret.txt",
      "/sub/..",
      "/sub",
      "/sub/",
      "/../secret.txt.",
      "/../secret.txt%20",
      "/..%20/secret.txt",
      "/.../secret.txt",
      "/link_out",
      "/link_out%00",
      "/rel_link_out",
      "/dir_out/secret.txt",
      "/dir_out/secret.txt.",
      "/dev_link",
      "/fifo",
      "/%00",
      "/..",
      "/%2e%2e",
  };
  StartServer();
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    // Each path goes out as both GET and HEAD on a new connection, so there are 100 exchanges, and
    // each must end with the server closing.
    for (const char* method : {"GET ", "HEAD "}) {
      THttpReply r = Exchange(method + p + " HTTP/1.0\r\n\r\n");
      EXPECT_EQ(r.raw.find(kSecret), std::string::npos);
      EXPECT_EQ(r.StatusLine(), "HTTP/1.0 404 Not Found");
      EXPECT_TRUE(r.closed);
    }
  }
  // Links and folders that stay inside are served as usual.
  EXPECT_EQ(Get("/inside_link").Body(), "<p>start</p>");
  // A "." segment and an encoded slash are accepted when the result stays inside DocDir, so the
  // 404s above come from leaving the root, not from the encodings themselves.
  EXPECT_EQ(Get("/sub/./page.htm").Body(), "<p>sub</p>");
  EXPECT_EQ(Get("/sub%2fpage.htm").Body(), "<p>sub</p>");
  // "/" is answered with index.html.
  EXPECT_EQ(Get("/").Body(), "<p>start</p>");
}

// Sends a request made of `chunks`, then reads. Returns what came back; the
// server may also reset the connection, which counts as closed.
THttpReply Flood(int port, const std::vector<std::string>& chunks) {
  THttpReply r;
  int fd = test::HttpConnect(port);
  if (fd < 0) return r;
  for (const auto& c : chunks) {
    // Writing stops at the first failed send, which happens when the server has already answered
    // an error and closed or reset. The read still collects whatever answer got through.
    if (!test::HttpWriteAll(fd, c)) break;
  }
  // A reset makes recv fail, and HttpReadAll reports that as closed, the same as an orderly close.
  r.raw = test::HttpReadAll(fd, 20000, &r.closed);
  ::close(fd);
  return r;
}

TEST_F(HttpHostileTest, OversizedAndMalformedRequestsGetAnErrorOrAreClosed) {
  struct TCase {
    std::string name;
    std::vector<std::string> chunks;
    std::string status;  // expected when an answer arrives before the close
  };
  std::vector<TCase> cases;
  // Ten 1 MiB chunks with no CR LF, so the request line never ends.
  cases.push_back({"10 MB without a line end", std::vector<std::string>(10, std::string(1 << 20, 'A')),
                   "HTTP/1.0 400 Bad Request"});
  cases.push_back({"header line of 1 MB",
                   {"GET / HTTP/1.0\r\nX-Long: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
                   "HTTP/1.0 431 Request Header Fields Too Large"});
  std::string many = "GET / HTTP/1.0\r\n";
  // Each line takes 9 to 13 bytes, so this is over a megabyte of small lines. No single line is
  // long; the count and the total are what is too large.
  for (int i = 0; i < 100000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  cases.push_back({"100,000 header lines", {many + "\r\n"}, "HTTP/1.0 431 Request Header Fields Too Large"});
  std::string big_head = "GET / HTTP/1.0\r\n";
  // Sixty lines of 1009 bytes each make about 60,540 bytes, with no line anywhere near the 1 MB
  // case, so the 431 comes from the block's total size.
  for (int i = 0; i < 60; ++i) big_head += "X-Big: " + std::string(1000, 'c') + "\r\n";
  cases.push_back(
      {"header block over its limit", {big_head + "\r\n"}, "HTTP/1.0 431 Request Header Fields Too Large"});
  // An empty status means no fixed answer is expected; any reply only has to begin with "HTTP/".
  cases.push_back({"binary junk", {test::RandomBytes(300000, 5)}, ""});
  // The length 13 is given explicitly because the bytes contain NULs that would otherwise end the
  // literal. The CR LF pairs complete a request whose odd target is expected to get 404.
  cases.push_back({"junk with line ends",
                   {std::string("\x01\x02 \xff\xfe\r\n\0\0\r\n\r\n", 13)},
                   "HTTP/1.0 404 Not Found"});
  StartServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpReply r;
    Serve([&] { r = Flood(port_, c.chunks); });
    EXPECT_TRUE(r.closed);
    // An empty reply is allowed, because the server may close or reset without answering.
    if (!r.raw.empty() && !c.status.empty()) {
      EXPECT_EQ(r.StatusLine(), c.status);
    } else if (!r.raw.empty()) {
      EXPECT_EQ(r.raw.substr(0, 5), "HTTP/");
    }
    // The server is still there for everybody else.
    EXPECT_EQ(Get("/").Body(), "<p>start</p>");
  }
  // WaitFor keeps the loop running until closed connections have left the server's list.
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
}

TEST_F(HttpHostileTest, SlowClientsAreClosedAfterTheTimeOutWhileOthersAreServed) {
  // A 1.5 s time-out, while the trickling clients below can keep going for up to 100 × 250 ms = 25
  // s.
  server_.RequestTimeoutMs = 1500;
  // POST bodies are accepted, and each read takes up to 256 bytes and drops them, so only the
  // time-out can end the trickling POST.
  server_.OnPostDocument = [](THttpServer*, THttpConnection*, THttpGetFlag& f) { f = hgAcceptData; };
  server_.OnPostedData = [](THttpServer*, THttpConnection* c, uint16_t) {
    char buf[256];
    c->Receive(buf, sizeof buf);
  };
  // 5 MiB, far more than the socket buffers hold, so an unread answer stalls.
  const std::string big = test::RandomBytes(5 * 1024 * 1024, 9);
  WriteDoc("big.bin", big);
  StartServer();

  // The client threads set these flags, and they are checked after Serve returns.
  std::atomic<bool> post_closed{false}, header_closed{false}, idle_closed{false}, deaf_closed{false};
  std::atomic<int> others_ok{0};
  Serve([&] {
    std::vector<std::thread> clients;
    // A POST whose body comes one byte at a time, slower than the time-out allows.
    clients.emplace_back([&] {
      int fd = test::HttpConnect(port_);
      // Promises a 100-byte body, then sends one byte roughly every 250 ms.
      test::HttpWriteAll(fd, "POST /form HTTP/1.0\r\nContent-Length: 100\r\n\r\n");
      for (int i = 0; i < 100; ++i) {
        if (!test::HttpWriteAll(fd, "x")) break;
        // When the socket becomes readable and recv returns 0 or an error, the server has closed
        // or reset the connection.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) == 1) {
          char c;
          if (::recv(fd, &c, 1, 0) <= 0) {
            post_closed = true;
            break;
          }
        }
      }
      ::close(fd);
    });
    // A header that comes one byte at a time and never ends.
    clients.emplace_back([&] {
      int fd = test::HttpConnect(port_);
      // No empty line ever follows, so the header never ends.
      test::HttpWriteAll(fd, "GET / HTTP/1.0\r\n");
      for (int i = 0; i < 100; ++i) {
        if (!test::HttpWriteAll(fd, "X")) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) == 1) {
          char c;
          if (::recv(fd, &c, 1, 0) <= 0) {
            header_closed = true;
            break;
          }
        }
      }
      ::close(fd);
    });
    // Connects and says nothing.
    clients.emplace_back([&] {
      int fd = test::HttpConnect(port_);
      bool closed = false;
      // With nothing sent, the read can only end before 20 s if the server closes; closed records
      // which happened.
      test::HttpReadAll(fd, 20000, &closed);
      idle_closed = closed;
      ::close(fd);
    });
    // Asks for a large file and never reads it: its receive window is small from
    // the handshake on and stays shut, so the answer stops moving.
    clients.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Set before connect, so the window advertised in the handshake is already small.
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        test::HttpWriteAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
        // The server's reset shows as a hang-up without reading a byte.
        pollfd p{fd, POLLRDHUP, 0};
        // Only waits, never reads. The flag is true if poll reports a hang-up or an error within
        // 20 s.
        deaf_closed = ::poll(&p, 1, 20000) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP));
      }
      ::close(fd);
    });
    // Meanwhile ordinary requests keep being answered.
    clients.emplace_back([&] {
      // Ten requests 100 ms apart overlap the time the slow clients are held, so others_ok
      // reaching 10 shows the server kept answering.
      for (int i = 0; i < 10; ++i) {
        int fd = test::HttpConnect(port_);
        test::HttpWriteAll(fd, "GET / HTTP/1.0\r\n\r\n");
        if (test::HttpReadAll(fd).find("<p>start</p>") != std::string::npos) ++others_ok;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Serve returns only after every client thread has finished.
    for (auto& t : clients) t.join();
  });
  EXPECT_TRUE(post_closed);
  EXPECT_TRUE(header_closed);
  EXPECT_TRUE(idle_closed);
  EXPECT_TRUE(deaf_closed);
  EXPECT_EQ(others_ok, 10);
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
}

TEST_F(HttpHostileTest, AClientThatResetsInTheMiddleOfAnAnswerCostsNothing) {
  const std::string big = test::RandomBytes(5 * 1024 * 1024, 3);
  WriteDoc("big.bin", big);
  StartServer();
  for (int round = 0; round < 5; ++round) {
    Serve([&] {
      int fd = test::HttpConnect(port_);
      test::HttpWriteAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
      char buf[65536];
      size_t got = 0;
      // Stops after about 200,000 of the 5 MiB, while the server is still sending.
      while (got < 200000) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // Linger on with a zero time makes close send a reset and throw away unsent data, instead of
      // a normal FIN.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);  // reset
    });
  }
  // After five aborted answers, a full fetch must still match the file byte for byte.
  THttpReply r = Get("/big.bin");
  EXPECT_EQ(test::Fingerprint(r.Body()), test::Fingerprint(big));
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
}

TEST_F(HttpHostileTest, TwoThousandConnectionsAtOnceAreAnsweredOrRefusedAndTheServerStaysBounded) {
  // 2000 connections against a cap of 200.
  server_.MaxClients = 200;
  server_.RequestTimeoutMs = 3000;
  // Peak number of open connections seen at any connect.
  int most = 0;
  // Connections that are closed already wait in the list for the loop to free
  // them; what the cap bounds are the open ones.
  server_.OnClientConnect = [&](THttpServer* s, THttpConnection*, uint16_t) {
    int open = 0;
    // Only wsConnected entries are counted, since closed connections may still be in the list.
    for (int i = 0; i < s->ClientCount(); ++i) open += s->Client(i)->State() == wsConnected;
    most = std::max(most, open);
  };
  StartServer();
  constexpr int kCount = 2000;
  std::atomic<int> ok{0}, busy{0}, closed_silently{0}, failed{0};
  Serve([&] {
    std::vector<int> fds;
    for (int i = 0; i < kCount; ++i) {
      // Non-blocking, so all 2000 connects start without waiting for each handshake.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The connect result is ignored; on a non-blocking socket it normally reports that the
      // connection is in progress.
      fds.push_back(fd);
    }
    for (int fd : fds) {
      // Back to blocking for the write and read. Polling for POLLOUT first waits until the
      // handshake has finished or failed.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20000);
      test::HttpWriteAll(fd, "GET / HTTP/1.0\r\n\r\n");
    }
    // Replies are sorted in order: not closed within 30 s counts as failed, the page as ok, a 503
    // prefix as busy, and anything else, an empty read or a reset included, as closed_silently.
    for (int fd : fds) {
      bool closed = false;
      std::string got = test::HttpReadAll(fd, 30000, &closed);
      if (!closed) {
        ++failed;
      } else if (got.find("<p>start</p>") != std::string::npos) {
        ++ok;
      } else if (got.rfind("HTTP/1.0 503", 0) == 0) {
        ++busy;
      } else {
        ++closed_silently;
      }
      ::close(fd);
    }
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(ok + busy + closed_silently, kCount);
  EXPECT_GT(ok, 0);
  EXPECT_LE(most, server_.MaxClients + 1);
  EXPECT_TRUE(WaitFor(loop_, [&] { return server_.ClientCount() == 0; }));
  // After the flood, an ordinary request is still answered.
  EXPECT_EQ(Get("/").Body(), "<p>start</p>");
}

}  // namespace
}  // namespace talvik

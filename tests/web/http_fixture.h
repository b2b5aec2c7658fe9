// A THttpServer on 127.0.0.1 (port chosen by the kernel) over a sandbox folder,
// and clients that run on a thread of their own while the test's loop serves:
// raw sockets, so a test decides every byte, and a curl/chromium runner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "support/test_util.h"
#include "web/http_server.h"

namespace talvik::test {

// Connects a blocking socket to 127.0.0.1:port; -1 on failure.
inline int HttpConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes everything, false when the peer stopped taking it.
inline bool HttpWriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes (or resets, or timeout_ms passes without a byte).
// *closed tells whether the read ended by the peer's close or reset.
inline std::string HttpReadAll(int fd, int timeout_ms = 20000, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      if (closed) *closed = false;
      return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

struct THttpReply {
  std::string raw;
  bool closed = false;
  std::string Head() const { return raw.substr(0, raw.find("\r\n\r\n") + 4); }
  std::string Body() const {
    size_t p = raw.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : raw.substr(p + 4);
  }
  std::string StatusLine() const { return raw.substr(0, raw.find("\r\n")); }
};

class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.Path() + "/root";
    ::mkdir(root_.c_str(), 0700);
    server_.DocDir = root_;
    server_.SetAddr("127.0.0.1");
    server_.SetPort("0");
  }

  void StartServer() {
    server_.Start();
    ASSERT_EQ(server_.WSocketServer().State(), wsListening);
    port_ = std::stoi(server_.WSocketServer().GetXPort());
  }

  void WriteDoc(const std::string& name, const std::string& content) {
    sandbox_.Write("root/" + name, content);
  }

  // Runs fn on a thread while the loop serves; returns once fn has returned.
  void Serve(const std::function<void()>& fn, int timeout_ms = 120000) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    WaitFor(
        loop_, [&] { return done.load(); }, timeout_ms);
    t.join();
  }

  // One request on a fresh connection; the reply is read until the server closes.
  THttpReply Exchange(const std::string& request) {
    THttpReply r;
    Serve([&] {
      int fd = HttpConnect(port_);
      if (fd < 0) return;
      HttpWriteAll(fd, request);
      r.raw = HttpReadAll(fd, 20000, &r.closed);
      ::close(fd);
    });
    return r;
  }

  THttpReply Get(const std::string& path) { return Exchange("GET " + path + " HTTP/1.0\r\n\r\n"); }

  TEventLoop loop_;
  TSandbox sandbox_;
  THttpServer server_{loop_};
  std::string root_;
  int port_ = 0;
};

}  // namespace talvik::test

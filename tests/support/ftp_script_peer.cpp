/*
 * Plays the server side of an FTP session from a fixed script of steps, so tests can drive a
 * client through exact replies, pauses, broken connections and TLS handshakes. The constructor
 * opens two loopback listeners, one for control and one for passive data, builds TLS contexts when
 * a certificate is given, and starts Run on its own thread. Run accepts one control connection,
 * walks the steps in order and stops at the first failed one, adding its message to the error
 * text. Received lines, data and errors are kept under a mutex, so the test thread can read them
 * through Commands, DataReceived and Errors while the script runs. The destructor sets stop_,
 * which the waits check, and joins the thread before freeing TLS and sockets.
 */
#include "support/ftp_script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace talvik::test {
namespace {

// Steady clock, so deadlines do not jump when the wall clock is set.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname reads it
// back into *port.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("peer: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("peer: bind/listen failed");
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

// Sets fd to -1, so a second call, such as the destructor after a Close step, does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A socket that cannot hang the peer: every blocking read or write ends after ms.
void LimitBlocking(int fd, int ms) {
  // E.g. ms = 2500 gives 2 s and 500000 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// Declared ahead because Readable uses it before its definition.
static bool WaitReadable(int fd, int64_t deadline, const std::atomic<bool>& stop);

TFtpScriptPeer::TFtpScriptPeer(std::vector<TFtpStep> script, int step_timeout_ms, const TFtpPeerTls& tls)
    : script_(std::move(script)), step_timeout_ms_(step_timeout_ms), tls_(tls) {
  // TLS contexts exist only when a certificate is given; other_ctx_ needs its own certificate as
  // well.
  if (!tls_.CertFile.empty()) {
    ctx_ = MakeServerCtx(tls_.CertFile, tls_.KeyFile);
    fresh_ctx_ = MakeServerCtx(tls_.CertFile, tls_.KeyFile);
    if (!tls_.OtherCertFile.empty()) other_ctx_ = MakeServerCtx(tls_.OtherCertFile, tls_.OtherKeyFile);
    // Their data connections resume nothing later: no tickets, whose sending
    // could meet a client that has already closed.
    for (void* c : {fresh_ctx_, other_ctx_})
      if (c) SSL_CTX_set_num_tickets(static_cast<SSL_CTX*>(c), 0);
  }
  listen_fd_ = ListenLoopback(&port_);
  pasv_fd_ = ListenLoopback(&pasv_port_);
  // Started last, so Run sees the contexts and both listeners already set.
  thread_ = std::thread([this] { Run(); });
}

TFtpScriptPeer::~TFtpScriptPeer() {
  // The waits check stop_ in slices of at most 50 ms, so the join does not hang on a silent
  // client. TLS is freed before the sockets it uses.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  EndTls(data_ssl_);
  EndTls(ctrl_ssl_);
  CloseFd(data_fd_);
  CloseFd(ctrl_fd_);
  CloseFd(pasv_fd_);
  CloseFd(listen_fd_);
  for (void* c : {ctx_, other_ctx_, fresh_ctx_}) SSL_CTX_free(static_cast<SSL_CTX*>(c));
}

// On a failed load the partly made context is freed before the throw.
void* TFtpScriptPeer::MakeServerCtx(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("peer: cannot load " + cert);
  }
  // Every context made here gets the same id context; 11 is the length of the text.
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("talvik-peer"), 11);
  // With MaxTls12 the peer offers TLS 1.2 at most.
  if (tls_.MaxTls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  return ctx;
}

// A plain connection, or -1, gives null, and callers then use plain socket calls.
void* TFtpScriptPeer::SslOf(int fd) const {
  if (fd >= 0 && fd == ctrl_fd_) return ctrl_ssl_;
  if (fd >= 0 && fd == data_fd_) return data_ssl_;
  return nullptr;
}

// Frees a connection's TLS (no close notification: the steps send it when wanted).
void TFtpScriptPeer::EndTls(void*& ssl) {
  SSL_free(static_cast<SSL*>(ssl));
  ssl = nullptr;
  ERR_clear_error();
}

bool TFtpScriptPeer::Readable(int fd, int64_t deadline) {
  auto* ssl = static_cast<SSL*>(SslOf(fd));
  // TLS may already hold decrypted bytes taken off the socket, which poll would not report.
  if (ssl && SSL_pending(ssl) > 0) return true;
  return WaitReadable(fd, deadline, stop_);
}

// Bytes from fd (through its TLS when it runs one); 0 at the end, -1 on error.
long TFtpScriptPeer::Recv(int fd, char* buf, size_t n) {
  auto* ssl = static_cast<SSL*>(SslOf(fd));
  if (!ssl) return static_cast<long>(::recv(fd, buf, n, 0));
  size_t got = 0;
  if (SSL_read_ex(ssl, buf, n, &got) == 1) return static_cast<long>(got);
  const int e = SSL_get_error(ssl, 0);
  ERR_clear_error();
  // A TLS close notification counts as 0, like a plain end of stream; any other failure gives -1.
  return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

// Returns a copy taken under the lock, so the caller keeps a snapshot while Run goes on appending.
std::vector<std::string> TFtpScriptPeer::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

std::string TFtpScriptPeer::DataReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_in_;
}

std::string TFtpScriptPeer::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

void TFtpScriptPeer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_ += what + "\n";
}

void TFtpScriptPeer::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.push_back(line);
}

// Waits until fd is readable (or the deadline / stop); true when readable.
static bool WaitReadable(int fd, int64_t deadline, const std::atomic<bool>& stop) {
  while (!stop) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
    if (r > 0) return true;
  }
  return false;
}

// A line already in the buffer is served first, since one read may bring several. The deadline
// counts from this call. CRLF is stripped and each line is recorded. An end of stream or an error
// marks the client as closed.
bool TFtpScriptPeer::ReadLine(std::string& line) {
  const int64_t deadline = NowMs() + step_timeout_ms_;
  for (;;) {
    size_t pos = inbuf_.find("\r\n");
    if (pos != std::string::npos) {
      line = inbuf_.substr(0, pos);
      inbuf_.erase(0, pos + 2);
      Record(line);
      return true;
    }
    if (!Readable(ctrl_fd_, deadline)) return false;
    char buf[4096];
    const long n = Recv(ctrl_fd_, buf, sizeof buf);
    if (n <= 0) {
      client_closed_ = true;
      return false;
    }
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

// Loops until every byte is out. MSG_NOSIGNAL turns a write to a closed socket into an error
// return instead of SIGPIPE ending the test process.
bool TFtpScriptPeer::SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  if (auto* ssl = static_cast<SSL*>(SslOf(fd))) {
    while (off < bytes.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl, bytes.data() + off, bytes.size() - off, &n) != 1) {
        ERR_clear_error();
        return false;
      }
      off += n;
    }
    return true;
  }
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void TFtpScriptPeer::Run() {
  // The client gets one step timeout to connect.
  if (!WaitReadable(listen_fd_, NowMs() + step_timeout_ms_, stop_)) {
    Fail("no control connection");
    return;
  }
  ctrl_fd_ = ::accept(listen_fd_, nullptr, nullptr);
  if (ctrl_fd_ < 0) {
    Fail("accept failed");
    return;
  }
  // Bounds the blocking calls on this socket, the TLS handshake among them, to one step timeout.
  LimitBlocking(ctrl_fd_, step_timeout_ms_);
  for (size_t i = 0; i < script_.size() && !stop_; ++i) {
    const TFtpStep& s = script_[i];
    const std::string where = "step " + std::to_string(i) + ": ";
    std::string line;
    switch (s.kind) {
      case TFtpStep::Expect:
        // Each failure ends Run; later steps never run and finished_ stays false.
        if (!ReadLine(line)) return Fail(where + "expected '" + s.text + "', got nothing");
        if (line != s.text) return Fail(where + "expected '" + s.text + "', got '" + line + "'");
        break;
      case TFtpStep::ExpectPrefix:
        if (!ReadLine(line)) return Fail(where + "expected '" + s.text + "...', got nothing");
        // rfind at position 0 is a prefix test.
        if (line.rfind(s.text, 0) != 0)
          return Fail(where + "expected '" + s.text + "...', got '" + line + "'");
        break;
      case TFtpStep::ExpectPort: {
        if (!ReadLine(line)) return Fail(where + "expected PORT, got nothing");
        unsigned a, b, c, d, h, l;
        if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &h, &l) != 6)
          return Fail(where + "expected PORT, got '" + line + "'");
        port_addr_ =
            std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
        port_port_ = static_cast<int>(h * 256 + l);
        break;
      }
      case TFtpStep::Send: {
        std::string bytes = s.text;
        // {pasvport} becomes "156,64" for passive port 40000, since 156 × 256 + 64 = 40000. {pasv}
        // also puts the loopback address in front. Only the first of each is replaced.
        size_t p = bytes.find("{pasv}");
        size_t q = bytes.find("{pasvport}");
        if (q != std::string::npos)
          bytes.replace(q, 10, std::to_string(pasv_port_ / 256) + "," + std::to_string(pasv_port_ % 256));
        // Searched again because the replacement above moves the text after it.
        p = bytes.find("{pasv}");
        if (p != std::string::npos)
          bytes.replace(
              p, 6, "127,0,0,1," + std::to_string(pasv_port_ / 256) + "," + std::to_string(pasv_port_ % 256));
        if (!SendAll(ctrl_fd_, bytes)) return Fail(where + "send failed");
        break;
      }
      case TFtpStep::Pause:
        // Checks stop_ every 5 ms, so a long pause does not hold up the destructor.
        for (int64_t end = NowMs() + s.ms; NowMs() < end && !stop_;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      // Close ends the script at once, without the drain; CloseControl goes on with the later
      // steps.
      case TFtpStep::Close:
        CloseFd(ctrl_fd_);
        finished_ = true;
        return;
      case TFtpStep::CloseControl:
        CloseFd(ctrl_fd_);
        break;
      case TFtpStep::Stall: {
        // Without a time of its own the step lasts one step timeout. It records what arrives,
        // answers nothing and ends early when the client closes.
        const int64_t end = NowMs() + (s.ms > 0 ? s.ms : step_timeout_ms_);
        while (!stop_ && NowMs() < end) {
          if (Readable(ctrl_fd_, std::min(end, NowMs() + 50))) {
            char buf[4096];
            const long n = Recv(ctrl_fd_, buf, sizeof buf);
            if (n <= 0) {
              client_closed_ = true;
              break;
            }
            inbuf_.append(buf, static_cast<size_t>(n));
            for (size_t pos; (pos = inbuf_.find("\r\n")) != std::string::npos;) {
              Record(inbuf_.substr(0, pos));
              inbuf_.erase(0, pos + 2);
            }
          }
        }
        break;
      }
      case TFtpStep::DataOpen: {
        // Any earlier data connection is dropped first, so one step never sees the data of
        // another.
        EndTls(data_ssl_);
        CloseFd(data_fd_);
        if (port_port_ != 0) {
          data_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in sin{};
          sin.sin_family = AF_INET;
          sin.sin_port = htons(static_cast<uint16_t>(port_port_));
          ::inet_pton(AF_INET, port_addr_.c_str(), &sin.sin_addr);
          if (::connect(data_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
            return Fail(where + "connect to PORT address failed");
        } else {
          if (!WaitReadable(pasv_fd_, NowMs() + step_timeout_ms_, stop_))
            return Fail(where + "no passive data connection");
          data_fd_ = ::accept(pasv_fd_, nullptr, nullptr);
          if (data_fd_ < 0) return Fail(where + "accept of data connection failed");
        }
        LimitBlocking(data_fd_, step_timeout_ms_);
        break;
      }
      // Connects to the client's PORT address from the local address in s.text. foreign_rejected_
      // counts a refused connect, or a client that closes without sending within s.ms.
      case TFtpStep::DataOpenFrom: {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, s.text.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          ::close(fd);
          return Fail(where + "bind to " + s.text + " failed");
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port_port_));
        ::inet_pton(AF_INET, port_addr_.c_str(), &sin.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
          ++foreign_rejected_;
        } else {
          // The client must close this connection without reading or writing.
          ::send(fd, "intruder\r\n", 10, MSG_NOSIGNAL);
          if (WaitReadable(fd, NowMs() + s.ms, stop_)) {
            char buf[64];
            // An end or a reset counts as rejected; data from the client, or silence until s.ms,
            // does not.
            if (::recv(fd, buf, sizeof buf, 0) <= 0) ++foreign_rejected_;
          }
        }
        ::close(fd);
        break;
      }
      case TFtpStep::DataSend:
        if (data_fd_ < 0 || !SendAll(data_fd_, s.text)) return Fail(where + "data send failed");
        break;
      case TFtpStep::DataRecv: {
        if (data_fd_ < 0) return Fail(where + "no data connection");
        // One deadline for the whole transfer, which ends only when the client closes the data
        // connection.
        const int64_t deadline = NowMs() + step_timeout_ms_;
        for (;;) {
          if (!Readable(data_fd_, deadline)) return Fail(where + "data not closed by client");
          char buf[65536];
          const long n = Recv(data_fd_, buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard<std::mutex> lock(mu_);
          data_in_.append(buf, static_cast<size_t>(n));
        }
        // Sends the TLS close notification before the TLS is freed; the result is not checked.
        if (data_ssl_) SSL_shutdown(static_cast<SSL*>(data_ssl_));
        EndTls(data_ssl_);
        CloseFd(data_fd_);
        break;
      }
      case TFtpStep::DataClose:
        if (data_ssl_) SSL_shutdown(static_cast<SSL*>(data_ssl_));
        EndTls(data_ssl_);
        CloseFd(data_fd_);
        break;
      case TFtpStep::DataReset:
        if (data_fd_ >= 0) {
          // A zero linger time makes the close send a reset instead of a normal end.
          linger lg{1, 0};
          ::setsockopt(data_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        EndTls(data_ssl_);
        CloseFd(data_fd_);
        break;
      case TFtpStep::TlsAccept:
      case TFtpStep::DataTlsAccept: {
        const bool data = s.kind == TFtpStep::DataTlsAccept;
        // The control connection always uses ctx_. Data uses ctx_ for an empty text, other_ctx_
        // for "other" and fresh_ctx_ for any other text.
        void* ctx = !data || s.text.empty() ? ctx_ : s.text == "other" ? other_ctx_ : fresh_ctx_;
        const int fd = data ? data_fd_ : ctrl_fd_;
        if (!ctx || fd < 0) return Fail(where + "no TLS context or no connection");
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          ERR_clear_error();
          SSL_free(ssl);
          return Fail(where + "TLS handshake failed");
        }
        if (data) {
          data_ssl_ = ssl;
          // Counts data handshakes that resumed an earlier session.
          if (SSL_session_reused(ssl)) ++data_resumed_;
        } else {
          ctrl_ssl_ = ssl;
        }
        break;
      }
      case TFtpStep::DataTlsRenegotiate: {
        auto* ssl = static_cast<SSL*>(data_ssl_);
        // Renegotiation does not exist in TLS 1.3, so this step needs a TLS 1.2 session, e.g.
        // through MaxTls12.
        if (!ssl || SSL_renegotiate(ssl) != 1) return Fail(where + "no renegotiation possible");
        SSL_do_handshake(ssl);  // sends the hello request
        ERR_clear_error();
        break;
      }
      case TFtpStep::DataRecvSome: {
        if (data_fd_ < 0) return Fail(where + "no data connection");
        const int64_t end = NowMs() + s.ms;
        bool got_some = false;
        // Waits up to s.ms for the first bytes, then only while more come within 50 ms of each
        // other. The connection stays open.
        while (Readable(data_fd_, got_some ? NowMs() + 50 : end)) {
          char buf[65536];
          const long n = Recv(data_fd_, buf, sizeof buf);
          if (n <= 0) break;
          got_some = true;
          std::lock_guard<std::mutex> lock(mu_);
          data_in_.append(buf, static_cast<size_t>(n));
        }
        if (!got_some) return Fail(where + "nothing on the data connection");
        break;
      }
      case TFtpStep::DataQuiet: {
        if (data_fd_ < 0) return Fail(where + "no data connection");
        pollfd p{data_fd_, POLLIN, 0};
        // Anything readable within s.ms, an end of stream too, fails the step; nothing is read.
        if (::poll(&p, 1, s.ms) != 0) return Fail(where + "the client sent on the data connection too early");
        break;
      }
    }
  }
  // Only reached when every step has passed.
  finished_ = true;
  DrainAfterScript();
}

// After the table: record whatever else the client sends, answer nothing.
void TFtpScriptPeer::DrainAfterScript() {
  // Skipped when a CloseControl step already closed the control connection. A partial line without
  // CRLF stays in inbuf_ and is not recorded.
  while (!stop_ && ctrl_fd_ >= 0) {
    if (!Readable(ctrl_fd_, NowMs() + 50)) continue;
    char buf[4096];
    const long n = Recv(ctrl_fd_, buf, sizeof buf);
    if (n <= 0) {
      client_closed_ = true;
      return;
    }
    inbuf_.append(buf, static_cast<size_t>(n));
    for (size_t pos; (pos = inbuf_.find("\r\n")) != std::string::npos;) {
      Record(inbuf_.substr(0, pos));
      inbuf_.erase(0, pos + 2);
    }
  }
}

}  // namespace talvik::test

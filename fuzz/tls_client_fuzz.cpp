// libFuzzer target: the socket's TLS layer as a client on our event loop.
//
// The first byte picks the mode and the client's options:
//   bit 0 clear: raw. A loopback peer answers every read of the client's bytes
//     with the next chunk of the input ("@@" between them) as the server's bytes:
//     handshake records, alerts, anything; behind the last chunk it closes.
//   bit 0 set: a real handshake with an OpenSSL server in this process (a
//     self-signed certificate made once per process), then the server runs the
//     chunks as steps, one per turn of the loop; a step's first byte says what it
//     does with the rest: application data, raw bytes into the stream (records
//     of its own making), its close notification, a key update (TLS 1.3) or a
//     renegotiation request (TLS 1.2), a read of what the client sent, or a cut of
//     the connection. After the last step it closes.
//   bit 1: the server speaks TLS 1.2 at most.
//   bit 2: the client refuses the certificate (OnTlsVerify).
//   bit 3: the client reads in line mode.
//   bit 4: the client closes itself after the first data it reads.
//   bit 5: the client pauses on data and resumes one turn later.
//
// Checked: the connect ends with exactly one OnSessionConnected; a failure
// comes with a text and ends in the close; the socket always ends closed (no
// hang); nothing is handed out before the handshake went through; no exception
// escapes.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "net/wsocket.h"

namespace {

using namespace talvik;

constexpr int64_t kBudgetMs = 2000;

// The server's certificate and key, made once and kept in memory.
struct TServerCtx {
  SSL_CTX* tls13 = nullptr;
  SSL_CTX* tls12 = nullptr;

  TServerCtx() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) std::abort();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();
    for (SSL_CTX** ctx : {&tls13, &tls12}) {
      *ctx = SSL_CTX_new(TLS_server_method());
      if (!*ctx || SSL_CTX_use_certificate(*ctx, cert) != 1 || SSL_CTX_use_PrivateKey(*ctx, key) != 1)
        std::abort();
      SSL_CTX_set_min_proto_version(*ctx, TLS1_2_VERSION);
      SSL_CTX_set_mode(*ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      // No tickets and no session cache: each connection does the full
      // handshake, and nothing piles up from one input to the next.
      SSL_CTX_set_num_tickets(*ctx, 0);
      SSL_CTX_set_options(*ctx, SSL_OP_NO_TICKET);
      SSL_CTX_set_session_cache_mode(*ctx, SSL_SESS_CACHE_OFF);
    }
    SSL_CTX_set_max_proto_version(tls12, TLS1_2_VERSION);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

const TServerCtx& ServerCtx() {
  static const TServerCtx* const ctx = new TServerCtx();  // kept for the process
  return *ctx;
}

const std::shared_ptr<TTlsContext>& ClientCtx() {
  static const auto* const ctx = new std::shared_ptr<TTlsContext>(std::make_shared<TTlsContext>());
  return *ctx;
}

// The in-process TLS server for one client, driven from the loop.
class TTlsServer {
 public:
  TTlsServer(TEventLoop& loop, SSL_CTX* ctx, std::vector<std::string> steps)
      : loop_(loop), ctx_(ctx), steps_(std::move(steps)) {
    loop_.Watch(listener_.Fd(), EPOLLIN, [this](uint32_t) { OnAccept(); });
  }
  ~TTlsServer() { Close(); }
  TTlsServer(const TTlsServer&) = delete;
  TTlsServer& operator=(const TTlsServer&) = delete;

  uint16_t Port() const { return listener_.Port(); }

  // One step of the script after the handshake; the close after the last one.
  void Step() {
    if (!ssl_ || !handshake_done_) return;
    if (next_ >= steps_.size()) {
      SSL_shutdown(ssl_);
      Close();
      return;
    }
    const std::string& s = steps_[next_++];
    const uint8_t op = s.empty() ? 0 : static_cast<uint8_t>(s[0]);
    const std::string rest = s.empty() ? std::string() : s.substr(1);
    ERR_clear_error();
    switch (op % 7) {
      case 0:  // application data
        if (!rest.empty()) SSL_write(ssl_, rest.data(), static_cast<int>(rest.size()));
        break;
      case 1:  // raw bytes into the stream
        if (!rest.empty()) (void)::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        break;
      case 2:  // the close notification, the connection stays
        SSL_shutdown(ssl_);
        break;
      case 3:  // new keys (TLS 1.3) or a new handshake (TLS 1.2)
        if (SSL_version(ssl_) == TLS1_3_VERSION) {
          SSL_key_update(ssl_, (op & 0x80) ? SSL_KEY_UPDATE_NOT_REQUESTED : SSL_KEY_UPDATE_REQUESTED);
        } else {
          SSL_renegotiate(ssl_);
        }
        SSL_do_handshake(ssl_);
        break;
      case 4:  // what the client sent
        Drain();
        break;
      case 5:  // a cut: the connection ends without a close notification
        Close();
        break;
      default:  // application data, then raw bytes (a record cut in the middle)
        if (!rest.empty()) {
          SSL_write(ssl_, rest.data(), static_cast<int>(rest.size()));
          (void)::send(fd_, rest.data(), rest.size() / 2, MSG_NOSIGNAL);
        }
        break;
    }
    ERR_clear_error();
  }

  bool Closed() const { return closed_; }

  void Close() {
    if (fd_ >= 0) {
      loop_.Unwatch(fd_);
      ::close(fd_);
      fd_ = -1;
    }
    if (listener_.Fd() >= 0) loop_.Unwatch(listener_.Fd());
    listener_.Close();
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    closed_ = true;
  }

 private:
  void OnAccept() {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    if (fd_ >= 0 || closed_) {
      ::close(fd);
      return;
    }
    fd_ = fd;
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) std::abort();
    SSL_set_accept_state(ssl_);
    loop_.Watch(fd_, EPOLLIN, [this](uint32_t) { OnReadable(); });
  }

  void OnReadable() {
    if (!ssl_) return;
    ERR_clear_error();
    if (!handshake_done_) {
      const int rc = SSL_do_handshake(ssl_);
      if (rc == 1) {
        handshake_done_ = true;
      } else {
        const int e = SSL_get_error(ssl_, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) Close();
      }
      ERR_clear_error();
      return;
    }
    Drain();
  }

  // Reads and drops what the client sent; its end or a failure closes.
  void Drain() {
    if (!ssl_) return;
    char buf[4096];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) continue;
      const int e = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) Close();
      return;
    }
  }

  TEventLoop& loop_;
  SSL_CTX* ctx_;
  std::vector<std::string> steps_;
  fuzz::TListener listener_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
  bool closed_ = false;
  size_t next_ = 0;

 public:
  bool HandshakeDone() const { return handshake_done_; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ServerCtx();
  (void)ClientCtx();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const uint8_t flags = fuzz::TakeByte(in);
  const bool with_server = flags & 1;
  std::vector<std::string> chunks = fuzz::Chunks(in, 24);

  TEventLoop loop;
  std::unique_ptr<fuzz::TScriptPeer> raw;
  std::unique_ptr<TTlsServer> server;
  uint16_t port = 0;
  if (with_server) {
    server = std::make_unique<TTlsServer>(loop, (flags & 2) ? ServerCtx().tls12 : ServerCtx().tls13,
                                          std::move(chunks));
    port = server->Port();
  } else {
    raw = std::make_unique<fuzz::TScriptPeer>(loop, std::move(chunks), false);
    port = raw->Port();
  }

  int connected = 0;
  uint16_t connect_error = 0;
  int closed = 0;
  uint16_t close_error = 0;
  bool data_before_tls = false;
  std::string data;
  {
    TWSocket s(loop);
    s.TlsContext = ClientCtx();
    s.TlsOnConnect = true;
    s.TlsServerName = "localhost";
    s.OnTlsVerify = [&](TCustomWSocket*, const TTlsCertInfo& cert, bool& accept) {
      if (cert.Sha256.empty()) __builtin_trap();
      accept = !(flags & 4);
    };
    s.OnSessionConnected = [&](TCustomWSocket* sock, uint16_t e) {
      ++connected;
      connect_error = e;
      if (e == 0) {
        if (!s.TlsActive()) __builtin_trap();
        sock->SendStr("PING\r\n");
      }
    };
    s.OnSessionClosed = [&](TCustomWSocket*, uint16_t e) {
      ++closed;
      close_error = e;
    };
    s.OnDataAvailable = [&](TCustomWSocket* sock, uint16_t) {
      if (!s.TlsActive() && connected == 0) data_before_tls = true;
      const std::string got = sock->ReceiveStr();
      data += got;
      if ((flags & 0x10) && !got.empty()) sock->Close();
      if ((flags & 0x20) && !got.empty()) {
        sock->Pause();
        loop.Post([&s] { s.Resume(); });
      }
    };
    if (flags & 8) s.SetLineMode(true);
    s.SetAddr("127.0.0.1");
    s.SetPort(std::to_string(port));
    s.Connect();

    // Whenever nothing is ready the peer takes its next step: the raw peer
    // sends its next chunk, the server runs its next step.
    const int64_t deadline = TEventLoop::TickMs() + kBudgetMs;
    while (closed == 0) {
      if (TEventLoop::TickMs() > deadline) __builtin_trap();
      if (loop.ProcessReady() > 0) continue;
      // Everything runs in this thread: a peer with steps left need not wait.
      bool more = false;
      if (server) {
        server->Step();
        more = server->HandshakeDone() && !server->Closed();
      } else {
        raw->Advance();
        more = !raw->Finished();
      }
      loop.Pump(more ? 0 : 1);
    }
    // Whatever is still posted runs; the socket stays closed.
    for (int i = 0; i < 3; ++i) loop.ProcessReady();
    // TALVIK_FUZZ_TRACE=1 shows how it ended (for looking at a finding).
    if (std::getenv("TALVIK_FUZZ_TRACE")) {
      std::fprintf(
          stderr, "connected %d (%u), closed %d (%u), %zu bytes, %s %s: %s\n", connected, connect_error,
          closed, close_error, data.size(), s.TlsVersion().c_str(),
          server ? (server->HandshakeDone() ? "server handshake done" : "no server handshake") : "raw",
          s.TlsErrorText().c_str());
    }
    if (closed != 1 || connected != 1) __builtin_trap();
    if (s.State() != wsClosed) __builtin_trap();
    if (data_before_tls) __builtin_trap();
    // A failed connect is closed with its code and says why.
    if (connect_error != 0) {
      if (close_error == 0 && connect_error != 0) __builtin_trap();
      if (connect_error >= WSATLS_HANDSHAKE && connect_error <= WSATLS_CLOSED && s.TlsErrorText().empty())
        __builtin_trap();
      if (!data.empty()) __builtin_trap();
    }
    if (close_error == WSATLS_PROTOCOL && s.TlsErrorText().empty()) __builtin_trap();
    if ((flags & 4) && connect_error == 0) __builtin_trap();
  }
  if (loop.UncaughtExceptions() != 0) __builtin_trap();
  return 0;
}

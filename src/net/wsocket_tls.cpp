// TLS on top of the connection, client side: the layer between SOCKS and line
// mode.
//
// OpenSSL talks to the network through a BIO of our own that reads and writes
// with the layer below (so bytes the SOCKS layer holds from behind the proxy's
// reply are read first, and nothing bypasses the socket's bookkeeping). The
// socket stays non-blocking: a handshake step or a read that needs more bytes
// ends with "would block" and continues on the next readiness report; a write
// that cannot go out leaves its bytes at the front of the send queue, which is
// offered again, unchanged or longer, on the next writable report.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "net/wsocket.h"
#include "net/wsocket_internal.h"

namespace talvik {

using namespace wsocket_internal;

namespace {

// The text of the first queued OpenSSL error (its reason), or Fallback; clears the queue.
std::string OpenSslReason(const std::string& Fallback) {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    text = r ? r : "error " + std::to_string(ERR_GET_REASON(e));
  }
  ERR_clear_error();
  return text.empty() ? Fallback : text;
}

std::string NameText(const X509_NAME* Name) {
  if (!Name) return {};
  BIO* b = BIO_new(BIO_s_mem());
  if (!b) return {};
  X509_NAME_print_ex(b, Name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return s;
}

std::string TimeText(const ASN1_TIME* T) {
  tm t{};
  if (!T || ASN1_TIME_to_tm(T, &t) != 1) return {};
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  return buf;
}

TTlsCertInfo CertInfo(X509* Cert) {
  TTlsCertInfo info;
  if (!Cert) return info;
  info.Subject = NameText(X509_get_subject_name(Cert));
  info.Issuer = NameText(X509_get_issuer_name(Cert));
  info.NotBefore = TimeText(X509_get0_notBefore(Cert));
  info.NotAfter = TimeText(X509_get0_notAfter(Cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(Cert, EVP_sha256(), md, &len) == 1) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; ++i) {
      if (i) info.Sha256 += ':';
      info.Sha256 += kHex[md[i] >> 4];
      info.Sha256 += kHex[md[i] & 15];
    }
  }
  BIO* b = BIO_new(BIO_s_mem());
  if (b && PEM_write_bio_X509(b, Cert) == 1) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    if (p && n > 0) info.Pem.assign(p, static_cast<size_t>(n));
  }
  BIO_free(b);
  return info;
}

bool IsAddress(const std::string& Host) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, Host.c_str(), &a4) == 1 || inet_pton(AF_INET6, Host.c_str(), &a6) == 1;
}

}  // namespace

// The BIO between OpenSSL and the layer below: its data pointer is the socket.
struct TTlsBio {
  static int Write(BIO* B, const char* Data, int Len) {
    auto* s = static_cast<TCustomSslWSocket*>(BIO_get_data(B));
    BIO_clear_retry_flags(B);
    if (!s || s->hsocket_ == INVALID_SOCKET) return -1;
    const int n = s->RealSend(Data, Len);
    if (n < 0 && s->last_error_ == WSAEWOULDBLOCK) {
      s->last_error_ = 0;
      BIO_set_retry_write(B);
    }
    return n;
  }
  static int Read(BIO* B, char* Data, int Len) {
    auto* s = static_cast<TCustomSslWSocket*>(BIO_get_data(B));
    BIO_clear_retry_flags(B);
    if (!s || s->hsocket_ == INVALID_SOCKET) return -1;
    const int n = s->TCustomSocksWSocket::DoRecv(Data, Len, 0);
    if (n < 0 && s->last_error_ == WSAEWOULDBLOCK) {
      s->last_error_ = 0;
      BIO_set_retry_read(B);
    }
    return n;
  }
  static long Ctrl(BIO*, int Cmd, long, void*) { return Cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* B) {
    BIO_set_init(B, 1);
    return 1;
  }
};

// ====================================================================== TTlsContext

TTlsContext::TTlsContext(std::string CaFile) : ca_file_(std::move(CaFile)) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  bio_method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talvik socket");
  if (!ctx_ || !bio_method_) {
    error_ = "TLS context: " + OpenSslReason("out of memory");
    return;
  }
  BIO_meth_set_write(bio_method_, &TTlsBio::Write);
  BIO_meth_set_read(bio_method_, &TTlsBio::Read);
  BIO_meth_set_ctrl(bio_method_, &TTlsBio::Ctrl);
  BIO_meth_set_create(bio_method_, &TTlsBio::Create);
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The verification runs and its outcome is kept, but the decision is ours
  // (after the handshake, before any byte of the user's).
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(ctx_, 20);
  // Sessions are handed out explicitly (TlsExportSession), not cached here.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) ERR_clear_error();
  if (!ca_file_.empty() && SSL_CTX_load_verify_locations(ctx_, ca_file_.c_str(), nullptr) != 1) {
    error_ = "cannot read the trusted certificates in " + ca_file_ + ": " + OpenSslReason("unreadable");
  }
}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(ctx_);
  BIO_meth_free(bio_method_);
}

// ====================================================================== TCustomSslWSocket

TCustomSslWSocket::~TCustomSslWSocket() {
  FreeTls();
}

void TCustomSslWSocket::FreeTls() {
  if (ssl_) {
    // The BIO must not reach a socket that is gone.
    BIO* b = SSL_get_rbio(ssl_);
    if (b) BIO_set_data(b, nullptr);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  tls_state_ = tlsOff;
  layer_wants_write_ = false;
  fatal_posted_ = false;
}

void TCustomSslWSocket::Connect() {
  close_notify_rcvd_ = false;
  if (hsocket_ == INVALID_SOCKET || state_ == wsClosed) FreeTls();
  TCustomSocksWSocket::Connect();
}

void TCustomSslWSocket::Dup(TSocket NewHandle) {
  close_notify_rcvd_ = false;
  FreeTls();
  TCustomSocksWSocket::Dup(NewHandle);
}

bool TCustomSslWSocket::SocksTransparent() const {
  return TCustomSocksWSocket::SocksTransparent() && tls_state_ != tlsHandshake && tls_state_ != tlsVerify;
}

std::string TCustomSslWSocket::TlsVersion() const {
  return ssl_ && tls_state_ == tlsOn ? SSL_get_version(ssl_) : "";
}

std::string TCustomSslWSocket::TlsCipher() const {
  if (!ssl_ || tls_state_ != tlsOn) return {};
  const char* n = SSL_get_cipher_name(ssl_);
  return n ? n : "";
}

bool TCustomSslWSocket::TlsSessionReused() const {
  return ssl_ && SSL_session_reused(ssl_) == 1;
}

std::string TCustomSslWSocket::TlsExportSession() const {
  if (!ssl_ || tls_state_ != tlsOn) return {};
  SSL_SESSION* s = SSL_get1_session(ssl_);
  if (!s) return {};
  std::string out;
  if (SSL_SESSION_is_resumable(s)) {
    const int len = i2d_SSL_SESSION(s, nullptr);
    if (len > 0) {
      out.resize(static_cast<size_t>(len));
      auto* p = reinterpret_cast<unsigned char*>(out.data());
      if (i2d_SSL_SESSION(s, &p) != len) out.clear();
    }
  }
  SSL_SESSION_free(s);
  return out;
}

void TCustomSslWSocket::TriggerTlsDone(uint16_t Error) {
  if (OnTlsDone) OnTlsDone(this, Error);
}

// ---------------------------------------------------------------- handshake

void TCustomSslWSocket::TriggerSessionConnected(uint16_t Error) {
  // The connection to a proxy is not ours yet; a failed one is reported as it is.
  if (Error != 0 || !TlsOnConnect || !TCustomSocksWSocket::SocksTransparent() || tls_state_ != tlsOff) {
    TCustomSocksWSocket::TriggerSessionConnected(Error);
    return;
  }
  if (BeginHandshake(true)) DriveHandshake();
}

bool TCustomSslWSocket::StartTls() {
  if (state_ != wsConnected || hsocket_ == INVALID_SOCKET || tls_state_ != tlsOff ||
      sock_type_ != SOCK_STREAM || !TCustomSocksWSocket::SocksTransparent()) {
    return false;
  }
  if (BeginHandshake(false)) {
    // The first step runs from the loop, so OnTlsDone never comes inside StartTls.
    PostForConnection([this] {
      if (tls_state_ == tlsHandshake) DriveHandshake();
    });
  }
  return true;
}

bool TCustomSslWSocket::BeginHandshake(bool FromConnect) {
  from_connect_ = FromConnect;
  close_notify_rcvd_ = false;
  tls_error_text_.clear();
  peer_cert_ = TTlsCertInfo{};
  if (!TlsContext) TlsContext = std::make_shared<TTlsContext>();
  if (!TlsContext->Error().empty()) {
    tls_state_ = tlsHandshake;  // so the failure is reported the handshake's way
    TlsFailed(WSATLS_HANDSHAKE, TlsContext->Error());
    return false;
  }
  FreeTls();
  ERR_clear_error();
  ssl_ = SSL_new(TlsContext->Ctx());
  BIO* bio = ssl_ ? BIO_new(TlsContext->BioMethod()) : nullptr;
  tls_state_ = tlsHandshake;
  if (!bio) {
    TlsFailed(WSATLS_HANDSHAKE, OpenSslReason("out of memory"));
    return false;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  const std::string host = Trim(TlsServerName.empty() ? addr_ : TlsServerName);
  peer_cert_.Host = host;
  if (!host.empty()) {
    if (IsAddress(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
  }
  if (!TlsSessionData.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(TlsSessionData.data());
    SSL_SESSION* s = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(TlsSessionData.size()));
    if (s) {
      SSL_set_session(ssl_, s);
      SSL_SESSION_free(s);
    }
    ERR_clear_error();
  }
  SSL_set_connect_state(ssl_);
  return true;
}

void TCustomSslWSocket::DriveHandshake() {
  if (tls_state_ != tlsHandshake || !ssl_) return;
  ERR_clear_error();
  last_error_ = 0;
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    layer_wants_write_ = false;
    HandshakeFinished();
    return;
  }
  const int e = SSL_get_error(ssl_, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    const bool want_write = e == SSL_ERROR_WANT_WRITE;
    if (want_write != layer_wants_write_) {
      layer_wants_write_ = want_write;
      UpdateWatchMask();
    }
    last_read_short_ = true;  // nothing more to read this turn
    return;
  }
  if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
    const int code = last_error_;
    const std::string reason = OpenSslReason("");
    if (code != 0 && code != WSAEWOULDBLOCK) {
      TlsFailed(code, "network error during the TLS handshake: " + WSocketErrorDesc(code));
    } else {
      TlsFailed(WSATLS_CLOSED, "the server closed the connection during the TLS handshake" +
                                   (reason.empty() ? std::string() : " (" + reason + ")"));
    }
    return;
  }
  TlsFailed(WSATLS_HANDSHAKE, "TLS handshake failed: " + OpenSslReason("protocol error"));
}

void TCustomSslWSocket::HandshakeFinished() {
  const long verify = SSL_get_verify_result(ssl_);
  X509* cert = SSL_get1_peer_certificate(ssl_);
  const std::string host = peer_cert_.Host;
  peer_cert_ = CertInfo(cert);
  peer_cert_.Host = host;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  peer_cert_.ChainLength = chain ? sk_X509_num(chain) : 0;
  X509_free(cert);
  peer_cert_.VerifyCode = cert ? verify : X509_V_ERR_UNSPECIFIED;
  if (peer_cert_.VerifyCode != X509_V_OK) {
    peer_cert_.VerifyText = cert ? X509_verify_cert_error_string(verify) : "the server sent no certificate";
  }
  bool accept = cert && verify == X509_V_OK;
  if (OnTlsVerify && cert) {
    // The handler may pump the loop (a window): the socket hears nothing meanwhile.
    tls_state_ = tlsVerify;
    const bool was_paused = paused_;
    TCustomWSocket::Pause();
    const std::weak_ptr<void> alive = guard_.Token();
    const uint64_t conn = connection_;
    OnTlsVerify(this, peer_cert_, accept);
    if (alive.expired() || connection_ != conn || hsocket_ == INVALID_SOCKET) return;
    if (!was_paused) TCustomWSocket::Resume();
  }
  if (!accept) {
    tls_state_ = tlsHandshake;
    TlsFailed(WSATLS_CERTIFICATE,
              "the server's certificate was not accepted: " +
                  (peer_cert_.VerifyText.empty() ? std::string("refused") : peer_cert_.VerifyText));
    return;
  }
  tls_state_ = tlsOn;
  const uint64_t conn = connection_;
  if (from_connect_) {
    TCustomSocksWSocket::TriggerSessionConnected(0);
  } else {
    TriggerTlsDone(0);
  }
  // Application data that came with the end of the handshake.
  if (connection_ == conn && hsocket_ != INVALID_SOCKET && tls_state_ == tlsOn && !paused_ &&
      (LayerBuffered() || NetworkRcvdCount() > 0)) {
    PostForConnection([this] {
      if (hsocket_ != INVALID_SOCKET && !paused_ && tls_state_ == tlsOn)
        ReceiveLoop(0, ComponentOptions, true);
    });
  }
}

void TCustomSslWSocket::TlsFailed(int Code, const std::string& Text) {
  tls_error_text_ = Text;
  last_error_ = Code;
  const TTlsState was = tls_state_;
  layer_wants_write_ = false;
  const uint64_t conn = connection_;
  const std::weak_ptr<void> alive = guard_.Token();
  if (was == tlsHandshake || was == tlsVerify) {
    tls_state_ = tlsOff;
    if (from_connect_) {
      TCustomSocksWSocket::TriggerSessionConnected(static_cast<uint16_t>(Code));
    } else {
      TriggerTlsDone(static_cast<uint16_t>(Code));
    }
    if (alive.expired() || connection_ != conn || hsocket_ == INVALID_SOCKET || state_ == wsClosed) return;
    last_error_ = Code;
    InternalClose(false, static_cast<uint16_t>(Code));
    return;
  }
  // After the handshake: the connection is no use any more; it closes from
  // the loop, so the reader that met the failure returns first.
  if (fatal_posted_) return;
  fatal_posted_ = true;
  PostForConnection([this, Code] {
    if (hsocket_ == INVALID_SOCKET || state_ == wsClosed) return;
    last_error_ = Code;
    InternalClose(false, static_cast<uint16_t>(Code));
  });
}

// ---------------------------------------------------------------- notifications

void TCustomSslWSocket::ProcessNotification(uint32_t Events, uint16_t Error) {
  if (tls_state_ == tlsHandshake && layer_wants_write_ && (Events & evWrite) && !(Events & evRead)) {
    DriveHandshake();
    return;
  }
  if (tls_state_ == tlsOn && layer_wants_write_ && (Events & evWrite)) {
    // A read stopped for want of a write: read again now.
    layer_wants_write_ = false;
    UpdateWatchMask();
    Events |= evRead;
  }
  TCustomSocksWSocket::ProcessNotification(Events, Error);
}

bool TCustomSslWSocket::TriggerDataAvailable(uint16_t Error) {
  if (tls_state_ == tlsOff || !TCustomSocksWSocket::SocksTransparent()) {
    return TCustomSocksWSocket::TriggerDataAvailable(Error);
  }
  if (tls_state_ == tlsHandshake) {
    DriveHandshake();
    return true;
  }
  if (tls_state_ == tlsVerify) {
    last_read_short_ = true;
    return true;
  }
  return TCustomSocksWSocket::TriggerDataAvailable(Error);
}

void TCustomSslWSocket::Resume() {
  TCustomSocksWSocket::Resume();
  if (LayerBuffered() && receive_posted_for_ != connection_) {
    receive_posted_for_ = connection_;
    PostForConnection([this] {
      receive_posted_for_ = 0;
      if (hsocket_ != INVALID_SOCKET && !paused_ && state_ == wsConnected)
        ReceiveLoop(0, ComponentOptions, true);
    });
  }
}

bool TCustomSslWSocket::LayerBuffered() const {
  return ssl_ && tls_state_ == tlsOn && SSL_has_pending(ssl_) == 1 && SSL_pending(ssl_) > 0;
}

bool TCustomSslWSocket::InputWaiting() {
  if (ssl_ && tls_state_ == tlsOn && SSL_pending(ssl_) > 0) return true;
  return TCustomSocksWSocket::InputWaiting();
}

int32_t TCustomSslWSocket::GetRcvdCount() {
  if (!ssl_ || tls_state_ == tlsOff) return TCustomSocksWSocket::GetRcvdCount();
  if (tls_state_ != tlsOn) return 0;
  const int pending = SSL_pending(ssl_);
  if (pending > 0) return pending;
  // Record overhead makes this an upper bound of what a read gives.
  const int32_t raw = TCustomSocksWSocket::GetRcvdCount();
  return raw < 0 ? raw : std::min<int32_t>(raw, 16384);
}

int TCustomSslWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
  if (!ssl_ || tls_state_ == tlsOff) return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
  if (tls_state_ != tlsOn || hsocket_ == INVALID_SOCKET) {
    last_error_ = WSAEWOULDBLOCK;
    return -1;
  }
  if (BufferSize <= 0) return 0;
  ERR_clear_error();
  last_error_ = 0;
  size_t got = 0;
  const int rc = (Flags & MSG_PEEK) ? SSL_peek_ex(ssl_, Buffer, static_cast<size_t>(BufferSize), &got)
                                    : SSL_read_ex(ssl_, Buffer, static_cast<size_t>(BufferSize), &got);
  if (rc == 1) {
    // A record is read whole or not at all: a short read says nothing about
    // what still waits; InputWaiting tells.
    last_read_short_ = false;
    return static_cast<int>(got);
  }
  const int e = SSL_get_error(ssl_, rc);
  switch (e) {
    case SSL_ERROR_ZERO_RETURN:  // the peer's close notification
      // Answered with ours: some servers wait for it before they close.
      close_notify_rcvd_ = true;
      if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
      }
      last_read_short_ = true;
      return 0;
    case SSL_ERROR_WANT_READ:
      last_read_short_ = true;
      last_error_ = WSAEWOULDBLOCK;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      last_read_short_ = true;
      if (!layer_wants_write_) {
        layer_wants_write_ = true;
        UpdateWatchMask();
      }
      last_error_ = WSAEWOULDBLOCK;
      return -1;
    case SSL_ERROR_SYSCALL: {
      const int code = last_error_;
      ERR_clear_error();
      if (code == 0 || code == WSAEWOULDBLOCK) {  // end of the stream
        last_read_short_ = true;
        last_error_ = 0;
        return 0;
      }
      last_error_ = code;
      return -1;
    }
    default: {
      const std::string reason = OpenSslReason("protocol error");
      TlsFailed(WSATLS_PROTOCOL, "TLS error: " + reason);
      last_error_ = WSATLS_PROTOCOL;
      return -1;
    }
  }
}

int32_t TCustomSslWSocket::Send(const void* Data, int Len) {
  if (!ssl_ || tls_state_ == tlsOff) return TCustomSocksWSocket::Send(Data, Len);
  if (state_ != wsConnected) {
    SocketError("Send", WSAENOTCONN);
    return -1;
  }
  if (Len <= 0) return 0;
  all_sent_ = false;
  PutDataInSendBuffer(Data, Len);
  TryToSend();
  // The data are already out: OnDataSent comes from the loop, not from here.
  if (all_sent_) PostWritable();
  return Len;
}

int TCustomSslWSocket::RealSendQueue(const char* Extra, int ExtraLen) {
  if (!ssl_ || tls_state_ == tlsOff) return TCustomSocksWSocket::RealSendQueue(Extra, ExtraLen);
  if (tls_state_ != tlsOn) return 0;  // kept until the handshake is through
  // Chunk by chunk; a write that would block is offered again from the same
  // first byte, with at least the same length.
  constexpr size_t kMaxWrite = 256 * 1024;
  int64_t total = 0;
  for (const auto& b : buf_list_) {
    int len = 0;
    const char* p = b->Peek(len);
    while (len > 0) {
      ERR_clear_error();
      last_error_ = 0;
      size_t done = 0;
      const int rc = SSL_write_ex(ssl_, p, std::min(static_cast<size_t>(len), kMaxWrite), &done);
      if (rc == 1) {
        total += static_cast<int64_t>(done);
        p += done;
        len -= static_cast<int>(done);
        if (total >= INT32_MAX / 2) return static_cast<int>(total);
        continue;
      }
      const int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (total > 0) return static_cast<int>(total);
        last_error_ = WSAEWOULDBLOCK;
        return -1;
      }
      if (total > 0) return static_cast<int>(total);
      if (e == SSL_ERROR_SYSCALL && last_error_ != 0 && last_error_ != WSAEWOULDBLOCK) {
        ERR_clear_error();
        return -1;  // the socket's own error (reset, ...)
      }
      TlsFailed(WSATLS_PROTOCOL, "TLS error while sending: " + OpenSslReason("protocol error"));
      last_error_ = WSAECONNABORTED;
      return -1;
    }
  }
  return static_cast<int>(total);
}

// ---------------------------------------------------------------- closing

void TCustomSslWSocket::TriggerSessionClosed(uint16_t Error) {
  // After the peer's close notification the stream is complete: a reset that
  // follows (our notification reaching a socket the peer closed) is no failure.
  if (close_notify_rcvd_ && Error == WSAECONNRESET) Error = 0;
  TCustomSocksWSocket::TriggerSessionClosed(Error);
}

void TCustomSslWSocket::InternalClose(bool bShut, uint16_t Error) {
  if (ssl_) {
    if (bShut && tls_state_ == tlsOn && hsocket_ != INVALID_SOCKET) {
      // The close notification, if the network takes it now; no waiting.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    FreeTls();
  }
  TCustomSocksWSocket::InternalClose(bShut, Error);
}

}  // namespace talvik

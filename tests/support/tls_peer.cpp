/*
 * Builds a throwaway PKI with OpenSSL and runs a blocking TLS server on its own thread for client
 * tests. TTestPki makes a P-256 CA valid from a day ago for 30 days and writes it as test-ca.pem.
 * Each leaf maker creates a new key and certificate, writes both with any intermediate chain into
 * the sandbox, then frees them, so a TTestCert holds only file names and PEM text. TTlsTestServer
 * loads such files, binds a kernel-chosen loopback port and starts Run, which accepts clients one
 * after another and hands each to Serve for the chosen mode. Counters and flags are atomics read
 * from the test thread, received_ is guarded by mu_, and stop_ ends the polling waits so the
 * destructor can join.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace talvik::test {

namespace {

// A new P-256 elliptic-curve key for each certificate.
EVP_PKEY* NewKey() {
  return EVP_EC_gen("P-256");
}

// Builds one X509v3 extension from its text form, with Issuer as the issuing certificate, and
// appends it. Text OpenSSL cannot parse yields no extension and is skipped.
void AddExt(X509* Cert, X509* Issuer, int Nid, const char* Value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, Nid, Value);
  if (ext) {
    X509_add_ext(Cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for Key named Cn, signed by IssuerKey (itself when IssuerCert is null).
X509* MakeCert(EVP_PKEY* Key, const std::string& Cn, X509* IssuerCert, EVP_PKEY* IssuerKey, bool Ca,
               const char* San, long FromSec, long ToSec) {
  // One counter for all certificates in the process, so each gets its own serial, 1001 upwards.
  static long serial = 1000;
  X509* c = X509_new();
  // The value 2 means an X.509 v3 certificate, which the extensions need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  // Validity is given in seconds from now: -kDay and 30 * kDay mean from one day ago to thirty
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), FromSec);
  X509_gmtime_adj(X509_getm_notAfter(c), ToSec);
  X509_set_pubkey(c, Key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Talvik Test"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(Cn.c_str()), -1,
                             -1, 0);
  // With no IssuerCert the certificate names itself as issuer, and the extensions below resolve
  // against itself.
  X509_set_issuer_name(c, IssuerCert ? X509_get_subject_name(IssuerCert) : name);
  X509* issuer = IssuerCert ? IssuerCert : c;
  AddExt(c, issuer, NID_basic_constraints, Ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExt(c, issuer, NID_subject_key_identifier, "hash");
  // keyid:always takes the key identifier from the issuer. In the self-signed case that is the
  // subject key identifier added just above, so that extension must come first.
  AddExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  if (Ca) AddExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (San) AddExt(c, issuer, NID_subject_alt_name, San);
  // Signing comes last, so it covers every extension; IssuerKey is used when given, otherwise Key
  // itself.
  X509_sign(c, IssuerKey ? IssuerKey : Key, EVP_sha256());
  return c;
}

std::string Pem(X509* C) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, C);
  char* p = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into s before
  // BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* K) {
  BIO* b = BIO_new(BIO_s_mem());
  // Written without cipher or passphrase, so a server can load it unprompted.
  PEM_write_bio_PrivateKey(b, K, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Leaf names valid for both "localhost" and the loopback address.
constexpr const char* kLocalSan = "DNS:localhost,IP:127.0.0.1";
constexpr long kDay = 86400;

}  // namespace

// Holds the CA certificate and key for the leaf makers; box must outlive the TTestPki.
struct TTestPki::TImpl {
  const TSandbox& box;
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  explicit TImpl(const TSandbox& b) : box(b) {}
  // Takes ownership of leaf and key and frees both once they are written.
  TTestCert Write(const std::string& name, X509* leaf, EVP_PKEY* key, const std::string& chain_pem = "") {
    TTestCert out;
    out.Pem = Pem(leaf);
    out.CertFile = box.File(name + ".crt");
    out.KeyFile = box.File(name + ".key");
    // The leaf comes first and the chain follows, the order SSL_CTX_use_certificate_chain_file
    // reads.
    box.Write(name + ".crt", out.Pem + chain_pem);
    box.Write(name + ".key", KeyPem(key));
    X509_free(leaf);
    EVP_PKEY_free(key);
    return out;
  }
  // A CA-signed, non-CA leaf with a new key; from and to are offsets in seconds from now.
  TTestCert Leaf(const std::string& name, const std::string& cn, const char* san, long from, long to) {
    EVP_PKEY* k = NewKey();
    return Write(name, MakeCert(k, cn, ca, ca_key, false, san, from, to), k);
  }
};

TTestPki::TTestPki(const TSandbox& Box) : impl_(new TImpl(Box)) {
  impl_->ca_key = NewKey();
  // The CA has no subject alternative name and is valid from a day ago for thirty days.
  impl_->ca = MakeCert(impl_->ca_key, "Talvik Test CA", nullptr, nullptr, true, nullptr, -kDay, 30 * kDay);
  ca_file_ = Box.File("test-ca.pem");
  Box.Write("test-ca.pem", Pem(impl_->ca));
}

// impl_ is a raw pointer, so the CA objects and impl_ are freed here by hand.
TTestPki::~TTestPki() {
  X509_free(impl_->ca);
  EVP_PKEY_free(impl_->ca_key);
  delete impl_;
}

TTestCert TTestPki::Server(const std::string& Name) {
  return impl_->Leaf(Name, "localhost", kLocalSan, -kDay, 30 * kDay);
}

TTestCert TTestPki::OtherHost(const std::string& Name) {
  return impl_->Leaf(Name, "other.example", "DNS:other.example", -kDay, 30 * kDay);
}

TTestCert TTestPki::Expired(const std::string& Name) {
  // Valid from thirty days ago until yesterday, so it is already expired.
  return impl_->Leaf(Name, "localhost", kLocalSan, -30 * kDay, -kDay);
}

// Not signed by the test CA, so a client that trusts only CaFile cannot verify it.
TTestCert TTestPki::SelfSigned(const std::string& Name) {
  EVP_PKEY* k = NewKey();
  return impl_->Write(Name, MakeCert(k, "localhost", nullptr, nullptr, false, kLocalSan, -kDay, 30 * kDay),
                      k);
}

// Each intermediate is a CA signed by the one before, starting at the test CA. Intermediates = 2
// gives CA, Intermediate 0, Intermediate 1, then the leaf.
TTestCert TTestPki::LongChain(int Intermediates, const std::string& Name) {
  X509* issuer = impl_->ca;
  EVP_PKEY* issuer_key = impl_->ca_key;
  std::vector<std::pair<X509*, EVP_PKEY*>> made;
  for (int i = 0; i < Intermediates; ++i) {
    EVP_PKEY* k = NewKey();
    X509* c =
        MakeCert(k, "Intermediate " + std::to_string(i), issuer, issuer_key, true, nullptr, -kDay, 30 * kDay);
    made.emplace_back(c, k);
    issuer = c;
    issuer_key = k;
  }
  EVP_PKEY* k = NewKey();
  X509* leaf = MakeCert(k, "localhost", issuer, issuer_key, false, kLocalSan, -kDay, 30 * kDay);
  std::string chain;
  // The chain is written nearest-first, in reverse order of creation: the file holds leaf,
  // Intermediate 1, Intermediate 0, and no root.
  for (auto it = made.rbegin(); it != made.rend(); ++it) chain += Pem(it->first);
  // Intermediates can be freed once their PEM is kept. The leaf and its key go to Write, which
  // frees them.
  for (auto& [c, key] : made) {
    X509_free(c);
    EVP_PKEY_free(key);
  }
  return impl_->Write(Name, leaf, k, chain);
}

// ====================================================================== server

TTlsTestServer::TTlsTestServer(const TTestCert& Cert, TTlsPeerMode Mode, int Connections, bool MaxTls12)
    : mode_(Mode), connections_(Connections) {
  // Setup errors are recorded as test failures through EXPECT_EQ rather than thrown, so the server
  // may still start without its certificate.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, Cert.CertFile.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, Cert.KeyFile.c_str(), SSL_FILETYPE_PEM), 1);
  // Labels the sessions this server hands out; 11 is the byte length of "talvik-test".
  SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>("talvik-test"), 11);
  // Renegotiation exists only up to TLS 1.2, so that mode caps the version just as MaxTls12 does.
  if (MaxTls12 || Mode == TTlsPeerMode::Renegotiate) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks a free port, which getsockname reads back.
  EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  EXPECT_EQ(::listen(lfd_, 4), 0);
  // The thread starts last, once lfd_ and port_ are set, because Run reads them at once.
  thread_ = std::thread([this] { Run(); });
}

TTlsTestServer::~TTlsTestServer() {
  // Setting stop_ ends WaitIn between its 20 ms polls, so Run returns and join finishes.
  stop_ = true;
  thread_.join();
  ::close(lfd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TTlsTestServer::Received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

namespace {
// Polls fd for readability in 20 ms slices until ms have passed or stop is set; ms = 10000 allows
// up to 500 polls.
bool WaitIn(int fd, const std::atomic<bool>& stop, int ms) {
  for (int waited = 0; waited < ms && !stop; waited += 20) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) == 1) return true;
  }
  return false;
}
}  // namespace

void TTlsTestServer::Run() {
  // Serves at most connections_ clients, one at a time; the next accept waits until Serve has
  // returned.
  for (int i = 0; i < connections_ && !stop_; ++i) {
    // No client within ten seconds, or a stop, ends the thread early.
    if (!WaitIn(lfd_, stop_, 10000)) return;
    const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    // Ten-second send and receive timeouts stop a silent client from blocking the OpenSSL calls
    // below forever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Serve(fd);
    ::close(fd);
  }
}

void TTlsTestServer::Serve(int fd) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared for each client, so Received() shows only the latest connection.
    received_.clear();
  }
  // These two modes never start TLS; they only consume the client's first bytes.
  if (mode_ == TTlsPeerMode::CloseEarly || mode_ == TTlsPeerMode::Garbage) {
    if (!WaitIn(fd, stop_, 10000)) return;
    // The pause lets the whole client hello arrive before the single recv.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char buf[16384];
    (void)::recv(fd, buf, sizeof buf, 0);  // the client hello, so the close is no reset
    if (mode_ == TTlsPeerMode::Garbage) {
      // Three hundred identical bytes that are no TLS record, sent in reply to the hello.
      const std::string junk(300, '\x7f');
      (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      // Gives the client up to two seconds to react, e.g. with an alert or a close, before the
      // socket is closed.
      WaitIn(fd, stop_, 2000);
    }
    return;
  }
  // The text line goes out before the client sends anything.
  if (mode_ == TTlsPeerMode::PlainText) {
    const std::string line = "220 plain text where TLS was expected\r\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    // Drains the client's bytes until it closes, a read fails, ten idle seconds pass or stop is
    // set.
    while (WaitIn(fd, stop_, 10000)) {
      char buf[512];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    }
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // The error queue is cleared after a failed handshake so it cannot show up in later OpenSSL
  // calls on this thread.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  ++handshakes_;
  // Counted only for handshakes that succeeded, so Resumed() is never above Handshakes().
  if (SSL_session_reused(ssl)) ++resumed_;
  if (mode_ == TTlsPeerMode::ApplicationData) {
    size_t done = 0;
    // SSL_write_ex may write less than asked, so the loop continues from done; any failure stops
    // it.
    while (done < Payload.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl, Payload.data() + done, Payload.size() - done, &n) != 1) break;
      done += n;
    }
    // Sends close_notify after the payload, as the ApplicationData mode promises.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return;
  }
  // Echo and Renegotiate share this loop; asked keeps the renegotiation to one per connection.
  bool asked = false;
  for (;;) {
    char buf[65536];
    size_t n = 0;
    if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) {
      // SSL_ERROR_ZERO_RETURN means the client sent close_notify. Timeouts, resets and other
      // failures leave the flag as it was.
      if (SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN) close_notify_ = true;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.append(buf, n);
    }
    // The renegotiation is requested after the first chunk of data, before that chunk is echoed.
    if (mode_ == TTlsPeerMode::Renegotiate && !asked) {
      asked = true;
      SSL_renegotiate(ssl);
      SSL_do_handshake(ssl);  // sends the hello request
    }
    size_t done = 0;
    while (done < n) {
      size_t w = 0;
      if (SSL_write_ex(ssl, buf + done, n - done, &w) != 1) break;
      done += w;
    }
    // A write that stopped short ends the connection.
    if (done < n) break;
  }
  // Clears errors from the read or write that ended the loop.
  ERR_clear_error();
  // The server sends its own close_notify once a client's close_notify has been seen.
  if (close_notify_) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace talvik::test

// TLS fixtures: certificates made on the spot (a CA of the test, server
// certificates signed by it or by themselves, expired, for another host, long
// chains) written into a sandbox folder, and a small TLS server on a thread
// (blocking OpenSSL) that plays well or badly.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace talvik::test {

// A certificate with its key, both as PEM files in the sandbox.
struct TTestCert {
  std::string CertFile;  // the certificate, then its chain (without the root)
  std::string KeyFile;
  std::string Pem;  // the leaf certificate alone
};

class TTestPki {
 public:
  explicit TTestPki(const TSandbox& Box);
  ~TTestPki();
  TTestPki(const TTestPki&) = delete;
  TTestPki& operator=(const TTestPki&) = delete;
  // The test's own CA (PEM file to add to the trusted certificates).
  const std::string& CaFile() const { return ca_file_; }
  // Signed by the CA for "localhost" and 127.0.0.1, valid now.
  TTestCert Server(const std::string& Name = "server");
  // Signed by itself for "localhost" and 127.0.0.1.
  TTestCert SelfSigned(const std::string& Name = "self");
  // Signed by the CA for another host only.
  TTestCert OtherHost(const std::string& Name = "other");
  // Signed by the CA, expired a day ago.
  TTestCert Expired(const std::string& Name = "expired");
  // Leaf for localhost under Intermediates CA certificates below the test CA.
  TTestCert LongChain(int Intermediates, const std::string& Name = "chain");

 private:
  struct TImpl;
  TImpl* impl_;
  std::string ca_file_;
};

// What the server does once a client is accepted.
enum class TTlsPeerMode {
  Echo,            // handshake, then echo every byte until the client closes
  CloseEarly,      // read the client's first bytes, then close without answering
  Garbage,         // answer the client's hello with bytes that are no TLS
  PlainText,       // no TLS at all: send a line of plain text and wait
  Renegotiate,     // TLS 1.2 handshake, then ask for a renegotiation and echo
  ApplicationData  // handshake, then send Payload and close (close notify)
};

class TTlsTestServer {
 public:
  // Serves up to Connections clients one after the other on 127.0.0.1.
  TTlsTestServer(const TTestCert& Cert, TTlsPeerMode Mode, int Connections = 1, bool MaxTls12 = false);
  ~TTlsTestServer();
  TTlsTestServer(const TTlsTestServer&) = delete;
  TTlsTestServer& operator=(const TTlsTestServer&) = delete;
  std::string Port() const { return std::to_string(port_); }
  std::string Payload;  // for ApplicationData, set before the client connects
  int Accepted() const { return accepted_; }
  int Handshakes() const { return handshakes_; }
  int Resumed() const { return resumed_; }  // handshakes that resumed a session
  std::string Received();                   // what the last client sent (decrypted)
  bool SawCloseNotify() const { return close_notify_; }

 private:
  void Run();
  void Serve(int fd);

  void* ctx_ = nullptr;
  TTlsPeerMode mode_;
  int connections_;
  int lfd_ = -1, port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, close_notify_{false};
  std::atomic<int> accepted_{0}, handshakes_{0}, resumed_{0};
  std::mutex mu_;
  std::string received_;
};

}  // namespace talvik::test

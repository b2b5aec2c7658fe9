// Real FTP servers for interoperability tests and benchmarks, on loopback and
// stopped on destruction:
//   - pyftpdlib (/usr/bin/python3 -m pyftpdlib) serving a fresh writable folder
//     with one user and a random password; it binds port 0 and we take the port
//     from its start-up line, after checking that line names our child's pid;
//   - vsftpd with its own configuration file in a temporary folder, listening on
//     127.0.0.1, logging in a system account made for this server alone
//     (TFtpTestAccount: no login shell, its home the server's temporary folder, a
//     random password, removed again at Stop). vsftpd cannot report a port, so
//     it gets one that was free a moment ago, and readiness is the banner with a
//     random token of this run, read from that port while our child is alive.
// Start() throws std::runtime_error with the reason when a server cannot be
// started, so a test whose peer is missing fails instead of being skipped.
#pragma once

#include <memory>
#include <string>

#include "support/test_util.h"

namespace talvik::test {

// A system account for one test server: named "tvk<pid>_<n>", no login shell,
// its home the given folder, a random password. The constructor throws when it
// cannot be made (not root, useradd missing); the destructor deletes it. Accounts
// left by a test process that was killed are deleted by the next one made.
class TFtpTestAccount {
 public:
  explicit TFtpTestAccount(const std::string& home);
  ~TFtpTestAccount();
  TFtpTestAccount(const TFtpTestAccount&) = delete;
  TFtpTestAccount& operator=(const TFtpTestAccount&) = delete;
  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
};

enum class TFtpServerKind { Pyftpdlib, Vsftpd };

// FTP over TLS on the server: with a certificate and its key (PEM files) the
// server speaks "AUTH TLS" and demands it for logins and data (vsftpd also
// session reuse on data connections: ssl_enable, force_local_logins_ssl,
// force_local_data_ssl, require_ssl_reuse); Implicit (vsftpd) speaks TLS from
// the first byte instead. Without a certificate the server is plain FTP.
struct TFtpServerTls {
  std::string CertFile, KeyFile;
  bool Implicit = false;
  bool Enabled() const { return !CertFile.empty(); }
};

const char* FtpServerName(TFtpServerKind kind);

class TFtpServer {
 public:
  explicit TFtpServer(TFtpServerKind kind, TFtpServerTls tls = {});
  ~TFtpServer();
  TFtpServer(const TFtpServer&) = delete;
  TFtpServer& operator=(const TFtpServer&) = delete;

  // Starts the server; throws when it does not accept connections in time.
  void Start();
  // vsftpd only, before Start: whether text mode (TYPE A) converts line ends.
  // On by default here; off is vsftpd's own default (the bytes pass unchanged).
  void SetAsciiConversion(bool on) { ascii_conversion_ = on; }
  void Stop();

  TFtpServerKind Kind() const { return kind_; }
  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // The folder the user lands in after login, as a local path.
  const std::string& Root() const { return root_; }
  // Makes a file in the server folder owned by the login user.
  void PutFile(const std::string& name, const std::string& content) const;
  std::string ReadFile(const std::string& name) const;
  // Where the server's output goes (for failure messages).
  std::string LogText() const;

 private:
  TFtpServerKind kind_;
  TFtpServerTls tls_;
  std::unique_ptr<TSandbox> box_;
  std::unique_ptr<TChildProcess> proc_;
  std::string root_;
  std::string user_;
  std::string password_;
  std::string log_;
  int port_ = 0;
  bool ascii_conversion_ = true;
  std::unique_ptr<TFtpTestAccount> account_;

  void StartPyftpdlib(int pasv);
  void StartVsftpd(int pasv);
};

// 2n random hex digits from the system's random source.
std::string RandomToken(size_t n);

}  // namespace talvik::test

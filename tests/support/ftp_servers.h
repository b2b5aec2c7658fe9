// Real FTP servers for interoperability tests and benchmarks, started on free
// loopback ports and stopped on destruction:
//   - pyftpdlib (/usr/bin/python3 -m pyftpdlib) serving a fresh writable folder
//     with one user and password;
//   - vsftpd with its own configuration file in a temporary folder, listening on
//     127.0.0.1, logging in the local system user "talviktest" (created with
//     useradd when missing; its password is set with chpasswd, which needs root,
//     as on CI) and starting it in a fresh folder it owns (local_root).
// Start() throws std::runtime_error with the reason when a server cannot be
// started, so a test whose peer is missing fails instead of being skipped.
#pragma once

#include <memory>
#include <string>

#include "support/test_util.h"

namespace talvik::test {

enum class TFtpServerKind { Pyftpdlib, Vsftpd };

const char* FtpServerName(TFtpServerKind kind);

class TFtpServer {
 public:
  explicit TFtpServer(TFtpServerKind kind);
  ~TFtpServer();
  TFtpServer(const TFtpServer&) = delete;
  TFtpServer& operator=(const TFtpServer&) = delete;

  // Starts the server; throws when it does not accept connections in time.
  void Start();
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
  std::unique_ptr<TSandbox> box_;
  std::unique_ptr<TChildProcess> proc_;
  std::string root_;
  std::string user_;
  std::string password_;
  std::string log_;
  int port_ = 0;
};

// Creates the system user for vsftpd when missing and sets its password.
// Throws when that is not possible (not root, useradd missing).
void EnsureFtpSystemUser(const std::string& user, const std::string& password);

}  // namespace talvik::test

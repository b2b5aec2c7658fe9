// Real SOCKS proxies for interoperability tests, started on free loopback ports
// and stopped on destruction:
//   - microsocks (SOCKS 5) requiring a user name and password;
//   - dante's danted (SOCKS 4 and 5 without authentication; it does not speak
//     4A), with its configuration, log and pid file in a temporary folder;
//   - OpenSSH's dynamic forwarding (ssh -D: SOCKS 4, 4A and 5 without
//     authentication) through an sshd of its own on loopback that admits only a
//     key made for the run (no password logins; keys, configuration and pid file
//     in a temporary folder).
// Start() throws std::runtime_error with the reason when a proxy cannot be
// started, so a test whose peer is missing fails instead of being skipped.
#pragma once

#include <memory>
#include <string>

#include "support/test_util.h"

namespace talvik::test {

enum class TSocksProxyKind { Microsocks, Dante, OpenSsh };

const char* SocksProxyName(TSocksProxyKind kind);

class TSocksProxy {
 public:
  explicit TSocksProxy(TSocksProxyKind kind);
  ~TSocksProxy();
  TSocksProxy(const TSocksProxy&) = delete;
  TSocksProxy& operator=(const TSocksProxy&) = delete;

  void Start();
  void Stop();

  int Port() const { return port_; }
  // Credentials the proxy demands (empty for dante).
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  std::string LogText() const;

 private:
  TSocksProxyKind kind_;
  std::unique_ptr<TSandbox> box_;
  std::unique_ptr<TChildProcess> proc_;
  std::unique_ptr<TChildProcess> sshd_;  // OpenSsh: the server the client forwards through
  std::string user_, password_, log_;
  int port_ = 0;
  void StartOpenSsh();
  std::string user_name_;  // OpenSsh: the local user the forwarding runs as
  int ssh_port_ = 0;
};

}  // namespace talvik::test

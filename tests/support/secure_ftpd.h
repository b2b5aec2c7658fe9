// The cooperating secure-mode server (tools/secure_ftpd.cpp) as a test peer: a
// fresh login folder with the server's key block, a random password kept in a
// file inside the sandbox, a port chosen by the server itself, and a capture
// folder holding the raw bytes of every upload. Stopped and removed on
// destruction. Start() throws when the server does not come up, so a test whose
// peer is missing fails.
#pragma once

#include <memory>
#include <string>

#include "support/test_util.h"

namespace talvik::test {

class TSecureFtpd {
 public:
  TSecureFtpd() = default;
  ~TSecureFtpd();
  TSecureFtpd(const TSecureFtpd&) = delete;
  TSecureFtpd& operator=(const TSecureFtpd&) = delete;

  // key_block: the server's key block file content (written to the login folder).
  // capture: keep the raw bytes of every upload in CaptureDir().
  void Start(const std::string& key_block, bool capture = true);
  void Stop();

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Root() const { return root_; }
  const std::string& CaptureDir() const { return capture_; }
  std::string RootFile(const std::string& name) const { return root_ + "/" + name; }
  bool Running() const { return proc_ && proc_->Running(); }
  std::string LogText() const;

 private:
  std::unique_ptr<TSandbox> box_;
  std::unique_ptr<TChildProcess> proc_;
  std::string root_, capture_, user_ = "talvik", password_, log_;
  int port_ = 0;
};

}  // namespace talvik::test

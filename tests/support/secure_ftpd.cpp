/*
 * Starts the secure-mode server inside a new sandbox: a login folder holding the key block, a
 * capture folder, and a password file with a random password. The server is started with port 0
 * and a port file, and the port it writes there is polled while the child runs. Start succeeds
 * only once that port accepts TCP connections. Stop releases the child before the sandbox and
 * resets the port, so Port() is 0 whenever no server is up.
 */
#include "support/secure_ftpd.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ftp/secure_mode.h"

namespace talvik::test {

TSecureFtpd::~TSecureFtpd() {
  Stop();
}

void TSecureFtpd::Stop() {
  proc_.reset();
  box_.reset();
  port_ = 0;
}

std::string TSecureFtpd::LogText() const {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TSecureFtpd::Start(const std::string& key_block, bool capture) {
  // Calling Stop first means a second Start replaces the running server instead of leaving two.
  Stop();
  const char* bin = TALVIK_SECURE_FTPD;
  if (::access(bin, X_OK) != 0) throw std::runtime_error(std::string("secure server missing: ") + bin);
  box_ = std::make_unique<TSandbox>();
  root_ = box_->File("root");
  capture_ = box_->File("capture");
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(capture_);
  box_->Write(std::string("root/") + kKeyBlockFileName, key_block);
  password_ = ToHex(RandomBytes(12, std::random_device{}()));
  box_->Write("password", password_ + "\n");
  ::chmod(box_->File("password").c_str(), 0600);
  log_ = box_->File("server.log");
  const std::string port_file = box_->File("port");
  std::vector<std::string> argv{
      bin,      "--root", root_,         "--user", user_, "--password-file", box_->File("password"),
      "--port", "0",      "--port-file", port_file};
  if (capture) {
    argv.push_back("--capture");
    argv.push_back(capture_);
  }
  proc_ = std::make_unique<TChildProcess>(argv, log_);
  // The port file is polled up to 500 times, 10 ms apart (about 5 s), and polling stops early if
  // the child exits.
  for (int i = 0; i < 500 && port_ == 0; ++i) {
    if (!proc_->Running()) break;
    std::ifstream f(port_file);
    int p = 0;
    // A missing, empty or half-written file fails the read or gives 0, so the loop sleeps and
    // tries again.
    if (f >> p && p > 0)
      port_ = p;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0 || !proc_->Running() || !WaitForTcpPort(port_, 5000)) {
    // The log is read before Stop, because Stop releases the sandbox that holds the log file.
    const std::string log = LogText();
    Stop();
    throw std::runtime_error("talvik_secure_ftpd did not start: " + log);
  }
}

}  // namespace talvik::test

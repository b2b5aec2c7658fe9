// Small fixtures shared by the tests: waiting on the event loop for a condition,
// a private sandbox folder, free loopback ports and child processes (real peers).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_loop.h"

namespace talvik::test {

// Pumps the loop until pred() holds or timeout_ms passed; returns pred().
bool WaitFor(TEventLoop& loop, const std::function<bool()>& pred, int timeout_ms = 10000);

// A fresh folder under the system temp folder, removed with everything in it.
class TSandbox {
 public:
  TSandbox();
  ~TSandbox();
  TSandbox(const TSandbox&) = delete;
  TSandbox& operator=(const TSandbox&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// Random bytes from a seeded generator (repeatable).
std::string RandomBytes(size_t n, uint32_t seed);

// Bytes as upper-case hex digits, and back (pairs of hex digits; an odd last one is ignored).
std::string ToHex(const uint8_t* p, size_t n);
std::string ToHex(const std::string& s);
std::string FromHex(const std::string& hex);

// Hex SHA-256-free fingerprint for comparing large buffers in messages: FNV-1a 64.
uint64_t Fingerprint(const std::string& data);

// A child process started with execvp; killed (SIGTERM, then SIGKILL) and reaped
// on destruction. Output goes to the given log file (or /dev/null).
class TChildProcess {
 public:
  TChildProcess(const std::vector<std::string>& argv, const std::string& log_file = "",
                const std::string& work_dir = "");
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  int Pid() const { return pid_; }
  bool Running();
  void Stop();

 private:
  int pid_ = -1;
};

// Blocks (without the loop) until something accepts TCP connections on
// 127.0.0.1:port, or timeout_ms passed.
bool WaitForTcpPort(int port, int timeout_ms = 10000);

// Runs a shell command, returns its exit status and collects standard output.
int RunCommand(const std::string& command, std::string* output = nullptr);

}  // namespace talvik::test

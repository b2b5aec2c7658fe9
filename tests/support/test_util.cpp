/*
 * Implements the shared test helpers: waits on the event loop or on a loopback port, temporary
 * sandbox folders, repeatable random data, hex and FNV-1a conversions, child processes, and shell
 * commands with captured output. Both waits poll: WaitFor pumps the loop in slices of at most 50
 * ms, and WaitForTcpPort tries a connect every 50 ms without the loop. TChildProcess forks in its
 * constructor. Running and Stop reap the child with waitpid and then set pid_ to -1, after which
 * neither signals it again.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace talvik::test {

bool WaitFor(TEventLoop& loop, const std::function<bool()>& pred, int timeout_ms) {
  const int64_t deadline = TEventLoop::TickMs() + timeout_ms;
  while (!pred()) {
    int64_t left = deadline - TEventLoop::TickMs();
    // pred is checked once more at the deadline, so a condition that came true during the last
    // pump still counts.
    if (left <= 0) return pred();
    // Slices of at most 50 ms: with 120 ms left the loop pumps 50, 50, then 20.
    loop.Pump(static_cast<int>(std::min<int64_t>(left, 50)));
  }
  return true;
}

TSandbox::TSandbox() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "talvik-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TSandbox::~TSandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TSandbox::Write(const std::string& name, const std::string& content) const {
  // Missing parent folders are created first, so names such as "home/a.txt" work.
  std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
  std::ofstream f(File(name), std::ios::binary);
  f << content;
}

std::string TSandbox::Read(const std::string& name) const {
  std::ifstream f(File(name), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose. getsockname reads the choice back, then the socket is closed,
  // so the port can be taken again at any moment.
  sin.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  int port = ntohs(sin.sin_port);
  ::close(fd);
  return port;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  size_t i = 0;
  // Whole 32-bit draws are copied four bytes at a time in host byte order; n = 6 uses one full
  // draw, then the loop below fills two more bytes.
  for (; i + 4 <= n; i += 4) {
    uint32_t v = gen();
    std::memcpy(&s[i], &v, 4);
  }
  // Each leftover byte takes the low 8 bits of its own draw.
  for (; i < n; ++i) s[i] = static_cast<char>(gen());
  return s;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string h;
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: the byte 0xAB gives "AB".
    h += d[p[i] >> 4];
    h += d[p[i] & 15];
  }
  return h;
}

std::string ToHex(const std::string& s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Steps by pairs; an odd last digit fails i + 1 < size and is skipped. A pair that starts with a
  // non-hex digit makes std::stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

uint64_t Fingerprint(const std::string& data) {
  // FNV-1a 64: start from the offset basis, then for each byte xor it in and multiply by the
  // prime, wrapping modulo 2^64.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TChildProcess::TChildProcess(const std::vector<std::string>& argv, const std::string& log_file,
                             const std::string& work_dir) {
  // Only the child runs the block below. The parent keeps the pid; a failed fork leaves -1, which
  // Running and Stop treat as no child.
  pid_ = ::fork();
  // The child makes its own process group, whose id is its pid, so Stop can reach it and anything
  // it forks through -pid_.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // stdout and stderr share one log opened for appending. If it cannot be opened, the child
    // keeps the parent's outputs.
    int out = ::open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Exit code 126 for a failed chdir and 127 for a failed exec tell the two failures apart in
    // the log.
    if (!work_dir.empty() && ::chdir(work_dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    // argv must stay alive until execvp, since the pointers borrow its strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

TChildProcess::~TChildProcess() {
  Stop();
}

bool TChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  // WNOHANG returns pid_ only when the child has exited, and that call reaps it. Zero or an error
  // counts as still running.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void TChildProcess::Stop() {
  // Nothing to do for a child never started or already reaped.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Up to 50 polls 20 ms apart give about one second after SIGTERM. After that come SIGKILL and a
  // blocking wait.
  for (int i = 0; i < 50; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool WaitForTcpPort(int port, int timeout_ms) {
  // A steady clock, so a change of the wall clock neither ends nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    if (output) output->append(buf, n);
  }
  int status = ::pclose(p);
  // Returns the command's exit code; -1 when popen failed or the shell did not exit normally, e.g.
  // it was killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace talvik::test

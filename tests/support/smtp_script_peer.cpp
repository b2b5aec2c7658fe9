/*
 * Scripted SMTP peer: the constructor binds a loopback socket and starts Run on a worker thread.
 * Run waits for one connection, walks the script, then keeps reading lines until the client closes
 * or the peer is destroyed. The worker alone uses fd_ and inbuf_, and the destructor joins it
 * before closing them. Recorded lines and errors are guarded by mu_, so the getters can be called
 * while the dialogue runs. The flags are atomic.
 */
#include "support/smtp_script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace talvik::test {
namespace {

// Steady clock, so deadlines do not move when the wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls in slices of at most 50 ms so that stop_ is noticed quickly. A deadline 120 ms away waits
// 50, 50 and then 20 ms before returning false.
bool WaitReadable(int fd, int64_t deadline, const std::atomic<bool>& stop) {
  while (!stop) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50))) > 0) return true;
  }
  return false;
}

}  // namespace

TSmtpScriptPeer::TSmtpScriptPeer(std::vector<TSmtpStep> script, int step_timeout_ms)
    : script_(std::move(script)), step_timeout_ms_(step_timeout_ms) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("smtp peer: socket failed");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // sin_port stays 0 from the value-initialisation, so the kernel picks a free port.
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("smtp peer: bind/listen failed");
  }
  // getsockname reads back the port the kernel chose.
  socklen_t len = sizeof sin;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len);
  port_ = ntohs(sin.sin_port);
  // The thread starts only after port_ and the sockets are set, because Run uses them.
  thread_ = std::thread([this] { Run(); });
}

TSmtpScriptPeer::~TSmtpScriptPeer() {
  // Setting stop_ before join ends any wait in Run within about 50 ms. The sockets are closed only
  // after the join, so the thread never uses a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// A copy is returned under the lock, so the caller never reads the vector while the worker appends
// to it.
std::vector<std::string> TSmtpScriptPeer::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> TSmtpScriptPeer::MessageLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return message_;
}

std::string TSmtpScriptPeer::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

void TSmtpScriptPeer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_ += what + "\n";
}

bool TSmtpScriptPeer::ReadLine(std::string& line) {
  // One deadline covers the whole line, so a line arriving in slow fragments is still bounded by a
  // single step time-out.
  const int64_t deadline = NowMs() + step_timeout_ms_;
  for (;;) {
    // With inbuf_ "EHLO a\r\nMAIL", the line is "EHLO a" and "MAIL" stays buffered for the next
    // call.
    const size_t pos = inbuf_.find("\r\n");
    if (pos != std::string::npos) {
      line = inbuf_.substr(0, pos);
      inbuf_.erase(0, pos + 2);
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line);
      return true;
    }
    if (!WaitReadable(fd_, deadline, stop_)) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // recv returning 0 means the client closed; below 0 is an error. Both are recorded as a client
    // close.
    if (n <= 0) {
      client_closed_ = true;
      return false;
    }
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

bool TSmtpScriptPeer::SendAll(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed client into a failed send instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void TSmtpScriptPeer::Run() {
  // With an empty script, no connection is not an error.
  if (!WaitReadable(listen_fd_, NowMs() + step_timeout_ms_, stop_)) {
    if (!script_.empty()) Fail("no connection");
    return;
  }
  fd_ = ::accept(listen_fd_, nullptr, nullptr);
  if (fd_ < 0) {
    Fail("accept failed");
    return;
  }
  accepted_ = true;
  std::string line;
  for (size_t i = 0; i < script_.size() && !stop_; ++i) {
    const TSmtpStep& s = script_[i];
    const std::string where = "step " + std::to_string(i) + ": ";
    switch (s.kind) {
      case TSmtpStep::Expect:
        if (!ReadLine(line)) {
          Fail(where + "no line, expected '" + s.text + "'");
          return;
        }
        // A mismatch is recorded, but the script goes on, so later steps still run.
        if (line != s.text) Fail(where + "got '" + line + "', expected '" + s.text + "'");
        break;
      case TSmtpStep::Message:
        for (;;) {
          if (!ReadLine(line)) {
            Fail(where + "message cut");
            return;
          }
          std::lock_guard<std::mutex> lock(mu_);
          message_.push_back(line);
          if (line == ".") break;
        }
        break;
      case TSmtpStep::Lines:
        for (int k = 0; k < s.count; ++k) {
          if (!ReadLine(line)) {
            Fail(where + "fewer lines than expected");
            return;
          }
          std::lock_guard<std::mutex> lock(mu_);
          message_.push_back(line);
        }
        break;
      case TSmtpStep::Repeat:
        for (int k = 0; k < s.count; ++k) {
          if (!ReadLine(line)) {
            Fail(where + "no line " + std::to_string(k));
            return;
          }
          // Only the prefix text2 is checked, and the reply is sent even after a mismatch.
          if (line.compare(0, s.text2.size(), s.text2) != 0) Fail(where + "got '" + line + "'");
          if (!SendAll(s.text)) {
            Fail(where + "send failed");
            return;
          }
        }
        break;
      case TSmtpStep::Send:
        if (!SendAll(s.text)) {
          Fail(where + "send failed");
          return;
        }
        break;
      case TSmtpStep::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
        break;
      // Close returns before the trailing loop, so nothing after it is read.
      case TSmtpStep::Close:
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
        finished_ = true;
        return;
      // Bytes received here go into inbuf_ unrecorded; a later ReadLine turns them into recorded
      // lines.
      case TSmtpStep::Stall: {
        const int64_t until = NowMs() + s.ms;
        while (!stop_ && NowMs() < until) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
              client_closed_ = true;
              break;
            }
            inbuf_.append(buf, static_cast<size_t>(n));
          }
        }
        break;
      }
    }
  }
  finished_ = true;
  // Record what still comes (unanswered) until the client closes or the peer ends.
  while (!stop_ && !client_closed_) {
    // A time-out returns false without a close, so the loop keeps reading until the client closes
    // or stop_ is set.
    if (!ReadLine(line) && !client_closed_) {
      if (stop_) break;
    }
  }
}

}  // namespace talvik::test

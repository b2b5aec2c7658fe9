#include "support/ftp_script_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace talvik::test {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("peer: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("peer: bind/listen failed");
  }
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  *port = ntohs(sin.sin_port);
  return fd;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TFtpScriptPeer::TFtpScriptPeer(std::vector<TFtpStep> script, int step_timeout_ms)
    : script_(std::move(script)), step_timeout_ms_(step_timeout_ms) {
  listen_fd_ = ListenLoopback(&port_);
  pasv_fd_ = ListenLoopback(&pasv_port_);
  thread_ = std::thread([this] { Run(); });
}

TFtpScriptPeer::~TFtpScriptPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  CloseFd(data_fd_);
  CloseFd(ctrl_fd_);
  CloseFd(pasv_fd_);
  CloseFd(listen_fd_);
}

std::vector<std::string> TFtpScriptPeer::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

std::string TFtpScriptPeer::DataReceived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_in_;
}

std::string TFtpScriptPeer::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

void TFtpScriptPeer::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_ += what + "\n";
}

void TFtpScriptPeer::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.push_back(line);
}

// Waits until fd is readable (or the deadline / stop); true when readable.
static bool WaitReadable(int fd, int64_t deadline, const std::atomic<bool>& stop) {
  while (!stop) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 50)));
    if (r > 0) return true;
  }
  return false;
}

bool TFtpScriptPeer::ReadLine(std::string& line) {
  const int64_t deadline = NowMs() + step_timeout_ms_;
  for (;;) {
    size_t pos = inbuf_.find("\r\n");
    if (pos != std::string::npos) {
      line = inbuf_.substr(0, pos);
      inbuf_.erase(0, pos + 2);
      Record(line);
      return true;
    }
    if (!WaitReadable(ctrl_fd_, deadline, stop_)) return false;
    char buf[4096];
    ssize_t n = ::recv(ctrl_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      client_closed_ = true;
      return false;
    }
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

bool TFtpScriptPeer::SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void TFtpScriptPeer::Run() {
  if (!WaitReadable(listen_fd_, NowMs() + step_timeout_ms_, stop_)) {
    Fail("no control connection");
    return;
  }
  ctrl_fd_ = ::accept(listen_fd_, nullptr, nullptr);
  if (ctrl_fd_ < 0) {
    Fail("accept failed");
    return;
  }
  for (size_t i = 0; i < script_.size() && !stop_; ++i) {
    const TFtpStep& s = script_[i];
    const std::string where = "step " + std::to_string(i) + ": ";
    std::string line;
    switch (s.kind) {
      case TFtpStep::Expect:
        if (!ReadLine(line)) return Fail(where + "expected '" + s.text + "', got nothing");
        if (line != s.text) return Fail(where + "expected '" + s.text + "', got '" + line + "'");
        break;
      case TFtpStep::ExpectPrefix:
        if (!ReadLine(line)) return Fail(where + "expected '" + s.text + "...', got nothing");
        if (line.rfind(s.text, 0) != 0)
          return Fail(where + "expected '" + s.text + "...', got '" + line + "'");
        break;
      case TFtpStep::ExpectPort: {
        if (!ReadLine(line)) return Fail(where + "expected PORT, got nothing");
        unsigned a, b, c, d, h, l;
        if (std::sscanf(line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &h, &l) != 6)
          return Fail(where + "expected PORT, got '" + line + "'");
        port_addr_ =
            std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
        port_port_ = static_cast<int>(h * 256 + l);
        break;
      }
      case TFtpStep::Send: {
        std::string bytes = s.text;
        size_t p = bytes.find("{pasv}");
        size_t q = bytes.find("{pasvport}");
        if (q != std::string::npos)
          bytes.replace(q, 10, std::to_string(pasv_port_ / 256) + "," + std::to_string(pasv_port_ % 256));
        p = bytes.find("{pasv}");
        if (p != std::string::npos)
          bytes.replace(
              p, 6, "127,0,0,1," + std::to_string(pasv_port_ / 256) + "," + std::to_string(pasv_port_ % 256));
        if (!SendAll(ctrl_fd_, bytes)) return Fail(where + "send failed");
        break;
      }
      case TFtpStep::Pause:
        for (int64_t end = NowMs() + s.ms; NowMs() < end && !stop_;)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        break;
      case TFtpStep::Close:
        CloseFd(ctrl_fd_);
        finished_ = true;
        return;
      case TFtpStep::CloseControl:
        CloseFd(ctrl_fd_);
        break;
      case TFtpStep::Stall: {
        const int64_t end = NowMs() + (s.ms > 0 ? s.ms : step_timeout_ms_);
        while (!stop_ && NowMs() < end) {
          if (WaitReadable(ctrl_fd_, std::min(end, NowMs() + 50), stop_)) {
            char buf[4096];
            ssize_t n = ::recv(ctrl_fd_, buf, sizeof buf, 0);
            if (n <= 0) {
              client_closed_ = true;
              break;
            }
            inbuf_.append(buf, static_cast<size_t>(n));
            for (size_t pos; (pos = inbuf_.find("\r\n")) != std::string::npos;) {
              Record(inbuf_.substr(0, pos));
              inbuf_.erase(0, pos + 2);
            }
          }
        }
        break;
      }
      case TFtpStep::DataOpen: {
        CloseFd(data_fd_);
        if (port_port_ != 0) {
          data_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in sin{};
          sin.sin_family = AF_INET;
          sin.sin_port = htons(static_cast<uint16_t>(port_port_));
          ::inet_pton(AF_INET, port_addr_.c_str(), &sin.sin_addr);
          if (::connect(data_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
            return Fail(where + "connect to PORT address failed");
        } else {
          if (!WaitReadable(pasv_fd_, NowMs() + step_timeout_ms_, stop_))
            return Fail(where + "no passive data connection");
          data_fd_ = ::accept(pasv_fd_, nullptr, nullptr);
          if (data_fd_ < 0) return Fail(where + "accept of data connection failed");
        }
        break;
      }
      case TFtpStep::DataOpenFrom: {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, s.text.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          ::close(fd);
          return Fail(where + "bind to " + s.text + " failed");
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port_port_));
        ::inet_pton(AF_INET, port_addr_.c_str(), &sin.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
          ++foreign_rejected_;
        } else {
          // The client must close this connection without reading or writing.
          ::send(fd, "intruder\r\n", 10, MSG_NOSIGNAL);
          if (WaitReadable(fd, NowMs() + s.ms, stop_)) {
            char buf[64];
            if (::recv(fd, buf, sizeof buf, 0) <= 0) ++foreign_rejected_;
          }
        }
        ::close(fd);
        break;
      }
      case TFtpStep::DataSend:
        if (data_fd_ < 0 || !SendAll(data_fd_, s.text)) return Fail(where + "data send failed");
        break;
      case TFtpStep::DataRecv: {
        if (data_fd_ < 0) return Fail(where + "no data connection");
        const int64_t deadline = NowMs() + step_timeout_ms_;
        for (;;) {
          if (!WaitReadable(data_fd_, deadline, stop_)) return Fail(where + "data not closed by client");
          char buf[65536];
          ssize_t n = ::recv(data_fd_, buf, sizeof buf, 0);
          if (n <= 0) break;
          std::lock_guard<std::mutex> lock(mu_);
          data_in_.append(buf, static_cast<size_t>(n));
        }
        CloseFd(data_fd_);
        break;
      }
      case TFtpStep::DataClose:
        CloseFd(data_fd_);
        break;
      case TFtpStep::DataReset:
        if (data_fd_ >= 0) {
          linger lg{1, 0};
          ::setsockopt(data_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        CloseFd(data_fd_);
        break;
    }
  }
  finished_ = true;
  DrainAfterScript();
}

// After the table: record whatever else the client sends, answer nothing.
void TFtpScriptPeer::DrainAfterScript() {
  while (!stop_ && ctrl_fd_ >= 0) {
    if (!WaitReadable(ctrl_fd_, NowMs() + 50, stop_)) continue;
    char buf[4096];
    ssize_t n = ::recv(ctrl_fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      client_closed_ = true;
      return;
    }
    inbuf_.append(buf, static_cast<size_t>(n));
    for (size_t pos; (pos = inbuf_.find("\r\n")) != std::string::npos;) {
      Record(inbuf_.substr(0, pos));
      inbuf_.erase(0, pos + 2);
    }
  }
}

}  // namespace talvik::test

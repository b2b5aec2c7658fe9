// Shared pieces of the libFuzzer targets: a private temporary folder per
// process, the cutting of an input into chunks, and a scripted loopback peer
// that feeds those chunks to a component running on our event loop.
//
// The same target sources build two ways (fuzz/CMakeLists.txt): with clang's
// libFuzzer, and in the normal build with replay_main.cpp, which runs the seed
// corpus and the saved findings through the targets as regression tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"

namespace talvik::fuzz {

// A folder made with mkdtemp for this process and removed at its normal end.
// Targets touch files only below it.
inline const std::string& TempDir() {
  // Never destroyed: the exit handler that removes the folder runs after the
  // destructors of function-local statics made later.
  static const std::string* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(base && *base ? base : "/tmp") + "/talvik-fuzz-XXXXXX");
    if (!::mkdtemp(d->data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempDir(), ec);
    });
    return d;
  }();
  return *dir;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input cut at every "@@" into at most max_chunks pieces (the last piece
// keeps the rest).
inline std::vector<std::string> Chunks(std::string_view in, size_t max_chunks) {
  std::vector<std::string> out;
  while (out.size() + 1 < max_chunks) {
    const size_t p = in.find("@@");
    if (p == std::string_view::npos) break;
    out.emplace_back(in.substr(0, p));
    in.remove_prefix(p + 2);
  }
  out.emplace_back(in);
  return out;
}

// The bytes with every control byte, backslash and byte over 126 as \xNN.
inline std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 32 || c > 126 || c == '\\') {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Takes one byte from the front of the input (0 when empty).
inline uint8_t TakeByte(std::string_view& in) {
  if (in.empty()) return 0;
  const uint8_t b = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  return b;
}

// An engine target's input: the first byte (options), then up to max_ops bytes
// up to the first "@@" (the requests to run); in is left with the rest.
struct TOpsInput {
  uint8_t flags = 0;
  std::string_view ops;
};
inline TOpsInput TakeOps(std::string_view& in, size_t max_ops) {
  TOpsInput r;
  r.flags = TakeByte(in);
  const size_t cut = in.find("@@");
  r.ops = in.substr(0, cut == std::string_view::npos ? in.size() : cut);
  if (r.ops.size() > max_ops) r.ops = r.ops.substr(0, max_ops);
  in.remove_prefix(cut == std::string_view::npos ? in.size() : cut + 2);
  return r;
}

inline void SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
class TListener {
 public:
  TListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  ~TListener() { Close(); }
  TListener(const TListener&) = delete;
  TListener& operator=(const TListener&) = delete;
  int Fd() const { return fd_; }
  uint16_t Port() const { return port_; }
  // One waiting connection, non-blocking, or -1.
  int Accept() {
    if (fd_ < 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A scripted server for one client connection, driven from the loop. A line
// protocol peer (FTP, SMTP) sends the first chunk when the client connects and
// the next one whenever the client has sent a line (LF); a binary one (SOCKS)
// answers every read with the next chunk. Either sends the next chunk when the
// exchange has been idle for a while (Advance). A
// chunk that starts with "D:" is not sent on the control connection: its rest
// waits for the next data connection, which gets it and is then closed. In a
// control chunk "{pasv}" becomes "127,0,0,1,h,l" of the data listener. When the
// chunks run out the peer closes everything. A line filter, when set, sees every
// line the client sends (with its line end) and says whether it is answered; a
// line it holds back (an SMTP mail body line) sends nothing.
class TScriptPeer {
 public:
  TScriptPeer(TEventLoop& loop, std::vector<std::string> chunks, bool line_protocol = true)
      : loop_(loop), chunks_(std::move(chunks)), line_protocol_(line_protocol) {
    loop_.Watch(listener_.Fd(), kRead, [this](uint32_t) { OnAccept(); });
    loop_.Watch(data_listener_.Fd(), kRead, [this](uint32_t) { OnDataAccept(); });
  }
  ~TScriptPeer() { CloseAll(); }
  TScriptPeer(const TScriptPeer&) = delete;
  TScriptPeer& operator=(const TScriptPeer&) = delete;

  uint16_t Port() const { return listener_.Port(); }
  bool Finished() const { return finished_; }
  // Bumped on every byte or connection the peer sees.
  uint64_t Activity() const { return activity_; }
  const std::string& Received() const { return received_; }
  // The last chunk sent on the control connection.
  const std::string& LastSent() const { return last_sent_; }
  std::function<bool(const std::string& line)> LineFilter;
  // Called after every chunk sent on the control connection.
  std::function<void()> OnSent;

  // The next step without waiting for the client (an idle exchange). While Hold
  // is set (the client should still be sending) only after a long quiet.
  bool Hold = false;
  void Advance() {
    if (Hold && ++held_rounds_ < 50) return;
    held_rounds_ = 0;
    if (conn_ >= 0 || (finished_ && !closed_)) SendNext();
  }

  void CloseAll() {
    for (int* fd : {&conn_, &data_conn_}) {
      if (*fd >= 0) {
        loop_.Unwatch(*fd);
        ::close(*fd);
        *fd = -1;
      }
    }
    for (TListener* l : {&listener_, &data_listener_}) {
      if (l->Fd() >= 0) loop_.Unwatch(l->Fd());
      l->Close();
    }
    closed_ = true;
    finished_ = true;
  }

 private:
  static constexpr uint32_t kRead = 0x001;  // EPOLLIN

  void OnAccept() {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    ++activity_;
    if (conn_ >= 0) {  // one client connection only
      ::close(fd);
      return;
    }
    conn_ = fd;
    loop_.Watch(conn_, kRead, [this](uint32_t) { OnControlData(); });
    if (line_protocol_) SendNext();
  }

  void OnControlData() {
    char buf[4096];
    const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    ++activity_;
    if (n <= 0) {
      CloseAll();
      return;
    }
    held_rounds_ = 0;
    const std::string_view got(buf, static_cast<size_t>(n));
    if (received_.size() < 65536) received_.append(got);
    if (!line_protocol_) {
      SendNext();
      return;
    }
    for (char c : got) {
      if (line_.size() < 4096) line_ += c;
      if (c == '\n') {
        const bool answer = !LineFilter || LineFilter(line_);
        line_.clear();
        if (answer) SendNext();
        if (conn_ < 0) return;
      }
    }
  }

  void OnDataAccept() {
    const int fd = data_listener_.Accept();
    if (fd < 0) return;
    ++activity_;
    if (data_conn_ >= 0) {
      ::close(fd);
      return;
    }
    data_conn_ = fd;
    FlushData();
    // What the client uploads is read and dropped; its end closes the connection.
    loop_.Watch(data_conn_, kRead, [this](uint32_t) {
      char buf[65536];
      const ssize_t n = ::recv(data_conn_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      ++activity_;
      if (n <= 0) {
        loop_.Unwatch(data_conn_);
        ::close(data_conn_);
        data_conn_ = -1;
      }
    });
  }

  // Queued data goes out on an open data connection, which then ends.
  void FlushData() {
    if (!has_data_ || data_conn_ < 0) return;
    SendAll(data_conn_, data_);
    has_data_ = false;
    ::shutdown(data_conn_, SHUT_WR);
  }

  void SendNext() {
    while (next_ < chunks_.size() && chunks_[next_].rfind("D:", 0) == 0) {
      data_ = chunks_[next_++].substr(2);
      has_data_ = true;
    }
    FlushData();
    if (next_ >= chunks_.size()) {
      CloseAll();
      return;
    }
    std::string c = chunks_[next_++];
    for (size_t p; (p = c.find("{pasv}")) != std::string::npos;) {
      const uint16_t port = data_listener_.Port();
      c.replace(p, 6, "127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255));
    }
    if (conn_ >= 0) SendAll(conn_, c);
    last_sent_ = std::move(c);
    if (OnSent) OnSent();
    if (next_ >= chunks_.size()) finished_ = true;
  }

  void SendAll(int fd, std::string_view bytes) {
    // Loopback buffers take a chunk of fuzz input whole; what does not fit is dropped.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  TEventLoop& loop_;
  std::vector<std::string> chunks_;
  bool line_protocol_;
  TListener listener_;
  TListener data_listener_;
  int conn_ = -1;
  int data_conn_ = -1;
  size_t next_ = 0;
  std::string data_;
  bool has_data_ = false;
  bool finished_ = false;
  bool closed_ = false;
  uint64_t activity_ = 0;
  std::string received_;
  std::string line_;
  std::string last_sent_;
  int held_rounds_ = 0;
};

// Pumps the loop until done() holds or budget_ms have passed; whenever the peer
// has seen nothing for two short rounds it takes its next step. A client that
// says it waits for the peer (waiting(), when given) while nothing else is ready
// gets the next step at once: it has sent its command, so there is nothing more
// to wait for. Returns done().
inline bool PumpUntil(TEventLoop& loop, TScriptPeer& peer, const std::function<bool()>& done,
                      int64_t budget_ms, const std::function<bool()>& waiting = nullptr) {
  const int64_t deadline = TEventLoop::TickMs() + budget_ms;
  int idle = 0;
  while (!done()) {
    if (TEventLoop::TickMs() > deadline) return false;
    const uint64_t before = peer.Activity();
    if (loop.ProcessReady() > 0) {
      idle = 0;
      continue;
    }
    if (waiting && waiting()) {
      peer.Advance();
      loop.Pump(1);
      continue;
    }
    // Nothing ready: a pump that waits out its whole time-out saw nothing happen.
    const int64_t start = TEventLoop::TickMs();
    loop.Pump(2);
    const bool quiet = TEventLoop::TickMs() - start >= 2 && peer.Activity() == before;
    if (!quiet) {
      idle = 0;
    } else if (++idle >= 2) {
      peer.Advance();
      idle = 0;
    }
  }
  return true;
}

}  // namespace talvik::fuzz

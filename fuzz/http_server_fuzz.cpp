// libFuzzer target: the HTTP server with the remote maintenance pages, fed
// request streams. The input is cut at "@@" into writes; a write that starts
// with "C:" first ends the current connection and opens a new one. In a write,
// "{site}" becomes "127.0.0.1:<port>" (so Origin and Host can name the site) and
// "{session}" the session token of the last page that carried one (so a login
// in the input reaches the pages behind it). The login is user "a", password "b".
//
// Checked: every connection is answered or closed by the server within its
// request time-out once the client has stopped writing; the FTP password never
// appears in a page; no exception escapes; nothing leaks.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/clock.h"
#include "platform/controls.h"
#include "web/webserv_form.h"

namespace {

using namespace talvik;

class TFixedClock : public TClock {
 public:
  std::time_t Now() const override { return 1'765'000'000; }
  std::string ShortDate(std::time_t) const override { return "05.12.2026"; }
  std::string LongTime(std::time_t) const override { return "14:03:07"; }
  int ZoneBiasMinutes(std::time_t) const override { return -60; }
  int64_t TickMs() const override { return 1'000'000; }
};

constexpr char kPassword[] = "b0-Secret!pw";
// The FTP password of the main window: never sent to a browser. Drawn at start,
// so the fuzzer cannot learn it from the program and put it into a request.
std::string FtpPassword() {
  static const std::string pw = [] {
    std::random_device rd;
    char buf[24];
    std::snprintf(buf, sizeof buf, "ftp-%08x%08x", rd(), rd());
    return std::string(buf);
  }();
  return pw;
}

class TClientConn {
 public:
  TClientConn(TEventLoop& loop, uint16_t port) : loop_(loop) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~TClientConn() { ::close(fd_); }
  TClientConn(const TClientConn&) = delete;
  TClientConn& operator=(const TClientConn&) = delete;

  // Writes what the socket takes while the loop serves; false once the server has closed.
  void Write(std::string_view bytes) {
    for (int rounds = 0; !bytes.empty() && !eof_ && rounds < 200; ++rounds) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0)
        bytes.remove_prefix(static_cast<size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != ENOTCONN)
        break;
      Serve(1);
    }
    for (int i = 0; i < 3; ++i) Serve(0);
  }
  // Serves until the server closes or budget_ms pass.
  bool WaitClosed(int64_t budget_ms) {
    const int64_t deadline = TEventLoop::TickMs() + budget_ms;
    while (!eof_ && TEventLoop::TickMs() < deadline) Serve(2);
    return eof_;
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  const std::string& Reply() const { return reply_; }

 private:
  void Serve(int ms) {
    loop_.Pump(ms);
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (reply_.size() < (1u << 20)) reply_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) eof_ = true;
      break;
    }
  }

  TEventLoop& loop_;
  int fd_ = -1;
  bool eof_ = false;
  std::string reply_;
};

void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string web = fuzz::TempDir() + "/web";
  std::filesystem::create_directories(web);
  fuzz::WriteFile(web + "/logo.gif", "GIF89a");
  fuzz::WriteFile(web + "/style.css", "body { color: black }");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const std::vector<std::string> writes = fuzz::Chunks(in, 24);

  TEventLoop loop;
  TFixedClock clock;
  TEdit user, pass, ftp_pass;
  ftp_pass.SetText(FtpPassword());
  user.SetText("a");
  pass.SetText(kPassword);
  TWebServTargets t;
  t.useredit = &user;
  t.passedit = &pass;
  t.PasswordEdit = &ftp_pass;
  t.SaveLogin = [](const std::string&, const std::string&) {};
  {
    TWebServForm form(loop, clock, fuzz::TempDir(), std::move(t));
    form.HttpServer1.SetAddr("127.0.0.1");
    form.HttpServer1.RequestTimeoutMs = 25;
    form.StartOnPort("0");
    const uint16_t port = static_cast<uint16_t>(std::stoi(form.HttpServer1.WSocketServer().GetXPort()));
    const std::string site = "127.0.0.1:" + std::to_string(port);
    std::string session;

    auto finish = [&](TClientConn& c) {
      if (!c.WaitClosed(5)) {
        c.ShutWrite();
        // The request time-out closes whatever is left.
        if (!c.WaitClosed(2000)) __builtin_trap();
      }
      const std::string& r = c.Reply();
      // libFuzzer learns the password from this very comparison and may then put
      // it into a request, which a page may echo (a file name not found): only a
      // password the request did not carry counts.
      if (r.find(FtpPassword()) != std::string::npos && in.find(FtpPassword()) == std::string_view::npos)
        __builtin_trap();
      const std::string mark = "NAME=\"Session\" value=\"";
      const size_t p = r.rfind(mark);
      if (p != std::string::npos) {
        const size_t e = r.find('"', p + mark.size());
        if (e != std::string::npos) session = r.substr(p + mark.size(), e - p - mark.size());
      }
    };

    auto conn = std::make_unique<TClientConn>(loop, port);
    for (std::string w : writes) {
      if (w.rfind("C:", 0) == 0) {
        finish(*conn);
        conn = std::make_unique<TClientConn>(loop, port);
        w.erase(0, 2);
      }
      Replace(w, "{site}", site);
      Replace(w, "{session}", session);
      // A login in the input uses "{pass}" for the password.
      Replace(w, "{pass}", kPassword);
      conn->Write(w);
    }
    finish(*conn);
    conn.reset();
    for (int i = 0; i < 5; ++i) loop.Pump(0);
  }
  if (loop.UncaughtExceptions() != 0) __builtin_trap();
  return 0;
}

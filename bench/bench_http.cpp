// bench_http: requests per second of THttpServer measured by wrk, on a static
// file and on a generated answer, each without and with 500 slow clients that
// hold connections open and trickle a header byte per second (they reconnect
// when the server closes them). Also prints the throughput of a large file
// (wrk's bytes per second; not part of the ratio). Prints the figures and ends with
//   ratio: X  = requests per second with the slow clients / without (both answers).
// Needs wrk (Debian package wrk).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_loop.h"
#include "web/http_server.h"

using namespace talvik;

namespace {

constexpr int kSlowClients = 500;
constexpr int kWrkSeconds = 4;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The slow clients, on a thread of their own.
class TSlowClients {
 public:
  explicit TSlowClients(int port) : port_(port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TSlowClients() {
    stop_ = true;
    thread_.join();
  }
  int Reconnects() const { return reconnects_; }

 private:
  void Run() {
    std::vector<int> fds(kSlowClients, -1);
    std::vector<bool> started(kSlowClients, false);
    for (auto& fd : fds) fd = Connect(port_);
    while (!stop_) {
      for (size_t i = 0; i < fds.size(); ++i) {
        char junk[512];
        ssize_t got = ::recv(fds[i], junk, sizeof junk, MSG_DONTWAIT);
        const char* piece = started[i] ? "a" : "GET / HTTP/1.0\r\nX-Slow: ";
        ssize_t n = got == 0 ? -1 : ::send(fds[i], piece, std::strlen(piece), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          started[i] = true;
        } else if (got == 0 || (errno != EAGAIN && errno != ENOTCONN)) {
          ::close(fds[i]);
          fds[i] = Connect(port_);
          started[i] = false;
          ++reconnects_;
        }
      }
      for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds) ::close(fd);
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

constexpr size_t kLargeFileBytes = 64u << 20;

struct TWrkResult {
  double rps = 0;
  double bytes_per_s = 0;
  long requests = 0;
  std::string errors;
};

// wrk's "Transfer/sec:   1.23GB" in bytes per second.
double ParseTransferRate(const std::string& Text) {
  char unit[8] = {};
  double v = 0;
  if (std::sscanf(Text.c_str(), "%lf%7s", &v, unit) < 1) return 0;
  const std::string u = unit;
  if (u == "KB") return v * 1024;
  if (u == "MB") return v * 1024 * 1024;
  if (u == "GB") return v * 1024 * 1024 * 1024;
  return v;
}

// Runs wrk while the loop serves.
TWrkResult RunWrk(TEventLoop& loop, int port, const std::string& path, const std::string& log,
                  int connections = 16) {
  // HTTP/1.0 requests, as the server speaks: the answer then ends the
  // connection by itself and wrk connects again without counting an error.
  const std::string script = log + ".lua";
  std::ofstream(script) << "request = function() return \"GET " << path << " HTTP/1.0\\r\\n\\r\\n\" end\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    const std::string dur = std::to_string(kWrkSeconds) + "s";
    const std::string conns = "-c" + std::to_string(connections);
    ::execlp("wrk", "wrk", "-t1", conns.c_str(), ("-d" + dur).c_str(), "-s", script.c_str(), url.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) loop.Pump(10);
  TWrkResult r;
  std::ifstream f(log);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Requests/sec:", 0) == 0) r.rps = std::atof(line.c_str() + 13);
    if (line.rfind("Transfer/sec:", 0) == 0) r.bytes_per_s = ParseTransferRate(line.substr(13));
    size_t p = line.find(" requests in ");
    if (p != std::string::npos) r.requests = std::atol(line.c_str());
    if (line.find("Socket errors") != std::string::npos || line.find("Non-2xx") != std::string::npos) {
      r.errors += line + "; ";
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || r.rps <= 0) {
    std::fprintf(stderr, "wrk failed (is the Debian package wrk installed?), see %s\n", log.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/talvik-bench-http-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::string page = "<!DOCTYPE html><html><head><title>Talvik</title></head><body>";
  for (int i = 0; i < 40; ++i) page += "<p>Zeile " + std::to_string(i) + " der Seite.</p>\n";
  page += "</body></html>\n";
  std::ofstream(dir + "/index.html") << page;
  {
    std::ofstream big(dir + "/large.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (size_t done = 0; done < kLargeFileBytes; done += block.size()) big << block;
  }

  TEventLoop loop;
  THttpServer server(loop);
  server.DocDir = dir;
  server.SetAddr("127.0.0.1");
  server.SetPort("0");
  server.OnGetDocument = [&page](THttpServer*, THttpConnection* c, THttpGetFlag& f) {
    if (c->Path != "/gen") return;
    auto s = std::make_unique<THttpMemoryStream>();
    s->Write(c->Version + " 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\n\r\n" + page);
    s->Rewind();
    c->DocStream = std::move(s);
    f = hgSendStream;
  };
  server.Start();
  const int port = std::stoi(server.WSocketServer().GetXPort());
  std::printf("bench_http: THttpServer on 127.0.0.1:%d, wrk -t1 -c16 -d%ds, page %zu bytes\n", port,
              kWrkSeconds, page.size());

  // Without and with the slow clients alternate, twice per answer, so that a
  // change in the machine's load falls on both sides.
  double plain_sum = 0, slow_sum = 0;
  for (int round = 0; round < 2; ++round) {
    for (const std::string path : {"/index.html", "/gen"}) {
      TWrkResult plain = RunWrk(loop, port, path, dir + "/wrk.log");
      std::printf("%-12s without slow clients: %10.0f requests/s (%ld requests) %s\n", path.c_str(),
                  plain.rps, plain.requests, plain.errors.c_str());
      TWrkResult slow;
      int reconnects = 0, held = 0;
      {
        TSlowClients clients(port);
        const int64_t deadline = TEventLoop::TickMs() + 20000;
        while (server.ClientCount() < kSlowClients && TEventLoop::TickMs() < deadline) loop.Pump(10);
        held = server.ClientCount();
        slow = RunWrk(loop, port, path, dir + "/wrk.log");
        reconnects = clients.Reconnects();
      }
      const int64_t deadline = TEventLoop::TickMs() + 20000;
      while (server.ClientCount() > 0 && TEventLoop::TickMs() < deadline) loop.Pump(10);
      std::printf("%-12s with %d slow clients: %10.0f requests/s (%ld requests, %d slow reconnects) %s\n",
                  path.c_str(), held, slow.rps, slow.requests, reconnects, slow.errors.c_str());
      if (slow.requests == 0) {
        std::printf("the slow clients stopped every normal request\n");
        return 1;
      }
      plain_sum += plain.rps;
      slow_sum += slow.rps;
    }
  }
  std::printf("sum without: %.0f requests/s, with: %.0f requests/s\n", plain_sum, slow_sum);
  // A large file through the stream pump, four clients at once.
  for (int round = 0; round < 2; ++round) {
    TWrkResult large = RunWrk(loop, port, "/large.bin", dir + "/wrk.log", 4);
    std::printf("/large.bin (%zu MiB) 4 clients: %8.0f MiB/s (%ld requests) %s\n", kLargeFileBytes >> 20,
                large.bytes_per_s / (1 << 20), large.requests, large.errors.c_str());
  }
  server.Stop();
  std::filesystem::remove_all(dir);
  std::printf("ratio: %.3f\n", slow_sum / plain_sum);
  return 0;
}

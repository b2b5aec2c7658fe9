// RETR and STOR of a 1 GiB file between TSecureFtpClient and vsftpd on loopback
// (passive mode, local file on disk), side by side with curl doing the same
// transfers against the same server in the same run. Prints both times, MB/s
// and peak memory; the last line is "ratio: X" = our RETR time / curl's.
//
// Usage: bench_ftp_transfer [MiB]   (default 1024)
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "support/ftp_servers.h"

using namespace talvik;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool WriteRandomFile(const std::string& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = gen();
    size_t n = std::min(bytes - done, block.size() * 8);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  ::close(fd);
  return true;
}

// Compares two files byte for byte.
bool SameFile(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

struct TRun {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs curl as a child and measures its time and peak memory.
TRun RunCurl(const std::vector<std::string>& args) {
  TRun r;
  const double t0 = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = Now() - t0;
  r.peak_kib = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

long SelfPeakKib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void Print(const char* what, const TRun& r, double mib) {
  std::printf("%-14s %8.3f s  %8.1f MB/s  peak %7.1f MiB  %s\n", what, r.seconds,
              r.seconds > 0 ? mib * 1.048576 / r.seconds : 0.0, r.peak_kib / 1024.0, r.ok ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t bytes = mib << 20;
  test::TFtpServer server(test::TFtpServerKind::Vsftpd);
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start vsftpd: %s\n", e.what());
    return 1;
  }
  test::TSandbox box;
  const std::string src = box.File("source.bin");
  const std::string remote = server.Root() + "/big.bin";
  std::printf("bench_ftp_transfer: %zu MiB, vsftpd on 127.0.0.1:%d, passive mode\n", mib, server.Port());
  if (!WriteRandomFile(src, bytes) || !WriteRandomFile(remote, bytes)) {
    std::fprintf(stderr, "cannot write the test files\n");
    return 1;
  }
  if (passwd* pw = ::getpwnam(server.User().c_str())) {
    if (::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) std::perror("chown");
  }
  const std::string url = "ftp://" + server.User() + ":" + server.Password() +
                          "@127.0.0.1:" + std::to_string(server.Port()) + "/";

  // curl first, ours second; each reads a file the first run has already brought
  // into the page cache.
  TRun curl_get = RunCurl({"-s", "--disable-epsv", "-o", box.File("curl-down.bin"), url + "big.bin"});
  curl_get.ok = curl_get.ok && SameFile(box.File("curl-down.bin"), remote);
  ::unlink(box.File("curl-down.bin").c_str());
  TRun curl_put = RunCurl({"-s", "--disable-epsv", "-T", src, url + "curl-up.bin"});
  curl_put.ok = curl_put.ok && SameFile(src, server.Root() + "/curl-up.bin");
  ::unlink((server.Root() + "/curl-up.bin").c_str());

  TEventLoop loop;
  TSecureFtpClient cli(loop);
  cli.HostName = "127.0.0.1";
  cli.Port = std::to_string(server.Port());
  cli.UserName = server.User();
  cli.PassWord = server.Password();
  cli.Passive = true;
  cli.Timeout = 120;
  if (!cli.Connect() || !cli.TypeSet()) {
    std::fprintf(stderr, "connect failed: %s\n", cli.ErrorMessage().c_str());
    return 1;
  }
  TRun our_get;
  cli.LocalFileName = box.File("our-down.bin");
  cli.HostFileName = "big.bin";
  double t0 = Now();
  our_get.ok = cli.Get();
  our_get.seconds = Now() - t0;
  our_get.ok = our_get.ok && SameFile(box.File("our-down.bin"), remote);
  our_get.peak_kib = SelfPeakKib();
  ::unlink(box.File("our-down.bin").c_str());

  TRun our_put;
  cli.LocalFileName = src;
  cli.HostFileName = "our-up.bin";
  t0 = Now();
  our_put.ok = cli.Put();
  our_put.seconds = Now() - t0;
  our_put.ok = our_put.ok && SameFile(src, server.Root() + "/our-up.bin");
  our_put.peak_kib = SelfPeakKib();
  cli.Quit();

  Print("curl RETR", curl_get, static_cast<double>(mib));
  Print("ours RETR", our_get, static_cast<double>(mib));
  Print("curl STOR", curl_put, static_cast<double>(mib));
  Print("ours STOR", our_put, static_cast<double>(mib));
  std::printf("(our peak memory is the whole benchmark process, test files written in 1 MiB pieces)\n");
  const double stor_ratio = curl_put.seconds > 0 ? our_put.seconds / curl_put.seconds : 0;
  std::printf("STOR ratio: %.3f\n", stor_ratio);
  const double ratio = curl_get.seconds > 0 ? our_get.seconds / curl_get.seconds : 0;
  std::printf("ratio: %.3f\n", ratio);
  return our_get.ok && our_put.ok && curl_get.ok && curl_put.ok ? 0 : 1;
}

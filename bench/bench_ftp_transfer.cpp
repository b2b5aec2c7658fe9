// RETR and STOR of a 1 GiB file between TSecureFtpClient and vsftpd, then
// pyftpdlib, on loopback (passive mode, local file on disk), side by side with
// curl and lftp doing the same transfers against the same server in the same
// run. Several rounds alternate the order of the three clients; every figure is
// printed, then the median of each. The last line is "ratio: X" = the larger of
// our RETR median / the best peer's RETR median and our STOR median / the best
// peer's STOR median, over both servers, and of our medians against curl
// --ssl-reqd for the same transfers over explicit TLS against vsftpd (TLS and
// session reuse required, a certificate made for the run).
//
// Usage: bench_ftp_transfer [MiB [rounds]]   (default 1024 3)
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "support/ftp_servers.h"
#include "support/tls_peer.h"

using namespace talvik;

namespace {

// Seconds on the steady clock as a double; only differences between two calls are used.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes bytes of pseudo-random data in 1 MiB pieces. The seed is fixed at 42, so two files of the
// same size get identical contents, which makes the source file equal to each server's big.bin.
bool WriteRandomFile(const std::string& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::mt19937_64 gen(42);
  // 131,072 64-bit words, which is 1 MiB per piece.
  std::vector<uint64_t> block((1 << 20) / 8);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = gen();
    // Only the last piece can be short, and only when bytes is not a multiple of 1 MiB; the
    // callers always pass whole MiB.
    size_t n = std::min(bytes - done, block.size() * 8);
    // A short write counts as failure without a retry, and the descriptor is closed before
    // returning.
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
  // If either file cannot be opened, same starts false and the loop never runs.
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    // Files of different lengths show up here as reads of different sizes at some point.
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    // Reaching this point with na at 0 means nb was 0 too, so both files ended together.
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// peak_kib comes from ru_maxrss, which is in kilobytes on Linux; ok is set only when the transfer
// reported success.
struct TRun {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs a peer client as a child and measures its time and peak memory.
TRun RunChild(const char* prog, const std::vector<std::string>& args) {
  // The timing covers fork, exec, program start, login and the transfer.
  TRun r;
  const double t0 = Now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's stdout and stderr go to /dev/null, so peer output does not mix with the figures.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(prog));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(prog, argv.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 fills ru for this child alone, so peak_kib is that client's own peak memory.
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = Now() - t0;
  r.peak_kib = ru.ru_maxrss;
  // Only a normal exit with status 0 is ok; death by a signal counts as failure.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The peak of this whole process so far, so it can only grow from one round to the next.
long SelfPeakKib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void Print(const char* what, const TRun& r, double mib) {
  // Multiplying by 1.048576 turns MiB into decimal MB. For example, 1024 MiB in 4 s is 1073.7 MB /
  // 4 = 268.4 MB/s.
  std::printf("%-14s %8.3f s  %8.1f MB/s  peak %7.1f MiB  %s\n", what, r.seconds,
              r.seconds > 0 ? mib * 1.048576 / r.seconds : 0.0, r.peak_kib / 1024.0, r.ok ? "ok" : "FAILED");
}

// Takes v by value, so the caller's vector stays unsorted. An empty vector gives 0, which the
// ratio code treats as no result.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  // An even count averages the middle two values: {3,1,4,2} sorts to {1,2,3,4} and gives 2.5.
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// kClients is the client count, 3, and sizes every per-client array.
enum TClient { kCurl, kLftp, kOurs, kClients };
const char* const kClientNames[kClients] = {"curl", "lftp", "ours"};

// Per-client times, one entry per round and indexed by TClient. peak_kib is the maximum over all
// rounds, and ok goes false for good after any failed connect or transfer.
struct TFigures {
  std::vector<double> get[kClients], put[kClients];
  long peak_kib[kClients] = {0, 0, 0};
  bool ok = true;
};

// One round against one server: each client downloads big.bin and uploads the
// source file, in the order given.
void RunRound(test::TFtpServer& server, test::TSandbox& box, const std::string& src, size_t mib,
              const int (&order)[kClients], TFigures& f) {
  // The server's root is on local disk, so downloads and uploads are checked by reading the files
  // directly.
  const std::string remote = server.Root() + "/big.bin";
  // Credentials go in the URL for curl; the trailing slash lets file names be appended.
  const std::string url = "ftp://" + server.User() + ":" + server.Password() +
                          "@127.0.0.1:" + std::to_string(server.Port()) + "/";
  for (int c : order) {
    const std::string down = box.File(std::string(kClientNames[c]) + "-down.bin");
    const std::string up_name = std::string(kClientNames[c]) + "-up.bin";
    TRun get, put;
    if (c == kCurl) {
      // --disable-epsv makes curl use PASV, matching the passive mode set for lftp and ours.
      get = RunChild("curl", {"-s", "--disable-epsv", "-o", down, url + "big.bin"});
      put = RunChild("curl", {"-s", "--disable-epsv", "-T", src, url + up_name});
    } else if (c == kLftp) {
      // One command prefix shared by get and put: TLS off, passive mode, one retry, and
      // overwriting of the local file.
      const std::string open =
          "set ftp:ssl-allow no; set ftp:passive-mode on; set net:max-retries 1; "
          "set xfer:clobber on; open -u " +
          server.User() + "," + server.Password() + " -p " + std::to_string(server.Port()) + " 127.0.0.1; ";
      get = RunChild("lftp", {"-c", open + "get big.bin -o " + down});
      put = RunChild("lftp", {"-c", open + "put " + src + " -o " + up_name});
    } else {
      // A new loop and client for every round. The timing brackets only Get and Put, after Connect
      // and TypeSet have succeeded.
      TEventLoop loop;
      TSecureFtpClient cli(loop);
      cli.HostName = "127.0.0.1";
      cli.Port = std::to_string(server.Port());
      cli.UserName = server.User();
      cli.PassWord = server.Password();
      cli.Passive = true;
      cli.Timeout = 120;
      // A failed connect ends the whole round at once, so the clients later in the order are
      // skipped and nothing is recorded for them.
      if (!cli.Connect() || !cli.TypeSet()) {
        std::fprintf(stderr, "connect failed: %s\n", cli.ErrorMessage().c_str());
        f.ok = false;
        return;
      }
      cli.LocalFileName = down;
      cli.HostFileName = "big.bin";
      double t0 = Now();
      get.ok = cli.Get();
      get.seconds = Now() - t0;
      // This is the whole benchmark process's peak, as the closing note prints.
      get.peak_kib = SelfPeakKib();
      cli.LocalFileName = src;
      cli.HostFileName = up_name;
      t0 = Now();
      put.ok = cli.Put();
      put.seconds = Now() - t0;
      put.peak_kib = SelfPeakKib();
      cli.Quit();
    }
    // A client that reports success but leaves different bytes is still counted as failed.
    get.ok = get.ok && SameFile(down, remote);
    // Both copies are deleted afterwards, so the next client starts without them.
    put.ok = put.ok && SameFile(src, server.Root() + "/" + up_name);
    ::unlink(down.c_str());
    ::unlink((server.Root() + "/" + up_name).c_str());
    const std::string what = std::string(kClientNames[c]);
    Print((what + " RETR").c_str(), get, static_cast<double>(mib));
    Print((what + " STOR").c_str(), put, static_cast<double>(mib));
    f.get[c].push_back(get.seconds);
    f.put[c].push_back(put.seconds);
    // Keeps the largest of the earlier peak, this download's and this upload's.
    f.peak_kib[c] = std::max({f.peak_kib[c], get.peak_kib, put.peak_kib});
    f.ok = f.ok && get.ok && put.ok;
  }
}

// RETR and STOR over explicit TLS against vsftpd (TLS required, session reuse
// required): ours and curl --ssl-reqd, in alternating order.
bool RunTlsRounds(test::TSandbox& box, const std::string& src, size_t mib, int rounds, double& get_ratio,
                  double& put_ratio) {
  // Certificates are made inside the sandbox for this run; curl trusts them through pki.CaFile and
  // ours through the TTlsContext below.
  test::TTestPki pki(box);
  const test::TTestCert cert = pki.Server("bench-server");
  test::TFtpServer server(test::TFtpServerKind::Vsftpd,
                          test::TFtpServerTls{cert.CertFile, cert.KeyFile, false});
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start vsftpd with TLS: %s\n", e.what());
    return false;
  }
  const std::string remote = server.Root() + "/big.bin";
  // Same seed and size as the source file, so big.bin equals src byte for byte.
  if (!WriteRandomFile(remote, mib << 20)) return false;
  // If the server's user exists as an account, the file is handed to it; a failed chown is only
  // reported.
  if (passwd* pw = ::getpwnam(server.User().c_str())) {
    if (::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) std::perror("chown");
  }
  std::printf(
      "bench_ftp_transfer: %zu MiB over explicit TLS, vsftpd on 127.0.0.1:%d, passive mode, %d rounds\n", mib,
      server.Port(), rounds);
  const std::string url = "ftp://" + server.User() + ":" + server.Password() +
                          "@localhost:" + std::to_string(server.Port()) + "/";
  // Index 0 is curl and 1 is ours, matching c below.
  std::vector<double> get[2], put[2];  // 0 curl, 1 ours
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Alternates which client goes first: in round 0 curl goes first, in round 1 ours does.
      const int c = (k + r) % 2;
      const std::string down = box.File(c ? "ours-tls-down.bin" : "curl-tls-down.bin");
      const std::string up_name = c ? "ours-tls-up.bin" : "curl-tls-up.bin";
      TRun g, p;
      if (c == 0) {
        // --ssl-reqd makes curl fail rather than fall back to plain FTP; --cacert trusts only the
        // CA made for this run.
        g = RunChild("curl", {"-s", "--ssl-reqd", "--cacert", pki.CaFile(), "--disable-epsv", "-o", down,
                              url + "big.bin"});
        p = RunChild("curl", {"-s", "--ssl-reqd", "--cacert", pki.CaFile(), "--disable-epsv", "-T", src,
                              url + up_name});
      } else {
        TEventLoop loop;
        TSecureFtpClient cli(loop);
        cli.HostName = "localhost";
        cli.Port = std::to_string(server.Port());
        cli.UserName = server.User();
        cli.PassWord = server.Password();
        cli.Passive = true;
        cli.Timeout = 120;
        cli.TlsMode = ftpTlsRequired;
        cli.TlsContext = std::make_shared<TTlsContext>(pki.CaFile());
        if (!cli.Connect() || !cli.TypeSet()) {
          std::fprintf(stderr, "TLS connect failed: %s\n", cli.ErrorMessage().c_str());
          // Returning early leaves get_ratio and put_ratio as the caller set them, which is 0 in
          // main.
          return false;
        }
        cli.LocalFileName = down;
        cli.HostFileName = "big.bin";
        double t0 = Now();
        g.ok = cli.Get();
        g.seconds = Now() - t0;
        g.peak_kib = SelfPeakKib();
        cli.LocalFileName = src;
        cli.HostFileName = up_name;
        t0 = Now();
        p.ok = cli.Put();
        p.seconds = Now() - t0;
        p.peak_kib = SelfPeakKib();
        cli.Quit();
      }
      g.ok = g.ok && SameFile(down, remote);
      p.ok = p.ok && SameFile(src, server.Root() + "/" + up_name);
      ::unlink(down.c_str());
      ::unlink((server.Root() + "/" + up_name).c_str());
      Print(c ? "ours TLS RETR" : "curl TLS RETR", g, static_cast<double>(mib));
      Print(c ? "ours TLS STOR" : "curl TLS STOR", p, static_cast<double>(mib));
      get[c].push_back(g.seconds);
      put[c].push_back(p.seconds);
      ok = ok && g.ok && p.ok;
    }
  }
  std::printf(
      "medians over TLS against vsftpd:\n  curl  RETR %8.3f s  STOR %8.3f s\n  ours  RETR %8.3f s  STOR "
      "%8.3f s\n",
      Median(get[0]), Median(put[0]), Median(get[1]), Median(put[1]));
  // Our time over curl's, so above 1 means ours is slower; it is 0 when curl has no median.
  get_ratio = Median(get[0]) > 0 ? Median(get[1]) / Median(get[0]) : 0;
  put_ratio = Median(put[0]) > 0 ? Median(put[1]) / Median(put[0]) : 0;
  std::printf("  TLS RETR ratio %.3f, TLS STOR ratio %.3f (against curl --ssl-reqd)\n", get_ratio, put_ratio);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 MiB from strtoul.
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  // The round count is held to at least 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const size_t bytes = mib << 20;
  test::TSandbox box;
  const std::string src = box.File("source.bin");
  if (!WriteRandomFile(src, bytes)) {
    std::fprintf(stderr, "cannot write the source file\n");
    return 1;
  }
  double ratio = 0;
  bool ok = true;
  // Each server is started here and destroyed at the end of its iteration, before the next one
  // starts.
  for (test::TFtpServerKind kind : {test::TFtpServerKind::Vsftpd, test::TFtpServerKind::Pyftpdlib}) {
    test::TFtpServer server(kind);
    try {
      server.Start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cannot start %s: %s\n", test::FtpServerName(kind), e.what());
      // A server that cannot start ends the whole run with status 1.
      return 1;
    }
    const std::string remote = server.Root() + "/big.bin";
    if (!WriteRandomFile(remote, bytes)) {
      std::fprintf(stderr, "cannot write the server's file\n");
      return 1;
    }
    if (passwd* pw = ::getpwnam(server.User().c_str())) {
      if (::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) std::perror("chown");
    }
    std::printf("bench_ftp_transfer: %zu MiB, %s on 127.0.0.1:%d, passive mode, %d rounds\n", mib,
                test::FtpServerName(kind), server.Port(), rounds);
    TFigures f;
    for (int r = 0; r < rounds; ++r) {
      // Rotate the order so that no client always runs first (cold cache) or last.
      int order[kClients];
      // The order rotates: round 1 runs {1,2,0}, that is lftp, ours, curl.
      for (int i = 0; i < kClients; ++i) order[i] = (i + r) % kClients;
      std::printf("round %d\n", r + 1);
      RunRound(server, box, src, mib, order, f);
    }
    std::printf("medians against %s:\n", test::FtpServerName(kind));
    for (int c = 0; c < kClients; ++c) {
      std::printf("  %-5s RETR %8.3f s  STOR %8.3f s  peak %7.1f MiB\n", kClientNames[c], Median(f.get[c]),
                  Median(f.put[c]), f.peak_kib[c] / 1024.0);
    }
    // The faster peer is the one with the smaller median time; the ratio is our time over it, so
    // above 1 means ours is slower.
    const double best_get = std::min(Median(f.get[kCurl]), Median(f.get[kLftp]));
    const double best_put = std::min(Median(f.put[kCurl]), Median(f.put[kLftp]));
    const double get_ratio = best_get > 0 ? Median(f.get[kOurs]) / best_get : 0;
    const double put_ratio = best_put > 0 ? Median(f.put[kOurs]) / best_put : 0;
    std::printf("  RETR ratio %.3f, STOR ratio %.3f (against the faster of curl and lftp)\n", get_ratio,
                put_ratio);
    // Keeps the largest, that is the worst, ratio seen over all servers and both directions.
    ratio = std::max({ratio, get_ratio, put_ratio});
    ok = ok && f.ok;
  }
  double tls_get = 0, tls_put = 0;
  // RunTlsRounds stands first in the expression, so it runs even when the plain rounds failed.
  ok = RunTlsRounds(box, src, mib, rounds, tls_get, tls_put) && ok;
  ratio = std::max({ratio, tls_get, tls_put});
  std::printf("(our peak memory is the whole benchmark process, test files written in 1 MiB pieces)\n");
  std::printf("ratio: %.3f\n", ratio);
  // The ratio is printed even when a transfer failed; only the exit status shows the failure.
  return ok ? 0 : 1;
}

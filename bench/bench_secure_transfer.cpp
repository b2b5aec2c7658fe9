// Uploads and downloads of a 1 GiB file between TSecureFtpClient and the
// cooperating secure-mode server (tools/secure_ftpd.cpp) on loopback, in secure
// mode and in plain mode against the same server in the same run. Each transfer
// runs in a child process of its own, so its peak memory is its own. Prints
// times, MB/s and peak RSS; the last line is "ratio: X" = secure upload time /
// plain upload time.
//
// Usage: bench_secure_transfer [MiB]   (default 1024)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "ftp/secure_mode.h"
#include "support/secure_ftpd.h"

using namespace talvik;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes the file in 1 MiB blocks and cuts the last one short, so 2.5 MiB becomes writes of 1 MiB,
// 1 MiB and 0.5 MiB. A short or failed write closes the file and returns false.
bool WriteRandomFile(const std::string& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // The fixed seed makes every run write the same bytes.
  std::mt19937_64 gen(42);
  // 131072 words of 8 bytes, which is 1 MiB per block.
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

// Reads both files in 1 MiB steps. A file that cannot be opened, or a step where the counts or
// bytes differ, gives false. The loop ends when both reads return 0 together.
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
  // Comes from ru_maxrss, which Linux reports in KiB.
  long peak_kib = 0;
  bool ok = false;
};

struct TJob {
  // Not owned. The server must outlive every Measure call.
  const test::TSecureFtpd* server;
  // Read only when secure is set.
  std::string day_key;
  bool secure;
  bool upload;
  std::string local, remote;
};

// The transfer itself, in the child.
int RunClient(const TJob& job) {
  TEventLoop loop;
  TSecureFtpClient cli(loop);
  cli.HostName = "127.0.0.1";
  cli.Port = std::to_string(job.server->Port());
  cli.UserName = job.server->User();
  cli.PassWord = job.server->Password();
  cli.Passive = true;
  cli.Timeout = 120;
  // Each failing step has its own exit code, 2 to 5. Measure counts any nonzero code as a failure.
  if (!cli.Connect()) return 2;
  if (job.secure) {
    cli.SessionIv = "1234567890";
    if (!cli.Secure()) return 3;
    cli.SessionKey = job.day_key;
    cli.SecureMode = true;
  }
  if (!cli.TypeSet()) return 4;
  cli.LocalFileName = job.local;
  cli.HostFileName = job.remote;
  const bool ok = job.upload ? cli.Put() : cli.Get();
  if (!ok) std::fprintf(stderr, "%s\n", cli.ErrorMessage().c_str());
  cli.Quit();
  return ok ? 0 : 5;
}

// The time covers the fork and the child's whole session, including connect and login. wait4
// returns the child's own rusage, so peak_kib is that transfer's peak alone.
TRun Measure(const TJob& job) {
  TRun r;
  std::fflush(stdout);
  const double t0 = Now();
  const pid_t pid = ::fork();
  // _exit keeps the child from running exit handlers or flushing the stdio buffers it inherited.
  if (pid == 0) ::_exit(RunClient(job));
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = Now() - t0;
  r.peak_kib = ru.ru_maxrss;
  // A child killed by a signal, or one that exits with 2 to 5, gives false.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void Print(const char* what, const TRun& r, double mib) {
  // MB/s is mib * 1.048576 / seconds, since 1 MiB is 1.048576 MB. For example, 1024 MiB in 4 s is
  // 268.4 MB/s.
  std::printf("%-16s %8.3f s  %8.1f MB/s  peak RSS %7.1f MiB  %s\n", what, r.seconds,
              r.seconds > 0 ? mib * 1.048576 / r.seconds : 0.0, r.peak_kib / 1024.0, r.ok ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0, and then bytes is 0. The default 1024 gives 1073741824 bytes.
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const size_t bytes = mib << 20;
  std::vector<std::string> keys(kKeyRecordCount);
  // Builds distinct strings; for example, keys[2] is "bench-key-209458".
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = "bench-key-" + std::to_string(i * 104729);
  // The client uses the entry that DayIndex picks for the current time. The server gets every
  // entry through MakeKeyBlock.
  const std::string day_key = keys[static_cast<size_t>(DayIndex(std::time(nullptr)))];
  test::TSecureFtpd server;
  try {
    server.Start(MakeKeyBlock(keys), /*capture=*/false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start the secure server: %s\n", e.what());
    return 1;
  }
  test::TSandbox box;
  const std::string src = box.File("source.bin");
  std::printf("bench_secure_transfer: %zu MiB, talvik_secure_ftpd on 127.0.0.1:%d, passive mode\n", mib,
              server.Port());
  if (!WriteRandomFile(src, bytes)) {
    std::fprintf(stderr, "cannot write the test file\n");
    return 1;
  }
  // The plain upload runs first because its plain-up.bin stays on the server as the source of both
  // downloads. Each result is also compared byte by byte with src, so a transfer that exits 0 with
  // different data counts as failed.
  TRun plain_up = Measure({&server, day_key, false, true, src, "plain-up.bin"});
  plain_up.ok = plain_up.ok && SameFile(src, server.RootFile("plain-up.bin"));
  TRun secure_up = Measure({&server, day_key, true, true, src, "secure-up.bin"});
  secure_up.ok = secure_up.ok && SameFile(src, server.RootFile("secure-up.bin"));
  ::unlink(server.RootFile("secure-up.bin").c_str());
  TRun plain_down = Measure({&server, day_key, false, false, box.File("plain-down.bin"), "plain-up.bin"});
  plain_down.ok = plain_down.ok && SameFile(src, box.File("plain-down.bin"));
  ::unlink(box.File("plain-down.bin").c_str());
  // The secure download also fetches plain-up.bin, the file written by the plain upload.
  TRun secure_down = Measure({&server, day_key, true, false, box.File("secure-down.bin"), "plain-up.bin"});
  secure_down.ok = secure_down.ok && SameFile(src, box.File("secure-down.bin"));
  ::unlink(box.File("secure-down.bin").c_str());

  Print("plain upload", plain_up, static_cast<double>(mib));
  Print("secure upload", secure_up, static_cast<double>(mib));
  Print("plain download", plain_down, static_cast<double>(mib));
  Print("secure download", secure_down, static_cast<double>(mib));
  // Only the RSS goal is checked here, against 65536 KiB. The ratio goal is only printed.
  std::printf("goals: ratio <= 1.5, secure upload peak RSS < 64 MiB (%s)\n",
              secure_up.peak_kib < 64 * 1024 ? "met" : "missed");
  // The exit status depends on the transfers and comparisons alone, not on the goals.
  const bool ok = plain_up.ok && secure_up.ok && plain_down.ok && secure_down.ok;
  std::printf("ratio: %.3f\n", plain_up.seconds > 0 ? secure_up.seconds / plain_up.seconds : 0.0);
  return ok ? 0 : 1;
}

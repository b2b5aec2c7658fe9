// bench_startup: time from starting talvclient to its main window being mapped
// under Xvfb, and its resident memory once idle, side by side with FileZilla
// (Debian package filezilla) measured the same way in the same run.
//
// Each start gets an Xvfb of its own on a display number the server picks
// itself (-displayfd), with a cookie of that start, and a private HOME (and XDG
// folders, TMPDIR) inside the run's temporary folder, so both programs start as
// on a first run and keep their settings there. "Mapped" is the MapNotify of the program's main window
// (the first top-level window of the child's pid with the given title that is
// no dialog and no splash screen), seen on the root window. The resident set (VmRSS) is read once
// the window has been mapped for a second and the process used no CPU time for
// 200 ms. Rounds alternate the order of the two programs; every figure is
// printed, then the medians. The last lines are
//   rss ratio: Y  = our median RSS / FileZilla's
//   ratio: X      = our median start-up time / FileZilla's
// Peers missing are installed with apt-get when run as root (else: run
// scripts/install-deps.sh). Nothing started here is left running.
//
// Usage: bench_startup [rounds [talvclient]]   (default 5, the build's talvclient)
// With BENCH_STARTUP_VERBOSE set, every window mapped is listed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef TALVIK_CLIENT
#define TALVIK_CLIENT "talvclient"
#endif

namespace {

// Process groups to end when the benchmark is interrupted.
volatile sig_atomic_t g_xvfb_group = 0;
volatile sig_atomic_t g_child_group = 0;

void OnStopSignal(int Sig) {
  if (g_child_group > 0) ::kill(-g_child_group, SIGKILL);
  if (g_xvfb_group > 0) ::kill(-g_xvfb_group, SIGKILL);
  ::signal(Sig, SIG_DFL);
  ::raise(Sig);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

bool OnPath(const std::string& Prog) {
  if (Prog.find('/') != std::string::npos) return ::access(Prog.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + Prog).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Runs a command to its end; its output goes to LogPath (or stays, when empty).
int RunCommand(const std::vector<std::string>& Args, const std::string& LogPath = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!LogPath.empty()) {
      const int out = ::open(LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
    }
    std::vector<char*> argv;
    for (const auto& a : Args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peers and tools this benchmark runs, installed like the test peers.
bool EnsureTools() {
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"Xvfb", "xvfb"}, {"xauth", "xauth"}, {"filezilla", "filezilla"}};
  std::vector<std::string> missing;
  for (const auto& [prog, package] : tools) {
    if (!OnPath(prog)) missing.push_back(package);
  }
  if (missing.empty()) return true;
  std::string names;
  for (const auto& m : missing) names += " " + m;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "missing Debian packages:%s (run scripts/install-deps.sh)\n", names.c_str());
    return false;
  }
  std::printf("installing:%s\n", names.c_str());
  std::fflush(stdout);
  ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  std::vector<std::string> cmd = {"apt-get", "install", "-y", "-qq", "--no-install-recommends"};
  cmd.insert(cmd.end(), missing.begin(), missing.end());
  if (RunCommand(cmd) != 0 && (RunCommand({"apt-get", "update", "-qq"}) != 0 || RunCommand(cmd) != 0)) {
    std::fprintf(stderr, "apt-get could not install:%s\n", names.c_str());
    return false;
  }
  for (const auto& [prog, package] : tools) {
    if (!OnPath(prog)) return false;
  }
  return true;
}

std::string RandomHex(size_t Bytes) {
  std::vector<unsigned char> b(Bytes);
  size_t got = 0;
  while (got < Bytes) {
    const ssize_t n = ::getrandom(b.data() + got, Bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  for (unsigned char c : b) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

// Ends a process group: TERM, a grace time, then KILL; reaps the leader.
void EndGroup(pid_t Leader) {
  if (Leader <= 0) return;
  ::kill(-Leader, SIGTERM);
  int status = 0;
  const double deadline = Now() + 3;
  while (::waitpid(Leader, &status, WNOHANG) == 0 && Now() < deadline) SleepSeconds(0.01);
  ::kill(-Leader, SIGKILL);  // the leader if it ignored TERM, and anything it started
  while (::waitpid(Leader, &status, 0) < 0 && errno == EINTR) {
  }
}

// The X server of this run.
class TXvfb {
 public:
  ~TXvfb() { Stop(); }

  bool Start(const std::string& Dir) {
    const std::string cookie = RandomHex(16);
    const std::string server_auth = Dir + "/xvfb.auth";
    client_auth_ = Dir + "/client.auth";
    const std::string log = Dir + "/xauth.log";
    // The server takes every cookie of its file, whatever display it names.
    if (RunCommand({"xauth", "-q", "-f", server_auth, "add", ":0", ".", cookie}, log) != 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open((Dir + "/xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (fds[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fds[1], 3);  // without close-on-exec
      }
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-auth", server_auth.c_str(), "-nolisten", "tcp", "-screen",
               "0", "1280x1024x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return false;
    }
    ::setpgid(pid_, pid_);
    g_xvfb_group = pid_;
    // The display number arrives once the server accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const double deadline = Now() + 20;
    while (Now() < deadline && ::poll(&p, 1, 100) >= 0) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char c;
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    display_ = ":" + number;
    return RunCommand({"xauth", "-q", "-f", client_auth_, "add", display_, ".", cookie}, log) == 0;
  }

  void Stop() {
    EndGroup(pid_);
    pid_ = 0;
    g_xvfb_group = 0;
  }

  const std::string& Display() const { return display_; }
  const std::string& ClientAuth() const { return client_auth_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
  std::string client_auth_;
};

// A window of a program may be gone when asked about it.
int IgnoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

struct TProgram {
  std::string label;
  std::string path;
  std::string main_title;  // exact title of the main window
};

struct TStart {
  bool ok = false;
  double seconds = 0;
  long rss_kib = 0;
  bool idle = false;
  std::string note;
};

class TProbe {
 public:
  explicit TProbe(Display* D) : d_(D) {
    root_ = DefaultRootWindow(d_);
    pid_atom_ = XInternAtom(d_, "_NET_WM_PID", False);
    name_atom_ = XInternAtom(d_, "_NET_WM_NAME", False);
    utf8_atom_ = XInternAtom(d_, "UTF8_STRING", False);
    type_atom_ = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    dialog_atom_ = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    splash_atom_ = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    XSelectInput(d_, root_, SubstructureNotifyMask);
    XSync(d_, False);
  }

  // Forgets what happened on the display before this start.
  void Drain() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }

  // Waits for the main window of Pid; the time the map was seen, or 0.
  double WaitForMainWindow(pid_t Pid, const std::string& Title, double Started, double Deadline,
                           std::string& Note) {
    started_ = Started;
    const int fd = ConnectionNumber(d_);
    while (Now() < Deadline) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != MapNotify || e.xmap.override_redirect) continue;
        const double seen = Now();
        const Window w = e.xmap.window;
        const long pid = CardinalProperty(w, pid_atom_);
        const std::string title = WindowTitle(w);
        const long type = AtomProperty(w, type_atom_);
        if (verbose_) {
          char* type_name = type ? XGetAtomName(d_, static_cast<Atom>(type)) : nullptr;
          XWindowAttributes a{};
          XGetWindowAttributes(d_, w, &a);
          std::printf("    %7.1f ms mapped: window 0x%lx %dx%d pid %ld type %s title \"%s\"\n",
                      (seen - started_) * 1000, w, a.width, a.height, pid, type_name ? type_name : "(none)",
                      title.c_str());
          if (type_name) XFree(type_name);
        }
        if (pid != static_cast<long>(Pid) || title != Title) continue;
        if (type == static_cast<long>(dialog_atom_) || type == static_cast<long>(splash_atom_)) continue;
        return seen;
      }
      int status = 0;
      if (::waitpid(Pid, &status, WNOHANG) == Pid) {
        Note = "exited before its window was mapped";
        return 0;
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    Note = "no main window within the time";
    return 0;
  }

 private:
  long CardinalProperty(Window W, Atom Prop) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = -1;
    if (XGetWindowProperty(d_, W, Prop, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && format == 32) {
      value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return value;
  }

  long AtomProperty(Window W, Atom Prop) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long value = 0;
    if (XGetWindowProperty(d_, W, Prop, 0, 1, False, XA_ATOM, &type, &format, &items, &after, &data) ==
            Success &&
        data && items >= 1 && format == 32) {
      value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return value;
  }

  std::string WindowTitle(Window W) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d_, W, name_atom_, 0, 1024, False, utf8_atom_, &type, &format, &items, &after,
                           &data) == Success &&
        data && format == 8) {
      title.assign(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
    if (title.empty()) {
      char* name = nullptr;
      if (XFetchName(d_, W, &name) && name) title = name;
      if (name) XFree(name);
    }
    return title;
  }

  Display* d_;
  bool verbose_ = std::getenv("BENCH_STARTUP_VERBOSE") != nullptr;
  double started_ = 0;
  Window root_;
  Atom pid_atom_, name_atom_, utf8_atom_, type_atom_, dialog_atom_, splash_atom_;
};

// utime + stime of a process in clock ticks, -1 when gone.
long CpuTicks(pid_t Pid) {
  std::ifstream f("/proc/" + std::to_string(Pid) + "/stat");
  std::string text;
  std::getline(f, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state, ppid, ... utime is field 14, stime 15 (counting from 1).
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size() && fields.size() < 13) {
    const size_t sp = text.find(' ', pos);
    fields.push_back(text.substr(pos, sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 13) return -1;
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

long RssKib(pid_t Pid) {
  std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TStart MeasureStart(TProbe& Probe, const TXvfb& X, const TProgram& Prog, const std::string& RunDir) {
  TStart r;
  const std::string home = RunDir + "/home";
  for (const std::string& d : {RunDir, home, RunDir + "/runtime", RunDir + "/tmp"}) {
    if (::mkdir(d.c_str(), 0700) != 0) {
      r.note = "cannot make " + d;
      return r;
    }
  }
  // The same environment for both programs: nothing of the caller's desktop.
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_STATE_HOME=" + home + "/.local/state",
      "XDG_RUNTIME_DIR=" + RunDir + "/runtime",
      "TMPDIR=" + RunDir + "/tmp",
      "DISPLAY=" + X.Display(),
      "XAUTHORITY=" + X.ClientAuth(),
      // A bus address that leads nowhere: no session bus is started for them.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + RunDir + "/no-bus",
      "NO_AT_BRIDGE=1",
      "QT_QPA_PLATFORM=xcb",
      "LANG=C.UTF-8",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string log = RunDir + "/output.log";

  Probe.Drain();
  const double t0 = Now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(home.c_str()) != 0) ::_exit(126);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    char* argv[] = {const_cast<char*>(Prog.path.c_str()), nullptr};
    ::execve(Prog.path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    r.note = "fork failed";
    return r;
  }
  ::setpgid(pid, pid);
  g_child_group = pid;

  const double mapped = Probe.WaitForMainWindow(pid, Prog.main_title, t0, t0 + 30, r.note);
  if (mapped > 0) {
    r.seconds = mapped - t0;
    // Idle: a second after the map, then neither CPU time nor RSS changed for a
    // whole second (sampled every 200 ms; at most 10 s more).
    SleepSeconds(1.0);
    const double idle_deadline = Now() + 10;
    long ticks = CpuTicks(pid), rss = RssKib(pid);
    int quiet = 0;
    while (Now() < idle_deadline) {
      SleepSeconds(0.2);
      const long t = CpuTicks(pid), m = RssKib(pid);
      if (t < 0 || m < 0) break;
      if (std::getenv("BENCH_STARTUP_VERBOSE")) {
        std::printf("    %7.1f ms: CPU %ld ticks, RSS %ld KiB\n", (Now() - t0) * 1000, t, m);
      }
      quiet = (t == ticks && m == rss) ? quiet + 1 : 0;
      ticks = t;
      rss = m;
      if (quiet >= 5) {
        r.idle = true;
        break;
      }
    }
    r.rss_kib = RssKib(pid);
    r.ok = r.rss_kib > 0;
    if (!r.ok) r.note = "exited after its window was mapped";
  }
  EndGroup(pid);
  g_child_group = 0;
  if (::kill(-pid, 0) == 0) {
    r.ok = false;
    r.note = "processes left in its group";
  }
  return r;
}

// One start on an X server of its own, so no start inherits another's state
// (the first GL client on a server, say, loads more than the next ones).
TStart MeasureOnFreshDisplay(const TProgram& Prog, const std::string& RunDir) {
  TStart r;
  TXvfb x;
  if (!x.Start(RunDir)) {
    r.note = "Xvfb did not start (see xvfb.log)";
    return r;
  }
  ::setenv("XAUTHORITY", x.ClientAuth().c_str(), 1);
  Display* d = XOpenDisplay(x.Display().c_str());
  if (!d) {
    r.note = "cannot open display " + x.Display();
    return r;
  }
  {
    TProbe probe(d);
    r = MeasureStart(probe, x, Prog, RunDir + "/start");
  }
  XCloseDisplay(d);
  return r;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string ours = argc > 2 ? argv[2] : TALVIK_CLIENT;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, OnStopSignal);
  ::signal(SIGTERM, OnStopSignal);
  ::signal(SIGHUP, OnStopSignal);

  if (::access(ours.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: not an executable program\n", ours.c_str());
    return 1;
  }
  if (!EnsureTools()) return 1;

  char tmpl[] = "/tmp/talvik-bench-startup-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::vector<TProgram> programs = {{"talvclient", ours, "Talvik FTP Client"},
                                          {"filezilla", "/usr/bin/filezilla", "FileZilla"}};
  std::printf("bench_startup: %d rounds, a fresh Xvfb and a private HOME per start\n", rounds);
  std::printf("  %s: %s\n  %s: %s\n", programs[0].label.c_str(), programs[0].path.c_str(),
              programs[1].label.c_str(), programs[1].path.c_str());
  std::fflush(stdout);
  std::vector<double> secs[2], rss[2];
  int rc = 0;
  XSetErrorHandler(IgnoreXErrors);
  for (int round = 0; round < rounds && rc == 0; ++round) {
    for (int k = 0; k < 2 && rc == 0; ++k) {
      const int i = (round % 2 == 0) ? k : 1 - k;
      const std::string run_dir = dir + "/" + programs[i].label + "-" + std::to_string(round + 1);
      TStart s;
      if (::mkdir(run_dir.c_str(), 0700) != 0) {
        s.note = "cannot make " + run_dir;
      } else {
        s = MeasureOnFreshDisplay(programs[i], run_dir);
      }
      if (!s.ok) {
        std::printf("round %d %-10s failed: %s (see %s)\n", round + 1, programs[i].label.c_str(),
                    s.note.c_str(), run_dir.c_str());
        rc = 1;
        break;
      }
      std::printf("round %d %-10s window mapped after %7.1f ms, RSS %6.1f MiB%s\n", round + 1,
                  programs[i].label.c_str(), s.seconds * 1000, s.rss_kib / 1024.0,
                  s.idle ? "" : " (not idle 11 s after the map)");
      std::fflush(stdout);
      secs[i].push_back(s.seconds);
      rss[i].push_back(static_cast<double>(s.rss_kib));
    }
  }
  if (rc != 0) {
    std::fprintf(stderr, "the run's folder is kept: %s\n", dir.c_str());
    return rc;
  }
  const double t_ours = Median(secs[0]), t_fz = Median(secs[1]);
  const double r_ours = Median(rss[0]), r_fz = Median(rss[1]);
  std::printf("median talvclient: %7.1f ms, RSS %6.1f MiB\n", t_ours * 1000, r_ours / 1024);
  std::printf("median filezilla:  %7.1f ms, RSS %6.1f MiB\n", t_fz * 1000, r_fz / 1024);
  std::filesystem::remove_all(dir);
  std::printf("rss ratio: %.3f\n", r_ours / r_fz);
  std::printf("ratio: %.3f\n", t_ours / t_fz);
  return rc;
}

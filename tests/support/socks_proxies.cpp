/*
 * Starts one of three real SOCKS proxies on a free loopback port: microsocks, danted, or an ssh
 * client doing dynamic forwarding through an sshd of its own. Configuration, keys and logs live in
 * a sandbox folder made by Start. Start tries up to three freshly chosen ports. On each attempt it
 * launches the proxy as a TChildProcess and returns once the port accepts connections and the
 * child still runs; otherwise it drops the child and tries another port. Stop, which the
 * destructor also runs, ends the proxy before the sshd, and LogText gathers whatever log files
 * exist for error messages.
 */
#include "support/socks_proxies.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace talvik::test {

// OpenSsh is the one kind left after the two named cases, so it takes the default branch.
const char* SocksProxyName(TSocksProxyKind kind) {
  switch (kind) {
    case TSocksProxyKind::Microsocks:
      return "microsocks";
    case TSocksProxyKind::Dante:
      return "dante";
    default:
      return "ssh -D";
  }
}

TSocksProxy::TSocksProxy(TSocksProxyKind kind) : kind_(kind) {}

TSocksProxy::~TSocksProxy() {
  Stop();
}

// The proxy or ssh client is ended before the sshd it forwards through.
void TSocksProxy::Stop() {
  proc_.reset();  // SIGTERM; danted's mother process ends its children itself
  sshd_.reset();
}

std::string TSocksProxy::LogText() const {
  std::stringstream ss;
  // Reads the proxy log, then danted.log, then sshd.log. Before Start the names are empty, and
  // missing files fail to open, so those are skipped.
  for (const std::string& name : {log_, box_ ? box_->Path() + "/danted.log" : std::string(),
                                  box_ ? box_->Path() + "/sshd.log" : std::string()}) {
    std::ifstream f(name);
    if (f) ss << f.rdbuf();
  }
  return ss.str();
}

// Needs box_ from Start. The sshd is set up on the first call only; every call then starts a new
// ssh client on the current port_.
void TSocksProxy::StartOpenSsh() {
  for (const char* bin : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (::access(bin, X_OK) != 0) throw std::runtime_error(std::string(bin) + " missing (openssh)");
  const std::string dir = box_->Path();
  // Start resets only proc_ after a failed attempt, so a retry reuses this sshd, its port and its
  // keys.
  if (!sshd_) {
    std::string out;
    // Both keys are made without a passphrase (-N ''), and the user key is its own authorized key.
    // Only standard output lands in out for the error text.
    if (RunCommand("ssh-keygen -q -t ed25519 -N '' -f " + dir +
                       "/hostkey && ssh-keygen -q -t ed25519 -N '' -f " + dir + "/userkey && cp " + dir +
                       "/userkey.pub " + dir + "/authorized_keys && mkdir -p /run/sshd",
                   &out) != 0)
      throw std::runtime_error("cannot make the keys for sshd: " + out);
    // The effective user's login name is used both in AllowUsers and as the ssh target.
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) throw std::runtime_error("no name for the current user");
    user_name_ = pw->pw_name;
    ssh_port_ = FreeTcpPort();
    const std::string conf = dir + "/sshd_config";
    std::ofstream f(conf);
    // Public key is the only login method left enabled. StrictModes no stops sshd from rejecting
    // the sandbox key files over their ownership or modes.
    f << "Port " << ssh_port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/hostkey\n"
      << "PidFile " << dir << "/sshd.pid\nAuthorizedKeysFile " << dir << "/authorized_keys\n"
      << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
      << "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nAllowTcpForwarding yes\n"
      << "AllowUsers " << user_name_ << "\nPrintMotd no\n";
    f.close();
    sshd_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", conf}, dir + "/sshd.log");
    // Running() also rejects the case where the port answers but sshd has already exited.
    if (!WaitForTcpPort(ssh_port_, 15000) || !sshd_->Running())
      throw std::runtime_error("sshd did not start: " + LogText());
  }
  // BatchMode forbids prompts, and host key checks are off because the host key is new each run.
  // ExitOnForwardFailure makes ssh quit when it cannot bind port_, which Start then sees as not
  // Running.
  proc_ = std::make_unique<TChildProcess>(
      std::vector<std::string>{"/usr/bin/ssh", "-N", "-D", "127.0.0.1:" + std::to_string(port_), "-i",
                               dir + "/userkey", "-p", std::to_string(ssh_port_), "-o", "BatchMode=yes", "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                               "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", user_name_ + "@127.0.0.1"},
      log_);
}

void TSocksProxy::Start() {
  box_ = std::make_unique<TSandbox>();
  log_ = box_->Path() + "/proxy.log";
  // Three attempts because FreeTcpPort's port was only free when probed, and another process may
  // take it before the proxy binds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeTcpPort();
    if (kind_ == TSocksProxyKind::Microsocks) {
      const char* bin = "/usr/bin/microsocks";
      if (::access(bin, X_OK) != 0) throw std::runtime_error("microsocks missing (/usr/bin/microsocks)");
      user_ = "talviksocks";
      // The password comes from the process id and the port, e.g. pid 4242 and port 40000 give
      // "Sx-4242-40000".
      password_ = "Sx-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
      proc_ = std::make_unique<TChildProcess>(
          std::vector<std::string>{bin, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user_, "-P",
                                   password_},
          log_);
    } else if (kind_ == TSocksProxyKind::OpenSsh) {
      StartOpenSsh();
    } else {
      const char* bin = "/usr/sbin/danted";
      if (::access(bin, X_OK) != 0) throw std::runtime_error("danted missing (/usr/sbin/danted)");
      const std::string conf = box_->Path() + "/danted.conf";
      std::ofstream f(conf);
      f << "logoutput: " << box_->Path() << "/danted.log\n"
        << "internal: 127.0.0.1 port = " << port_ << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: none\nclientmethod: none\n";
      // Run as root, danted is told which users to switch to; otherwise these lines are left out.
      if (::geteuid() == 0) f << "user.privileged: root\nuser.unprivileged: nobody\n";
      // Clients on loopback may connect, and only CONNECT requests to loopback targets pass.
      f << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n}\n";
      f.close();
      proc_ = std::make_unique<TChildProcess>(
          std::vector<std::string>{bin, "-f", conf, "-p", box_->Path() + "/danted.pid", "-N", "1"}, log_);
    }
    // A port that answers is not enough: the child must also still be alive.
    if (WaitForTcpPort(port_, 15000) && proc_->Running()) return;
    proc_.reset();
  }
  // The message carries every log gathered so far, which is why the sandbox is kept until
  // destruction.
  throw std::runtime_error(std::string(SocksProxyName(kind_)) + " did not start: " + LogText());
}

}  // namespace talvik::test

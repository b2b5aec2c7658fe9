#include "support/socks_proxies.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace talvik::test {

const char* SocksProxyName(TSocksProxyKind kind) {
  return kind == TSocksProxyKind::Microsocks ? "microsocks" : "dante";
}

TSocksProxy::TSocksProxy(TSocksProxyKind kind) : kind_(kind) {}

TSocksProxy::~TSocksProxy() {
  Stop();
}

void TSocksProxy::Stop() {
  proc_.reset();  // SIGTERM; danted's mother process ends its children itself
}

std::string TSocksProxy::LogText() const {
  std::stringstream ss;
  for (const std::string& name : {log_, box_ ? box_->Path() + "/danted.log" : std::string()}) {
    std::ifstream f(name);
    if (f) ss << f.rdbuf();
  }
  return ss.str();
}

void TSocksProxy::Start() {
  box_ = std::make_unique<TSandbox>();
  log_ = box_->Path() + "/proxy.log";
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeTcpPort();
    if (kind_ == TSocksProxyKind::Microsocks) {
      const char* bin = "/usr/bin/microsocks";
      if (::access(bin, X_OK) != 0) throw std::runtime_error("microsocks missing (/usr/bin/microsocks)");
      user_ = "talviksocks";
      password_ = "Sx-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
      proc_ = std::make_unique<TChildProcess>(
          std::vector<std::string>{bin, "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", user_, "-P",
                                   password_},
          log_);
    } else {
      const char* bin = "/usr/sbin/danted";
      if (::access(bin, X_OK) != 0) throw std::runtime_error("danted missing (/usr/sbin/danted)");
      const std::string conf = box_->Path() + "/danted.conf";
      std::ofstream f(conf);
      f << "logoutput: " << box_->Path() << "/danted.log\n"
        << "internal: 127.0.0.1 port = " << port_ << "\n"
        << "external: 127.0.0.1\n"
        << "socksmethod: none\nclientmethod: none\n";
      if (::geteuid() == 0) f << "user.privileged: root\nuser.unprivileged: nobody\n";
      f << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
        << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n}\n";
      f.close();
      proc_ = std::make_unique<TChildProcess>(
          std::vector<std::string>{bin, "-f", conf, "-p", box_->Path() + "/danted.pid", "-N", "1"}, log_);
    }
    if (WaitForTcpPort(port_, 15000) && proc_->Running()) return;
    proc_.reset();
  }
  throw std::runtime_error(std::string(SocksProxyName(kind_)) + " did not start: " + LogText());
}

}  // namespace talvik::test

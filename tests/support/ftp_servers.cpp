#include "support/ftp_servers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvik::test {
namespace {

constexpr const char* kAccountPrefix = "tvk";

// Passive port ranges per server instance: a free port and the 20 ports after it
// (rechecked loosely; collisions only cost a retry of the server's own choice).
int PasvBase() {
  for (int i = 0; i < 50; ++i) {
    int p = FreeTcpPort();
    if (p > 1024 && p < 65000) return p;
  }
  return 50000;
}

void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  ::chown(path.c_str(), uid, gid);
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(path, ec))
    ::lchown(e.path().c_str(), uid, gid);
}

// useradd, chpasswd and userdel lock the account files; test processes running
// side by side wait such a lock out instead of failing at once.
bool RunWithRetry(const std::string& command, std::string* out) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    out->clear();
    if (RunCommand(command + " 2>&1", out) == 0) return true;
  }
  return false;
}

// Deletes accounts "tvk<pid>_<n>" whose process is gone (a test run that was
// killed before its destructors ran).
void RemoveStaleAccounts() {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  const std::regex ours(std::string("^") + kAccountPrefix + "([0-9]+)_[0-9]+$");
  std::vector<std::string> stale;
  while (std::getline(passwd, line)) {
    std::string name = line.substr(0, line.find(':'));
    std::smatch m;
    if (!std::regex_match(name, m, ours)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  std::string out;
  for (const auto& name : stale) RunCommand("userdel -f " + name + " 2>&1", &out);
}

// Reads the first line a server sends on 127.0.0.1:port, within timeout_ms.
std::string ReadBanner(int port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// The first line a server sends on 127.0.0.1:port over TLS (implicit FTPS).
std::string ReadTlsBanner(int port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  std::string text;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1) {
    char buf[512];
    size_t n = 0;
    while (text.find('\n') == std::string::npos && SSL_read_ex(ssl, buf, sizeof buf, &n) == 1)
      text.append(buf, n);
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return text;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string RandomToken(size_t n) {
  std::string raw(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(raw.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

TFtpTestAccount::TFtpTestAccount(const std::string& home) {
  if (::geteuid() != 0) throw std::runtime_error("a test account for vsftpd needs root (useradd)");
  RemoveStaleAccounts();
  static std::atomic<int> counter{0};
  name_ = kAccountPrefix + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  password_ = RandomToken(16);
  std::string out;
  // No login shell and no home of its own: the account exists to log in to one
  // FTP server for the length of one test.
  if (!RunWithRetry(
          "useradd -M -d '" + home + "' -s /usr/sbin/nologin -c 'Talvik FTP test, temporary' " + name_, &out))
    throw std::runtime_error("cannot create the test account " + name_ + ": " + out);
  if (!RunWithRetry("echo '" + name_ + ":" + password_ + "' | chpasswd", &out)) {
    RunCommand("userdel -f " + name_ + " 2>&1", &out);
    throw std::runtime_error("cannot set the test account's password: " + out);
  }
}

TFtpTestAccount::~TFtpTestAccount() {
  std::string out;
  // -f: a vsftpd session process of this account may still be ending.
  if (!RunWithRetry("userdel -f " + name_, &out)) RunCommand("usermod -L -e 1 " + name_ + " 2>&1", &out);
}

const char* FtpServerName(TFtpServerKind kind) {
  return kind == TFtpServerKind::Pyftpdlib ? "pyftpdlib" : "vsftpd";
}

TFtpServer::TFtpServer(TFtpServerKind kind, TFtpServerTls tls) : kind_(kind), tls_(std::move(tls)) {}

TFtpServer::~TFtpServer() {
  Stop();
}

void TFtpServer::Stop() {
  proc_.reset();
  account_.reset();
  box_.reset();
}

std::string TFtpServer::LogText() const {
  return ReadWholeFile(log_);
}

void TFtpServer::PutFile(const std::string& name, const std::string& content) const {
  const std::string path = root_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  if (kind_ == TFtpServerKind::Vsftpd) {
    if (passwd* pw = ::getpwnam(user_.c_str())) ChownTree(root_, pw->pw_uid, pw->pw_gid);
  }
}

std::string TFtpServer::ReadFile(const std::string& name) const {
  return ReadWholeFile(root_ + "/" + name);
}

void TFtpServer::Start() {
  Stop();
  box_ = std::make_unique<TSandbox>();
  ::chmod(box_->Path().c_str(), 0755);
  root_ = box_->Path() + "/home";
  std::filesystem::create_directories(root_);
  log_ = box_->Path() + "/server.log";
  const int pasv = PasvBase();
  if (kind_ == TFtpServerKind::Pyftpdlib)
    StartPyftpdlib(pasv);
  else
    StartVsftpd(pasv);
}

void TFtpServer::StartPyftpdlib(int pasv) {
  if (::access("/usr/bin/python3", X_OK) != 0) throw std::runtime_error("/usr/bin/python3 missing");
  user_ = "talvik";
  password_ = RandomToken(12);
  if (tls_.Enabled()) {
    // pyftpdlib's TLS handler has no command line of its own: a small script.
    box_->Write("tls_server.py",
                "import os, sys\n"
                "from pyftpdlib.authorizers import DummyAuthorizer\n"
                "from pyftpdlib.handlers import TLS_FTPHandler\n"
                "from pyftpdlib.servers import FTPServer\n"
                "user, password, root, cert, key, pasv = sys.argv[1:7]\n"
                "a = DummyAuthorizer()\n"
                "a.add_user(user, password, root, perm='elradfmwMT')\n"
                "h = TLS_FTPHandler\n"
                "h.certfile, h.keyfile, h.authorizer = cert, key, a\n"
                "h.tls_control_required = True\n"
                "h.tls_data_required = True\n"
                "h.passive_ports = range(int(pasv), int(pasv) + 20)\n"
                "s = FTPServer(('127.0.0.1', 0), h)\n"
                "print('>>> starting FTP server on 127.0.0.1:%d, pid=%d <<<' % (s.address[1], os.getpid()), "
                "flush=True)\n"
                "s.serve_forever()\n");
    proc_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", box_->File("tls_server.py"), user_, password_, root_,
                                 tls_.CertFile, tls_.KeyFile, std::to_string(pasv)},
        log_);
  } else
    proc_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "0", "-w",
                                 "-d", root_, "-u", user_, "-P", password_, "-r",
                                 std::to_string(pasv) + "-" + std::to_string(pasv + 20)},
        log_);
  // ">>> starting FTP server on 127.0.0.1:PORT, pid=PID <<<": the port the
  // kernel gave, from the process we started.
  const std::regex started(R"(starting FTP server on 127\.0\.0\.1:([0-9]+), pid=([0-9]+))");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline && proc_->Running()) {
    std::string log = LogText();
    std::smatch m;
    if (std::regex_search(log, m, started) && std::stoi(m[2].str()) == proc_->Pid()) {
      port_ = std::stoi(m[1].str());
      if (WaitForTcpPort(port_, 5000) && proc_->Running()) return;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string log = LogText();
  Stop();
  throw std::runtime_error(std::string("pyftpdlib did not start: ") + log);
}

void TFtpServer::StartVsftpd(int pasv) {
  const char* bin = "/usr/sbin/vsftpd";
  if (::access(bin, X_OK) != 0) throw std::runtime_error("vsftpd missing (/usr/sbin/vsftpd)");
  account_ = std::make_unique<TFtpTestAccount>(root_);
  user_ = account_->Name();
  password_ = account_->Password();
  passwd* pw = ::getpwnam(user_.c_str());
  if (!pw) throw std::runtime_error("account " + user_ + " missing");
  ChownTree(root_, pw->pw_uid, pw->pw_gid);
  std::filesystem::create_directories("/var/run/vsftpd/empty");
  const std::string token = RandomToken(8);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeTcpPort();
    const std::string conf = box_->Path() + "/vsftpd.conf";
    std::ofstream f(conf, std::ios::trunc);
    // The PAM service is one that does not exist, so PAM applies its "other"
    // rules (password check and account checks, no list of login shells): the
    // account needs no shell to log in over FTP.
    f << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
      << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
      << "local_root=" << root_ << "\nchroot_local_user=NO\n"
      << "secure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=talvik-test-ftp\n"
      << "pasv_enable=YES\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv + 20 << "\n"
      << "port_enable=YES\nconnect_from_port_20=NO\n"
      << "ascii_upload_enable=" << (ascii_conversion_ ? "YES" : "NO")
      << "\nascii_download_enable=" << (ascii_conversion_ ? "YES" : "NO") << "\n"
      << "seccomp_sandbox=NO\nxferlog_enable=NO\ndirmessage_enable=NO\nuse_localtime=YES\n"
      << "max_per_ip=0\nmax_clients=0\nidle_session_timeout=300\ndata_connection_timeout=300\n"
      << "ftpd_banner=Talvik test server " << token << "\n"
      << "vsftpd_log_file=" << log_ << "\n";
    if (tls_.Enabled()) {
      // Debian's settings for a TLS setup: logins and data only in TLS, and a
      // data connection must resume the control connection's session.
      f << "ssl_enable=YES\nrsa_cert_file=" << tls_.CertFile << "\nrsa_private_key_file=" << tls_.KeyFile
        << "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\nrequire_ssl_reuse=YES\n"
        << "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\n"
        << (tls_.Implicit ? "implicit_ssl=YES\n" : "");
    }
    f.close();
    proc_ = std::make_unique<TChildProcess>(std::vector<std::string>{bin, conf}, log_);
    // Ready once the port greets with this run's token while our child lives;
    // another program on a port that was free a moment ago does not count.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && proc_->Running()) {
      const std::string banner = tls_.Implicit ? ReadTlsBanner(port_, 1000) : ReadBanner(port_, 1000);
      if (banner.find(token) != std::string::npos && proc_->Running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    proc_.reset();  // it ended (port taken meanwhile) or never greeted: try another port
  }
  std::string log = LogText();
  Stop();
  throw std::runtime_error("vsftpd did not start: " + log);
}

}  // namespace talvik::test

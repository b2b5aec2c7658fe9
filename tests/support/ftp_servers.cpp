#include "support/ftp_servers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace talvik::test {
namespace {

constexpr const char* kVsftpdUser = "talviktest";
constexpr const char* kPassword = "Tv-pass-4711";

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

}  // namespace

const char* FtpServerName(TFtpServerKind kind) {
  return kind == TFtpServerKind::Pyftpdlib ? "pyftpdlib" : "vsftpd";
}

void EnsureFtpSystemUser(const std::string& user, const std::string& password) {
  // Tests may run in parallel processes: useradd and chpasswd take locks on the
  // account files, so a busy lock is waited out instead of failing at once.
  std::string out;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (::getpwnam(user.c_str()) == nullptr) {
      if (::geteuid() != 0)
        throw std::runtime_error("user " + user + " is missing and we are not root to create it");
      RunCommand("useradd -m -s /bin/bash " + user + " 2>&1", &out);
      if (::getpwnam(user.c_str()) == nullptr) continue;
    }
    if (::geteuid() != 0) return;
    if (RunCommand("echo '" + user + ":" + password + "' | chpasswd 2>&1", &out) == 0) return;
  }
  throw std::runtime_error("cannot set up the system user " + user + ": " + out);
}

TFtpServer::TFtpServer(TFtpServerKind kind) : kind_(kind) {}

TFtpServer::~TFtpServer() {
  Stop();
}

void TFtpServer::Stop() {
  proc_.reset();
  box_.reset();
}

std::string TFtpServer::LogText() const {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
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
  std::ifstream f(root_ + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TFtpServer::Start() {
  Stop();
  box_ = std::make_unique<TSandbox>();
  ::chmod(box_->Path().c_str(), 0755);
  root_ = box_->Path() + "/home";
  std::filesystem::create_directories(root_);
  log_ = box_->Path() + "/server.log";
  password_ = kPassword;
  port_ = FreeTcpPort();
  const int pasv = PasvBase();

  if (kind_ == TFtpServerKind::Pyftpdlib) {
    if (::access("/usr/bin/python3", X_OK) != 0) throw std::runtime_error("/usr/bin/python3 missing");
    user_ = "talvik";
    proc_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                                 std::to_string(port_), "-w", "-d", root_, "-u", user_, "-P", password_, "-r",
                                 std::to_string(pasv) + "-" + std::to_string(pasv + 20)},
        log_);
  } else {
    const char* bin = "/usr/sbin/vsftpd";
    if (::access(bin, X_OK) != 0) throw std::runtime_error("vsftpd missing (/usr/sbin/vsftpd)");
    user_ = kVsftpdUser;
    EnsureFtpSystemUser(user_, password_);
    passwd* pw = ::getpwnam(user_.c_str());
    if (!pw) throw std::runtime_error("user " + user_ + " missing");
    ChownTree(root_, pw->pw_uid, pw->pw_gid);
    std::filesystem::create_directories("/var/run/vsftpd/empty");
    const std::string conf = box_->Path() + "/vsftpd.conf";
    std::ofstream f(conf);
    f << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_
      << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
      << "local_root=" << root_ << "\nchroot_local_user=NO\n"
      << "secure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\n"
      << "pasv_enable=YES\npasv_min_port=" << pasv << "\npasv_max_port=" << pasv + 20 << "\n"
      << "port_enable=YES\nconnect_from_port_20=NO\nascii_upload_enable=YES\nascii_download_enable=YES\n"
      << "seccomp_sandbox=NO\nxferlog_enable=NO\ndirmessage_enable=NO\nuse_localtime=YES\n"
      << "max_per_ip=0\nmax_clients=0\nidle_session_timeout=300\ndata_connection_timeout=300\n"
      << "vsftpd_log_file=" << log_ << "\n";
    f.close();
    proc_ = std::make_unique<TChildProcess>(std::vector<std::string>{bin, conf}, log_);
  }
  if (!WaitForTcpPort(port_, 15000)) {
    std::string log = LogText();
    Stop();
    throw std::runtime_error(std::string(FtpServerName(kind_)) + " did not start: " + log);
  }
}

}  // namespace talvik::test

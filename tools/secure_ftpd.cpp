// talvik_secure_ftpd: a small FTP server that speaks the secure mode of the Talvik
// FTP Client, for trying the client out and for its tests.
//
//   talvik_secure_ftpd --root DIR --user NAME --password-file FILE
//                      [--listen 127.0.0.1] [--port 2121] [--port-file FILE]
//                      [--keys FILE] [--capture DIR]
//
// One login (NAME and the first line of FILE), confined to DIR. After login the
// client may send "Secu <session number>": the server answers
//   200 Securemode on #<checksum of its key block>
// and from then on deciphers what is stored and enciphers what is retrieved or
// listed, with the key of the day from its key block (by default DIR/keys.123456789,
// which clients fetch with RETR when their checksum differs) and the session
// number as IV, using the parameters the client uses (ftp/secure_mode.h).
// --port 0 lets the system choose a free port; --port-file receives the port.
// --capture keeps the raw bytes of every upload as DIR/<name>.wire (for checks).
// Commands: USER PASS SYST TYPE MODE STRU NOOP PWD XPWD CWD CDUP PORT PASV LIST
// NLST RETR STOR SIZE DELE MKD RMD QUIT Secu. Data connections by PORT go only
// to the address of the control connection's peer.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ftp/secure_mode.h"

namespace {

using talvik::TCipherStreamDecoder;
using talvik::TCipherStreamEncoder;
using talvik::TKeyTable;

// Filled by main from the command line, with root replaced by its real path; every session thread
// reads the same object by reference and none writes to it.
struct TConfig {
  std::string root, user, password, listen = "127.0.0.1", port_file, keys, capture;
  int port = 2121;
};

// Used as the receive and send timeout on control and data sockets, so a peer silent for 300
// seconds makes ReadLine or a transfer fail. kIoChunk sizes the transfer buffers at 262144 bytes.
constexpr int kIdleSeconds = 300;
constexpr size_t kIoChunk = 256 * 1024;

// send may write only part of the buffer, so this loops until all n bytes are out. It retries on
// EINTR and returns false on any other error or a zero-byte write. MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Same loop for files, where write can also be partial.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SetTimeouts(int fd) {
  timeval tv{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One per accepted control connection, run on its own detached thread. A data connection is
// prepared by PORT or PASV, and only the latest one is kept. OpenData uses it up, so each transfer
// needs a fresh PORT or PASV. The destructor closes the control socket and any passive listener.
class TSession {
 public:
  TSession(const TConfig& cfg, int fd) : cfg_(cfg), ctl_(fd) {}
  ~TSession() {
    CloseData();
    ::close(ctl_);
  }
  void Run();

 private:
  // Appends CRLF; a failed send is ignored here and shows up when the next ReadLine fails.
  void Reply(const std::string& line) {
    const std::string l = line + "\r\n";
    SendAll(ctl_, l.data(), l.size());
  }
  bool ReadLine(std::string& line);
  void Command(const std::string& verb, const std::string& arg);
  // The virtual path of arg (absolute from the login folder), "" when it leaves it.
  std::string Resolve(const std::string& arg) const;
  // Maps a virtual path onto the root folder. For example, root "/srv/ftp" and "/a/b" give
  // "/srv/ftp/a/b", while "/" gives the root itself.
  std::string Real(const std::string& vpath) const { return cfg_.root + (vpath == "/" ? "" : vpath); }
  void Port(const std::string& arg);
  void Pasv();
  int OpenData();
  void CloseData();
  void SendData(int source_fd, const std::string* text);
  void Retr(const std::string& arg);
  void List(const std::string& arg, bool names_only);
  void Stor(const std::string& arg);
  void Secu(const std::string& arg);

  const TConfig& cfg_;
  int ctl_;
  std::string inbuf_;
  // user_ok_ is set by USER and checked by PASS, and logged_in_ gates every command after NOOP.
  // Once Secu succeeds, secure_ stays on for the rest of the session.
  bool user_ok_ = false, logged_in_ = false, secure_ = false;
  std::string cwd_ = "/";
  // Both are empty until Secu sets them. Stor builds its decoder from them in every case but only
  // feeds it when secure_ is set.
  std::string iv_, key_;
  // Filled once in Run. peer_ limits PORT targets and passive accepts to the client's address, and
  // local_ is the address PASV listens on.
  sockaddr_in peer_{}, local_{};
  int pasv_fd_ = -1;
  sockaddr_in port_addr_{};
  bool have_port_ = false;
};

// Returns one line without its LF and any trailing CR; bytes after the newline stay in inbuf_ for
// the next call. Returns false on close, error or timeout, and when more than 4096 bytes arrive
// without a newline.
bool TSession::ReadLine(std::string& line) {
  for (;;) {
    const size_t eol = inbuf_.find('\n');
    if (eol != std::string::npos) {
      line = inbuf_.substr(0, eol);
      inbuf_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (inbuf_.size() > 4096) return false;
    char buf[1024];
    const ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

void TSession::Run() {
  socklen_t len = sizeof peer_;
  ::getpeername(ctl_, reinterpret_cast<sockaddr*>(&peer_), &len);
  len = sizeof local_;
  ::getsockname(ctl_, reinterpret_cast<sockaddr*>(&local_), &len);
  SetTimeouts(ctl_);
  Reply("220 Talvik secure FTP server ready");
  std::string line;
  while (ReadLine(line)) {
    // The verb is the text before the first space and the argument is everything after it. So
    // "RETR a b.txt" gives the verb "RETR" and the argument "a b.txt". ASCII upper-casing makes
    // "Secu" match "SECU" in Command.
    const size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    for (char& c : verb)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    // QUIT is answered before the login check and ends the session; the destructor then closes the
    // sockets.
    if (verb == "QUIT") {
      Reply("221 Goodbye");
      return;
    }
    Command(verb, arg);
  }
}

// A relative argument is appended to cwd_. The result is split on '/', empty and "." segments are
// dropped, and ".." pops one segment. With cwd "/a", "b/../c" gives "/a/c", while "../.." gives ""
// because the second ".." finds nothing to pop.
std::string TSession::Resolve(const std::string& arg) const {
  std::string path = !arg.empty() && arg[0] == '/' ? arg : cwd_ + "/" + arg;
  std::vector<std::string> parts;
  size_t i = 0;
  // The loop runs through i == size, so the segment after the last slash is also handled.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Only USER, PASS and NOOP work before login; every other verb except QUIT gets 530 until PASS
// succeeds.
void TSession::Command(const std::string& verb, const std::string& arg) {
  // A new USER logs the session out. The reply is 331 whatever the name, so a wrong name only
  // shows up as 530 after PASS.
  if (verb == "USER") {
    user_ok_ = arg == cfg_.user;
    logged_in_ = false;
    Reply("331 Password required");
    return;
  }
  if (verb == "PASS") {
    if (user_ok_ && arg == cfg_.password) {
      logged_in_ = true;
      Reply("230 Logged in");
    } else {
      Reply("530 Login incorrect");
    }
    return;
  }
  if (verb == "NOOP") return Reply("200 OK");
  if (!logged_in_) return Reply("530 Please log in");
  if (verb == "SYST") return Reply("215 UNIX Type: L8");
  if (verb == "TYPE" || verb == "MODE" || verb == "STRU") return Reply("200 OK");
  if (verb == "PWD" || verb == "XPWD") return Reply("257 \"" + cwd_ + "\" is the current directory");
  if (verb == "CWD" || verb == "CDUP") {
    // CDUP resolves ".." against cwd_; at "/" that gives "", which is answered with 550.
    const std::string v = Resolve(verb == "CDUP" ? ".." : arg);
    struct stat st {};
    if (v.empty() || ::stat(Real(v).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Reply("550 No such directory");
    cwd_ = v;
    return Reply("250 Directory changed to " + cwd_);
  }
  if (verb == "PORT") return Port(arg);
  if (verb == "PASV") return Pasv();
  if (verb == "LIST") return List(arg, false);
  if (verb == "NLST") return List(arg, true);
  if (verb == "RETR") return Retr(arg);
  if (verb == "STOR") return Stor(arg);
  if (verb == "SECU") return Secu(arg);
  // What remains is SIZE, DELE, MKD, RMD and unknown verbs. The root itself or a path above it
  // gets 550 for those four and 502 for anything else.
  const std::string v = Resolve(arg);
  if (v.empty() || v == "/")
    return verb == "SIZE" || verb == "DELE" || verb == "MKD" || verb == "RMD"
               ? Reply("550 Not allowed")
               : Reply("502 Command not implemented");
  struct stat st {};
  if (verb == "SIZE") {
    if (::stat(Real(v).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Reply("550 No such file");
    return Reply("213 " + std::to_string(st.st_size));
  }
  if (verb == "DELE") return Reply(::unlink(Real(v).c_str()) == 0 ? "250 Deleted" : "550 Cannot delete");
  if (verb == "MKD")
    return Reply(::mkdir(Real(v).c_str(), 0755) == 0 ? "257 \"" + v + "\" created" : "550 Cannot create");
  if (verb == "RMD") return Reply(::rmdir(Real(v).c_str()) == 0 ? "250 Removed" : "550 Cannot remove");
  Reply("502 Command not implemented");
}

// The key block is loaded on every call, from --keys or else from the root folder. The IV is the
// argument cut to 64 characters, and the key is the one for today's day index. If loading fails,
// secure_ and the old IV and key are kept.
void TSession::Secu(const std::string& arg) {
  TKeyTable keys;
  std::string error;
  const std::string path = cfg_.keys.empty() ? cfg_.root + "/" + talvik::kKeyBlockFileName : cfg_.keys;
  if (!keys.Load(path, &error)) return Reply("550 Securemode not available: " + error);
  iv_ = arg.substr(0, 64);
  key_ = keys.Key(talvik::DayIndex(std::time(nullptr)));
  secure_ = true;
  Reply("200 Securemode on #" + keys.Checksum());
}

void TSession::Port(const std::string& arg) {
  unsigned h[6];
  char tail = 0;
  if (std::sscanf(arg.c_str(), "%u,%u,%u,%u,%u,%u%c", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5], &tail) != 6)
    return Reply("501 Bad PORT");
  for (unsigned v : h)
    if (v > 255) return Reply("501 Bad PORT");
  const uint32_t addr = (h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
  if (htonl(addr) != peer_.sin_addr.s_addr) return Reply("500 PORT only to the client's own address");
  // Drops any passive listener, so the PORT address is the only prepared connection.
  CloseData();
  port_addr_ = sockaddr_in{};
  port_addr_.sin_family = AF_INET;
  port_addr_.sin_addr.s_addr = htonl(addr);
  port_addr_.sin_port = htons(static_cast<uint16_t>(h[4] * 256 + h[5]));
  have_port_ = true;
  Reply("200 PORT command successful");
}

// Binds to the address the client reached, with port 0, then reads back the chosen port. Port
// 40000 is sent as 156,64 because 156*256+64 = 40000.
void TSession::Pasv() {
  CloseData();
  pasv_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = local_;
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (pasv_fd_ < 0 || ::bind(pasv_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(pasv_fd_, 1) != 0 || ::getsockname(pasv_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    CloseData();
    return Reply("425 Cannot open passive connection");
  }
  const uint32_t ip = ntohl(a.sin_addr.s_addr);
  const unsigned p = ntohs(a.sin_port);
  Reply("227 Entering Passive Mode (" + std::to_string(ip >> 24) + "," + std::to_string((ip >> 16) & 255) +
        "," + std::to_string((ip >> 8) & 255) + "," + std::to_string(ip & 255) + "," +
        std::to_string(p >> 8) + "," + std::to_string(p & 255) + ")");
}

// Forgets the prepared connection only; an open data socket is closed by whoever opened it.
void TSession::CloseData() {
  if (pasv_fd_ >= 0) ::close(pasv_fd_);
  pasv_fd_ = -1;
  have_port_ = false;
}

// Passive mode waits up to 30 seconds for one connection and drops it if it comes from another
// address than the control peer. Active mode connects to the PORT address. Either way CloseData
// runs, so one preparation serves one transfer. Returns -1 when nothing was prepared or the
// connection failed.
int TSession::OpenData() {
  int fd = -1;
  if (pasv_fd_ >= 0) {
    pollfd p{pasv_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      fd = ::accept4(pasv_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd >= 0 && from.sin_addr.s_addr != peer_.sin_addr.s_addr) {
        ::close(fd);
        fd = -1;
      }
    }
  } else if (have_port_) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&port_addr_), sizeof port_addr_) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  CloseData();
  if (fd >= 0) SetTimeouts(fd);
  return fd;
}

// Sends a file (source_fd) or a text over a new data connection, enciphered in
// secure mode.
void TSession::SendData(int source_fd, const std::string* text) {
  // 150 goes out before the connection attempt, so a failure is reported as 150 followed by 425.
  Reply("150 Opening data connection");
  const int data = OpenData();
  if (data < 0) return Reply("425 Cannot open data connection");
  size_t text_pos = 0;
  // Supplies up to n bytes from the text or the file; 0 means end and a negative value means a
  // read error. It is used directly in plain mode and as the encoder's source in secure mode.
  auto reader = [&](char* p, size_t n) -> long {
    if (text) {
      const size_t k = std::min(n, text->size() - text_pos);
      std::memcpy(p, text->data() + text_pos, k);
      text_pos += k;
      return static_cast<long>(k);
    }
    ssize_t r;
    do {
      r = ::read(source_fd, p, n);
    } while (r < 0 && errno == EINTR);
    return static_cast<long>(r);
  };
  std::vector<char> buf(kIoChunk);
  bool ok = true;
  if (secure_) {
    TCipherStreamEncoder enc(iv_, key_);
    for (;;) {
      // The loop sends whatever Read produces. 0 ends the transfer normally, and a negative result
      // ends it with 426.
      const long n = enc.Read(buf.data(), buf.size(), reader);
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!SendAll(data, buf.data(), static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
  } else {
    for (;;) {
      const long n = reader(buf.data(), buf.size());
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!SendAll(data, buf.data(), static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
  }
  ::close(data);
  Reply(ok ? "226 Transfer complete" : "426 Transfer aborted");
}

// A missing, unopenable or non-regular target also drops the prepared data connection, so it is
// not used by a later transfer.
void TSession::Retr(const std::string& arg) {
  const std::string v = Resolve(arg);
  const int fd = v.empty() ? -1 : ::open(Real(v).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    CloseData();
    return Reply("550 No such file");
  }
  SendData(fd, nullptr);
  ::close(fd);
}

// Builds an ls -l style line from the mode bits; mode 0644 gives "-rw-r--r--". Files modified
// within 180 days show the time, older ones the year. The link count and owner are fixed.
std::string ListLine(const std::string& name, const struct stat& st) {
  char perms[11] = "----------";
  if (S_ISDIR(st.st_mode)) perms[0] = 'd';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (st.st_mode & (0400 >> i)) perms[i + 1] = rwx[i];
  char date[32];
  std::tm tm{};
  ::localtime_r(&st.st_mtime, &tm);
  const bool recent = std::time(nullptr) - st.st_mtime < 180L * 24 * 3600;
  std::strftime(date, sizeof date, recent ? "%b %d %H:%M" : "%b %d  %Y", &tm);
  char head[128];
  std::snprintf(head, sizeof head, "%s    1 ftp      ftp      %12lld %s ", perms,
                static_cast<long long>(st.st_size), date);
  return head + name + "\r\n";
}

// Leading option words are stripped: "-la /pub" gives "/pub", and "-la" alone gives "", which
// resolves to the current folder. lstat describes a symlink itself, and entries it cannot stat are
// skipped. The whole listing is built in memory and then sent like a file.
void TSession::List(const std::string& arg, bool names_only) {
  std::string target = arg;
  while (!target.empty() && target[0] == '-') {  // options such as -la
    const size_t sp = target.find(' ');
    target = sp == std::string::npos ? "" : target.substr(sp + 1);
  }
  const std::string v = Resolve(target);
  DIR* dir = v.empty() ? nullptr : ::opendir(Real(v).c_str());
  if (!dir) {
    CloseData();
    return Reply("550 No such directory");
  }
  std::string text;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((Real(v) + "/" + name).c_str(), &st) != 0) continue;
    text += names_only ? name + "\r\n" : ListLine(name, st);
  }
  ::closedir(dir);
  SendData(-1, &text);
}

// The target must have a name part below the root. The file is created or truncated before data
// arrives, and it is unlinked on any failure, including a failed data connection.
void TSession::Stor(const std::string& arg) {
  const std::string v = Resolve(arg);
  const size_t slash = v.rfind('/');
  const std::string base = v.substr(slash + 1);
  if (v.empty() || v == "/" || base.empty()) {
    CloseData();
    return Reply("553 Not allowed");
  }
  const std::string path = Real(v);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    CloseData();
    return Reply("553 Cannot create file");
  }
  int wire = -1;
  // Keeps the bytes exactly as received (ciphertext in secure mode); if the capture file cannot be
  // opened, capture is skipped.
  if (!cfg_.capture.empty())
    wire =
        ::open((cfg_.capture + "/" + base + ".wire").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Reply("150 Ready to receive");
  const int data = OpenData();
  if (data < 0) {
    ::close(out);
    if (wire >= 0) ::close(wire);
    ::unlink(path.c_str());
    return Reply("425 Cannot open data connection");
  }
  std::vector<char> buf(kIoChunk);
  std::string plain;
  TCipherStreamDecoder dec(iv_, key_);
  bool ok = true;
  std::string error;
  for (;;) {
    const ssize_t n = ::recv(data, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      error = std::strerror(errno);
      break;
    }
    // The client closing the data connection marks the end of the upload.
    if (n == 0) break;
    if (wire >= 0) WriteAll(wire, buf.data(), static_cast<size_t>(n));
    if (secure_) {
      plain.clear();
      dec.Feed(buf.data(), static_cast<size_t>(n), plain);
      if (!WriteAll(out, plain.data(), plain.size())) ok = false;
    } else if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) {
      ok = false;
    }
    if (!ok) break;
  }
  // Finish returns what the decoder still holds. Its failure, with an error text, fails the whole
  // upload.
  if (ok && secure_) {
    plain.clear();
    ok = dec.Finish(plain, &error) && WriteAll(out, plain.data(), plain.size());
  }
  ::close(data);
  if (wire >= 0) ::close(wire);
  // A failing close counts as a failed write, because buffered data may not have reached the file.
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return Reply("451 Upload failed: " + error);
  }
  Reply("226 Transfer complete");
}

// Only the first line counts, without a trailing CR; an empty first line is rejected.
bool ReadPasswordFile(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::getline(f, out);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return !out.empty();
}

int Usage() {
  std::cerr << "usage: talvik_secure_ftpd --root DIR --user NAME --password-file FILE [--listen ADDR]\n"
               "                          [--port N] [--port-file FILE] [--keys FILE] [--capture DIR]\n";
  return 2;
}

}  // namespace

// Options come in pairs, so a final option without a value prints the usage. --port goes through
// atoi, and a non-numeric value becomes 0, which lets the system choose.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  TConfig cfg;
  std::string password_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--root")
      cfg.root = v;
    else if (a == "--user")
      cfg.user = v;
    else if (a == "--password-file")
      password_file = v;
    else if (a == "--listen")
      cfg.listen = v;
    else if (a == "--port")
      cfg.port = std::atoi(v.c_str());
    else if (a == "--port-file")
      cfg.port_file = v;
    else if (a == "--keys")
      cfg.keys = v;
    else if (a == "--capture")
      cfg.capture = v;
    else
      return Usage();
  }
  if (cfg.root.empty() || cfg.user.empty() || password_file.empty()) return Usage();
  if (!ReadPasswordFile(password_file, cfg.password)) {
    std::cerr << "no password in " << password_file << "\n";
    return 2;
  }
  // The root is made absolute with its symlinks resolved, so Real builds paths from the canonical
  // folder.
  char real[PATH_MAX];
  if (!::realpath(cfg.root.c_str(), real)) {
    std::cerr << "no folder " << cfg.root << "\n";
    return 2;
  }
  cfg.root = real;

  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg.port));
  if (::inet_pton(AF_INET, cfg.listen.c_str(), &a.sin_addr) != 1 ||
      ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
    std::cerr << "cannot listen on " << cfg.listen << ":" << cfg.port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // Reads back the bound port, which differs from cfg.port when 0 was given.
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  if (!cfg.port_file.empty()) {
    // Writing to a temporary file and renaming it means a reader of the port file sees either no
    // file or the whole number.
    const std::string tmp = cfg.port_file + ".tmp";
    std::ofstream(tmp) << port << "\n";
    ::rename(tmp.c_str(), cfg.port_file.c_str());
  }
  std::cout << "talvik_secure_ftpd listening on " << cfg.listen << ":" << port << ", root " << cfg.root
            << std::endl;
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR, an aborted connection and running out of descriptors keep the server accepting; any
      // other accept error ends it with 1.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return 1;
    }
    // cfg is captured by reference and outlives the threads while the loop runs; fd is captured by
    // value and closed by the session's destructor.
    std::thread([&cfg, fd] {
      TSession s(cfg, fd);
      s.Run();
    }).detach();
  }
}

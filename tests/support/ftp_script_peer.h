// A scripted FTP server for dialogue tests: it listens on 127.0.0.1, accepts one
// control connection and then walks a table of steps on its own thread with plain
// blocking sockets. Replies are raw bytes, so bare LF, replies split over several
// writes, several replies in one write, garbage, huge lines, stalls and cuts can
// all be written down. Every command line the client sent (CR LF removed) is
// recorded, also those that arrive after the table has run out (they are not
// answered), so a test can assert the exact command list.
//
// Data connections: the peer always holds a passive listener on 127.0.0.1; the
// text "{pasv}" inside a Send step is replaced by "127,0,0,1,h,l" of that
// listener, and "{pasvport}" by "h,l" alone. An ExpectPort step remembers the address of a PORT command;
// DataOpen then connects to it (active mode) or, when no PORT was seen, accepts on
// the passive listener.
//
// FTP over TLS: with a TFtpPeerTls the peer can run TLS (blocking OpenSSL, TLS
// 1.2 at most when asked): TlsAccept takes the control connection into TLS (after
// the script's "234"), DataTlsAccept the data connection, with the peer's
// certificate and session cache (resumable), with another certificate
// ("other"), or with the same certificate but a fresh context ("fresh": no
// session of the control connection resumes). Every later step on that
// connection then goes through TLS.
//
// Every blocking wait of the peer ends after its step time-out (default 10 s) or
// when the peer is destroyed, so a broken client never hangs a test.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvik::test {

struct TFtpStep {
  enum TKind {
    Expect,        // read one command line, compare with text exactly
    ExpectPrefix,  // read one command line, it must start with text
    ExpectPort,    // read one command line "PORT a,b,c,d,h,l" and remember the address
    Send,          // write text (raw bytes; "{pasv}" replaced)
    Pause,         // sleep ms
    Close,         // close the control connection (the script ends)
    CloseControl,  // close the control connection, the script goes on (data steps)
    Stall,         // keep the connection open, answer nothing, until the client closes or ms pass
    DataOpen,      // open the data connection (connect to the PORT address, or accept on PASV)
    DataOpenFrom,  // connect to the PORT address from local address text (a foreign peer); closes it after ms
    DataSend,      // write text on the data connection
    DataRecv,      // read the data connection until the client closes it
    DataClose,     // close the data connection
    DataReset,     // close the data connection with RST (linger 0)
    TlsAccept,     // TLS handshake (server side) on the control connection
    DataTlsAccept,       // TLS handshake on the data connection; text "", "other" or "fresh"
    DataTlsRenegotiate,  // ask for a renegotiation on the data connection (TLS 1.2)
    DataRecvSome,        // read what arrives on the data connection within ms (at least one piece)
    DataQuiet,           // nothing may arrive on the data connection for ms
  };
  TKind kind;
  std::string text;
  int ms = 0;
};

// Shorthands for dialogue tables.
inline TFtpStep In(std::string cmd) {
  return {TFtpStep::Expect, std::move(cmd), 0};
}
inline TFtpStep InPrefix(std::string cmd) {
  return {TFtpStep::ExpectPrefix, std::move(cmd), 0};
}
inline TFtpStep InPort() {
  return {TFtpStep::ExpectPort, "", 0};
}
inline TFtpStep Out(std::string bytes) {
  return {TFtpStep::Send, std::move(bytes), 0};
}
inline TFtpStep Wait(int ms) {
  return {TFtpStep::Pause, "", ms};
}
inline TFtpStep Hangup() {
  return {TFtpStep::Close, "", 0};
}
inline TFtpStep HangupControl() {
  return {TFtpStep::CloseControl, "", 0};
}
inline TFtpStep Silence(int ms) {
  return {TFtpStep::Stall, "", ms};
}
inline TFtpStep DataOpen() {
  return {TFtpStep::DataOpen, "", 0};
}
inline TFtpStep DataOpenFrom(std::string local_addr, int hold_ms) {
  return {TFtpStep::DataOpenFrom, std::move(local_addr), hold_ms};
}
inline TFtpStep DataOut(std::string bytes) {
  return {TFtpStep::DataSend, std::move(bytes), 0};
}
inline TFtpStep DataIn() {
  return {TFtpStep::DataRecv, "", 0};
}
inline TFtpStep DataClose() {
  return {TFtpStep::DataClose, "", 0};
}
inline TFtpStep DataReset() {
  return {TFtpStep::DataReset, "", 0};
}

// A script made of parts: a's steps, then b's.
inline std::vector<TFtpStep> Concat(std::vector<TFtpStep> a, const std::vector<TFtpStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline TFtpStep TlsAccept() {
  return {TFtpStep::TlsAccept, "", 0};
}
inline TFtpStep DataTlsAccept(std::string which = "") {
  return {TFtpStep::DataTlsAccept, std::move(which), 0};
}
inline TFtpStep DataTlsRenegotiate() {
  return {TFtpStep::DataTlsRenegotiate, "", 0};
}
inline TFtpStep DataInSome(int ms) {
  return {TFtpStep::DataRecvSome, "", ms};
}
inline TFtpStep DataQuiet(int ms) {
  return {TFtpStep::DataQuiet, "", ms};
}

// Certificates (PEM files) of a peer that speaks TLS.
struct TFtpPeerTls {
  std::string CertFile, KeyFile;            // the peer's own
  std::string OtherCertFile, OtherKeyFile;  // for DataTlsAccept("other")
  bool MaxTls12 = false;
};

class TFtpScriptPeer {
 public:
  explicit TFtpScriptPeer(std::vector<TFtpStep> script, int step_timeout_ms = 10000,
                          const TFtpPeerTls& tls = {});
  ~TFtpScriptPeer();
  TFtpScriptPeer(const TFtpScriptPeer&) = delete;
  TFtpScriptPeer& operator=(const TFtpScriptPeer&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  int PasvPort() const { return pasv_port_; }

  // Command lines received so far, in order.
  std::vector<std::string> Commands() const;
  // Bytes received by DataRecv steps.
  std::string DataReceived() const;
  // Mismatches and failures of the script ("" when it ran as written so far).
  std::string Errors() const;
  // True once the whole table has run.
  bool Finished() const { return finished_; }
  // True once the client closed the control connection (seen by the peer).
  bool ClientClosed() const { return client_closed_; }
  // Data connections refused or closed by the client before the peer could use them.
  int ForeignRejected() const { return foreign_rejected_; }
  // Data connections whose TLS resumed the control connection's session.
  int DataResumed() const { return data_resumed_; }

 private:
  void Run();
  bool ReadLine(std::string& line);
  void Fail(const std::string& what);
  void Record(const std::string& line);
  bool SendAll(int fd, const std::string& bytes);
  void DrainAfterScript();
  // Reads and writes through TLS when the connection runs it.
  long Recv(int fd, char* buf, size_t n);
  bool Readable(int fd, int64_t deadline);
  void* SslOf(int fd) const;
  void EndTls(void*& ssl);
  void* MakeServerCtx(const std::string& cert, const std::string& key);

  std::vector<TFtpStep> script_;
  int step_timeout_ms_;
  TFtpPeerTls tls_;
  void* ctx_ = nullptr;        // the peer's context (sessions of the control connection)
  void* other_ctx_ = nullptr;  // another certificate
  void* fresh_ctx_ = nullptr;  // the same certificate, no shared sessions
  void* ctrl_ssl_ = nullptr;
  void* data_ssl_ = nullptr;
  int listen_fd_ = -1;
  int pasv_fd_ = -1;
  int ctrl_fd_ = -1;
  int data_fd_ = -1;
  int port_ = 0;
  int pasv_port_ = 0;
  std::string inbuf_;
  std::string port_addr_;
  int port_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> client_closed_{false};
  std::atomic<int> foreign_rejected_{0};
  std::atomic<int> data_resumed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> commands_;
  std::string data_in_;
  std::string errors_;
  std::thread thread_;
};

}  // namespace talvik::test

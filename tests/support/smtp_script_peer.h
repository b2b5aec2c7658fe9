// A scripted SMTP server for dialogue tests: it listens on 127.0.0.1, accepts one
// connection and walks a table of steps on its own thread with plain blocking
// sockets. Replies are raw bytes, so continuation lines, split or joined replies,
// garbage, huge lines, stalls and cuts can all be written down. Every line the
// client sent (CR LF removed) is recorded in order, the message lines too, also
// those that arrive after the table has run out (they are not answered).
//
// Every blocking wait ends after the step time-out (default 10 s) or when the
// peer is destroyed, so a broken client never hangs a test.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvik::test {

struct TSmtpStep {
  enum TKind {
    Expect,   // read one line, compare with text exactly
    Message,  // read the message lines up to the "." line (kept, the "." too)
    Lines,    // read count lines (message lines) without answering
    Repeat,   // count times: read one line starting with text2, answer text
    Send,     // write text (raw bytes)
    Pause,    // sleep ms
    Close,    // close the connection (the script ends)
    Stall,    // answer nothing until the client closes or ms pass
  };
  TKind kind;
  std::string text;
  int ms = 0;
  int count = 0;
  std::string text2;
};

// Shorthands for dialogue tables, in their own namespace: the FTP peer's shorthands
// of the same names live in talvik::test, and one test program may use both.
namespace smtp {

inline TSmtpStep In(std::string line) {
  return {TSmtpStep::Expect, std::move(line), 0, 0, ""};
}
inline TSmtpStep InMessage() {
  return {TSmtpStep::Message, "", 0, 0, ""};
}
inline TSmtpStep InLines(int count) {
  return {TSmtpStep::Lines, "", 0, count, ""};
}
inline TSmtpStep Repeat(int count, std::string prefix, std::string reply) {
  return {TSmtpStep::Repeat, std::move(reply), 0, count, std::move(prefix)};
}
inline TSmtpStep Out(std::string bytes) {
  return {TSmtpStep::Send, std::move(bytes), 0, 0, ""};
}
inline TSmtpStep Wait(int ms) {
  return {TSmtpStep::Pause, "", ms, 0, ""};
}
inline TSmtpStep Hangup() {
  return {TSmtpStep::Close, "", 0, 0, ""};
}
inline TSmtpStep Silence(int ms) {
  return {TSmtpStep::Stall, "", ms, 0, ""};
}

}  // namespace smtp

class TSmtpScriptPeer {
 public:
  explicit TSmtpScriptPeer(std::vector<TSmtpStep> script, int step_timeout_ms = 10000);
  ~TSmtpScriptPeer();
  TSmtpScriptPeer(const TSmtpScriptPeer&) = delete;
  TSmtpScriptPeer& operator=(const TSmtpScriptPeer&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Every line received so far, in order.
  std::vector<std::string> Lines() const;
  // The lines read by Message and Lines steps.
  std::vector<std::string> MessageLines() const;
  // Mismatches and failures of the script ("" when it ran as written so far).
  std::string Errors() const;
  bool Finished() const { return finished_; }
  bool ClientClosed() const { return client_closed_; }
  bool Accepted() const { return accepted_; }

 private:
  void Run();
  bool ReadLine(std::string& line);
  void Fail(const std::string& what);
  bool SendAll(const std::string& bytes);

  std::vector<TSmtpStep> script_;
  int step_timeout_ms_;
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string inbuf_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> client_closed_{false};
  std::atomic<bool> accepted_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> message_;
  std::string errors_;
  std::thread thread_;
};

}  // namespace talvik::test

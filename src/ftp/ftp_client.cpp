// Construction, properties, the small parsers, request names and the blocking
// wrappers of the FTP client component.
#include "ftp/ftp_client.h"

#include <unistd.h>

#include <cerrno>

#include <thread>

namespace talvik {

namespace {
const char* const kRequestNames[] = {
    "none",         "OpenAsync",     "UserAsync",    "PassAsync",      "CwdAsync",     "ConnectAsync",
    "ReceiveAsync", "DirAsync",      "LsAsync",      "PortAsync",      "GetAsync",     "DirectoryAsync",
    "ListAsync",    "SystemAsync",   "SystAsync",    "QuitAsync",      "SizeAsync",    "PutAsync",
    "AppendAsync",  "FileSizeAsync", "RqAbort",      "MkdAsync",       "RmdAsync",     "RenameAsync",
    "DeleAsync",    "RenAsync",      "RenToAsync",   "RenFromAsync",   "DeleteAsync",  "MkdirAsync",
    "RmdirAsync",   "PwdAsync",      "QuoteAsync",   "CDupAsync",      "DoQuoteAsync", "TransmitAsync",
    "TypeSetAsync", "RestAsync",     "RestGetAsync", "RestartGetAsync"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

std::string FtpRequestName(int RqType) {
  if (RqType >= 0 && RqType < static_cast<int>(std::size(kRequestNames))) return kRequestNames[RqType];
  return "unknown";
}

size_t GetInteger(const std::string& Text, size_t Pos, int64_t& Value) {
  Value = 0;
  while (Pos < Text.size() && IsSpace(Text[Pos])) ++Pos;
  bool neg = false;
  if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
    neg = Text[Pos] == '-';
    ++Pos;
  }
  while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') {
    if (Value < (INT64_MAX - 9) / 10)
      Value = Value * 10 + (Text[Pos] - '0');  // saturates instead of overflowing
    ++Pos;
  }
  if (neg) Value = -Value;
  return Pos;
}

size_t GetQuotedString(const std::string& Text, size_t Pos, std::string& Value) {
  Value.clear();
  while (Pos < Text.size() && IsSpace(Text[Pos])) ++Pos;
  if (Pos >= Text.size() || Text[Pos] != '"') return Pos;
  ++Pos;
  while (Pos < Text.size()) {
    if (Text[Pos] == '"') {
      if (Pos + 1 < Text.size() && Text[Pos + 1] == '"') {
        Value += '"';
        Pos += 2;
        continue;
      }
      return Pos + 1;
    }
    Value += Text[Pos++];
  }
  return Pos;
}

bool ParsePasvReply(const std::string& Reply, uint16_t& Port) {
  size_t p = Reply.find('(');
  if (p == std::string::npos) return false;
  ++p;
  int64_t n[6];
  for (int i = 0; i < 6; ++i) {
    if (p >= Reply.size() || Reply[p] < '0' || Reply[p] > '9') return false;
    n[i] = 0;
    int digits = 0;
    while (p < Reply.size() && Reply[p] >= '0' && Reply[p] <= '9' && digits < 4) {
      n[i] = n[i] * 10 + (Reply[p++] - '0');
      ++digits;
    }
    if (n[i] > 255) return false;
    const char want = i < 5 ? ',' : ')';
    if (p >= Reply.size() || Reply[p] != want) return false;
    ++p;
  }
  Port = static_cast<uint16_t>(n[4] * 256 + n[5]);
  return Port != 0;
}

TFtpLocalFile::~TFtpLocalFile() {
  if (fd >= 0) ::close(fd);
}

long TFtpLocalFile::Read(char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return static_cast<long>(r);
}

TSecureCustomFtpCli::TSecureCustomFtpCli(TEventLoop& Loop) : loop_(Loop) {
  control_socket_ = std::make_unique<TWSocket>(loop_);
  control_socket_->OnDnsLookupDone = [this](TCustomWSocket*, uint16_t e) { ControlDnsLookupDone(e); };
  control_socket_->OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { ControlSessionConnected(e); };
  control_socket_->OnDataAvailable = [this](TCustomWSocket*, uint16_t e) { ControlDataAvailable(e); };
  control_socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { ControlSessionClosed(e); };
  control_socket_->OnBgException = [this](TCustomWSocket*, const std::exception& E, bool& CanClose) {
    CanClose = true;
    HandleBackGroundException(E);
  };
  data_socket_ = std::make_unique<TWSocket>(loop_);
  data_socket_->OnBgException = [this](TCustomWSocket*, const std::exception& E, bool& CanClose) {
    CanClose = true;
    HandleBackGroundException(E);
  };
}

TSecureCustomFtpCli::~TSecureCustomFtpCli() {
  local_stream_.reset();
  // Sockets are destroyed without session-closed notifications.
  data_socket_.reset();
  control_socket_.reset();
}

TFtpShareMode TSecureCustomFtpCli::ShareMode() const {
  switch (share_flags_) {
    case ftpShareCompat:
    case ftpShareExclusive:
    case ftpShareDenyWrite:
    case ftpShareDenyRead:
    case ftpShareDenyNone:
      return static_cast<TFtpShareMode>(share_flags_);
    default:
      return ftpShareExclusive;
  }
}

void TSecureCustomFtpCli::SetShareMode(TFtpShareMode Value) {
  switch (Value) {
    case ftpShareCompat:
    case ftpShareExclusive:
    case ftpShareDenyWrite:
    case ftpShareDenyRead:
    case ftpShareDenyNone:
      share_flags_ = static_cast<uint16_t>(Value);
      break;
    default:
      share_flags_ = ftpShareExclusive;
  }
}

void TSecureCustomFtpCli::SetConnectionType(TFtpConnectionType Value) {
  if (Connected()) {
    CallingRuleError("FTP component connected");
    return;
  }
  switch (Value) {
    case ftpDirect:
      SocksAuthentication = false;
      SocksLevel.clear();
      connection_type_ = ftpDirect;
      break;
    case ftpProxy:
      Passive = true;
      SocksAuthentication = false;
      SocksLevel.clear();
      connection_type_ = ftpProxy;
      break;
    case ftpSocks4:
    case ftpSocks4A:
    case ftpSocks5:
      Passive = true;
      SocksLevel = Value == ftpSocks4 ? "4" : Value == ftpSocks4A ? "4A" : "5";
      SocksAuthentication = true;
      connection_type_ = Value;
      break;
    default:
      connection_type_ = ftpDirect;
  }
}

bool TSecureCustomFtpCli::Connected() const {
  return control_socket_ && control_socket_->State() != wsClosed;
}

void TSecureCustomFtpCli::HandleBackGroundException(const std::exception& E) {
  bool can_close = true;
  if (OnBgException) {
    try {
      OnBgException(this, E, can_close);
    } catch (...) {
    }
  }
}

void TSecureCustomFtpCli::RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    HandleBackGroundException(e);
  } catch (...) {
    HandleBackGroundException(std::runtime_error("unknown exception"));
  }
}

// ---------------------------------------------------------------------------

TSecureFtpClient::TSecureFtpClient(TEventLoop& Loop) : TSecureCustomFtpCli(Loop) {
  Timeout = 15;
}

bool TSecureFtpClient::Progress() {
  bool result = TSecureCustomFtpCli::Progress();
  if (Timeout > 0) time_stop_ = TEventLoop::TickMs() + static_cast<int64_t>(Timeout) * 1000;
  return result;
}

bool TSecureFtpClient::Synchronize(void (TSecureCustomFtpCli::*Operation)()) {
  try {
    (this->*Operation)();
    return WaitUntilReady();
  } catch (...) {
    return false;
  }
}

bool TSecureFtpClient::WaitUntilReady() {
  time_stop_ = TEventLoop::TickMs() + static_cast<int64_t>(Timeout) * 1000;
  for (;;) {
    // The request-done message is delivered before the wrapper returns, so the
    // caller's OnRequestDone handler has run by then.
    // A server that closes the connection right after its last reply leaves the
    // idle component in ftpInternalReady; the request has ended all the same.
    const bool ended = state_ == ftpReady || (state_ == ftpInternalReady && request_done_flag_);
    if (ended && pending_done_posts_ == 0) return request_result_ == 0;
    if (loop_.Terminated()) break;
    const int64_t now = TEventLoop::TickMs();
    if (Timeout > 0 && now > time_stop_) break;
    int wait = 50;
    if (Timeout > 0)
      wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(50, time_stop_ - now + 1)));
    loop_.Pump(wait);
  }
  Abort();
  error_message_ = "426 Timeout";
  status_code_ = 426;
  return false;
}

}  // namespace talvik

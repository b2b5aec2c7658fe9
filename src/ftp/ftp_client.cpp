// Construction, properties, the small parsers, request names and the blocking
// wrappers of the FTP client component.
#include "ftp/ftp_client.h"

#include <unistd.h>

#include <thread>

namespace talvik {

namespace {
// Indexed by the TFtpRequest value, from ftpNone at 0 to ftpRestartGetAsync at 39, so the order
// must follow the enum. Larger codes print "unknown".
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

// Example: " -42x" from position 0 sets Value to -42 and returns 4, the position of 'x'. A sign
// with no digits gives 0 and the position after the sign.
size_t GetInteger(const std::string& Text, size_t Pos, int64_t& Value) {
  Value = 0;
  while (Pos < Text.size() && IsSpace(Text[Pos])) ++Pos;
  bool neg = false;
  if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-')) {
    neg = Text[Pos] == '-';
    ++Pos;
  }
  while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') {
    // This bound keeps Value * 10 + 9 at most INT64_MAX. Once the bound is reached, further digits
    // are still consumed but no longer added.
    if (Value < (INT64_MAX - 9) / 10)
      Value = Value * 10 + (Text[Pos] - '0');  // saturates instead of overflowing
    ++Pos;
  }
  if (neg) Value = -Value;
  return Pos;
}

// Example: 257 "/a""b" made, read from position 3, gives /a"b and the position after the closing
// quote. A quote that is never closed gives the rest of the text and returns its end.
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

// Each of the six numbers needs 1 to 4 digits and at most 255, and must be followed by a comma, or
// by ")" after the last. Only the last two form the port; the four address numbers are checked but
// not returned.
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
  // Example: (192,168,1,2,19,137) gives 19 * 256 + 137 = 5001. A port of 0 makes the parse fail.
  Port = static_cast<uint16_t>(n[4] * 256 + n[5]);
  return Port != 0;
}

TFtpLocalFile::~TFtpLocalFile() {
  if (fd >= 0) ::close(fd);
}

// The control socket's lookup, connect, data and close events go to the member handlers. The data
// socket gets only its SOCKS-error and exception handlers here.
TSecureCustomFtpCli::TSecureCustomFtpCli(TEventLoop& Loop) : loop_(Loop) {
  control_socket_ = std::make_unique<TWSocket>(loop_);
  control_socket_->OnDnsLookupDone = [this](TCustomWSocket*, uint16_t e) { ControlDnsLookupDone(e); };
  control_socket_->OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { ControlSessionConnected(e); };
  control_socket_->OnDataAvailable = [this](TCustomWSocket*, uint16_t e) { ControlDataAvailable(e); };
  control_socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { ControlSessionClosed(e); };
  control_socket_->OnBgException = [this](TCustomWSocket*, const std::exception& E, bool& CanClose) {
    // The socket is always told it may close; the component's own handler gets a separate flag.
    CanClose = true;
    HandleBackGroundException(E);
  };
  control_socket_->OnSocksError = [this](TCustomWSocket*, int32_t e, const std::string& msg) {
    socks_error_ = msg;
    TriggerDisplay("! SOCKS error #" + std::to_string(e) + ": " + msg);
  };
  data_socket_ = std::make_unique<TWSocket>(loop_);
  data_socket_->OnSocksError = [this](TCustomWSocket*, int32_t e, const std::string& msg) {
    TriggerDisplay("! SOCKS error #" + std::to_string(e) + " (data connection): " + msg);
  };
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

// Any stored value outside the five modes reads as ftpShareExclusive.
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
  // Changing the route of a live connection breaks the calling rule, which reports it through
  // OnError or an exception.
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
      // Proxy and SOCKS routes force passive mode, because active data connections cannot work
      // through a proxy. ftpDirect leaves Passive as it was.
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
    // An out-of-range value falls back to direct but leaves the SOCKS fields untouched.
    default:
      connection_type_ = ftpDirect;
  }
}

void TSecureCustomFtpCli::ApplySocks(TWSocket& Socket) {
  // Types other than SOCKS clear any proxy the socket still holds.
  if (!SocksActive()) {
    Socket.SetSocksServer("");
    return;
  }
  // Without a server the connection would silently bypass the proxy.
  if (SocksServer.empty()) throw ESocketException("No SOCKS server given");
  Socket.SetSocksServer(SocksServer);
  // An empty port defaults to 1080 and an empty level to 5. User/password is offered only when
  // SocksAuthentication is on and a user code is set.
  Socket.SetSocksPort(SocksPort.empty() ? "1080" : SocksPort);
  Socket.SetSocksLevel(SocksLevel.empty() ? "5" : SocksLevel);
  Socket.SocksUsercode = SocksUserCode;
  Socket.SocksPassword = SocksPassword;
  Socket.SocksAuthentication =
      SocksAuthentication && !SocksUserCode.empty() ? socksAuthenticateUsercode : socksNoAuthentication;
}

bool TSecureCustomFtpCli::Connected() const {
  // False when the control socket no longer exists; otherwise true in every socket state other
  // than wsClosed.
  return control_socket_ && control_socket_->State() != wsClosed;
}

void TSecureCustomFtpCli::HandleBackGroundException(const std::exception& E) {
  bool can_close = true;
  // Exceptions thrown by the user's handler are swallowed here, so none of them leaves this
  // background path.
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
    // An exception of any other type reaches the handler as a std::runtime_error, since the
    // handler takes a std::exception.
    HandleBackGroundException(std::runtime_error("unknown exception"));
  }
}

// ---------------------------------------------------------------------------

TSecureFtpClient::TSecureFtpClient(TEventLoop& Loop) : TSecureCustomFtpCli(Loop) {
  Timeout = 15;
}

bool TSecureFtpClient::Progress() {
  bool result = TSecureCustomFtpCli::Progress();
  // Each progress report moves the deadline Timeout seconds past now, so a transfer that keeps
  // moving data does not time out. Example: Timeout 15 at tick 100000 ms gives 115000.
  if (Timeout > 0) time_stop_ = TEventLoop::TickMs() + static_cast<int64_t>(Timeout) * 1000;
  return result;
}

bool TSecureFtpClient::Synchronize(void (TSecureCustomFtpCli::*Operation)()) {
  const int refused = refusals_;
  try {
    (this->*Operation)();
  } catch (...) {
    // An exception from the operation, such as a calling-rule error with no OnError set, gives
    // false without waiting.
    return false;
  }
  // A refused call started nothing: there is no request of ours to wait for.
  if (refusals_ != refused) return false;
  return WaitUntilReady();
}

bool TSecureFtpClient::WaitUntilReady() {
  // With Timeout 0 the deadline is still computed, but the wait below passes -1 and so waits
  // without limit.
  time_stop_ = TEventLoop::TickMs() + static_cast<int64_t>(Timeout) * 1000;
  // The request-done message is delivered before the wrapper returns, so the
  // caller's OnRequestDone handler has run by then. A server that closes the
  // connection right after its last reply leaves the idle component in
  // ftpNotConnected; the request has ended all the same.
  const auto ended = [this] {
    // ftpInternalReady and ftpNotConnected count as ended only once the request-done flag is set.
    // pending_done_posts_ of 0 means the posted OnRequestDone has been delivered.
    const bool idle = state_ == ftpReady ||
                      ((state_ == ftpInternalReady || state_ == ftpNotConnected) && request_done_flag_);
    return idle && pending_done_posts_ == 0;
  };
  for (;;) {
    const TEventLoop::TWaitResult r = loop_.WaitUntil(guard_.Token(), ended, Timeout > 0 ? time_stop_ : -1);
    if (r == TEventLoop::wrDone) return request_result_ == 0;
    if (r == TEventLoop::wrOwnerGone) return false;  // destroyed inside the wait: touch nothing
    // Progress moves the deadline on while data flows.
    if (r == TEventLoop::wrTimeout && TEventLoop::TickMs() <= time_stop_) continue;
    break;
  }
  // A timeout past the deadline, or any other wait result, aborts the request and reports it as
  // 426 Timeout.
  Abort();
  error_message_ = "426 Timeout";
  status_code_ = 426;
  return false;
}

}  // namespace talvik

// Control connection, reply parser, command primitives, the sequence driver,
// request completion and Abort.
#include <arpa/inet.h>

#include <cstring>

#include "ftp/ftp_client.h"

namespace talvik {

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when the line starts with a digit and its code is not followed by "-".
bool IsFinalReplyLine(const std::string& line) {
  if (line.empty() || !IsDigit(line[0])) return false;
  size_t p = 0;
  while (p < line.size() && IsDigit(line[p])) ++p;
  return !(p < line.size() && line[p] == '-');
}

// A code outside 1..999 (0, 65536, a 20-digit number) comes from a broken reply:
// it becomes 999, so it never counts as a success and still fits the 16-bit error
// of OnRequestDone (65536 would arrive there as 0).
int ParseCode(const std::string& line) {
  int64_t v = 0;
  GetInteger(line, 0, v);
  if (v < 1 || v > 999) v = 999;
  return static_cast<int>(v);
}
}  // namespace

// ---- state, trace, errors -----------------------------------------------

void TSecureCustomFtpCli::SetState(TFtpState Value) {
  if (state_ == Value) return;
  state_ = Value;
  if (OnStateChange) OnStateChange(this);
}

void TSecureCustomFtpCli::TriggerDisplay(const std::string& Msg) {
  if (OnDisplay) {
    std::string m = Msg;
    OnDisplay(this, m);
  }
}

void TSecureCustomFtpCli::TriggerDisplayFile(const std::string& Msg) {
  if (OnDisplayFile) {
    std::string m = Msg;
    OnDisplayFile(this, m);
  }
}

void TSecureCustomFtpCli::TriggerError(const std::string& Msg) {
  if (OnError) {
    std::string m = Msg;
    OnError(this, m);
  }
}

void TSecureCustomFtpCli::TriggerReadyToTransmit(bool& bCancel) {
  if (OnReadyToTransmit) OnReadyToTransmit(this, bCancel);
}

bool TSecureCustomFtpCli::CallingRuleError(const std::string& Msg) {
  ++refusals_;
  // Between requests the refusal is what the caller reads next; a running
  // request keeps its own message.
  if (!RequestRunning()) error_message_ = Msg;
  if (OnError) {
    TriggerError(Msg);
    return false;
  }
  throw FtpException(Msg);
}

bool TSecureCustomFtpCli::RequestRunning() const {
  return !(state_ == ftpReady ||
           ((state_ == ftpInternalReady || state_ == ftpNotConnected) && request_done_flag_));
}

// A connection the server closed leaves the component idle in ftpNotConnected: a
// new request may start (OpenAsync; the others then fail as not connected).
bool TSecureCustomFtpCli::CheckReady() {
  if (state_ != ftpReady && state_ != ftpInternalReady && state_ != ftpNotConnected)
    return CallingRuleError("FTP component not ready");
  return true;
}

bool TSecureCustomFtpCli::CommandAllowed(const std::string& Cmd) {
  if (Cmd == "ABOR" || Cmd == "STAT" || Cmd == "QUIT") return true;
  if (!CheckReady()) return false;
  if (!Connected()) return CallingRuleError("FTP component not connected");
  return true;
}

void TSecureCustomFtpCli::DisplayLastResponse() {
  TriggerDisplay("< " + last_response_);
}

void TSecureCustomFtpCli::SetErrorMessage() {
  if (error_message_.empty()) error_message_ = last_response_;
}

void TSecureCustomFtpCli::SendCommand(const std::string& Cmd) {
  std::string cmd = Cmd;
  if (OnCommand) OnCommand(this, cmd);
  // A line break or NUL inside an argument (a file name from a listing or a
  // person) would end the command early and start another one on the server.
  // Such a command is not sent; it is answered here as the server would answer
  // a syntax error, from the loop, so the running request ends with an error.
  if (BreaksCommandLine(cmd)) {
    TriggerDisplay("! Command not sent: line break or NUL in the argument");
    AnswerLocally("501 Line break or NUL in the argument");
    return;
  }
  TriggerDisplay("> " + cmd);
  if (control_socket_->State() == wsConnected) {
    control_socket_->SendStr(cmd + "\r\n");
  } else {
    // No connection to send it on (QUIT, ABOR and STAT pass the calling rule
    // without one): no reply will ever come, so the request ends here.
    AnswerLocally("426 Connection closed");
  }
}

void TSecureCustomFtpCli::AnswerLocally(const std::string& Reply) {
  loop_.Post(guard_, [this, Reply] {
    if (state_ != ftpWaitingResponse) return;
    last_response_ = Reply;
    if (OnResponse) OnResponse(this);
    ProcessReplyLine();
  });
}

// ---- request completion ---------------------------------------------------

void TSecureCustomFtpCli::PostRequestDone(int Error) {
  ++pending_done_posts_;
  const uint16_t err = static_cast<uint16_t>(Error);
  loop_.Post(guard_, [this, err] {
    --pending_done_posts_;
    RunGuarded([&] {
      if (OnRequestDone) OnRequestDone(this, request_type_, err);
    });
  });
}

void TSecureCustomFtpCli::TriggerRequestDone(int Error) {
  if (request_done_flag_) return;
  request_done_flag_ = true;
  // A transfer that has not run to its end (cut by QUIT, a close or a lost
  // connection) never ends its request with 0; an abort ends it with its own 426.
  if (xfer_.running) {
    xfer_.running = false;
    // A download cut before its first byte leaves no file it created.
    FreeLocalStream();
    DiscardCreatedLocalFile();
    if (Error == 0 && state_ != ftpAbort) {
      last_response_ = "426 Transfer not completed";
      status_code_ = 426;
      request_result_ = 426;
      SetErrorMessage();
      Error = 426;
    }
  }
  if (Error == 0 && next_request_) {
    if (state_ != ftpAbort) SetState(ftpInternalReady);
    (this->*next_request_)();
    return;
  }
  SetState(ftpReady);
  if (data_socket_->State() != wsClosed) CloseDataSocket();
  if (high_level_flag_ && status_code_save_ >= 0) {
    last_response_ = last_response_save_;
    status_code_ = status_code_save_;
  }
  high_level_flag_ = false;
  next_request_ = nullptr;
  PostRequestDone(Error);
}

// ---- commands -------------------------------------------------------------

// The calling rule is checked before anything is recorded, so a refused call
// leaves a running request exactly as it was.
void TSecureCustomFtpCli::ExecAsync(TFtpRequest RqType, TFtpFct Fct, const std::string& Cmd,
                                    std::initializer_list<int> OkResponses, TFtpNextProc DoneAsync) {
  if (!CommandAllowed(Cmd)) return;
  fct_prv_ = Fct;
  if (!high_level_flag_) request_type_ = RqType;
  size_t i = 0;
  for (int code : OkResponses) {
    if (i >= 16) break;
    ok_responses_[i++] = code;
  }
  ok_responses_[i] = 0;
  request_done_flag_ = false;
  next_ = &TSecureCustomFtpCli::NextExecAsync;
  done_async_ = DoneAsync;
  error_message_.clear();
  SetState(ftpWaitingResponse);
  SendCommand(Cmd);
}

void TSecureCustomFtpCli::NextExecAsync() {
  DisplayLastResponse();
  if (!IsFinalReplyLine(last_response_)) return;
  status_code_ = ParseCode(last_response_);
  bool ok;
  if (ok_responses_[0] == 0) {
    ok = status_code_ < 500;
  } else {
    ok = false;
    for (int i = 0; i < 16 && ok_responses_[i] != 0; ++i)
      if (ok_responses_[i] == status_code_) ok = true;
  }
  if (ok) {
    request_result_ = 0;
  } else {
    request_result_ = status_code_;
    SetErrorMessage();
  }
  if (Passive && status_code_ == 227) pasv_response_ = last_response_;
  if (request_result_ == 0) {
    size_t p;
    int64_t v;
    switch (fct_prv_) {
      case ftpFctTypeSet:
        server_type_ = type_sent_;
        break;
      case ftpFctSize:
        p = GetInteger(last_response_, 0, v);
        GetInteger(last_response_, p, v);
        size_result_ = v;
        break;
      case ftpFctCwd:
      case ftpFctMkd:
      case ftpFctPwd:
      case ftpFctCDup:
        p = GetInteger(last_response_, 0, v);
        GetQuotedString(last_response_, p, dir_result_);
        break;
      default:
        break;
    }
  }
  if (done_async_) {
    (this->*done_async_)();
  } else {
    TriggerRequestDone(request_result_);
  }
}

void TSecureCustomFtpCli::OpenAsync() {
  if (Connected()) {
    CallingRuleError("FTP component already connected");
    return;
  }
  if (!CheckReady()) return;
  if (!high_level_flag_) request_type_ = ftpOpenAsync;
  request_done_flag_ = false;
  receive_len_ = 0;
  discard_to_line_end_ = false;
  request_result_ = 0;
  closing_after_quit_ = false;
  control_close_handled_ = false;
  server_type_ = 0;  // a new connection starts in the server's default type
  dns_result_.clear();
  socks_error_.clear();
  SetState(ftpDnsLookup);
  if (connection_type_ == ftpSocks4A || connection_type_ == ftpSocks5) {
    // The proxy resolves the name: it is never looked up here, so a host only
    // the proxy's side knows is reachable and its name does not leak locally.
    loop_.Post(guard_, [this] {
      if (state_ != ftpDnsLookup) return;  // cancelled by Abort
      RunGuarded([this] { ConnectControl(HostName); });
    });
    return;
  }
  try {
    control_socket_->DnsLookup(connection_type_ == ftpProxy ? ProxyServer : HostName);
  } catch (const ESocketException&) {
    // The socket refuses the name before any lookup (an empty one) with an
    // exception, and its lookup-done notification with 10022 then never comes:
    // the request ends here with that error, and the component is ready again.
    if (state_ == ftpDnsLookup) ControlDnsLookupDone(WSAEINVAL);
  }
}

void TSecureCustomFtpCli::UserAsync() {
  if (UserName.empty()) {
    CallingRuleError("UserName emtpy");
    return;
  }
  std::string cmd = "USER " + UserName;
  if (connection_type_ == ftpProxy) {
    cmd += "@" + HostName;
    std::string lp = Port;
    for (auto& c : lp) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    if (lp != "ftp" && lp != "21") cmd += ":" + Port;
  }
  ExecAsync(ftpUserAsync, ftpFctUser, cmd, {331, 230});
}

void TSecureCustomFtpCli::PassAsync() {
  if (PassWord.empty()) {
    CallingRuleError("Password emtpy");
    return;
  }
  ExecAsync(ftpPassAsync, ftpFctPass, "PASS " + PassWord, {230});
}

void TSecureCustomFtpCli::CwdAsync() {
  if (HostDirName.empty()) {
    CallingRuleError("HostDirName emtpy");
    return;
  }
  ExecAsync(ftpCwdAsync, ftpFctCwd, "CWD " + HostDirName, {200, 250, 257});
}

void TSecureCustomFtpCli::PwdAsync() {
  ExecAsync(ftpPwdAsync, ftpFctPwd, "PWD", {250, 257});
}

void TSecureCustomFtpCli::CDupAsync() {
  ExecAsync(ftpCDupAsync, ftpFctCDup, "CDUP", {250});
}

void TSecureCustomFtpCli::SystAsync() {
  ExecAsync(ftpSystAsync, ftpFctSyst, "SYST", {215});
}

void TSecureCustomFtpCli::SecureAsync() {
  ExecAsync(ftpSecureAsync, ftpFctSecure, "Secu " + SessionIv, {200});
}

void TSecureCustomFtpCli::SizeAsync() {
  if (!CommandAllowed("SIZE")) return;
  size_result_ = 0;
  ExecAsync(ftpSizeAsync, ftpFctSize, "SIZE " + HostFileName, {213});
}

void TSecureCustomFtpCli::TypeSetAsync() {
  if (!CommandAllowed("TYPE")) return;
  type_sent_ = TransferType;
  ExecAsync(ftpTypeSetAsync, ftpFctTypeSet, std::string("TYPE ") + TransferType, {200});
}

void TSecureCustomFtpCli::TypeBinaryAsync() {
  SetBinary(true);
  TypeSetAsync();
}

void TSecureCustomFtpCli::TypeAsciiAsync() {
  SetBinary(false);
  TypeSetAsync();
}

void TSecureCustomFtpCli::MkdAsync() {
  ExecAsync(ftpMkdAsync, ftpFctMkd, "MKD " + HostFileName, {257});
}

void TSecureCustomFtpCli::RmdAsync() {
  ExecAsync(ftpRmdAsync, ftpFctRmd, "RMD " + HostFileName, {250, 257});
}

void TSecureCustomFtpCli::DeleAsync() {
  ExecAsync(ftpDeleAsync, ftpFctDele, "DELE " + HostFileName, {250, 257});
}

void TSecureCustomFtpCli::RenFromAsync() {
  ExecAsync(ftpRenFromAsync, ftpFctRenFrom, "RNFR " + HostFileName, {350});
}

void TSecureCustomFtpCli::RenToAsync() {
  ExecAsync(ftpRenToAsync, ftpFctRenTo, "RNTO " + LocalFileName, {200, 250, 257});
}

void TSecureCustomFtpCli::QuoteAsync() {
  ExecAsync(ftpQuoteAsync, ftpFctQuote, LocalFileName, {});
}

void TSecureCustomFtpCli::QuitAsync() {
  local_stream_.reset();
  ExecAsync(ftpQuitAsync, ftpFctQuit, "QUIT", {221}, &TSecureCustomFtpCli::QuitDone);
}

// After the QUIT reply: close the connection; the close reports the request.
void TSecureCustomFtpCli::QuitDone() {
  closing_after_quit_ = true;
  if (control_socket_->State() != wsClosed) {
    control_socket_->Close();
  } else {
    TriggerRequestDone(request_result_);
  }
}

// ---- sequences --------------------------------------------------------------

void TSecureCustomFtpCli::HighLevelAsyncStart(TFtpRequest RqType, TFtpFctSet Fcts) {
  if (Connected() && (Fcts & FctBit(ftpFctOpen))) {
    CallingRuleError("FTP component already connected");
    return;
  }
  if (!CheckReady()) return;
  // Every sequence without Open starts with a command: refused here, before
  // anything of the request is recorded.
  if (!(Fcts & FctBit(ftpFctOpen)) && !Connected()) {
    CallingRuleError("FTP component not connected");
    return;
  }
  last_response_save_ = last_response_;
  status_code_save_ = -1;
  request_type_ = RqType;
  request_result_ = 0;
  fct_set_ = Fcts;
  fct_prv_ = ftpFctNone;
  high_level_result_ = 0;
  high_level_flag_ = true;
  last_response_.clear();
  error_message_.clear();
  HighLevelAsync();
}

namespace {
// The steps of a sequence in the order they run, each with the primitive that
// starts it.
struct TStep {
  TFtpFct fct;
  TSecureCustomFtpCli::TFtpNextProc start;
};
using C = TSecureCustomFtpCli;
const TStep kSteps[] = {
    {ftpFctOpen, &C::OpenAsync},   {ftpFctUser, &C::UserAsync},         {ftpFctPass, &C::PassAsync},
    {ftpFctCwd, &C::CwdAsync},     {ftpFctCDup, &C::CDupAsync},         {ftpFctTypeSet, &C::TypeSetAsync},
    {ftpFctPort, &C::PortAsync},   {ftpFctRest, &C::RestAsync},         {ftpFctGet, &C::ExecGetAsync},
    {ftpFctPut, &C::ExecPutAsync}, {ftpFctAppend, &C::ExecAppendAsync}, {ftpFctDir, &C::ExecDirAsync},
    {ftpFctLs, &C::ExecLsAsync},   {ftpFctSyst, &C::SystAsync},         {ftpFctSecure, &C::SecureAsync},
    {ftpFctMkd, &C::MkdAsync},     {ftpFctRmd, &C::RmdAsync},           {ftpFctRenFrom, &C::RenFromAsync},
    {ftpFctRenTo, &C::RenToAsync}, {ftpFctSize, &C::SizeAsync},         {ftpFctDele, &C::DeleAsync},
    {ftpFctPwd, &C::PwdAsync},     {ftpFctQuote, &C::QuoteAsync},       {ftpFctQuit, &C::QuitAsync},
};
}  // namespace

void TSecureCustomFtpCli::HighLevelAsync() {
  TriggerDisplay("! HighLevelAsync " + std::to_string(request_result_));
  if (state_ == ftpAbort) {
    TriggerDisplay("! Abort detected");
    fct_set_ = 0;
    high_level_result_ = 426;
    error_message_ = "426 Operation aborted.";
  }
  next_request_ = &TSecureCustomFtpCli::HighLevelAsync;
  for (const TStep& step : kSteps) {
    const TFtpFct f = step.fct;
    if (!(fct_set_ & FctBit(f))) continue;
    fct_set_ &= ~FctBit(f);
    const TFtpFct prev = fct_prv_;
    switch (f) {
      case ftpFctPass:
        // A server that logs in on USER alone (230) gets no PASS.
        if (prev == ftpFctUser && status_code_ != 331) continue;
        break;
      case ftpFctCwd:
        if (HostDirName.empty()) continue;
        break;
      case ftpFctGet:
        if (!(prev == ftpFctRest && status_code_ == 350 && ResumeAt >= 0)) ResumeAt = 0;
        break;
      case ftpFctQuit:
        last_response_save_ = last_response_;
        status_code_save_ = status_code_;
        break;
      default:
        break;
    }
    fct_prv_ = f;
    (this->*step.start)();
    return;
  }
  TriggerDisplay("! HighLevelAsync done");
  fct_set_ = 0;
  next_request_ = nullptr;
  request_done_flag_ = false;
  // An abort seen by the driver ends the request with its 426: the result the
  // wrappers and RequestResult give, not only the event's.
  if (high_level_result_ != 0) request_result_ = high_level_result_;
  TriggerRequestDone(high_level_result_);
}

void TSecureCustomFtpCli::ConnectAsync() {
  HighLevelAsyncStart(ftpConnectAsync, FctBit(ftpFctOpen) | FctBit(ftpFctUser) | FctBit(ftpFctPass));
}

namespace {
constexpr TFtpFctSet kLogin =
    FctBit(ftpFctOpen) | FctBit(ftpFctUser) | FctBit(ftpFctPass) | FctBit(ftpFctCwd);
constexpr TFtpFctSet kQuit = FctBit(ftpFctQuit);
}  // namespace

void TSecureCustomFtpCli::GetAsync() {
  HighLevelAsyncStart(ftpGetAsync, FctBit(ftpFctPort) | FctBit(ftpFctGet));
}
void TSecureCustomFtpCli::ReceiveAsync() {
  HighLevelAsyncStart(ftpReceiveAsync,
                      kLogin | FctBit(ftpFctTypeSet) | FctBit(ftpFctPort) | FctBit(ftpFctGet) | kQuit);
}
void TSecureCustomFtpCli::PutAsync() {
  HighLevelAsyncStart(ftpPutAsync, FctBit(ftpFctPort) | FctBit(ftpFctPut));
}
void TSecureCustomFtpCli::TransmitAsync() {
  HighLevelAsyncStart(ftpTransmitAsync,
                      kLogin | FctBit(ftpFctTypeSet) | FctBit(ftpFctPort) | FctBit(ftpFctPut) | kQuit);
}
void TSecureCustomFtpCli::AppendAsync() {
  HighLevelAsyncStart(ftpAppendAsync, FctBit(ftpFctPort) | FctBit(ftpFctAppend));
}
void TSecureCustomFtpCli::AppendFileAsync() {
  HighLevelAsyncStart(ftpTransmitAsync,
                      kLogin | FctBit(ftpFctTypeSet) | FctBit(ftpFctPort) | FctBit(ftpFctAppend) | kQuit);
}
void TSecureCustomFtpCli::DirAsync() {
  HighLevelAsyncStart(ftpDirAsync, FctBit(ftpFctPort) | FctBit(ftpFctDir));
}
void TSecureCustomFtpCli::LsAsync() {
  HighLevelAsyncStart(ftpLsAsync, FctBit(ftpFctPort) | FctBit(ftpFctLs));
}
void TSecureCustomFtpCli::DirectoryAsync() {
  HighLevelAsyncStart(ftpDirectoryAsync, kLogin | FctBit(ftpFctPort) | FctBit(ftpFctDir) | kQuit);
}
void TSecureCustomFtpCli::ListAsync() {
  HighLevelAsyncStart(ftpListAsync, kLogin | FctBit(ftpFctPort) | FctBit(ftpFctLs) | kQuit);
}
void TSecureCustomFtpCli::SystemAsync() {
  HighLevelAsyncStart(ftpSystemAsync, FctBit(ftpFctOpen) | FctBit(ftpFctUser) | FctBit(ftpFctPass) |
                                          FctBit(ftpFctSyst) | kQuit);
}
void TSecureCustomFtpCli::FileSizeAsync() {
  HighLevelAsyncStart(ftpSizeAsync, kLogin | FctBit(ftpFctSize) | kQuit);
}
void TSecureCustomFtpCli::MkdirAsync() {
  HighLevelAsyncStart(ftpMkdirAsync, kLogin | FctBit(ftpFctMkd) | kQuit);
}
void TSecureCustomFtpCli::RmdirAsync() {
  HighLevelAsyncStart(ftpRmdirAsync, kLogin | FctBit(ftpFctRmd) | kQuit);
}
void TSecureCustomFtpCli::DeleteAsync() {
  HighLevelAsyncStart(ftpDeleteAsync, kLogin | FctBit(ftpFctDele) | kQuit);
}
void TSecureCustomFtpCli::RenAsync() {
  HighLevelAsyncStart(ftpRenAsync, FctBit(ftpFctRenFrom) | FctBit(ftpFctRenTo));
}
void TSecureCustomFtpCli::RenameAsync() {
  HighLevelAsyncStart(ftpRenameAsync, kLogin | FctBit(ftpFctRenFrom) | FctBit(ftpFctRenTo) | kQuit);
}
void TSecureCustomFtpCli::DoQuoteAsync() {
  HighLevelAsyncStart(ftpDoQuoteAsync, kLogin | FctBit(ftpFctQuote) | kQuit);
}
void TSecureCustomFtpCli::RestGetAsync() {
  HighLevelAsyncStart(ftpRestGetAsync, FctBit(ftpFctPort) | FctBit(ftpFctRest) | FctBit(ftpFctGet));
}
void TSecureCustomFtpCli::RestartGetAsync() {
  HighLevelAsyncStart(ftpRestartGetAsync, kLogin | FctBit(ftpFctTypeSet) | FctBit(ftpFctPort) |
                                              FctBit(ftpFctRest) | FctBit(ftpFctGet) | kQuit);
}
void TSecureCustomFtpCli::RestPutAsync() {
  HighLevelAsyncStart(ftpRestPutAsync, FctBit(ftpFctPort) | FctBit(ftpFctRest) | FctBit(ftpFctPut));
}
void TSecureCustomFtpCli::RestartPutAsync() {
  HighLevelAsyncStart(ftpRestartPutAsync, kLogin | FctBit(ftpFctTypeSet) | FctBit(ftpFctPort) |
                                              FctBit(ftpFctRest) | FctBit(ftpFctPut) | kQuit);
}

// ---- Abort --------------------------------------------------------------------

void TSecureCustomFtpCli::Abort() {
  TriggerDisplay("! Aborting");
  const bool was_lookup = state_ == ftpDnsLookup;
  SetState(ftpAbort);
  // A single command ends as aborted, not with the 0 it had so far.
  if (!request_done_flag_ && !high_level_flag_ && request_result_ == 0) {
    request_result_ = 426;
    error_message_ = "426 Operation aborted.";
  }
  FreeLocalStream();
  DiscardCreatedLocalFile();  // a download that got no byte yet leaves no file it created
  if (was_lookup) control_socket_->CancelDnsLookup();
  if (control_socket_->State() != wsClosed) control_socket_->Close();
  if (data_socket_->State() != wsClosed) CloseDataSocket();
  FreeLocalStream();
  control_connected_ = false;
  // A lookup that was cancelled, or a connect not yet made, produces no close
  // notification; end the request here so it is still reported once.
  if (!request_done_flag_) {
    if (high_level_flag_) {
      next_request_ = &TSecureCustomFtpCli::HighLevelAsync;
      TriggerRequestDone(0);  // the driver sees ftpAbort and ends with 426
    } else {
      TriggerRequestDone(request_result_);
    }
  }
  SetState(ftpReady);
}

// ---- control socket notifications --------------------------------------------

void TSecureCustomFtpCli::ControlDnsLookupDone(uint16_t Error) {
  if (state_ != ftpDnsLookup) return;  // cancelled by Abort
  if (Error != 0) {
    last_response_ = "500 " + WSocketErrorDesc(Error) + " (Winsock error #" + std::to_string(Error) + ")";
    status_code_ = 500;
    request_result_ = 500;
    SetErrorMessage();
    next_request_ = nullptr;
    TriggerRequestDone(Error);
    return;
  }
  ConnectControl(control_socket_->DnsResult());
}

void TSecureCustomFtpCli::ConnectControl(const std::string& Addr) {
  dns_result_ = Addr;
  try {
    control_socket_->SetAddr(dns_result_);
    control_socket_->SetProto("tcp");
    std::string port = connection_type_ == ftpProxy && !ProxyPort.empty() ? ProxyPort : Port;
    // Implicit TLS has a port of its own.
    if (TlsMode == ftpTlsImplicit && (port == "ftp" || port.empty())) port = "990";
    control_socket_->SetPort(port);
    ApplySocks(*control_socket_);
    PrepareControlTls();
    SetState(ftpWaitingBanner);
    control_socket_->Connect();
  } catch (const ESocketException& e) {
    // An unknown service name or a refused socket: report like a failed connect.
    last_response_ = std::string("500 ") + e.what();
    status_code_ = 500;
    request_result_ = 500;
    SetErrorMessage();
    next_request_ = nullptr;
    if (control_socket_->State() != wsClosed) control_socket_->Abort();
    TriggerRequestDone(control_socket_->LastError() ? control_socket_->LastError() : WSAEINVAL);
  }
}

void TSecureCustomFtpCli::ControlSessionConnected(uint16_t Error) {
  if (Error != 0) {
    std::string why = socks_error_.empty() ? WSocketErrorDesc(Error) : "SOCKS: " + socks_error_;
    if (socks_error_.empty() && !control_socket_->TlsErrorText().empty())
      why = "TLS: " + control_socket_->TlsErrorText();
    last_response_ = "500 " + why + " (Winsock error #" + std::to_string(Error) + ")";
    status_code_ = 500;
    request_result_ = 500;
    SetErrorMessage();
    next_request_ = nullptr;
    TriggerRequestDone(Error);
    control_socket_->Close();
    SetState(ftpReady);
    return;
  }
  control_connected_ = true;
  if (control_socket_->TlsActive()) {
    control_cert_sha256_ = control_socket_->TlsPeerCert().Sha256;
    TriggerDisplay("! TLS: " + control_socket_->TlsVersion() + ", " + control_socket_->TlsCipher());
  }
  sockaddr_in peer{};
  control_peer_addr_ = control_socket_->GetPeerName(peer) == 0 ? peer.sin_addr.s_addr : 0;
}

void TSecureCustomFtpCli::ControlDataAvailable(uint16_t Error) {
  const int room = kReceiveBufferSize - 1 - receive_len_;
  int n = control_socket_->Receive(receive_buffer_.data() + receive_len_, room);
  if (n == 0) {
    control_socket_->Close();
    return;
  }
  if (n < 0) return;
  receive_len_ += n;
  receive_buffer_[receive_len_] = 0;
  (void)Error;
  while (receive_len_ > 0) {
    char* buf = receive_buffer_.data();
    int line_len = -1;
    int consumed = 0;
    if (Options & ftpAcceptLF) {
      auto* lf = static_cast<char*>(std::memchr(buf, '\n', receive_len_));
      if (lf) {
        line_len = static_cast<int>(lf - buf);
        consumed = line_len + 1;
      }
    } else {
      for (int i = 0; i + 1 < receive_len_; ++i)
        if (buf[i] == '\r' && buf[i + 1] == '\n') {
          line_len = i;
          consumed = i + 2;
          break;
        }
    }
    bool cut = false;
    if (line_len < 0) {
      if (receive_len_ < kReceiveBufferSize - 1) break;  // wait for the rest of the line
      // A line longer than the buffer: keep its start as the line and drop the
      // rest up to its end, so the connection stays usable.
      line_len = receive_len_;
      // A CR as the last byte may be the start of the line's CR LF: it stays, so
      // the LF that follows ends this line and not the next reply.
      if (!(Options & ftpAcceptLF) && buf[receive_len_ - 1] == '\r') --line_len;
      consumed = line_len;
      cut = true;
    }
    const bool skip = discard_to_line_end_;
    discard_to_line_end_ = cut;
    std::string line(buf, static_cast<size_t>(line_len));
    std::memmove(buf, buf + consumed, static_cast<size_t>(receive_len_ - consumed) + 1);
    receive_len_ -= consumed;
    if (skip) continue;  // the tail of an over-long line
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    last_response_ = line;
    if (OnResponse) OnResponse(this);
    ProcessReplyLine();
    if (state_ == ftpNotConnected || control_socket_->State() == wsClosed) return;
  }
}

void TSecureCustomFtpCli::ProcessReplyLine() {
  if (state_ == ftpWaitingBanner) {
    DisplayLastResponse();
    if (last_response_.empty() || !IsDigit(last_response_[0])) return;
    status_code_ = ParseCode(last_response_);
    if (!IsFinalReplyLine(last_response_)) return;
    if (tls_step_ != tlsStepNone) {
      TlsStepReply();
      return;
    }
    if (status_code_ != 220) {
      SetErrorMessage();
      request_result_ = status_code_;
      control_socket_->Close();
      return;
    }
    if (StartLoginTls()) return;
    BannerDone();
  } else if (state_ == ftpWaitingResponse) {
    if (!IsFinalReplyLine(last_response_)) return;
    status_code_ = ParseCode(last_response_);
    if (next_) {
      (this->*next_)();
    } else {
      CallingRuleError("Program error: FNext is nil");
    }
  } else {
    DisplayLastResponse();
  }
}

void TSecureCustomFtpCli::ControlSessionClosed(uint16_t Error) {
  // One connection ends once: a second notification for it changes nothing.
  if (control_close_handled_) return;
  control_close_handled_ = true;
  // No request outstanding: the server closed an idle connection.
  const bool idle = request_done_flag_;
  const bool was_waiting =
      state_ == ftpWaitingBanner || state_ == ftpWaitingResponse || state_ == ftpDnsLookup;
  if (control_connected_) {
    control_connected_ = false;
    if (state_ != ftpAbort) SetState(ftpNotConnected);
    if (OnSessionClosed) OnSessionClosed(this, Error);
  }
  // An idle component stays ftpNotConnected: no request end follows that would
  // set a state, and the next command is refused as not connected.
  if (state_ != ftpAbort && !idle) SetState(ftpInternalReady);
  // The transfer's closing reply came before the hang-up and its data
  // connection is still open: what the server sent before it is still on its
  // way, and the end of the data connection ends the request.
  const bool finishing = !request_done_flag_ && xfer_.running && xfer_.final_reply_received &&
                         request_result_ == 0 && state_ != ftpAbort && data_socket_->State() != wsClosed;
  // A connection that drops while a command or transfer is outstanding must not
  // end the request as a success; the close after our own QUIT and Abort do.
  if (!request_done_flag_ && !closing_after_quit_ && state_ != ftpAbort && request_result_ == 0 &&
      was_waiting && !finishing) {
    last_response_ = Error ? "426 Connection closed: " + WSocketErrorDesc(Error) + " (Winsock error #" +
                                 std::to_string(Error) + ")"
                           : "426 Connection closed by server";
    status_code_ = 426;
    request_result_ = 426;
    SetErrorMessage();
  }
  closing_after_quit_ = false;
  if (finishing) {
    TriggerDisplay("! Control connection closed, the data connection is finishing");
    return;
  }
  TriggerRequestDone(request_result_);
}

}  // namespace talvik

// The SMTP client component: calling rules, commands, the reply parser, the sequence
// driver, DATA with header and body, closing, Abort and the blocking wrappers.
#include "mail/smtp_client.h"

#include <cstring>
#include <ctime>

#include "crypto/scramble.h"

namespace talvik {

namespace {

// Counts blank, tab, CR and LF as space; SmtpReplyCode skips these before the code.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Blanks and control characters removed at both ends.
std::string Trim(const std::string& s) {
  // Every byte with an unsigned value up to 32 counts as blank here, so NUL and other control
  // bytes are cut along with spaces and tabs.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool IsBlank(const std::string& s) {
  return Trim(s).empty();
}

// A code outside 1..999 (no digits at all, 0, twenty digits) comes from a broken
// reply: it counts as 999, so it is never taken for a success and still fits the
// 16-bit error of OnRequestDone.
int CheckedCode(int64_t v) {
  return v < 1 || v > 999 ? 999 : static_cast<int>(v);
}

// A body line split at its line breaks (CR LF, CR or LF), NUL bytes dropped.
void SplitBodyLine(const std::string& line, std::vector<std::string>& out) {
  // Always yields at least one piece. For example "a\r\nb\rc" gives "a", "b", "c", an empty line
  // gives one empty piece, and "a\n" gives "a" plus a trailing empty piece.
  out.clear();
  std::string cur;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\r' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      // A CR directly followed by LF is one break, so CR LF does not make an extra empty piece.
      if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') ++i;
    } else if (c != '\0') {
      cur += c;
    }
  }
  out.push_back(cur);
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only '/' separates directories here; a path without one is returned whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SmtpOneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

int64_t SmtpReplyCode(const std::string& line, size_t& pos) {
  // Pos is reset, so it marks the end of the digits even when the line holds no code at all, e.g.
  // 0 for an empty line.
  pos = 0;
  while (pos < line.size() && IsSpace(line[pos])) ++pos;
  bool neg = false;
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
    neg = line[pos] == '-';
    ++pos;
  }
  int64_t v = 0;
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
    // Once the value reaches 1e9, further digits are read but ignored, so the product can never
    // overflow int64. A run of twenty digits stays at or above 1e9, which CheckedCode turns into
    // 999.
    if (v < 1'000'000'000) v = v * 10 + (line[pos] - '0');  // saturates
    ++pos;
  }
  // Example: "250-Hello" gives 250 with pos at the '-', which marks the line as a continuation of
  // a multi-line reply.
  return neg ? -v : v;
}

std::string SmtpDateText(const std::tm& local, int bias_minutes) {
  // Weekday and month out of range fall back to index 0, so the name tables are never read outside
  // their bounds.
  const int wday = local.tm_wday >= 0 && local.tm_wday < 7 ? local.tm_wday : 0;
  const int mon = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  // Example: bias -60 (local time one hour ahead of UTC) gives abs_bias 60, sign '+', hours 1 and
  // minutes 0, so the text ends in "+0100".
  const int abs_bias = bias_minutes < 0 ? -bias_minutes : bias_minutes;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[wday], local.tm_mday,
                kMonths[mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                bias_minutes < 0 ? '+' : '-', (abs_bias / 60) % 100, abs_bias % 60);
  return buf;
}

std::string SmtpDateNow() {
  ::tzset();  // follow a changed TZ
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // If local time cannot be computed, UTC is used with a zero bias, which prints "-0000".
  if (!::localtime_r(&now, &local)) {
    ::gmtime_r(&now, &local);
    return SmtpDateText(local, 0);
  }
  // tm_gmtoff is seconds east of UTC, so its negation divided by 60 is the bias SmtpDateText
  // expects. For example +3600 gives -60.
  return SmtpDateText(local, static_cast<int>(-local.tm_gmtoff / 60));
}

// =========================================================== TCustomSmtpClient

TCustomSmtpClient::TCustomSmtpClient(TEventLoop& Loop) : loop_(Loop) {
  // Each socket event below is routed to the matching member handler. The lambdas capture this, so
  // the socket must not outlive the component.
  socket_ = std::make_unique<TWSocket>(loop_);
  socket_->Name = "SmtpSocket";
  socket_->OnDnsLookupDone = [this](TCustomWSocket*, uint16_t e) { DnsLookupDone(e); };
  socket_->OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { SessionConnected(e); };
  socket_->OnDataAvailable = [this](TCustomWSocket*, uint16_t e) { SocketDataAvailable(e); };
  socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { SessionClosed(e); };
  socket_->OnDataSent = [this](TCustomWSocket*, uint16_t) { DataSent(); };
  socket_->OnBgException = [this](TCustomWSocket*, const std::exception& E, bool& CanClose) {
    // A background exception always lets the socket close; the component only passes the exception
    // on to its own handler.
    CanClose = true;
    if (OnBgException) OnBgException(this, E);
  };
}

TCustomSmtpClient::~TCustomSmtpClient() {
  // Destroying the socket reports nothing any more.
  socket_.reset();
}

void TCustomSmtpClient::SetState(TSmtpState Value) {
  state_ = Value;
}

void TCustomSmtpClient::TriggerDisplay(const std::string& Msg) {
  if (OnDisplay) OnDisplay(this, Msg);
}

// Runs user callbacks delivered from the event loop; any exception is turned into an OnBgException
// call instead of leaving the loop.
void TCustomSmtpClient::RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (OnBgException) OnBgException(this, e);
  } catch (...) {
    if (OnBgException) OnBgException(this, std::runtime_error("unknown exception"));
  }
}

void TCustomSmtpClient::CheckReady() {
  // smtpInternalReady is the state between steps of a sequence, so the driver's own step calls
  // pass this check while a user call made mid-request does not.
  if (state_ != smtpReady && state_ != smtpInternalReady) throw SmtpException("SMTP component not ready");
}

void TCustomSmtpClient::CheckConnected() {
  if (!connected_) throw SmtpException("SMTP component not connected");
}

// ---- request completion ------------------------------------------------------

void TCustomSmtpClient::TriggerRequestDone(int Error) {
  // request_done_flag_ makes each request end at most once, even when the reply, the close and
  // Abort all try to end it.
  if (request_done_flag_) return;
  request_done_flag_ = true;
  // Inside a sequence a step's end is not reported. Only the first error is kept, and the driver
  // then picks the next step.
  if (high_level_flag_) {
    if (high_level_result_ == 0) high_level_result_ = Error;
    // After Abort the state stays smtpAbort, so NextHighLevel sees it and turns the end into 426.
    if (state_ != smtpAbort) SetState(smtpInternalReady);
    NextHighLevel();
    return;
  }
  request_result_ = Error;
  SetState(smtpReady);
  // Clearing fct_set_ means no sequence step survives a reported end.
  fct_set_ = 0;
  // pending_done_posts_ counts posted but not yet delivered ends; WaitUntilReady waits for it to
  // reach 0 so OnRequestDone runs before a blocking wrapper returns.
  ++pending_done_posts_;
  const TSmtpRequest rq = request_type_;
  // CheckedCode keeps reply codes at 999 or below, and socket errors such as 10004 also fit in 16
  // bits.
  const uint16_t err = static_cast<uint16_t>(Error);
  // Posting through guard_ delays OnRequestDone until the current handler has returned, and the
  // callback runs inside RunGuarded so an exception in it goes to OnBgException.
  loop_.Post(guard_, [this, rq, err] {
    --pending_done_posts_;
    RunGuarded([&] {
      if (OnRequestDone) OnRequestDone(this, rq, err);
    });
  });
}

// ---- sequences ----------------------------------------------------------------

void TCustomSmtpClient::HighLevelAsync(TSmtpRequest RqType, TSmtpFctSet Fcts) {
  CheckReady();
  // The Connect bit must match the connection state: a sequence that connects needs no connection
  // yet, and one that does not connect needs an existing one.
  if (connected_ && (Fcts & SmtpFctBit(smtpFctConnect)))
    throw SmtpException("SMTP component already connected");
  if (!connected_ && !(Fcts & SmtpFctBit(smtpFctConnect)))
    throw SmtpException("SMTP component not connected");
  request_type_ = RqType;
  error_message_.clear();
  request_result_ = 0;
  high_level_result_ = 0;
  fct_set_ = Fcts;
  fct_prv_ = smtpFctNone;
  high_level_flag_ = true;
  request_done_flag_ = false;
  NextHighLevel();
}

// Runs the first step still set in fct_set_ and returns. That step's end calls TriggerRequestDone,
// which calls back into this method for the next step.
void TCustomSmtpClient::NextHighLevel() {
  if (state_ == smtpAbort) {
    fct_set_ = 0;
    high_level_result_ = 426;
    status_code_ = 426;
    error_message_ = "426 Operation aborted.";
  }
  // After a failed step only a pending QUIT still runs.
  if (high_level_result_ != 0) fct_set_ &= SmtpFctBit(smtpFctQuit);
  static const TSmtpFct kOrder[] = {smtpFctConnect, smtpFctHelo, smtpFctVrfy, smtpFctMailFrom,
                                    smtpFctRcptTo,  smtpFctData, smtpFctQuit};
  // Example: Open sets the Connect and Helo bits. The first call clears Connect and starts it, and
  // after the 220 banner the next call starts HELO.
  for (TSmtpFct f : kOrder) {
    if (!(fct_set_ & SmtpFctBit(f))) continue;
    fct_set_ &= ~SmtpFctBit(f);
    fct_prv_ = f;
    try {
      switch (f) {
        case smtpFctConnect:
          Connect();
          break;
        case smtpFctHelo:
          Helo();
          break;
        case smtpFctVrfy:
          Vrfy();
          break;
        case smtpFctMailFrom:
          MailFrom();
          break;
        case smtpFctRcptTo:
          RcptTo();
          break;
        case smtpFctData:
          Data();
          break;
        case smtpFctQuit:
          Quit();
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      // A step refused by its calling rule ends the sequence with an error.
      TriggerDisplay(std::string("! ") + e.what());
      if (high_level_result_ == 0) high_level_result_ = 500;
      if (error_message_.empty()) error_message_ = std::string("500 ") + e.what();
      // The refused step never started a request, so it is marked ended before the driver
      // continues with any pending QUIT or the final report.
      request_done_flag_ = true;
      if (state_ != smtpAbort) SetState(smtpInternalReady);
      NextHighLevel();
    }
    return;
  }
  // Clearing both flags lets the final TriggerRequestDone take the non-sequence path and post
  // exactly one OnRequestDone for the whole sequence.
  high_level_flag_ = false;
  request_done_flag_ = false;
  TriggerRequestDone(high_level_result_);
}

void TCustomSmtpClient::Open() {
  HighLevelAsync(smtpOpen, SmtpFctBit(smtpFctConnect) | SmtpFctBit(smtpFctHelo));
}

void TCustomSmtpClient::Mail() {
  HighLevelAsync(smtpMail, SmtpFctBit(smtpFctMailFrom) | SmtpFctBit(smtpFctRcptTo) | SmtpFctBit(smtpFctData));
}

// ---- commands -------------------------------------------------------------------

void TCustomSmtpClient::SendCommand(const std::string& Cmd) {
  if (OnCommand) OnCommand(this, Cmd);
  TriggerDisplay("> " + Cmd);
  // OnCommand and the display always see the command, but it is written only while the socket is
  // connected.
  if (socket_->State() == wsConnected) socket_->SendStr(Cmd + "\r\n");
}

void TCustomSmtpClient::ExecAsync(TSmtpRequest RqType, const std::string& Cmd,
                                  std::initializer_list<int> OkResponses, TSmtpNextProc DoneAsync) {
  CheckReady();
  CheckConnected();
  if (!high_level_flag_) {
    request_type_ = RqType;
    error_message_.clear();
  }
  size_t i = 0;
  for (int code : OkResponses) {
    // At most 16 codes are kept; index 16 of the 17-entry array then holds the terminating 0.
    if (i >= 16) break;
    ok_responses_[i++] = code;
  }
  // An empty list leaves 0 in the first entry, and NextExecAsync then accepts every code below
  // 500.
  ok_responses_[i] = 0;
  request_result_ = 0;
  request_done_flag_ = false;
  // Replies are judged by NextExecAsync; done_async_, when set, continues the step instead of
  // ending the request.
  next_ = &TCustomSmtpClient::NextExecAsync;
  done_async_ = DoneAsync;
  SetState(smtpWaitingResponse);
  SendCommand(Cmd);
}

std::string TCustomSmtpClient::MailAddressArg(const std::string& Verb, const std::string& Name) const {
  // Example: "  bob@x " becomes "<bob@x>". A text that already holds both '<' and '>', such as
  // "Bob <bob@x>", is sent as it is after the verb.
  const std::string t = Trim(SmtpOneLine(Name));
  if (t.find('<') != std::string::npos && t.find('>') != std::string::npos) return Verb + t;
  return Verb + "<" + t + ">";
}

void TCustomSmtpClient::Helo() {
  std::string name = SignOn;
  if (name.empty()) {
    try {
      // With no SignOn, the local host name is used, and "localhost" when the socket layer cannot
      // supply it.
      name = LocalHostName();
    } catch (const ESocketException&) {
      name = "localhost";
    }
  }
  ExecAsync(smtpHelo, "HELO " + SmtpOneLine(name), {250});
}

void TCustomSmtpClient::Vrfy() {
  ExecAsync(smtpVrfy, "VRFY " + SmtpOneLine(HdrTo), {250});
}

void TCustomSmtpClient::MailFrom() {
  ExecAsync(smtpMailFrom, MailAddressArg("MAIL FROM:", FromName), {250});
}

void TCustomSmtpClient::RcptTo() {
  // The calling rules are checked before the list, so an empty list is reported only when a
  // request could otherwise start.
  CheckReady();
  CheckConnected();
  if (RcptName.empty()) throw SmtpException("RcptName list is empty");
  rcpt_index_ = 0;
  ExecAsync(smtpRcptTo, MailAddressArg("RCPT TO:", RcptName[0]), {250, 251}, &TCustomSmtpClient::RcptToNext);
}

// After each RCPT reply the next recipient follows, whatever the reply was.
void TCustomSmtpClient::RcptToNext() {
  // Each call sends the next address with the same judge and continuation, until the index passes
  // the end of RcptName.
  ++rcpt_index_;
  if (rcpt_index_ >= RcptName.size()) {
    TriggerRequestDone(request_result_);
    return;
  }
  request_result_ = 0;
  next_ = &TCustomSmtpClient::NextExecAsync;
  done_async_ = &TCustomSmtpClient::RcptToNext;
  SendCommand(MailAddressArg("RCPT TO:", RcptName[rcpt_index_]));
}

void TCustomSmtpClient::Data() {
  CheckReady();
  CheckConnected();
  // Body state and header are built before DATA goes out, so the Date header is the time of the
  // DATA command. An exception from StartBody ends the call before anything is sent.
  StartBody();
  BuildHeader();
  ExecAsync(smtpData, "DATA", {354}, &TCustomSmtpClient::DataNext);
}

void TCustomSmtpClient::Quit() {
  CheckReady();
  if (!connected_) {
    // Nothing to end: the request ends at once with success.
    if (!high_level_flag_) {
      request_type_ = smtpQuit;
      error_message_.clear();
    }
    request_result_ = 0;
    request_done_flag_ = false;
    // The waiting state makes TriggerRequestDone set Ready or InternalReady as it would after a
    // real reply.
    SetState(smtpWaitingResponse);
    TriggerRequestDone(0);
    return;
  }
  ExecAsync(smtpQuit, "QUIT", {221}, &TCustomSmtpClient::QuitDone);
}

// After the QUIT reply the request ends and our side closes the connection.
void TCustomSmtpClient::QuitDone() {
  // quit_closing_ keeps SessionClosed from ending the request a second time with 10004 when our
  // own close follows.
  quit_closing_ = true;
  TriggerRequestDone(request_result_);
  if (socket_->State() != wsClosed) socket_->Close();
}

void TCustomSmtpClient::Rset() {
  ExecAsync(smtpRset, "RSET", {250});
}

// ---- connecting --------------------------------------------------------------------

void TCustomSmtpClient::Connect() {
  CheckReady();
  if (connected_) throw SmtpException("SMTP component already connected");
  if (!high_level_flag_) {
    request_type_ = smtpConnect;
    error_message_.clear();
  }
  request_result_ = 0;
  request_done_flag_ = false;
  // A fresh connection starts with an empty receive buffer and no partial-line skipping left over
  // from a previous session.
  receive_len_ = 0;
  discard_to_line_end_ = false;
  quit_closing_ = false;
  sending_data_ = false;
  SetState(smtpDnsLookup);
  try {
    socket_->DnsLookup(Host);
  } catch (const ESocketException& e) {
    // The state check leaves an exception raised after Abort unreported, since Abort has already
    // ended the request.
    if (state_ == smtpDnsLookup) ConnectFailed(std::string("500 ") + e.what(), WSAEINVAL);
  }
}

void TCustomSmtpClient::ConnectFailed(const std::string& Text, int Error) {
  error_message_ = Text;
  // Every lookup or connect failure reports status 500 here, while Error carries the socket error
  // code.
  status_code_ = 500;
  connected_ = false;
  // Reported first, so the close that follows finds the request ended.
  TriggerRequestDone(Error);
  if (socket_->State() != wsClosed) socket_->Abort();
}

void TCustomSmtpClient::DnsLookupDone(uint16_t Error) {
  // Any state other than smtpDnsLookup means the lookup result no longer belongs to a running
  // Connect.
  if (state_ != smtpDnsLookup) return;  // cancelled by Abort
  if (Error != 0) {
    ConnectFailed("500 " + WSocketErrorDesc(Error) + " (Winsock error #" + std::to_string(Error) + ")",
                  Error);
    return;
  }
  try {
    socket_->SetAddr(socket_->DnsResult());
    socket_->SetProto("tcp");
    socket_->SetPort(Port);
    SetState(smtpConnecting);
    socket_->Connect();
  } catch (const ESocketException& e) {
    // Falls back to WSAEINVAL when the socket holds no error, so the request never ends with 0 on
    // failure.
    const int err = socket_->LastError() ? socket_->LastError() : WSAEINVAL;
    ConnectFailed(std::string("500 ") + e.what(), err);
  }
}

void TCustomSmtpClient::SessionConnected(uint16_t Error) {
  if (state_ != smtpConnecting) return;
  if (Error != 0) {
    ConnectFailed("500 " + WSocketErrorDesc(Error) + " (Winsock error #" + std::to_string(Error) + ")",
                  Error);
    return;
  }
  // The request is not ended here; it ends when the 220 banner arrives or, failing that, when the
  // connection closes.
  connected_ = true;
  SetState(smtpWaitingBanner);
}

void TCustomSmtpClient::SessionClosed(uint16_t Error) {
  const bool was_connected = connected_;
  connected_ = false;
  sending_data_ = false;
  receive_len_ = 0;
  // OnSessionClosed fires only for a connection that was up, not for a failed connect.
  if (was_connected && OnSessionClosed) OnSessionClosed(this, Error);
  if (state_ == smtpAbort) return;  // Abort reports the request itself
  if (!request_done_flag_ && !quit_closing_) {
    // A refused banner has its code already; any other close ends the request
    // with 10004.
    const int result = request_result_ != 0 ? request_result_ : WSAEINTR;
    if (result == WSAEINTR && error_message_.empty())
      error_message_ =
          Error ? "10004 Connection closed: " + WSocketErrorDesc(Error) : "10004 Connection closed";
    TriggerRequestDone(result);
  }
  quit_closing_ = false;
}

// ---- receiving ---------------------------------------------------------------------

void TCustomSmtpClient::SocketDataAvailable(uint16_t) {
  // One byte of the buffer is always left unused. A full buffer therefore holds 4095 bytes, which
  // is the limit tested below.
  const int room = kReceiveBufferSize - 1 - receive_len_;
  const int n = socket_->Receive(receive_buffer_.data() + receive_len_, room);
  // A zero-byte read means the server closed its side, so our side closes too and SessionClosed
  // does the reporting.
  if (n == 0) {
    socket_->Close();
    return;
  }
  if (n < 0) return;
  receive_len_ += n;
  while (receive_len_ > 0) {
    char* buf = receive_buffer_.data();
    int line_len = -1;
    int consumed = 0;
    // Looks for the first CR LF. A lone LF does not end a line.
    for (int i = 0; i + 1 < receive_len_; ++i) {
      if (buf[i] == '\r' && buf[i + 1] == '\n') {
        line_len = i;
        consumed = i + 2;
        break;
      }
    }
    bool cut = false;
    if (line_len < 0) {
      // Example: a 5000-byte reply line. Once 4095 bytes are buffered without CR LF, they are
      // handed on as one line, and the rest up to the next CR LF is skipped on the next pass.
      if (receive_len_ < kReceiveBufferSize - 1) break;  // the rest of the line follows
      // A line longer than the buffer: its start counts as the line, the rest up
      // to its end is dropped. A CR at the very end stays for the LF that follows.
      line_len = receive_len_;
      if (buf[receive_len_ - 1] == '\r') --line_len;
      consumed = line_len;
      cut = true;
    }
    const bool skip = discard_to_line_end_;
    // The cut flag carries over, so a line longer than two buffers keeps being skipped piece by
    // piece until its CR LF.
    discard_to_line_end_ = cut;
    std::string line(buf, static_cast<size_t>(line_len));
    std::memmove(buf, buf + consumed, static_cast<size_t>(receive_len_ - consumed));
    receive_len_ -= consumed;
    if (skip) continue;
    last_response_ = line;
    if (OnResponse) OnResponse(this, line);
    ProcessReplyLine();
    // A handler may have closed the socket, for example after a refused banner or a QUIT reply,
    // and any lines still buffered are then dropped.
    if (socket_->State() == wsClosed) return;
  }
}

void TCustomSmtpClient::ProcessReplyLine() {
  if (state_ == smtpWaitingBanner) {
    TriggerDisplay("< " + last_response_);
    size_t pos = 0;
    const int64_t code = SmtpReplyCode(last_response_, pos);
    // Banner continuation lines such as "220-..." are only displayed; the final line decides.
    if (pos < last_response_.size() && last_response_[pos] == '-') return;
    status_code_ = CheckedCode(code);
    if (status_code_ != 220) {
      if (error_message_.empty()) error_message_ = last_response_;
      request_result_ = status_code_;
      // The request is ended through SessionClosed, which reads request_result_.
      socket_->Close();  // the close ends the request with the code
      return;
    }
    SetState(smtpConnected);
    // OnSessionConnected fires only after a 220 banner, not when TCP connects.
    if (OnSessionConnected) OnSessionConnected(this, 0);
    TriggerRequestDone(0);
  } else if (state_ == smtpWaitingResponse) {
    if (!next_) throw SmtpException("Program error: FNext is nil");
    (this->*next_)();
  } else {
    TriggerDisplay("< " + last_response_);
  }
}

// The reply judge.
void TCustomSmtpClient::NextExecAsync() {
  TriggerDisplay("< " + last_response_);
  size_t pos = 0;
  const int64_t code = SmtpReplyCode(last_response_, pos);
  // Only the last line of a multi-line reply, with no '-' after its code, is judged.
  if (pos < last_response_.size() && last_response_[pos] == '-') return;  // more lines follow
  status_code_ = CheckedCode(code);
  bool ok;
  // Example: RCPT TO accepts {250, 251}, so "251 will forward" is success and "550 no such user"
  // gives request_result_ 550.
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
    // Only the first failure text of a request is kept in error_message_.
    if (error_message_.empty()) error_message_ = last_response_;
  }
  // A continuation such as RcptToNext, DataNext or QuitDone receives the verdict in
  // request_result_ and decides how the request goes on.
  if (done_async_) {
    (this->*done_async_)();
  } else {
    TriggerRequestDone(request_result_);
  }
}

// ---- DATA ----------------------------------------------------------------------------

std::string TCustomSmtpClient::ContentTypeText() const {
  return ContentType == smtpHTML ? "text/html" : "text/plain";
}

std::string TCustomSmtpClient::ContentTypeHeader() const {
  return "Content-Type: " + ContentTypeText() + "; charset=\"" + SmtpOneLine(CharSet) + "\"";
}

void TCustomSmtpClient::StartBody() {
  body_line_ = 0;
  more_lines_ = true;
  pending_lines_.clear();
  pending_index_ = 0;
}

void TCustomSmtpClient::BuildHeader() {
  header_lines_.clear();
  // Reply-To and Return-Path appear only when they hold more than blanks; From, To and Subject are
  // always present, even when empty.
  if (!IsBlank(HdrReplyTo)) header_lines_.push_back("Reply-To: " + SmtpOneLine(HdrReplyTo));
  if (!IsBlank(HdrReturnPath)) header_lines_.push_back("Return-Path: " + SmtpOneLine(HdrReturnPath));
  header_lines_.push_back("From: " + SmtpOneLine(HdrFrom));
  header_lines_.push_back("To: " + SmtpOneLine(HdrTo));
  header_lines_.push_back("Subject: " + SmtpOneLine(HdrSubject));
  // Sender falls back to From when HdrSender is blank, and is left out when both are blank.
  if (!IsBlank(HdrSender))
    header_lines_.push_back("Sender: " + SmtpOneLine(HdrSender));
  else if (!IsBlank(HdrFrom))
    header_lines_.push_back("Sender: " + SmtpOneLine(HdrFrom));
  header_lines_.push_back("Mime-Version: 1.0");
  header_lines_.push_back(ContentTypeHeader());
  header_lines_.push_back("Date: " + SmtpDateNow());
  // OnProcessHeader may edit, add or remove lines before the blank line that ends the header is
  // appended, so that blank line always comes last.
  if (OnProcessHeader) OnProcessHeader(this, header_lines_);
  header_lines_.push_back("");
  header_index_ = 0;
}

bool TCustomSmtpClient::NextBodyLine(std::string& Line) {
  ++body_line_;
  if (body_line_ <= static_cast<int>(MailMessage.size())) {
    Line = MailMessage[static_cast<size_t>(body_line_ - 1)];
    return true;
  }
  // After OnGetData has cleared More once, it is not called again for this body.
  if (!more_lines_ || !OnGetData) return false;
  Line.clear();
  bool more = true;
  OnGetData(this, body_line_, Line, kLineBufferSize - 1, more);
  if (!more) {
    more_lines_ = false;
    return false;
  }
  // Text longer than 1023 bytes is cut to 1023.
  if (Line.size() > static_cast<size_t>(kLineBufferSize - 1)) Line.resize(kLineBufferSize - 1);
  return true;
}

// After the reply to DATA: 354 starts header and body, anything else ends the request.
void TCustomSmtpClient::DataNext() {
  // Any reply other than 354 ends the DATA request with its code, and nothing is sent.
  if (request_result_ != 0) {
    TriggerRequestDone(request_result_);
    return;
  }
  sending_data_ = true;
  // From here on, any server reply during sending is handled as the server ending the message.
  // done_async_ is cleared so nothing else continues the request.
  next_ = &TCustomSmtpClient::DataReplyDuringBody;
  done_async_ = nullptr;
  SendDataLine();
}

void TCustomSmtpClient::DataSent() {
  // Each sent line triggers the next one, so header and body go out one line per send completion
  // instead of all at once.
  if (sending_data_ && state_ == smtpWaitingResponse) SendDataLine();
}

// Sends one line of the header or body; the next follows when the socket has sent it.
void TCustomSmtpClient::SendDataLine() {
  if (!sending_data_ || socket_->State() != wsConnected) return;
  if (header_index_ < header_lines_.size()) {
    std::string line = header_lines_[header_index_++];
    // Header lines are cut to 1023 bytes before OnHeaderLine sees them.
    if (line.size() > static_cast<size_t>(kLineBufferSize - 1)) line.resize(kLineBufferSize - 1);
    if (OnHeaderLine) OnHeaderLine(this, line, kLineBufferSize);
    TriggerDisplay("> " + line);
    socket_->SendStr(line + "\r\n");
    return;
  }
  std::string line;
  if (pending_index_ >= pending_lines_.size()) {
    std::string raw;
    if (!NextBodyLine(raw)) {
      // The end mark: its 250 ends the request.
      sending_data_ = false;
      // The reply to the end mark is judged by the normal judge with 250 as the only success, and
      // with no continuation it ends the request.
      ok_responses_[0] = 250;
      ok_responses_[1] = 0;
      next_ = &TCustomSmtpClient::NextExecAsync;
      done_async_ = nullptr;
      SendCommand(".");
      return;
    }
    // A body line holding line breaks is sent as several lines, each passing the dot rule below.
    SplitBodyLine(raw, pending_lines_);
    pending_index_ = 0;
  }
  line = pending_lines_[pending_index_++];
  // A line starting with '.' gets a second dot, e.g. ".x" becomes "..x", so no body line can look
  // like the end mark.
  if (!line.empty() && line[0] == '.') line.insert(line.begin(), '.');
  TriggerDisplay("> " + line);
  socket_->SendStr(line + "\r\n");
}

// A reply while header and body are still being sent: the server gave up on the
// message. The request ends with its code and the half-sent message is dropped
// with the connection.
void TCustomSmtpClient::DataReplyDuringBody() {
  TriggerDisplay("< " + last_response_);
  size_t pos = 0;
  const int64_t code = SmtpReplyCode(last_response_, pos);
  if (pos < last_response_.size() && last_response_[pos] == '-') return;
  status_code_ = CheckedCode(code);
  sending_data_ = false;
  // Example: "552 too big" ends the request with 552, while an unexpected "250 ok" before the end
  // mark becomes 999, so it still counts as a failure.
  request_result_ = status_code_ >= 400 ? status_code_ : 999;
  if (error_message_.empty()) error_message_ = last_response_;
  TriggerRequestDone(request_result_);
  if (socket_->State() != wsClosed) socket_->Close();
}

// ---- Abort ---------------------------------------------------------------------------

void TCustomSmtpClient::Abort() {
  // The state is read before it is replaced; only a running lookup needs cancelling.
  const bool lookup = state_ == smtpDnsLookup;
  // smtpAbort is set first so that SessionClosed, DnsLookupDone and SessionConnected, if triggered
  // by the socket abort, do not report the request themselves.
  SetState(smtpAbort);
  if (lookup) socket_->CancelDnsLookup();
  if (socket_->State() != wsClosed) socket_->Abort();
  connected_ = false;
  sending_data_ = false;
  receive_len_ = 0;
  if (!request_done_flag_) {
    if (high_level_flag_) {
      // With the state at smtpAbort, NextHighLevel clears every step, QUIT included, and ends the
      // sequence with 426.
      TriggerRequestDone(0);  // the driver sees the abort and ends with 426
    } else {
      error_message_ = "426 Operation aborted.";
      status_code_ = 426;
      TriggerRequestDone(426);
    }
  }
  // The component is ready for a new request once Abort returns, even when no request was running
  // and nothing was reported.
  SetState(smtpReady);
}

// ================================================================= TSmtpCli

TSmtpCli::TSmtpCli(TEventLoop& Loop) : TCustomSmtpClient(Loop) {}

TSmtpCli::~TSmtpCli() = default;

void TSmtpCli::SetEmailFiles(const std::vector<std::string>& Files) {
  // Every file is checked before the list is replaced, so one missing file leaves the previous
  // list in place.
  for (const std::string& f : Files) {
    std::ifstream probe(f, std::ios::binary);
    if (!probe) throw SmtpException("File not found '" + f + "'");
  }
  email_files_ = Files;
}

std::string TSmtpCli::ContentTypeHeader() const {
  if (email_files_.empty()) return TCustomSmtpClient::ContentTypeHeader();
  // The value holds CR LF plus a tab, so this header spans two lines on the wire, with the
  // boundary on the folded second line.
  return "Content-Type: multipart/mixed;\r\n\tboundary=\"" + boundary_ + "\"";
}

void TSmtpCli::StartBody() {
  TCustomSmtpClient::StartBody();
  queue_.clear();
  queue_index_ = 0;
  file_index_ = 0;
  file_.close();
  if (email_files_.empty()) {
    part_ = ptDone;
    return;
  }
  // The files are checked again when DATA starts; a missing file throws before the DATA command is
  // sent.
  for (const std::string& f : email_files_) {
    std::ifstream probe(f, std::ios::binary);
    if (!probe) throw SmtpException("File not found '" + f + "'");
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  // The boundary carries a minute-resolution local time stamp, so two mails sent in the same
  // minute share the same boundary text.
  std::strftime(stamp, sizeof stamp, "%m%d%y%H%M", &local);
  boundary_ = std::string("= Multipart Boundary ") + stamp;
  // The preamble and the header of the text part are queued; NextBodyLine hands them out before
  // the body text.
  queue_ = {"This is a multipart MIME message.",
            "",
            "--" + boundary_,
            "Content-Type: " + ContentTypeText() + "; charset=\"" + SmtpOneLine(CharSet) + "\"",
            "Content-Transfer-Encoding: 7bit",
            ""};
  part_ = ptText;
}

void TSmtpCli::QueueFileHeader() {
  const std::string& path = email_files_[file_index_];
  std::string name = SmtpOneLine(BaseName(path));
  std::string type = "application/octet-stream";
  if (OnAttachContentType) OnAttachContentType(this, static_cast<int>(file_index_), name, type);
  // The handler may change the name, so CR, LF and NUL are removed again before the name goes into
  // the part header.
  name = SmtpOneLine(name);
  queue_ = {"--" + boundary_,
            "Content-Type: " + SmtpOneLine(type) + ";",
            "\tname=\"" + name + "\"",
            "Content-Transfer-Encoding: base64",
            "Content-Disposition: attachment;",
            "\tfilename=\"" + name + "\""};
  std::vector<std::string> extra;
  if (OnAttachHeader) OnAttachHeader(this, static_cast<int>(file_index_), name, extra);
  // Extra lines from OnAttachHeader go after the fixed part header and before the blank line that
  // ends it.
  for (auto& l : extra) queue_.push_back(l);
  queue_.push_back("");
  queue_index_ = 0;
  file_.close();
  // Clearing the stream flags drops the end-of-file state left by the previous file before the
  // next one is opened.
  file_.clear();
  file_.open(path, std::ios::binary);
}

bool TSmtpCli::NextFileDataLine(std::string& Line) {
  if (!file_.is_open()) return false;
  // 45 bytes encode to exactly 60 Base64 characters. Only the last chunk of a file is shorter, and
  // padded.
  unsigned char chunk[45];
  file_.read(reinterpret_cast<char*>(chunk), sizeof chunk);
  const auto got = static_cast<size_t>(file_.gcount());
  // An empty read closes the file; an empty file therefore gives its part header and no data
  // lines.
  if (got == 0) {
    file_.close();
    return false;
  }
  Line = Base64Encode(std::string_view(reinterpret_cast<const char*>(chunk), got));
  return true;
}

bool TSmtpCli::NextBodyLine(std::string& Line) {
  if (email_files_.empty()) return TCustomSmtpClient::NextBodyLine(Line);
  // Queued lines always go first. When the queue is empty, the current part produces lines or
  // moves to the next part and loops.
  for (;;) {
    if (queue_index_ < queue_.size()) {
      Line = queue_[queue_index_++];
      return true;
    }
    queue_.clear();
    queue_index_ = 0;
    switch (part_) {
      case ptText:
        if (TCustomSmtpClient::NextBodyLine(Line)) return true;
        // When the text ends, the header of the first file is queued and its data follows.
        file_index_ = 0;
        QueueFileHeader();
        part_ = ptFileData;
        break;
      case ptFileData:
        if (NextFileDataLine(Line)) return true;
        // After the last file, the closing boundary is queued; ptClosing lets that queue drain
        // before ptDone ends the body.
        if (++file_index_ < email_files_.size()) {
          QueueFileHeader();
        } else {
          queue_ = {"--" + boundary_ + "--"};
          part_ = ptClosing;
        }
        break;
      case ptClosing:
        part_ = ptDone;
        break;
      case ptDone:
        return false;
    }
  }
}

// ================================================================ TSyncSmtpCli

TSyncSmtpCli::TSyncSmtpCli(TEventLoop& Loop) : TSmtpCli(Loop) {}

bool TSyncSmtpCli::Synchronize(void (TCustomSmtpClient::*Operation)()) {
  try {
    (this->*Operation)();
  } catch (const std::exception&) {
    return false;
  }
  return WaitUntilReady();
}

bool TSyncSmtpCli::WaitUntilReady() {
  // Timeout is in seconds and the deadline in loop milliseconds. Example: 15 gives now + 15000. A
  // value of 0 or less gives -1, which waits with no limit.
  const int64_t deadline = Timeout > 0 ? TEventLoop::TickMs() + static_cast<int64_t>(Timeout) * 1000 : -1;
  // The request-done message is delivered before the wrapper returns.
  const auto r = loop_.WaitUntil(
      guard_.Token(), [this] { return state_ == smtpReady && pending_done_posts_ == 0; }, deadline);
  if (r == TEventLoop::wrOwnerGone) return false;
  if (r == TEventLoop::wrDone) return request_result_ == 0;
  // On timeout the request is aborted first; the timeout text and 426 are then set so they replace
  // what Abort left behind.
  Abort();
  error_message_ = "426 Timeout";
  status_code_ = 426;
  return false;
}

}  // namespace talvik

/*
 * Serves files over HTTP on top of the event-driven socket classes. Each THttpConnection reads in
 * line mode and moves from hcRequest through hcHeader to hcPostedData. The request line and header
 * lines fill its Request fields; the empty line ends the header, and ProcessRequest hands the
 * request to the GET, HEAD or POST callback, whose flag decides the answer. A document goes out
 * through PumpStream one block per send completion; after the last block the writing side is shut
 * and the connection closed. THttpServer owns the listening socket, copies its settings into each
 * connection when it connects and forwards connection events to its own callbacks.
 */
#include "web/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvik {

namespace {

// A version fit to be written back into a status line; anything else (it comes
// from the client and may hold a lone CR) is answered as HTTP/1.0.
bool PlainHttpVersion(const std::string& V) {
  // Accepts "HTTP/" followed by digits with exactly one dot, digits on both sides and at most 16
  // characters in all. "HTTP/1.1" passes; "HTTP/2" has no dot, so it is answered as HTTP/1.0.
  if (V.size() < 8 || V.compare(0, 5, "HTTP/") != 0) return false;
  size_t dot = V.find('.', 5);
  if (dot == std::string::npos || dot == 5 || dot + 1 == V.size() || V.size() > 16) return false;
  for (size_t i = 5; i < V.size(); ++i) {
    if (i != dot && (V[i] < '0' || V[i] > '9')) return false;
  }
  return true;
}

// Escapes the client's path before it is placed inside the HTML body of the 404 answer.
std::string HtmlEscape(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// ====================================================================== streams

int THttpMemoryStream::Read(char* Buffer, int Len) {
  // Copies up to Len bytes from pos_ onwards and advances pos_. It returns 0 once the text is used
  // up, which PumpStream treats as the end.
  if (Len <= 0 || pos_ >= data_.size()) return 0;
  size_t n = std::min(static_cast<size_t>(Len), data_.size() - pos_);
  data_.copy(Buffer, n, pos_);
  pos_ += n;
  return static_cast<int>(n);
}

THttpFileStream::~THttpFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int THttpFileStream::Read(char* Buffer, int Len) {
  if (fd_ < 0 || Len <= 0) return 0;
  // Retries only reads interrupted by a signal. Any other error returns 0 and so ends the document
  // early, as if the end of the file had been reached.
  for (;;) {
    ssize_t n = ::read(fd_, Buffer, static_cast<size_t>(Len));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return 0;
  }
}

// Used for HEAD, so the first read returns 0 and the pump stops right after the header.
void THttpFileStream::SeekToEnd() {
  if (fd_ >= 0) ::lseek(fd_, 0, SEEK_END);
}

// ====================================================================== THttpConnection

THttpConnection::THttpConnection(TEventLoop& Loop) : TWSocketClient(Loop) {}

// The timer callback captures this, so it is cancelled before the connection goes away.
THttpConnection::~THttpConnection() {
  CancelTimer();
}

// Lines end at "\n"; a preceding CR is stripped in ConnectionDataAvailable, so both line ends are
// accepted. The server calls this after copying RequestTimeoutMs, so the first timer uses the
// configured time. Nothing re-arms the timer while the header or the posted data arrive, so both
// must complete within that one period.
void THttpConnection::StartHttp() {
  SetLineMode(true);
  LineEdit = false;
  LineEnd = "\n";
  LineLimit = kHttpMaxLine;
  OnLineLimitExceeded = [this](TCustomWSocket*, int32_t, bool& ClearData) { LineTooLong(ClearData); };
  OnDataAvailable = [this](TCustomWSocket*, uint16_t Error) { ConnectionDataAvailable(Error); };
  ArmTimer();
}

// Each call restarts the full period. A zero or negative RequestTimeoutMs leaves no timer at all.
void THttpConnection::ArmTimer() {
  CancelTimer();
  if (RequestTimeoutMs <= 0) return;
  timer_ = loop_.AddTimer(guard_, RequestTimeoutMs, false, [this] {
    timer_ = 0;
    // Nothing moved within the time: a request that never completes, a body that
    // never arrives or a client that stopped reading its answer.
    // The connection is reset, so the kernel drops what the client never took
    // instead of keeping it queued behind a close.
    RunGuarded([&] {
      if (hsocket_ == INVALID_SOCKET) return;
      reset_on_close_ = true;
      Abort();
    });
  });
}

void THttpConnection::InternalClose(bool bShut, uint16_t Error) {
  // SO_LINGER with a zero timeout makes the close send a reset instead of a normal end. This is
  // applied only for a timed-out connection and not for a graceful shutdown. The flag is cleared
  // afterwards, so later closes are ordinary.
  if (reset_on_close_ && !bShut && hsocket_ != INVALID_SOCKET) {
    linger l{1, 0};
    ::setsockopt(hsocket_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  reset_on_close_ = false;
  TWSocketClient::InternalClose(bShut, Error);
}

void THttpConnection::CancelTimer() {
  if (timer_ != 0) loop_.CancelTimer(timer_);
  timer_ = 0;
}

void THttpConnection::TriggerGetDocument(THttpGetFlag& Flags) {
  if (OnGetDocument) OnGetDocument(this, Flags);
}

void THttpConnection::TriggerHeadDocument(THttpGetFlag& Flags) {
  if (OnHeadDocument) OnHeadDocument(this, Flags);
}

void THttpConnection::TriggerPostDocument(THttpGetFlag& Flags) {
  if (OnPostDocument) OnPostDocument(this, Flags);
}

void THttpConnection::PostedDataReceived() {
  // Returns to line mode, so body_received_ stops counting and further input is read as lines
  // again.
  SetLineMode(true);
}

int THttpConnection::Receive(void* Buffer, int BufferSize) {
  int n = TWSocketClient::Receive(Buffer, BufferSize);
  // Counts only raw body bytes of an accepted POST, so that MaxBodySize can be checked after each
  // handler call.
  if (n > 0 && state_ == hcPostedData && AcceptPostedData && !line_mode_) body_received_ += n;
  return n;
}

void THttpConnection::DiscardInput() {
  // Takes at most 4096 bytes per call; whatever remains is left for the next data-available event.
  char junk[4096];
  Receive(junk, sizeof junk);
}

void THttpConnection::ConnectionDataAvailable(uint16_t Error) {
  // After Refuse, input is read and thrown away until the delayed close happens.
  if (refused_) {
    DiscardInput();
    return;
  }
  if (state_ == hcPostedData) {
    if (AcceptPostedData && OnPostedData && !line_mode_) {
      // The handler may close or destroy the connection; the token and the socket check stop any
      // use of it afterwards.
      const std::weak_ptr<void> alive = guard_.Token();
      const int64_t before = body_received_;
      OnPostedData(this, Error);
      if (alive.expired() || hsocket_ == INVALID_SOCKET) return;
      // A handler that takes nothing would leave the bytes to be reported again
      // and again: they are dropped, as when nobody accepts posted data.
      if (body_received_ == before && !line_mode_) DiscardInput();
      // The check comes after the handler, so up to one read beyond MaxBodySize may already have
      // been handed out before the 413 answer.
      if (body_received_ > MaxBodySize) Refuse(413, "Payload Too Large");
      return;
    }
    DiscardInput();
    return;
  }
  // One line up to and including "\n". The line end is removed, so a CRLF line and a bare LF line
  // give the same text.
  std::string line = ReceiveStr();
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (state_ == hcRequest) {
    // Every field of a previous request on this connection is cleared. head_bytes_ starts with the
    // request line's length, without its line end.
    fields_ = THttpRequestFields();
    RequestContentType.clear();
    RequestContentLength = 0;
    RequestAccept.clear();
    RequestReferer.clear();
    RequestAcceptLanguage.clear();
    RequestAcceptEncoding.clear();
    RequestUserAgent.clear();
    RequestHost.clear();
    RequestConnection.clear();
    RequestHeader.clear();
    head_bytes_ = static_cast<int32_t>(line.size());
    header_lines_ = 0;
    body_received_ = 0;
    THttpRequestLine r = HttpParseRequestLine(line);
    Method = std::move(r.Method);
    Path = std::move(r.Path);
    Params = std::move(r.Params);
    Version = std::move(r.Version);
    state_ = hcHeader;
    return;
  }
  // hcHeader
  if (line.empty()) {
    state_ = hcPostedData;
    ProcessRequest();
    return;
  }
  head_bytes_ += static_cast<int32_t>(line.size());
  // The 101st header line, or a header whose lines total more than 32768 bytes, is refused with
  // 431.
  if (++header_lines_ > kHttpMaxHeaderLines || head_bytes_ > kHttpMaxHeaderBytes) {
    Refuse(431, "Request Header Fields Too Large");
    return;
  }
  HttpParseHeaderLine(line, fields_);
  // All copies are refreshed after every line, because any recognised line may change its field.
  RequestContentType = fields_.ContentType;
  RequestContentLength = fields_.ContentLength;
  RequestAccept = fields_.Accept;
  RequestReferer = fields_.Referer;
  RequestAcceptLanguage = fields_.AcceptLanguage;
  RequestAcceptEncoding = fields_.AcceptEncoding;
  RequestUserAgent = fields_.UserAgent;
  RequestHost = fields_.Host;
  RequestConnection = fields_.Connection;
  RequestHeader.push_back(std::move(line));
}

void THttpConnection::LineTooLong(bool& ClearData) {
  // A body read together with its header sits in the line buffer after line mode
  // was switched off for it: that is no line, and it stays for the handler.
  ClearData = line_mode_;
  if (!line_mode_) return;
  if (refused_) return;
  // Too long a request line gets 400 and too long a header line gets 431. In hcPostedData nothing
  // is refused here.
  if (state_ == hcRequest) {
    Refuse(400, "Bad Request");
  } else if (state_ == hcHeader) {
    Refuse(431, "Request Header Fields Too Large");
  }
}

std::string THttpConnection::AnswerVersion() const {
  return PlainHttpVersion(Version) ? Version : std::string("HTTP/1.0");
}

// Runs at most once per connection. In hcRequest the status line uses HTTP/1.0, because Version
// still holds the previous request's value or nothing. The close is delayed so the answer can
// still go out.
void THttpConnection::Refuse(int Status, const char* Reason) {
  if (refused_) return;
  refused_ = true;
  if (State() == wsConnected) {
    const std::string status = std::to_string(Status) + " " + Reason;
    const std::string body =
        "<HTML><HEAD><TITLE>" + status + "</TITLE></HEAD><BODY><H1>" + status + "</H1></BODY></HTML>\r\n";
    PutStringInSendBuffer((state_ == hcRequest ? std::string("HTTP/1.0") : AnswerVersion()) + " " + status +
                          "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n");
    SendStr(body);
  }
  CloseDelayed();
}

void THttpConnection::ProcessRequest() {
  // The document name is worked out for every method so handlers can read Document. Any method
  // other than GET, HEAD or POST gets a 404 and a close.
  Document = HttpDocumentName(DocDir, Path, DefaultDoc);
  if (Method == "GET") {
    ProcessGetOrHead(false);
  } else if (Method == "HEAD") {
    ProcessGetOrHead(true);
  } else if (Method == "POST") {
    ProcessPost();
  } else {
    Answer404();
    CloseDelayed();
  }
}

void THttpConnection::ProcessGetOrHead(bool Head) {
  // The handler may change the flag. hgSendDoc serves Document from DocDir; hgSendStream sends
  // DocStream as set by the handler; hgWillSendMySelf leaves the answer to the handler. Any other
  // value closes without an answer.
  THttpGetFlag flags = hgSendDoc;
  const std::weak_ptr<void> alive = guard_.Token();
  if (Head) {
    TriggerHeadDocument(flags);
  } else {
    TriggerGetDocument(flags);
  }
  if (alive.expired() || hsocket_ == INVALID_SOCKET) return;
  ArmTimer();  // the answer now has its own time to make progress
  switch (flags) {
    case hgSendDoc:
      SendDocument(Head ? httpSendHead : httpSendDoc);
      break;
    case hgSendStream:
      SendStream();
      break;
    case hgWillSendMySelf:
      break;
    case hg404:
      Answer404();
      CloseDelayed();
      break;
    default:
      CloseDelayed();
  }
}

void THttpConnection::ProcessPost() {
  using L = THttpRequestFields;
  // An unreadable or negative length gets 400, and a length beyond 32 bits or above MaxBodySize
  // gets 413. A missing Content-Length passes with a length of 0.
  if (fields_.LengthState == L::lsInvalid ||
      (fields_.LengthState == L::lsOutOfRange && fields_.ContentLength64 < 0)) {
    Refuse(400, "Bad Request");
    return;
  }
  if (fields_.LengthState == L::lsOutOfRange || fields_.ContentLength64 > MaxBodySize) {
    Refuse(413, "Payload Too Large");
    return;
  }
  // The handler must set hgAcceptData to receive the body. With hg404 the client gets a 404; with
  // any other flag nothing is sent here, and later input is dropped because AcceptPostedData stays
  // false.
  THttpGetFlag flags = hg404;
  const std::weak_ptr<void> alive = guard_.Token();
  TriggerPostDocument(flags);
  if (alive.expired() || hsocket_ == INVALID_SOCKET) return;
  if (flags == hg404) {
    Answer404();
    CloseDelayed();
  } else if (flags == hgAcceptData) {
    AcceptPostedData = true;
    // The body comes raw; bytes already read behind the header are handed out first.
    SetLineMode(false);
  }
}

void THttpConnection::Answer404() {
  // Does nothing unless the socket is connected, so callers still close on their own.
  if (State() != wsConnected) return;
  const std::string body =
      "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>404 Not Found</H1>The requested URL " +
      HtmlEscape(Path) + " was not found on this server.<P></BODY></HTML>\r\n";
  PutStringInSendBuffer(AnswerVersion() + " 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n");
  SendStr(body);
}

void THttpConnection::SendDocument(THttpSendType SendType) {
  struct stat st {};
  // Any refusal by HttpOpenDocument (outside DocDir, not a regular file, missing) gives the same
  // 404, with LastModified reset.
  const int fd = HttpOpenDocument(DocDir, Document, st);
  if (fd < 0) {
    LastModified = 0;
    Answer404();
    CloseDelayed();
    return;
  }
  DocStream = std::make_unique<THttpFileStream>(fd);
  // Seconds become days plus a fixed 25569: an st_mtime of 86400 gives 25570.0.
  LastModified = static_cast<double>(st.st_mtime) / 86400.0 + 25569.0;
  AnswerContentType = HttpContentType(Document);
  std::string header = AnswerVersion() + " 200 OK\r\nContent-Type: " + AnswerContentType +
                       "\r\nContent-Length: " + std::to_string(static_cast<long long>(st.st_size)) + "\r\n";
  const std::string date = HttpDate(st.st_mtime);
  if (!date.empty()) header += "Last-Modified: " + date + " GMT\r\n";
  header += "\r\n";
  PutStringInSendBuffer(header);
  // The header only sits in the send buffer at this point; it leaves together with the first
  // block, or alone through the empty-read branch of PumpStream.
  if (SendType == httpSendDoc) {
    SendStream();
  } else {
    DocStream->SeekToEnd();
    pumping_ = true;
    PumpStream();
  }
}

void THttpConnection::SendStream() {
  // A handler that returns hgSendStream without setting DocStream gets a close with no answer.
  if (!DocStream) {
    CloseDelayed();
    return;
  }
  pumping_ = true;
  PumpStream();
}

void THttpConnection::TriggerDataSent(uint16_t Error) {
  // A send completion counts as progress and restarts the idle timer. While pumping, each
  // completion reads and sends the next block, so at most one block is in flight from here.
  if (hsocket_ != INVALID_SOCKET) ArmTimer();  // the client reads: progress
  if (pumping_) {
    PumpStream();
    return;
  }
  TWSocketClient::TriggerDataSent(Error);
}

void THttpConnection::PumpStream() {
  if (!DocStream) {
    pumping_ = false;
    return;
  }
  // The block size starts at kDocFirstBlockSize and doubles after every full read, up to
  // kDocBlockSize. Small files thus use small buffers and large files reach the largest block.
  if (block_size_ == 0) block_size_ = kDocFirstBlockSize;
  if (static_cast<int>(block_.size()) < block_size_) block_.resize(static_cast<size_t>(block_size_));
  const int n = DocStream->Read(block_.data(), block_size_);
  if (n == block_size_) block_size_ = std::min(block_size_ * 2, kDocBlockSize);
  if (n <= 0) {
    if (!all_sent_ && hsocket_ != INVALID_SOCKET) {
      // A header queued without a body (HEAD, an empty file): it goes out first,
      // and its send completion brings us back here.
      const TSocket h = hsocket_;
      TryToSend();
      // The socket handle is compared so that nothing is posted if TryToSend closed it. When the
      // buffer emptied at once, no send completion follows, and PostWritable has to bring the pump
      // back to the end branch.
      if (hsocket_ == h && all_sent_) PostWritable();
      return;
    }
    DocStream.reset();
    // Swapping with an empty vector releases the block's memory, not just its contents.
    std::vector<char>().swap(block_);
    block_size_ = 0;
    pumping_ = false;
    Shutdown(SHUT_WR);
    // RequestDone is posted rather than called, so the close happens after the current event has
    // finished using the connection.
    PostForConnection([this] { RequestDone(); });
    return;
  }
  if (State() == wsConnected) Send(block_.data(), n);
}

void THttpConnection::RequestDone() {
  state_ = hcRequest;
  // The sending side is shut after every answer, so a connection kept alive
  // could carry no second one: it is closed whatever the client asked for.
  CloseDelayed();
}

// ====================================================================== THttpServer

THttpServer::THttpServer(TEventLoop& Loop) : loop_(Loop), srv_(std::make_unique<TWSocketServer>(Loop)) {}

THttpServer::~THttpServer() = default;

// When the server is listening it restarts on the new port at once; otherwise the value waits for
// Start.
void THttpServer::SetPort(const std::string& Value) {
  port_ = Value;
  Restart();
}

void THttpServer::SetAddr(const std::string& Value) {
  addr_ = Value;
  Restart();
}

void THttpServer::Restart() {
  // Only a server that is listening is restarted; a stopped one stays stopped.
  if (!srv_ || srv_->State() != wsListening) return;
  srv_->Close();
  Start();
}

void THttpServer::Start() {
  if (!srv_) srv_ = std::make_unique<TWSocketServer>(loop_);
  // Calling Start on a server that is already listening changes nothing, including settings made
  // since the last start.
  if (srv_->State() == wsListening) return;
  srv_->Name = Name;
  srv_->ClientClass = [this](TCustomWSocketServer&) -> std::unique_ptr<TWSocketClient> {
    // Every callback below casts the client to THttpConnection, so a ClientClass factory must
    // return that type or one derived from it.
    if (ClientClass) return ClientClass(loop_);
    return std::make_unique<THttpConnection>(loop_);
  };
  srv_->OnClientCreate = [this](TCustomWSocketServer*, TWSocketClient* Client) {
    auto* c = static_cast<THttpConnection*>(Client);
    c->LingerOnOff = LingerOnOff;
    c->LingerTimeout = LingerTimeout;
  };
  srv_->OnClientConnect = [this](TCustomWSocketServer*, TWSocketClient* Client, uint16_t Error) {
    auto* c = static_cast<THttpConnection*>(Client);
    // Settings are copied when a client connects, so later changes on the server apply only to new
    // connections. StartHttp comes last so the timer uses the copied timeout.
    c->DocDir = DocDir;
    c->DefaultDoc = DefaultDoc;
    c->MaxBodySize = MaxBodySize;
    c->RequestTimeoutMs = RequestTimeoutMs;
    c->OnGetDocument = [this](THttpConnection* S, THttpGetFlag& F) { TriggerGetDocument(S, F); };
    c->OnHeadDocument = [this](THttpConnection* S, THttpGetFlag& F) { TriggerHeadDocument(S, F); };
    c->OnPostDocument = [this](THttpConnection* S, THttpGetFlag& F) { TriggerPostDocument(S, F); };
    c->OnPostedData = [this](THttpConnection* S, uint16_t E) { TriggerPostedData(S, E); };
    c->StartHttp();
    TriggerClientConnect(c, Error);
  };
  srv_->OnClientDisconnect = [this](TCustomWSocketServer*, TWSocketClient* Client, uint16_t Error) {
    TriggerClientDisconnect(static_cast<THttpConnection*>(Client), Error);
  };
  srv_->OnSessionClosed = [this](TCustomWSocket*, uint16_t) { TriggerServerStopped(); };
  srv_->OnChangeState = [this](TCustomWSocket*, TSocketState, TSocketState NewState) {
    if (NewState == wsListening) TriggerServerStarted();
  };
  srv_->Banner.clear();  // HTTP clients get no greeting
  // A client over the limit gets a complete answer (the server adds the empty line).
  srv_->BannerToBusy = "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nContent-Length: 0\r\n";
  srv_->MaxClients = MaxClients;
  srv_->SetProto("tcp");
  srv_->SetPort(port_);
  srv_->SetAddr(addr_);
  srv_->Listen();
  // The listener's queue holds 5; many browsers and load tools connect at once.
  // A second listen() on Linux only raises the queue length.
  if (srv_->State() == wsListening) ::listen(srv_->HSocket(), SOMAXCONN);
}

void THttpServer::Stop() {
  if (!srv_) return;
  srv_->Close();
  // Counting down keeps the remaining indexes valid if Abort removes a client from the list. The
  // listener is closed first so no new client joins meanwhile.
  for (int i = srv_->ClientCount() - 1; i >= 0; --i) {
    if (TWSocketClient* c = srv_->Client(i)) c->Abort();
  }
}

int THttpServer::ClientCount() const {
  return srv_ ? srv_->ClientCount() : 0;
}

THttpConnection* THttpServer::Client(int Index) const {
  return srv_ ? static_cast<THttpConnection*>(srv_->Client(Index)) : nullptr;
}

void THttpServer::TriggerServerStarted() {
  if (OnServerStarted) OnServerStarted(this);
}

// Fired when the listening socket's session closes, for example through Stop or Restart.
void THttpServer::TriggerServerStopped() {
  if (OnServerStopped) OnServerStopped(this);
}

void THttpServer::TriggerClientConnect(THttpConnection* Client, uint16_t Error) {
  if (OnClientConnect) OnClientConnect(this, Client, Error);
}

void THttpServer::TriggerClientDisconnect(THttpConnection* Client, uint16_t Error) {
  if (OnClientDisconnect) OnClientDisconnect(this, Client, Error);
}

void THttpServer::TriggerGetDocument(THttpConnection* Client, THttpGetFlag& Flags) {
  if (OnGetDocument) OnGetDocument(this, Client, Flags);
}

void THttpServer::TriggerHeadDocument(THttpConnection* Client, THttpGetFlag& Flags) {
  if (OnHeadDocument) OnHeadDocument(this, Client, Flags);
}

void THttpServer::TriggerPostDocument(THttpConnection* Client, THttpGetFlag& Flags) {
  if (OnPostDocument) OnPostDocument(this, Client, Flags);
}

void THttpServer::TriggerPostedData(THttpConnection* Client, uint16_t Error) {
  if (OnPostedData) OnPostedData(this, Client, Error);
}

}  // namespace talvik

// Data connections and transfers: PORT/PASV, REST, downloads (RETR, LIST,
// NLST), uploads (STOR, APPE), progress, and the statistics line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ftp/ftp_client.h"

namespace talvik {

namespace {

// Opens the local target of a download for writing. A link at the name is not
// followed and a FIFO or device does not block the open: only a regular file is
// accepted. `created` comes from O_EXCL, so it is true only when this call made
// the file (no look before the open that another process could race).
int OpenDownloadTarget(const std::string& name, bool& created) {
  created = false;
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd >= 0)
    created = true;
  else if (errno == EEXIST)
    fd = ::open(name.c_str(), kFlags);
  if (fd < 0) return -1;
  struct stat st {};
  const int fl = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 ||
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    ::close(fd);
    if (created) ::unlink(name.c_str());
    created = false;
    return -1;
  }
  return fd;
}

// Text mode, download side: CR LF becomes LF, every other byte stays. A CR at
// the end of a piece is held in cr_held until the next piece shows whether LF
// follows. out needs room for n + 1 bytes; returns the count written to out.
size_t TextToLocal(const char* in, size_t n, char* out, bool& cr_held) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = in[i];
    if (cr_held) {
      cr_held = false;
      if (c == '\n') {
        out[o++] = '\n';
        continue;
      }
      out[o++] = '\r';
    }
    if (c == '\r')
      cr_held = true;
    else
      out[o++] = c;
  }
  return o;
}

// Text mode, upload side: reads the local file and hands out its bytes with
// every LF that does not follow a CR sent as CR LF. The state carries across
// reads and blocks, so a CR at the end of one read still pairs with the LF that
// starts the next.
class TFtpTextUpload final : public TFtpLocalFile {
 public:
  explicit TFtpTextUpload(std::unique_ptr<TFtpLocalFile> plain) : plain_(std::move(plain)) {}
  long Read(char* buf, size_t n) override {
    file_bytes_ = 0;
    size_t o = 0;
    while (o < n) {
      if (pos_ == len_) {
        if (in_.empty()) in_.resize(64 * 1024);
        const long r = plain_->Read(in_.data(), in_.size());
        if (r < 0) return -1;
        if (r == 0) break;
        pos_ = 0;
        len_ = static_cast<size_t>(r);
      }
      const char c = in_[pos_];
      if (c == '\n' && !prev_cr_) {
        // The CR goes out now; the LF itself, now preceded by it, goes next.
        buf[o++] = '\r';
        prev_cr_ = true;
        continue;
      }
      buf[o++] = c;
      prev_cr_ = c == '\r';
      ++pos_;
      ++file_bytes_;
    }
    return static_cast<long>(o);
  }
  int64_t FileBytes(long) const override { return file_bytes_; }

 private:
  std::unique_ptr<TFtpLocalFile> plain_;
  std::vector<char> in_;
  size_t pos_ = 0, len_ = 0;
  bool prev_cr_ = false;
  int64_t file_bytes_ = 0;
};

std::string DottedAddr(uint32_t net_addr) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = net_addr;
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}
}  // namespace

// ---- helpers ------------------------------------------------------------------

void TSecureCustomFtpCli::FreeLocalStream() {
  local_stream_.reset();
}

void TSecureCustomFtpCli::CloseDataSocket() {
  if (data_socket_->State() == wsClosed) return;
  try {
    data_socket_->Close();
  } catch (const std::exception&) {
    data_socket_->Abort();
  }
}

void TSecureCustomFtpCli::ResetDataHandlers() {
  data_socket_->OnSessionAvailable = nullptr;
  data_socket_->OnSessionClosed = nullptr;
  data_socket_->OnDataAvailable = nullptr;
  data_socket_->OnSessionConnected = nullptr;
  data_socket_->OnDataSent = nullptr;
}

// The download target is emptied only once the transfer delivers, so a request
// that fails before that leaves an existing local file as it was.
void TSecureCustomFtpCli::ApplyPendingTruncate() {
  if (!xfer_.truncate_pending) return;
  xfer_.truncate_pending = false;
  if (local_stream_) {
    // A failed seek would write at the old end of the file: the transfer fails.
    if (::ftruncate(local_stream_->fd, 0) != 0 || ::lseek(local_stream_->fd, 0, SEEK_SET) != 0) {
      xfer_.failed_locally = true;
      xfer_.local_failure_text = "426 Error writing local file";
    }
  } else if (::truncate(LocalFileName.c_str(), 0) != 0) {
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 Error writing local file";
  }
}

// A failed download that never wrote a byte removes the file it created; an
// existing file stays as it was. The flags are cleared so that no later end of
// another request can act on them.
void TSecureCustomFtpCli::DiscardCreatedLocalFile() {
  if (xfer_.truncate_pending && xfer_.created_local_file) ::unlink(LocalFileName.c_str());
  xfer_.truncate_pending = false;
  xfer_.created_local_file = false;
}

void TSecureCustomFtpCli::EndRequest(int Code) {
  request_result_ = Code;
  TriggerRequestDone(Code);
}

void TSecureCustomFtpCli::FailDataReply(const char* Display, int Code) {
  SetErrorMessage();
  FreeLocalStream();
  DiscardCreatedLocalFile();
  CloseDataSocket();
  TriggerDisplay(Display);
  EndRequest(Code);
}

int TSecureCustomFtpCli::LocalFailureResult(int Result) {
  if (Result != 0 || !xfer_.failed_locally) return Result;
  last_response_ = xfer_.local_failure_text;
  status_code_ = 426;
  SetErrorMessage();
  return 426;
}

void TSecureCustomFtpCli::FailTransfer(int Code, const std::string& Line) {
  last_response_ = Line;
  status_code_ = Code;
  SetErrorMessage();
  CloseDataSocket();
  FreeLocalStream();
  DiscardCreatedLocalFile();
  EndRequest(Code);
}

bool TSecureCustomFtpCli::RefuseTextModeOffset(int64_t Offset) {
  if (Offset < 1 || !ConvertsLineEnds()) return false;
  // Nothing of the transfer has been opened yet; only a waiting data listener
  // (the PORT step before REST) is closed.
  last_response_ =
      "550 Resume is not possible in ASCII mode: line ends make the local file and the server's file "
      "differ in size. Transfer the whole file, or use binary mode.";
  status_code_ = 550;
  SetErrorMessage();
  TriggerDisplay("! " + last_response_);
  CloseDataSocket();
  EndRequest(550);
  return true;
}

bool TSecureCustomFtpCli::WriteLocal(const char* Data, size_t Len) {
  size_t off = 0;
  while (off < Len) {
    const ssize_t w = xfer_.failed_locally ? -1 : ::write(local_stream_->fd, Data + off, Len - off);
    if (w < 0 && errno == EINTR && !xfer_.failed_locally) continue;
    if (w <= 0) {
      TriggerDisplay("! Error writing local file");
      xfer_.failed_locally = true;
      xfer_.local_failure_text = "426 Error writing local file";
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

bool TSecureCustomFtpCli::Progress() {
  bool abort = false;
  if (OnProgress) OnProgress(this, byte_count_ + ResumeAt, abort);
  if (!abort) return true;
  TriggerDisplay("! Abort requested");
  xfer_.failed_locally = true;
  xfer_.local_failure_text = "426 Transfer aborted";
  CloseDataSocket();
  return false;
}

void TSecureCustomFtpCli::TransferStats() {
  stop_time_ = TEventLoop::TickMs();
  const int64_t elapsed = stop_time_ - start_time_;
  std::string text =
      std::to_string(byte_count_) + " bytes received/sent in " + std::to_string(elapsed / 1000) + " seconds";
  if (elapsed != 0) {
    const int64_t rate = byte_count_ < 32768 ? byte_count_ * 1000 / elapsed : (byte_count_ / elapsed) * 1000;
    text += " (" + std::to_string(rate) + " Bytes/sec)";
  }
  TriggerDisplay("! " + text);
}

// ---- PORT / PASV --------------------------------------------------------------

void TSecureCustomFtpCli::PortAsync() {
  if (!CheckReady()) return;
  if (!Connected()) {
    CallingRuleError("FTP component not connected");
    return;
  }
  if (!high_level_flag_) request_type_ = ftpPortAsync;
  request_done_flag_ = false;
  ResetDataHandlers();
  CloseDataSocket();
  std::string cmd = "PASV";
  if (!Passive && SocksActive()) {
    byte_count_ = 0;
    FailTransfer(550,
                 "550 Active mode (PORT) does not work through a SOCKS proxy: the proxy cannot accept the "
                 "server's data connection. Use passive mode.");
    return;
  }
  try {
    data_socket_->SetProto("tcp");
    data_socket_->SetPort("0");
    if (Passive) {
      data_socket_->SetAddr("0.0.0.0");
    } else {
      // The listener takes the address our control connection uses, so it is
      // reachable where the server is and nowhere else; a failure to learn an
      // address or port ends the request instead of announcing 0,0,0,0,0,0.
      sockaddr_in ctrl_name{};
      if (control_socket_->GetSockName(ctrl_name) != 0 || ctrl_name.sin_addr.s_addr == 0)
        throw std::runtime_error("no local address of the control connection");
      data_socket_->SetAddr(DottedAddr(ctrl_name.sin_addr.s_addr));
      data_socket_->LingerOnOff = wsLingerOn;
      data_socket_->LingerTimeout = 10;
      data_socket_->Listen();
      sockaddr_in data_name{};
      if (data_socket_->GetSockName(data_name) != 0 || data_name.sin_port == 0)
        throw std::runtime_error("no port of the data listener");
      const int p = ntohs(data_name.sin_port);
      char text[64];
      if (control_socket_->GetPeerAddr() == "127.0.0.1") {
        std::snprintf(text, sizeof text, "PORT 127,0,0,1,%d,%d", p / 256, p % 256);
      } else {
        const auto* b = reinterpret_cast<const unsigned char*>(&ctrl_name.sin_addr.s_addr);
        std::snprintf(text, sizeof text, "PORT %d,%d,%d,%d,%d,%d", b[0], b[1], b[2], b[3], p / 256, p % 256);
      }
      cmd = text;
    }
  } catch (const std::exception& e) {
    byte_count_ = 0;
    FailTransfer(550, std::string("550 Unable to prepare the data connection: ") + e.what());
    return;
  }
  byte_count_ = 0;
  // Only the 227 of this PASV may give the data port, never one of an earlier PASV.
  if (Passive) pasv_response_.clear();
  ExecAsync(ftpPortAsync, ftpFctPort, cmd, {200, 227});
}

// ---- REST ---------------------------------------------------------------------

void TSecureCustomFtpCli::RestAsync() {
  if (!CheckReady()) return;
  if (!Connected()) {
    CallingRuleError("FTP component not connected");
    return;
  }
  fct_prv_ = ftpFctRest;
  if (request_type_ != ftpRestPutAsync && request_type_ != ftpRestartPutAsync &&
      !(Options & ftpNoAutoResumeAt)) {
    struct stat st {};
    ResumeAt = ::stat(LocalFileName.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  if (ConvertsLineEnds() && ResumeAt >= 1) {
    if (!high_level_flag_) request_type_ = ftpRestAsync;
    request_done_flag_ = false;
    RefuseTextModeOffset(ResumeAt);
    ResumeAt = 0;
    return;
  }
  if (ResumeAt < 1) {
    if (!high_level_flag_) request_type_ = ftpRestAsync;
    request_done_flag_ = false;
    next_ = &TSecureCustomFtpCli::NextExecAsync;
    done_async_ = nullptr;
    TriggerRequestDone(0);
    return;
  }
  ExecAsync(ftpRestAsync, ftpFctRest, "REST " + std::to_string(ResumeAt), {});
}

// ---- passive data connection ----------------------------------------------------

bool TSecureCustomFtpCli::SetupPassiveData() {
  uint16_t port = 0;
  if (!ParsePasvReply(pasv_response_, port)) {
    FailTransfer(550, "550 Unable to establish data connection, no address in PASV reply: " + pasv_response_);
    return false;
  }
  try {
    // The address inside the 227 reply is not used: data goes to the server we
    // are talking to, never to a host a reply names.
    data_socket_->SetAddr(control_socket_->Addr());
    data_socket_->SetPort(std::to_string(port));
    data_socket_->SetProto("tcp");
    data_socket_->LingerOnOff = wsLingerOff;
    data_socket_->LingerTimeout = 0;
    ApplySocks(*data_socket_);
    data_socket_->Connect();
  } catch (const std::exception&) {
    FailTransfer(550,
                 "Unable to establish data connection, error #" + std::to_string(data_socket_->LastError()));
    return false;
  }
  return true;
}

// Active mode: only the server we are connected to may open the data connection.
bool TSecureCustomFtpCli::AcceptFromControlPeer(TSocket& Handle) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(Handle, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
      control_peer_addr_ != 0 && peer.sin_addr.s_addr == control_peer_addr_)
    return true;
  TriggerDisplay("! Data connection from " + DottedAddr(peer.sin_addr.s_addr) +
                 " refused: not the server's address");
  ::close(Handle);
  Handle = INVALID_SOCKET;
  return false;
}

void TSecureCustomFtpCli::DataListenerAccept(bool Upload) {
  TriggerDisplay("! Data Session requested");
  TSocket h = data_socket_->Accept();
  if (h == INVALID_SOCKET) return;
  if (!AcceptFromControlPeer(h)) return;  // keep listening for the real one
  data_socket_->OnSessionAvailable = nullptr;
  data_socket_->Close();  // the listener
  if (Upload) {
    data_socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { PutSessionClosedHandler(e); };
    data_socket_->OnDataAvailable = [](TCustomWSocket* s, uint16_t) {
      char sink[4096];
      s->Receive(sink, sizeof sink);
    };
    data_socket_->OnDataSent = [this](TCustomWSocket*, uint16_t e) { SendNextBlock(e); };
    data_socket_->LingerOnOff = wsLingerOff;
    data_socket_->LingerTimeout = 10;
    data_socket_->Dup(h);
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    if (::getsockopt(data_socket_->HSocket(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
      CallingRuleError("winsock.getsockopt(SO_SNDBUF) failed");
      return;
    }
    if (!data_tls_) {
      xfer_.put_session_opened = true;
      if (xfer_.stor_answer_rcvd && start_time_ == 0) PostSendData();
    } else if (xfer_.stor_answer_rcvd) {
      StartDataTls(true);
    } else {
      xfer_.data_tls_deferred = true;  // started by the reply to the command
    }
  } else {
    data_socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { GetSessionClosedHandler(e); };
    data_socket_->OnDataAvailable = [this](TCustomWSocket*, uint16_t e) { GetDataAvailable(e); };
    data_socket_->OnDataSent = nullptr;
    data_socket_->Dup(h);
    start_time_ = TEventLoop::TickMs();
    if (data_tls_ && !xfer_.prelim_rcvd)
      xfer_.data_tls_deferred = true;  // started by the reply to the command
    else
      StartDataTls(false);
  }
  TriggerDisplay("! Data Session opened");
}

// ---- downloads ----------------------------------------------------------------

void TSecureCustomFtpCli::ExecGetAsync() {
  TransferAsync(ftpGetAsync, "RETR");
}
void TSecureCustomFtpCli::ExecDirAsync() {
  TransferAsync(ftpDirAsync, "LIST");
}
void TSecureCustomFtpCli::ExecLsAsync() {
  TransferAsync(ftpLsAsync, "NLST");
}

void TSecureCustomFtpCli::TransferAsync(TFtpRequest RqType, const char* DataCommand) {
  if (!Connected()) {
    CallingRuleError(std::string(DataCommand) + ": not connected");
    return;
  }
  if (LocalFileName.empty() && !DisplayFileFlag) {
    CallingRuleError("LocalFileName empty");
    return;
  }
  if (!CheckReady()) return;
  if (!high_level_flag_) request_type_ = RqType;
  data_command_ = DataCommand;
  xfer_ = TTransferState{};
  xfer_.running = true;
  xfer_.listing = RqType == ftpDirAsync || RqType == ftpLsAsync;
  xfer_.text = !xfer_.listing && ConvertsLineEnds();
  request_done_flag_ = false;
  byte_count_ = 0;
  error_message_.clear();
  if (xfer_.text && !DisplayFileFlag && RefuseTextModeOffset(ResumeAt)) {
    ResumeAt = 0;
    return;
  }
  data_socket_->OnSessionAvailable = [this](TCustomWSocket*, uint16_t) { DataListenerAccept(false); };

  if (!DisplayFileFlag) {
    FreeLocalStream();
    auto file = std::make_unique<TFtpLocalFile>();
    if (ResumeAt > 0) {
      bool created = false;
      file->fd = OpenDownloadTarget(LocalFileName, created);
      if (file->fd >= 0 && ::lseek(file->fd, ResumeAt, SEEK_SET) < 0) {
        ::close(file->fd);
        file->fd = -1;
      }
    } else {
      file->fd = OpenDownloadTarget(LocalFileName, xfer_.created_local_file);
      xfer_.truncate_pending = file->fd >= 0;
    }
    if (file->fd < 0) {
      last_response_ = "Unable to open local file " + LocalFileName;
      status_code_ = 550;
      SetErrorMessage();
      CloseDataSocket();
      EndRequest(550);
      return;
    }
    local_stream_ = std::move(file);
  }

  if (Passive) {
    data_socket_->OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { GetDataConnected(e); };
    if (!SetupPassiveData()) return;
  }
  SetState(ftpWaitingResponse);
  next_ = &TSecureCustomFtpCli::Next1GetAsync;
  SendCommand(HostFileName.empty() ? data_command_ : data_command_ + " " + HostFileName);
}

void TSecureCustomFtpCli::GetDataConnected(uint16_t Error) {
  TriggerDisplay("! Data Session opened (Get)");
  data_socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { GetSessionClosedHandler(e); };
  data_socket_->OnDataAvailable = [this](TCustomWSocket*, uint16_t e) { GetDataAvailable(e); };
  data_socket_->OnDataSent = nullptr;
  start_time_ = TEventLoop::TickMs();
  if (Error != 0) {
    DataConnectFailed(Error);
    return;
  }
  if (data_tls_ && !xfer_.prelim_rcvd)
    xfer_.data_tls_deferred = true;  // started by the reply to the command
  else
    StartDataTls(false);
}

void TSecureCustomFtpCli::DataConnectFailed(uint16_t Error) {
  data_socket_->OnSessionClosed = nullptr;
  FailTransfer(550, "Unable to establish data connection, error #" + std::to_string(Error));
}

void TSecureCustomFtpCli::GetDataAvailable(uint16_t) {
  if (!Progress()) return;
  if (data_buffer_.empty()) data_buffer_.resize(kDataReceiveSize);
  char* const buf = data_buffer_.data();
  const int n = data_socket_->Receive(buf, static_cast<int>(data_buffer_.size()));
  if (n > 0) {
    if (xfer_.listing && byte_count_ + n > MaxListingSize) {
      // A listing this large is no listing: a hostile server must not fill the
      // disk or the memory with it.
      TriggerDisplay("! Listing larger than " + std::to_string(MaxListingSize) + " bytes");
      xfer_.failed_locally = true;
      xfer_.local_failure_text = "426 Listing larger than " + std::to_string(MaxListingSize) + " bytes";
      data_socket_->Shutdown(SHUT_RDWR);
      CloseDataSocket();
      return;
    }
    if (local_stream_) {
      // Text mode counts what goes into the file, so the count stays comparable
      // with the file's size.
      const char* out = buf;
      size_t len = static_cast<size_t>(n);
      if (xfer_.text) {
        if (text_buffer_.size() < data_buffer_.size() + 1) text_buffer_.resize(data_buffer_.size() + 1);
        len = TextToLocal(buf, len, text_buffer_.data(), xfer_.cr_held);
        out = text_buffer_.data();
      }
      byte_count_ += static_cast<int64_t>(len);
      ApplyPendingTruncate();
      if (!WriteLocal(out, len)) {
        data_socket_->Shutdown(SHUT_RDWR);
        CloseDataSocket();
        return;
      }
    } else {
      byte_count_ += n;
    }
    if (DisplayFileFlag) {
      // The display handler may pump the loop and with it receive the next
      // piece into the shared buffer: the lines are cut from a copy.
      const std::string text(buf, static_cast<size_t>(n));
      size_t i = 0;
      while (i < text.size()) {
        const size_t start = i;
        while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
        TriggerDisplayFile(text.substr(start, i - start));
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
      }
    }
  } else if (n < 0) {
    const int err = data_socket_->LastError();
    if (err == 0 || err == WSAEWOULDBLOCK) return;
    NoteDataTlsFailure(err);
    if (!xfer_.data_tls_failed) {
      TriggerDisplay("! Data: Receive error " + std::to_string(err));
      xfer_.failed_locally = true;
      xfer_.local_failure_text = "426 Data: Receive error " + std::to_string(err);
    }
    if (data_socket_->State() == wsConnected) {
      data_socket_->Shutdown(SHUT_RDWR);
    } else if (!xfer_.get_session_closed) {
      // The socket dropped the connection on the error without a close
      // notification (reset by peer): end the data side here.
      GetSessionClosedHandler(static_cast<uint16_t>(err));
    }
  }
}

void TSecureCustomFtpCli::Next1GetAsync() {
  DisplayLastResponse();
  const int code = status_code_;
  if (code == 150 || code == 125) {
    next_ = &TSecureCustomFtpCli::Next2GetAsync;
    xfer_.prelim_rcvd = true;
    if (xfer_.data_tls_deferred) {
      xfer_.data_tls_deferred = false;
      StartDataTls(false);
    }
    return;
  }
  SetErrorMessage();
  next_ = nullptr;
  CloseDataSocket();
  FreeLocalStream();
  DiscardCreatedLocalFile();
  ResumeAt = 0;
  EndRequest(code);
}

void TSecureCustomFtpCli::Next2GetAsync() {
  TriggerDisplay("! Next2GetAsync ZEBULOREACHED!!!");
  DisplayLastResponse();
  const int code = status_code_;
  if (code == 125 || code == 226 || code == 250) {
    xfer_.final_reply_received = true;
    Next3GetAsync();
    return;
  }
  FailDataReply("! RETR/LIST/NLST Failed", code);
}

void TSecureCustomFtpCli::GetSessionClosedHandler(uint16_t Error) {
  TriggerDisplay("! Data Session closed");
  // A CR that ended the data is a lone CR: it stays.
  if (xfer_.cr_held && local_stream_ && !xfer_.failed_locally) {
    xfer_.cr_held = false;
    if (WriteLocal("\r", 1)) ++byte_count_;
  }
  NoteDataTlsFailure(Error);
  FreeLocalStream();
  xfer_.get_session_closed = true;
  // A failed data TLS is told by its own text, not by the socket's code.
  xfer_.data_session_error = xfer_.data_tls_failed ? 0 : Error;
  Next3GetAsync();
}

void TSecureCustomFtpCli::Next3GetAsync() {
  TriggerDisplay("! Next3GetAsync");
  if (!(xfer_.final_reply_received && xfer_.get_session_closed)) return;
  if (request_done_flag_) return;
  TriggerDisplay("! Entschlüssel anfang");
  int result = xfer_.data_session_error;
  if (result == 0 && !xfer_.failed_locally && !DisplayFileFlag) ApplyPendingTruncate();  // empty download
  if (result == 0 && !xfer_.failed_locally && SecureMode && !DisplayFileFlag && !DecipherDownload()) {
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 Unable to decipher " + LocalFileName;
  }
  if (result != 0 || xfer_.failed_locally) DiscardCreatedLocalFile();
  TransferStats();
  ResumeAt = 0;
  xfer_.running = false;
  EndRequest(LocalFailureResult(result));
}

// ---- uploads ------------------------------------------------------------------

void TSecureCustomFtpCli::ExecPutAsync() {
  UploadAsync(ftpPutAsync, false);
}
void TSecureCustomFtpCli::ExecAppendAsync() {
  UploadAsync(ftpAppendAsync, true);
}

void TSecureCustomFtpCli::UploadAsync(TFtpRequest RqType, bool Append) {
  if (!Connected()) {
    CallingRuleError("STOR/APPE: not connected");
    return;
  }
  if (LocalFileName.empty()) {
    CallingRuleError("LocalFileName empty");
    return;
  }
  if (!CheckReady()) return;
  xfer_ = TTransferState{};
  xfer_.running = true;
  xfer_.append = Append;
  if (!high_level_flag_) request_type_ = RqType;
  request_done_flag_ = false;
  start_time_ = 0;
  byte_count_ = 0;
  error_message_.clear();
  xfer_.text = ConvertsLineEnds();
  if (RefuseTextModeOffset(ResumeAt)) {
    ResumeAt = 0;
    return;
  }

  bool cancel = false;
  TriggerReadyToTransmit(cancel);
  if (cancel) {
    error_message_ = "426 Transmit cancelled by application";
    status_code_ = 426;
    TriggerDisplay("! " + error_message_);
    EndRequest(426);
    return;
  }
  data_socket_->OnSessionAvailable = [this](TCustomWSocket*, uint16_t) { DataListenerAccept(true); };
  FreeLocalStream();
  auto file = std::make_unique<TFtpLocalFile>();
  file->fd = ::open(LocalFileName.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = file->fd >= 0;
  if (ok && ResumeAt > 0 && !SecureMode) ok = ::lseek(file->fd, ResumeAt, SEEK_SET) >= 0;
  if (ok) {
    local_stream_ = std::move(file);
    if (SecureMode)
      ok = OpenSecureUpload();
    else if (xfer_.text)
      local_stream_ = std::make_unique<TFtpTextUpload>(std::move(local_stream_));
  }
  if (!ok) {
    FreeLocalStream();
    error_message_ = "426 Unable to open local file " + LocalFileName;
    status_code_ = 426;
    TriggerDisplay("! " + error_message_);
    CloseDataSocket();
    EndRequest(426);
    return;
  }
  const std::string cmd = (xfer_.append ? "APPE " : "STOR ") + HostFileName;
  if (Passive) {
    // No new request may start while the data connection is being made.
    SetState(ftpWaitingResponse);
    next_ = &TSecureCustomFtpCli::Next1PutAsync;
    data_socket_->OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { PutDataConnected(e); };
    SetupPassiveData();
    return;
  }
  SetState(ftpWaitingResponse);
  next_ = &TSecureCustomFtpCli::Next1PutAsync;
  SendCommand(cmd);
}

void TSecureCustomFtpCli::PutDataConnected(uint16_t Error) {
  TriggerDisplay("! Data Session opened (Put)");
  data_socket_->OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { PutSessionClosedHandler(e); };
  data_socket_->OnDataAvailable = nullptr;
  data_socket_->OnDataSent = nullptr;
  xfer_.put_session_opened = true;
  start_time_ = TEventLoop::TickMs();
  if (Error != 0) {
    DataConnectFailed(Error);
    return;
  }
  SetState(ftpWaitingResponse);
  next_ = &TSecureCustomFtpCli::Next1PutAsync;
  // A server takes the data connection's TLS only once it has the command: the
  // handshake waits for the reply to it, the data for the handshake.
  if (data_tls_) {
    xfer_.put_session_opened = false;
    xfer_.data_tls_deferred = true;
  }
  SendCommand((xfer_.append ? "APPE " : "STOR ") + HostFileName);
}

void TSecureCustomFtpCli::Next1PutAsync() {
  DisplayLastResponse();
  const int code = status_code_;
  if (code != 150 && code != 125) {
    SetErrorMessage();
    next_ = nullptr;
    CloseDataSocket();
    FreeLocalStream();
    ResumeAt = 0;
    EndRequest(code);
    return;
  }
  next_ = &TSecureCustomFtpCli::Next2PutAsync;
  xfer_.stor_answer_rcvd = true;
  const bool start_tls = xfer_.data_tls_deferred;
  xfer_.data_tls_deferred = false;
  if (Passive) {
    TriggerDisplay("! Send first block");
    data_socket_->OnDataSent = [this](TCustomWSocket*, uint16_t e) { SendNextBlock(e); };
    SendNextBlock(0);
  } else if (!start_tls && xfer_.put_session_opened && start_time_ == 0) {
    PostSendData();
  }
  if (start_tls) StartDataTls(true);
}

void TSecureCustomFtpCli::PostSendData() {
  loop_.Post(guard_, [this] {
    RunGuarded([this] {
      start_time_ = TEventLoop::TickMs();
      SendNextBlock(0);
    });
  });
}

void TSecureCustomFtpCli::SendNextBlock(uint16_t Error) {
  if (!local_stream_ || !Progress() || !local_stream_) return;
  if (Error != 0) {
    TriggerDisplay("! Error #" + std::to_string(Error) + " sending data");
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 Error #" + std::to_string(Error) + " sending data";
    CloseDataSocket();
    return;
  }
  if (xfer_.eof || !xfer_.stor_answer_rcvd || !xfer_.put_session_opened) return;
  if (send_buffer_.empty()) send_buffer_.resize(kSendBufferSize);
  const long n = local_stream_->Read(send_buffer_.data(), send_buffer_.size());
  if (n == 0) {
    xfer_.eof = true;
    CloseDataSocket();
  } else if (n < 0) {
    TriggerDisplay("! Error reading file");
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 Error reading local file " + LocalFileName;
    CloseDataSocket();
  } else {
    byte_count_ += local_stream_->FileBytes(n);
    data_socket_->Send(send_buffer_.data(), static_cast<int>(n));
  }
}

void TSecureCustomFtpCli::Next2PutAsync() {
  DisplayLastResponse();
  const int code = status_code_;
  if (code == 226 || code == 250) {
    xfer_.final_reply_received = true;
    Next3PutAsync();
    return;
  }
  FailDataReply("! STOR Failed", code);
}

void TSecureCustomFtpCli::PutSessionClosedHandler(uint16_t Error) {
  TriggerDisplay("! Data Session closed");
  NoteDataTlsFailure(Error);
  FreeLocalStream();
  xfer_.put_session_closed = true;
  xfer_.data_session_error = xfer_.data_tls_failed ? 0 : Error;
  Next3PutAsync();
}

void TSecureCustomFtpCli::Next3PutAsync() {
  TriggerDisplay("! Next3PutAsync");
  if (!(xfer_.final_reply_received && xfer_.put_session_closed)) return;
  if (request_done_flag_) return;
  TransferStats();
  ResumeAt = 0;
  xfer_.running = false;
  int result = xfer_.data_session_error;
  // The data connection ended before the whole file went out (the server cut it,
  // or a local error): the upload is incomplete whatever the server replied.
  if (result == 0 && !xfer_.eof && !xfer_.failed_locally) {
    xfer_.failed_locally = true;
    xfer_.local_failure_text = "426 Data connection closed before the whole file was sent";
  }
  EndRequest(LocalFailureResult(result));
}

}  // namespace talvik

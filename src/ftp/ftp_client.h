// The FTP client component.
//
// TSecureCustomFtpCli holds the protocol logic: the control connection with its
// reply parser, the commands (primitives), the sequence driver that chains them
// into high-level requests, the data connections (PORT/PASV) and the transfers.
// TSecureFtpClient adds the time-out and the blocking wrappers.
//
// Contract for users:
//   - Every operation starts one request and returns at once. The request ends
//     with exactly one OnRequestDone(Sender, RqType, Error), delivered from the
//     event loop (never inside the call that started it). Error 0 is success,
//     otherwise the failing reply code (550, 530, 426, ...), or the socket error of
//     a failed name lookup or connect of the control connection.
//   - Calling an operation while a request runs, or without the connection it
//     needs, breaks the calling rule: OnError(Sender, Msg) gets the message when
//     set, otherwise FtpException(Msg) is thrown. The running request goes on and
//     OnRequestDone is not raised for the refused call.
//   - Handlers may start the next request from inside OnRequestDone, also through
//     the blocking wrappers, which pump the loop (handlers then nest).
//   - Never destroy the component inside one of its own handlers.
//   - FTP over TLS (TlsMode, ftp_tls.cpp): the open step ends only after "AUTH TLS",
//     the handshake, "PBSZ 0" and "PROT P" (explicit) or the handshake, banner,
//     "PBSZ 0" and "PROT P" (implicit). Every data connection then runs TLS too,
//     resuming the control connection's session; its handshake starts once the
//     server has answered the transfer command with 150/125, and it must show
//     the certificate the control connection accepted. A data connection whose
//     TLS fails ends the request with an error (426 and the reason, or the
//     server's own failing reply); no byte of it is used in clear text. With ftpTlsRequired or
//     ftpTlsImplicit nothing goes on in clear text: a server without TLS, a
//     failed handshake or a refused certificate ends the open step with an error
//     and the connection. OnTlsVerify sees the control connection's certificate
//     (see TCustomSslWSocket); a data connection accepts the same certificate.
//   - Secure mode (enciphered file contents, ftp_secure.cpp): with SecureMode set
//     an upload sends the Blowfish-CBC ciphertext of the file, enciphered while
//     it is sent, and a download (RETR, LIST, NLST) is deciphered in place after
//     it has been stored; a download that cannot be deciphered ends with 426 and
//     leaves the received file as it came.
//   - Text mode (TYPE A in force, SecureMode off): a download (RETR) turns each
//     CR LF from the server into LF before it writes the local file, and an
//     upload (STOR, APPE) sends each LF not already preceded by CR as CR LF; a
//     lone CR stays, and a CR LF split between two pieces or blocks is still
//     seen as one. The type in force is the one the server last accepted with
//     TYPE on this connection; before any TYPE it is TransferType. ByteCount,
//     the progress count and the statistics line count the local file's bytes
//     (written or read), so progress against the file's size ends at that size.
//     A restart offset (REST, or ResumeAt set for an upload) counts bytes of the
//     local file, which in text mode are no offset into the server's file: such
//     a request ends with 550 before anything is sent. Binary transfers,
//     enciphered contents (SecureMode) and listings (LIST, NLST) are never
//     converted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/secure_mode.h"
#include "net/wsocket.h"
#include "platform/event_loop.h"

namespace talvik {

class FtpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TFtpState {
  ftpNotConnected = 0,
  ftpReady = 1,
  ftpInternalReady = 2,
  ftpDnsLookup = 3,
  ftpConnected = 4,
  ftpAbort = 5,
  ftpWaitingBanner = 7,
  ftpWaitingResponse = 8,
};

// Steps of a high-level sequence; the value is the bit number in FctSet.
enum TFtpFct {
  ftpFctNone = 0,
  ftpFctOpen,
  ftpFctUser,
  ftpFctPass,
  ftpFctCwd,
  ftpFctSize,
  ftpFctMkd,
  ftpFctRmd,
  ftpFctRenFrom,
  ftpFctRenTo,
  ftpFctGet,
  ftpFctDir,
  ftpFctQuit,
  ftpFctSyst,
  ftpFctDele,
  ftpFctPwd,
  ftpFctQuote,
  ftpFctPut,
  ftpFctTypeSet,
  ftpFctRest,
  ftpFctCDup,
  ftpFctLs,
  ftpFctAppend,
  ftpFctPort,
  ftpFctSecure,
};
using TFtpFctSet = uint32_t;
constexpr TFtpFctSet FctBit(TFtpFct f) {
  return 1u << static_cast<unsigned>(f);
}

// A name or argument that would end the command line early (CR, LF) or cut it
// (NUL) and so smuggle a second command to the server.
inline bool BreaksCommandLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

enum TFtpShareMode {
  ftpShareCompat = 0x00,
  ftpShareExclusive = 0x10,
  ftpShareDenyWrite = 0x20,
  ftpShareDenyRead = 0x30,
  ftpShareDenyNone = 0x40,
};

enum TFtpOption : uint32_t { ftpAcceptLF = 1u << 0, ftpNoAutoResumeAt = 1u << 1 };
using TFtpOptions = uint32_t;

enum TFtpConnectionType { ftpDirect, ftpProxy, ftpSocks4, ftpSocks4A, ftpSocks5 };

// FTP over TLS: none (plain FTP), "AUTH TLS" when the server offers it (plain
// otherwise), "AUTH TLS" or no connection, TLS from the first byte (port 990).
enum TFtpTlsMode { ftpTlsNone = 0, ftpTlsIfOffered = 1, ftpTlsRequired = 2, ftpTlsImplicit = 3 };

enum TFtpRequest {
  ftpNone = 0,
  ftpOpenAsync = 1,
  ftpUserAsync = 2,
  ftpPassAsync = 3,
  ftpCwdAsync = 4,
  ftpConnectAsync = 5,
  ftpReceiveAsync = 6,
  ftpDirAsync = 7,
  ftpLsAsync = 8,
  ftpPortAsync = 9,
  ftpGetAsync = 10,
  ftpDirectoryAsync = 11,
  ftpListAsync = 12,
  ftpSystemAsync = 13,
  ftpSystAsync = 14,
  ftpQuitAsync = 15,
  ftpSizeAsync = 16,
  ftpPutAsync = 17,
  ftpAppendAsync = 18,
  ftpFileSizeAsync = 19,
  ftpRqAbort = 20,
  ftpMkdAsync = 21,
  ftpRmdAsync = 22,
  ftpRenameAsync = 23,
  ftpDeleAsync = 24,
  ftpRenAsync = 25,
  ftpRenToAsync = 26,
  ftpRenFromAsync = 27,
  ftpDeleteAsync = 28,
  ftpMkdirAsync = 29,
  ftpRmdirAsync = 30,
  ftpPwdAsync = 31,
  ftpQuoteAsync = 32,
  ftpCDupAsync = 33,
  ftpDoQuoteAsync = 34,
  ftpTransmitAsync = 35,
  ftpTypeSetAsync = 36,
  ftpRestAsync = 37,
  ftpRestGetAsync = 38,
  ftpRestartGetAsync = 39,
  ftpRestPutAsync = 40,
  ftpRestartPutAsync = 41,
  ftpSecureAsync = 42,
};

// Printed name of a request code: "none", "OpenAsync", ... for 0..39, else "unknown".
std::string FtpRequestName(int RqType);

// Reply-code parser: skips blanks, tabs, CR and LF, one optional sign, then
// decimal digits (none: 0). Returns the position after the digits.
size_t GetInteger(const std::string& Text, size_t Pos, int64_t& Value);
// Quoted-string parser: skips the same white space; "..." with doubled quotes
// turned into one; no opening quote gives "". Returns the position after it.
size_t GetQuotedString(const std::string& Text, size_t Pos, std::string& Value);
// Port of a 227 reply "(a,b,c,d,h,l)"; false when the six numbers are not there.
bool ParsePasvReply(const std::string& Reply, uint16_t& Port);

// The local file of a transfer (a plain descriptor; sharing flags are kept as
// values, Linux opens normally). An upload reads through Read, which a secure
// upload replaces by the enciphering stream (ftp_secure.cpp).
class TFtpLocalFile {
 public:
  virtual ~TFtpLocalFile();
  // Up to n bytes to send; 0 at the end, -1 on error (errno set).
  virtual long Read(char* buf, size_t n);
  // How many bytes of the local file the last Read, which handed out Sent
  // bytes, took (they differ when the stream converts line ends).
  virtual int64_t FileBytes(long Sent) const { return Sent; }
  int fd = -1;
};

class TSecureCustomFtpCli {
 public:
  using TFtpDisplay = std::function<void(TSecureCustomFtpCli* Sender, std::string& Msg)>;
  using TFtpCommand = std::function<void(TSecureCustomFtpCli* Sender, std::string& Cmd)>;
  using TNotify = std::function<void(TSecureCustomFtpCli* Sender)>;
  using TFtpProgress = std::function<void(TSecureCustomFtpCli* Sender, int64_t Count, bool& Abort)>;
  using TSessionEvent = std::function<void(TSecureCustomFtpCli* Sender, uint16_t Error)>;
  using TFtpRequestDone =
      std::function<void(TSecureCustomFtpCli* Sender, TFtpRequest RqType, uint16_t Error)>;
  using TFtpReadyToTransmit = std::function<void(TSecureCustomFtpCli* Sender, bool& bCancel)>;
  using TBgException =
      std::function<void(TSecureCustomFtpCli* Sender, const std::exception& E, bool& CanClose)>;
  using TFtpNextProc = void (TSecureCustomFtpCli::*)();

  static constexpr int kReceiveBufferSize = 4096;
  // Data connection pieces: one receive call reads at most kDataReceiveSize
  // bytes and one upload block (the only one outstanding) is at most
  // kSendBufferSize bytes; progress is reported, and an abort honoured, once per
  // piece or block.
  static constexpr int kDataReceiveSize = 256 * 1024;
  static constexpr int kSendBufferSize = 256 * 1024;

  explicit TSecureCustomFtpCli(TEventLoop& Loop);
  virtual ~TSecureCustomFtpCli();
  TSecureCustomFtpCli(const TSecureCustomFtpCli&) = delete;
  TSecureCustomFtpCli& operator=(const TSecureCustomFtpCli&) = delete;

  TEventLoop& Loop() const { return loop_; }
  std::string Name;
  int Tag = 0;

  // ---- properties (plain fields only store)
  std::string HostName;
  std::string Port = "ftp";
  std::string UserName;
  std::string PassWord;
  std::string HostDirName;
  std::string HostFileName;
  std::string LocalFileName;  // also: QuoteAsync's command line, RenToAsync's new name
  bool DisplayFileFlag = false;
  TFtpOptions Options = ftpAcceptLF;
  std::string ProxyServer;
  std::string ProxyPort = "ftp";
  bool Passive = false;
  int64_t ResumeAt = 0;
  bool SecureMode = false;
  std::string SessionIv = "feldux";
  std::string SessionKey = "morvang";
  // The fixed constants secure mode appends to SessionIv and SessionKey.
  TSecureConstants SecureConstants = TSecureConstants::BuiltIn();
  TFtpTlsMode TlsMode = ftpTlsNone;
  // Trust store of the TLS connections; made with the system's on first use.
  std::shared_ptr<TTlsContext> TlsContext;
  TCustomSslWSocket::TTlsVerifyEvent OnTlsVerify;
  // The control connection runs TLS; the data connections do.
  bool TlsActive() const { return control_socket_->TlsActive(); }
  bool DataTlsActive() const { return data_tls_; }
  // Largest listing (LIST, NLST) a request accepts, in bytes; a longer one ends
  // the request with 426 "Listing larger than N bytes".
  int64_t MaxListingSize = int64_t{256} << 20;

  bool Binary() const { return TransferType == 'I'; }
  void SetBinary(bool Value) { TransferType = Value ? 'I' : 'A'; }
  char TransferType = 'I';
  // The type the data connection uses: the server's answer to the last TYPE of
  // this connection, or TransferType when none was accepted yet.
  char TypeInForce() const { return server_type_ != 0 ? server_type_ : TransferType; }
  TFtpShareMode ShareMode() const;
  void SetShareMode(TFtpShareMode Value);
  uint16_t ShareFlags() const { return share_flags_; }
  TFtpConnectionType ConnectionType() const { return connection_type_; }
  void SetConnectionType(TFtpConnectionType Value);
  // SOCKS settings for both sockets. A socket forgets its proxy on every close,
  // so they are kept here and handed to the control socket before each connect
  // and to the data socket before each passive data connection. The user/password
  // method is offered only when SocksUserCode is set; with ftpSocks4A and
  // ftpSocks5 the proxy resolves HostName, with ftpSocks4 it is resolved here.
  // Active mode (PORT) cannot work through a proxy: such a transfer fails with a
  // reply that says so. SocksPassword is never traced.
  std::string SocksServer, SocksPort, SocksUserCode, SocksPassword, SocksLevel;
  bool SocksAuthentication = false;
  bool SocksActive() const {
    return connection_type_ == ftpSocks4 || connection_type_ == ftpSocks4A || connection_type_ == ftpSocks5;
  }

  TFtpState State() const { return state_; }
  int StatusCode() const { return status_code_; }
  const std::string& LastResponse() const { return last_response_; }
  const std::string& ErrorMessage() const { return error_message_; }
  const std::string& DirResult() const { return dir_result_; }
  int64_t SizeResult() const { return size_result_; }
  int64_t ByteCount() const { return byte_count_; }
  const std::string& DnsResult() const { return dns_result_; }
  const std::string& PasvResponse() const { return pasv_response_; }
  int RequestResult() const { return request_result_; }
  TFtpRequest RequestType() const { return request_type_; }
  bool Connected() const;
  TWSocket* ControlSocket() const { return control_socket_.get(); }
  TWSocket* DataSocket() const { return data_socket_.get(); }

  // ---- events
  TFtpDisplay OnDisplay, OnDisplayFile, OnError;
  TFtpCommand OnCommand;
  TNotify OnResponse, OnStateChange;
  TFtpProgress OnProgress;
  TSessionEvent OnSessionConnected, OnSessionClosed;
  TFtpRequestDone OnRequestDone;
  TFtpReadyToTransmit OnReadyToTransmit;
  TBgException OnBgException;

  // ---- operations
  virtual void SendCommand(const std::string& Cmd);
  virtual void TriggerDisplay(const std::string& Msg);
  virtual void TriggerReadyToTransmit(bool& bCancel);
  virtual void TriggerDisplayFile(const std::string& Msg);
  virtual void TriggerError(const std::string& Msg);
  virtual bool Progress();
  virtual void PortAsync();
  virtual void TransferStats();
  virtual void HandleBackGroundException(const std::exception& E);
  virtual void OpenAsync();
  virtual void UserAsync();
  virtual void PassAsync();
  virtual void ConnectAsync();
  virtual void QuitAsync();
  virtual void Abort();
  virtual void GetAsync();
  virtual void ExecGetAsync();
  virtual void ReceiveAsync();
  virtual void PutAsync();
  virtual void ExecPutAsync();
  virtual void TransmitAsync();
  virtual void AppendAsync();
  virtual void ExecAppendAsync();
  virtual void AppendFileAsync();
  virtual void ExecDirAsync();
  virtual void DirAsync();
  virtual void ExecLsAsync();
  virtual void LsAsync();
  virtual void TypeSetAsync();
  virtual void TypeBinaryAsync();
  virtual void TypeAsciiAsync();
  virtual void PwdAsync();
  virtual void CwdAsync();
  virtual void CDupAsync();
  virtual void DirectoryAsync();
  virtual void ListAsync();
  virtual void SystAsync();
  virtual void SecureAsync();
  virtual void SystemAsync();
  virtual void SizeAsync();
  virtual void FileSizeAsync();
  virtual void MkdAsync();
  virtual void MkdirAsync();
  virtual void RmdAsync();
  virtual void RmdirAsync();
  virtual void DeleAsync();
  virtual void DeleteAsync();
  virtual void RenFromAsync();
  virtual void RenToAsync();
  virtual void RenAsync();
  virtual void RenameAsync();
  virtual void QuoteAsync();
  virtual void DoQuoteAsync();
  virtual void RestAsync();
  virtual void RestGetAsync();
  virtual void RestartGetAsync();
  virtual void RestPutAsync();
  virtual void RestartPutAsync();

 protected:
  // Secure mode. OpenSecureUpload puts the enciphering stream in front of the
  // open local file (false on failure); DecipherDownload deciphers LocalFileName
  // in place (false on failure, the file then stays as received).
  virtual bool OpenSecureUpload();
  virtual bool DecipherDownload();

  void SetState(TFtpState Value);
  // Answers the command just sent with Reply from the loop, as if the server had
  // (a command that could not be sent), unless the request has ended meanwhile.
  void AnswerLocally(const std::string& Reply);
  bool CallingRuleError(const std::string& Msg);  // always false, for `return`
  bool CheckReady();                              // "FTP component not ready"
  // The calling rule for one command line: readiness and the connection, except
  // for exactly "ABOR", "STAT" and "QUIT". False after reporting the refusal.
  bool CommandAllowed(const std::string& Cmd);
  // True while a request is outstanding (started and not yet ended).
  bool RequestRunning() const;
  void ExecAsync(TFtpRequest RqType, TFtpFct Fct, const std::string& Cmd,
                 std::initializer_list<int> OkResponses, TFtpNextProc DoneAsync = nullptr);
  void HighLevelAsyncStart(TFtpRequest RqType, TFtpFctSet Fcts);
  void HighLevelAsync();
  void NextExecAsync();
  void DisplayLastResponse();
  void SetErrorMessage();
  void TriggerRequestDone(int Error);
  void PostRequestDone(int Error);
  void PostSendData();
  void RunGuarded(const std::function<void()>& fn);
  void QuitDone();

  // control connection
  void ControlDnsLookupDone(uint16_t Error);
  // Connects the control socket to Addr (the resolved host, or for a proxy that
  // resolves names, the host name itself).
  void ConnectControl(const std::string& Addr);
  // Gives a closed socket the proxy settings of the connection type (none for
  // direct and FTP proxy connections). Throws ESocketException when a SOCKS type
  // has no server.
  void ApplySocks(TWSocket& Socket);
  void ControlSessionConnected(uint16_t Error);
  void ControlDataAvailable(uint16_t Error);
  void ControlSessionClosed(uint16_t Error);
  void ProcessReplyLine();

  // FTP over TLS (ftp_tls.cpp)
  enum TTlsStep { tlsStepNone, tlsStepAuth, tlsStepHandshake, tlsStepPbsz, tlsStepProt };
  // Gives the control socket its TLS settings before the connect.
  void PrepareControlTls();
  // After the 220 banner: the TLS steps of the open step, if any; true when
  // they run (the open step then ends in them).
  bool StartLoginTls();
  // A final reply during the TLS steps.
  void TlsStepReply();
  void ControlTlsDone(uint16_t Error);
  // The open step ends well (banner, and TLS when asked).
  void BannerDone();
  // The open step fails: nothing goes on in clear text.
  void TlsLoginFailed(int Code, const std::string& Line);
  // The data connection is up (TCP): TLS on it when the data is protected.
  // True when the handshake runs (the transfer continues in DataTlsDone).
  bool StartDataTls(bool Upload);
  void DataTlsDone(uint16_t Error, bool Upload);
  // A TLS failure (a WSATLS_* code) on the running transfer's data connection,
  // after the handshake too (an alert, a renegotiation refused): the transfer
  // fails with 426 and the reason. Other codes are left to the caller.
  void NoteDataTlsFailure(int Error);

  // transfers
  void TransferAsync(TFtpRequest RqType, const char* DataCommand);  // downloads
  void UploadAsync(TFtpRequest RqType, bool Append);
  void DataListenerAccept(bool Upload);
  bool AcceptFromControlPeer(TSocket& Handle);
  void GetDataConnected(uint16_t Error);
  void GetDataAvailable(uint16_t Error);
  void GetSessionClosedHandler(uint16_t Error);
  void Next1GetAsync();
  void Next2GetAsync();
  void Next3GetAsync();
  void PutDataConnected(uint16_t Error);
  void PutSessionClosedHandler(uint16_t Error);
  void Next1PutAsync();
  void Next2PutAsync();
  void Next3PutAsync();
  void SendNextBlock(uint16_t Error);
  void DataConnectFailed(uint16_t Error);
  bool SetupPassiveData();
  void CloseDataSocket();
  void FreeLocalStream();
  void ResetDataHandlers();
  void FailTransfer(int Code, const std::string& Line);
  // A download that created its target file and failed before emptying it removes it again.
  void DiscardCreatedLocalFile();
  // Ends the running request with Code as its result.
  void EndRequest(int Code);
  // A failing reply on the control connection during a transfer: the data side is closed,
  // Display goes to the display event and the request ends with Code.
  void FailDataReply(const char* Display, int Code);
  // A transfer whose data side ended well but failed locally ends with 426 and the
  // local failure text as the last response; any other result stays.
  int LocalFailureResult(int Result);
  void ApplyPendingTruncate();
  // Text mode applies to the file contents of the next transfer.
  bool ConvertsLineEnds() const { return TypeInForce() == 'A' && !SecureMode; }
  // A restart offset in text mode: the request ends with 550 (true returned).
  bool RefuseTextModeOffset(int64_t Offset);
  // Writes Len received bytes to the local file; false after a write error.
  bool WriteLocal(const char* Data, size_t Len);

  TEventLoop& loop_;
  TLoopGuard guard_;
  std::string socks_error_;  // text of the last SOCKS failure of the control socket
  std::unique_ptr<TWSocket> control_socket_;
  std::unique_ptr<TWSocket> data_socket_;
  TFtpState state_ = ftpReady;
  uint16_t share_flags_ = ftpShareExclusive;
  TFtpConnectionType connection_type_ = ftpDirect;
  int status_code_ = 0;
  int request_result_ = 0;
  TFtpFctSet fct_set_ = 0;
  TFtpFct fct_prv_ = ftpFctNone;
  int high_level_result_ = 0;
  bool high_level_flag_ = false;
  std::string dns_result_;
  std::unique_ptr<TFtpLocalFile> local_stream_;
  TFtpRequest request_type_ = ftpNone;
  bool request_done_flag_ = false;
  std::array<char, kReceiveBufferSize> receive_buffer_{};
  int receive_len_ = 0;
  bool discard_to_line_end_ = false;  // the rest of an over-long reply line is dropped
  std::string last_response_;
  std::string last_response_save_;
  std::string pasv_response_;
  int status_code_save_ = -1;
  std::string error_message_;
  std::string data_command_;
  bool control_connected_ = false;
  std::vector<char> send_buffer_;  // upload block, allocated by the first upload
  std::vector<char> data_buffer_;  // download piece, allocated by the first download
  int64_t byte_count_ = 0;
  int64_t size_result_ = 0;
  std::string dir_result_;
  int64_t start_time_ = 0;
  int64_t stop_time_ = 0;
  TFtpNextProc next_ = nullptr;
  TFtpNextProc done_async_ = nullptr;
  std::array<int, 17> ok_responses_{};
  TFtpNextProc next_request_ = nullptr;
  // Our own additions for sound endings.
  bool closing_after_quit_ = false;    // the control close that follows the QUIT reply is expected
  bool control_close_handled_ = true;  // the close of the current control connection was handled
  // Everything one transfer knows about itself, reset as a whole when a
  // download or upload starts.
  struct TTransferState {
    bool running = false;               // started and not yet run to its end
    bool listing = false;               // LIST or NLST: the size cap applies
    bool append = false;                // APPE instead of STOR
    bool final_reply_received = false;  // the closing reply came
    bool get_session_closed = false;    // download: the data connection ended
    bool put_session_closed = false;    // upload: the data connection ended
    bool put_session_opened = false;    // upload: the data connection is up
    bool stor_answer_rcvd = false;      // upload: 150/125 came, data may flow
    bool eof = false;                   // upload: the whole file was read
    int data_session_error = 0;         // error of the data connection's end
    bool failed_locally = false;        // local read/write error, cap or user abort
    std::string local_failure_text;
    bool truncate_pending = false;    // download target not yet emptied
    bool created_local_file = false;  // the download created the target file
    bool text = false;                // line ends are converted (text mode)
    bool cr_held = false;             // download: a CR ended the last piece, its LF may follow
    bool prelim_rcvd = false;         // download: 150/125 came
    // TLS on the data connection: the connection is up before the server
    // answered the command; the handshake waits for that answer (a server may
    // not yet listen for it, and may drop a data connection that speaks first).
    bool data_tls_deferred = false;
    bool data_tls_failed = false;     // the data connection's TLS failed (local_failure_text says why)
    bool data_cert_mismatch = false;  // its certificate is not the control connection's
  };
  TTransferState xfer_;
  int pending_done_posts_ = 0;
  char server_type_ = 0;            // type the server accepted last on this connection, 0 before any
  char type_sent_ = 0;              // argument of the TYPE command waiting for its reply
  std::vector<char> text_buffer_;   // a download piece after its line ends were converted
  int refusals_ = 0;                // calling-rule refusals so far (a wrapper tells its own call was refused)
  uint32_t control_peer_addr_ = 0;  // network order, for the data listener check
  TTlsStep tls_step_ = tlsStepNone;
  bool data_tls_ = false;            // PROT P in force
  std::string control_cert_sha256_;  // the certificate the control connection accepted
};

class TSecureFtpClient : public TSecureCustomFtpCli {
 public:
  explicit TSecureFtpClient(TEventLoop& Loop);

  int Timeout = 15;  // seconds; 0 waits without limit
  bool MultiThreaded = false;

  bool Progress() override;
  // Runs Operation and waits for the end of the request: true on success. Any
  // exception meanwhile (a calling-rule error included) gives false.
  virtual bool Synchronize(void (TSecureCustomFtpCli::*Operation)());
  virtual bool WaitUntilReady();

  bool Connect() { return Synchronize(&TSecureCustomFtpCli::ConnectAsync); }
  bool Cwd() { return Synchronize(&TSecureCustomFtpCli::CwdAsync); }
  bool Pwd() { return Synchronize(&TSecureCustomFtpCli::PwdAsync); }
  bool CDup() { return Synchronize(&TSecureCustomFtpCli::CDupAsync); }
  bool TypeSet() { return Synchronize(&TSecureCustomFtpCli::TypeSetAsync); }
  bool Get() { return Synchronize(&TSecureCustomFtpCli::GetAsync); }
  bool Put() { return Synchronize(&TSecureCustomFtpCli::PutAsync); }
  bool Quit() { return Synchronize(&TSecureCustomFtpCli::QuitAsync); }
  bool Dir() { return Synchronize(&TSecureCustomFtpCli::DirAsync); }
  bool Mkd() { return Synchronize(&TSecureCustomFtpCli::MkdAsync); }
  bool Dele() { return Synchronize(&TSecureCustomFtpCli::DeleAsync); }
  bool Rmd() { return Synchronize(&TSecureCustomFtpCli::RmdAsync); }
  bool Secure() { return Synchronize(&TSecureCustomFtpCli::SecureAsync); }

 protected:
  int64_t time_stop_ = 0;
};

}  // namespace talvik

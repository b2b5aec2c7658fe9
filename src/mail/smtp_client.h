// The SMTP client component: one mail at a time to an SMTP server over a TWSocket.
//
// TCustomSmtpClient holds the protocol logic: banner, HELO, VRFY, MAIL FROM, RCPT TO,
// DATA with the header block and the body, QUIT, RSET, the reply parser and the
// sequence driver of Open (Connect, Helo) and Mail (MailFrom, RcptTo, Data).
// TSmtpCli adds file attachments (EmailFiles). TSyncSmtpCli adds Timeout and the
// blocking wrappers.
//
// Contract for users:
//   - Every operation starts one request and returns at once. The request ends with
//     exactly one OnRequestDone(Sender, RqType, Error), posted to the event loop, so it
//     runs after the handler that caused it has returned. Error 0 is success, otherwise
//     the failing reply code, a socket error of the lookup or connect (with the "500 ..."
//     text in ErrorMessage), 10004 when the server closed the connection while the
//     request ran, or 426 after Abort inside a sequence.
//   - Calling an operation while a request runs, or without the connection it needs,
//     breaks the calling rule: SmtpException with a fixed message; nothing changes.
//   - Every header text and address is sent with its CR, LF and NUL removed, and body
//     lines that hold a line break are sent as separate lines (each with the dot rule),
//     so no text can add a header, a recipient or a command of its own.
//   - Blocking wrappers pump the loop; every event, OnRequestDone included, runs inside
//     them. Never destroy the component inside one of its own handlers.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/wsocket.h"
#include "platform/event_loop.h"

namespace talvik {

class SmtpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TSmtpState {
  smtpReady,
  smtpDnsLookup,
  smtpConnecting,
  smtpConnected,
  smtpInternalReady,
  smtpWaitingBanner,
  smtpWaitingResponse,
  smtpAbort,
};

enum TSmtpContentType { smtpPlainText, smtpHTML };

enum TSmtpRequest {
  smtpConnect = 0,
  smtpHelo = 1,
  smtpMailFrom = 2,
  smtpVrfy = 3,
  smtpRcptTo = 4,
  smtpData = 5,
  smtpQuit = 6,
  smtpRset = 7,
  smtpOpen = 8,
  smtpMail = 9,
};

// Steps of a sequence, in the order the driver runs them; the value is the bit number.
enum TSmtpFct {
  smtpFctNone = 0,
  smtpFctConnect,
  smtpFctHelo,
  smtpFctVrfy,
  smtpFctMailFrom,
  smtpFctRcptTo,
  smtpFctData,
  smtpFctQuit,
};
using TSmtpFctSet = uint32_t;
constexpr TSmtpFctSet SmtpFctBit(TSmtpFct f) {
  return 1u << static_cast<unsigned>(f);
}

// The text with CR, LF and NUL removed: what a header text or an address may carry.
std::string SmtpOneLine(const std::string& text);
// Reply code of a reply line: blanks, tabs, CR and LF skipped, an optional sign,
// decimal digits. Pos receives the position after the digits.
int64_t SmtpReplyCode(const std::string& line, size_t& pos);
// The date text of the Date header: "ddd, d mmm yyyy hh:mm:ss" with English names,
// a blank and the zone offset of bias_minutes (UTC minus local time): "-hhmm", with
// "+" for a negative bias; a zero bias gives "-0000".
std::string SmtpDateText(const std::tm& local, int bias_minutes);
// The date text of the current local time and zone.
std::string SmtpDateNow();

class TCustomSmtpClient {
 public:
  using TSmtpDisplay = std::function<void(TCustomSmtpClient* Sender, const std::string& Msg)>;
  // Supplies body line LineNum (from 1) into MsgLine, at most MaxLen bytes (longer
  // texts are cut); clearing More ends the body (MsgLine is then not sent).
  using TSmtpGetData = std::function<void(TCustomSmtpClient* Sender, int LineNum, std::string& MsgLine,
                                          int MaxLen, bool& More)>;
  // May change a header line in place; Size is the nominal buffer size (1024).
  using TSmtpHeaderLine = std::function<void(TCustomSmtpClient* Sender, std::string& Msg, int Size)>;
  using TSmtpProcessHeader =
      std::function<void(TCustomSmtpClient* Sender, std::vector<std::string>& HdrLines)>;
  using TSmtpRequestDone =
      std::function<void(TCustomSmtpClient* Sender, TSmtpRequest RqType, uint16_t Error)>;
  using TSmtpSession = std::function<void(TCustomSmtpClient* Sender, uint16_t Error)>;
  using TSmtpBgException = std::function<void(TCustomSmtpClient* Sender, const std::exception& E)>;
  using TSmtpNextProc = void (TCustomSmtpClient::*)();

  static constexpr int kReceiveBufferSize = 4096;
  static constexpr int kLineBufferSize = 1024;

  explicit TCustomSmtpClient(TEventLoop& Loop);
  virtual ~TCustomSmtpClient();
  TCustomSmtpClient(const TCustomSmtpClient&) = delete;
  TCustomSmtpClient& operator=(const TCustomSmtpClient&) = delete;

  TEventLoop& Loop() const { return loop_; }

  // ---- properties
  std::string Host;
  std::string Port = "smtp";
  std::string SignOn;
  std::string FromName;
  std::vector<std::string> RcptName;
  std::vector<std::string> MailMessage;
  std::string HdrFrom, HdrTo, HdrReplyTo, HdrReturnPath, HdrSubject, HdrSender;
  std::string CharSet = "iso-8859-1";
  TSmtpContentType ContentType = smtpPlainText;
  int Tag = 0;

  TSmtpState State() const { return state_; }
  const std::string& ErrorMessage() const { return error_message_; }
  const std::string& LastResponse() const { return last_response_; }
  int StatusCode() const { return status_code_; }
  int RequestResult() const { return request_result_; }
  TSmtpRequest RequestType() const { return request_type_; }
  bool Connected() const { return connected_; }
  TWSocket& Socket() { return *socket_; }

  // ---- events
  TSmtpDisplay OnDisplay, OnCommand, OnResponse;
  TSmtpGetData OnGetData;
  TSmtpHeaderLine OnHeaderLine;
  TSmtpProcessHeader OnProcessHeader;
  TSmtpRequestDone OnRequestDone;
  TSmtpSession OnSessionConnected, OnSessionClosed;
  TSmtpBgException OnBgException;

  // ---- operations (asynchronous)
  virtual void Connect();
  virtual void Helo();
  virtual void Vrfy();
  virtual void MailFrom();
  virtual void RcptTo();
  virtual void Data();
  virtual void Quit();
  virtual void Rset();
  virtual void Open();
  virtual void Mail();
  virtual void Abort();

 protected:
  // Body lines: the next line of the body (before dot doubling and line splitting);
  // false when none remains. The base takes MailMessage, then OnGetData.
  virtual bool NextBodyLine(std::string& Line);
  // The Content-Type header line(s) of the mail.
  virtual std::string ContentTypeHeader() const;
  // Called when a DATA command starts: body state reset.
  virtual void StartBody();
  std::string ContentTypeText() const;

  void SetState(TSmtpState Value);
  void TriggerDisplay(const std::string& Msg);
  void CheckReady();
  void CheckConnected();
  void ExecAsync(TSmtpRequest RqType, const std::string& Cmd, std::initializer_list<int> OkResponses,
                 TSmtpNextProc DoneAsync = nullptr);
  void SendCommand(const std::string& Cmd);
  void TriggerRequestDone(int Error);
  void HighLevelAsync(TSmtpRequest RqType, TSmtpFctSet Fcts);
  void NextHighLevel();
  void RunGuarded(const std::function<void()>& fn);

  // reply handling
  void SocketDataAvailable(uint16_t Error);
  void ProcessReplyLine();
  void NextExecAsync();
  // steps
  void DnsLookupDone(uint16_t Error);
  void SessionConnected(uint16_t Error);
  void SessionClosed(uint16_t Error);
  void ConnectFailed(const std::string& Text, int Error);
  void RcptToNext();
  void RcptToDone();
  void DataNext();
  void DataSent();
  void SendDataLine();
  void DataReplyDuringBody();
  void QuitDone();
  void BuildHeader();
  std::string MailAddressArg(const std::string& Verb, const std::string& Name) const;

  TEventLoop& loop_;
  TLoopGuard guard_;
  std::unique_ptr<TWSocket> socket_;
  TSmtpState state_ = smtpReady;
  bool connected_ = false;
  int status_code_ = 0;
  int request_result_ = 0;
  TSmtpRequest request_type_ = smtpConnect;
  bool request_done_flag_ = true;
  std::array<char, kReceiveBufferSize> receive_buffer_{};
  int receive_len_ = 0;
  bool discard_to_line_end_ = false;
  std::array<int, 17> ok_responses_{};
  TSmtpNextProc next_ = nullptr;
  TSmtpNextProc done_async_ = nullptr;
  TSmtpFctSet fct_set_ = 0;
  TSmtpFct fct_prv_ = smtpFctNone;
  bool high_level_flag_ = false;
  int high_level_result_ = 0;
  std::string error_message_;
  std::string last_response_;
  // DATA
  std::vector<std::string> header_lines_;
  size_t header_index_ = 0;
  int body_line_ = 0;
  bool more_lines_ = false;
  bool sending_data_ = false;               // header and body are being sent
  bool end_mark_sent_ = false;              // the "." went out, the 250 is awaited
  std::vector<std::string> pending_lines_;  // pieces of a body line that held line breaks
  size_t pending_index_ = 0;
  size_t rcpt_index_ = 0;
  bool quit_closing_ = false;  // the close after our own QUIT
  int pending_done_posts_ = 0;

  friend class TSyncSmtpCli;
};

// Adds attachments: with EmailFiles set the body becomes a multipart MIME message.
class TSmtpCli : public TCustomSmtpClient {
 public:
  using TSmtpAttachContentType = std::function<void(TCustomSmtpClient* Sender, int FileNumber,
                                                    std::string& FileName, std::string& ContentType)>;
  using TSmtpAttachHeader =
      std::function<void(TCustomSmtpClient* Sender, int FileNumber, const std::string& FileName,
                         std::vector<std::string>& HdrLines)>;

  explicit TSmtpCli(TEventLoop& Loop);
  ~TSmtpCli() override;

  const std::vector<std::string>& EmailFiles() const { return email_files_; }
  // Every file must exist: SmtpException "File not found '<name>'" otherwise, and
  // the list stays as it was.
  void SetEmailFiles(const std::vector<std::string>& Files);
  const std::string& Boundary() const { return boundary_; }

  TSmtpAttachContentType OnAttachContentType;
  TSmtpAttachHeader OnAttachHeader;

 protected:
  bool NextBodyLine(std::string& Line) override;
  std::string ContentTypeHeader() const override;
  void StartBody() override;

 private:
  enum TPart { ptText, ptFileData, ptClosing, ptDone };
  void QueueFileHeader();
  bool NextFileDataLine(std::string& Line);

  std::vector<std::string> email_files_;
  std::string boundary_;
  TPart part_ = ptDone;
  std::vector<std::string> queue_;
  size_t queue_index_ = 0;
  size_t file_index_ = 0;
  std::ifstream file_;
};

class TSyncSmtpCli : public TSmtpCli {
 public:
  explicit TSyncSmtpCli(TEventLoop& Loop);

  int Timeout = 15;  // seconds; 0 or less waits without limit
  // Kept as a value: the one loop of the program carries the socket's events too.
  bool MultiThreaded = false;

  bool ConnectSync() { return Synchronize(&TCustomSmtpClient::Connect); }
  bool HeloSync() { return Synchronize(&TCustomSmtpClient::Helo); }
  bool VrfySync() { return Synchronize(&TCustomSmtpClient::Vrfy); }
  bool MailFromSync() { return Synchronize(&TCustomSmtpClient::MailFrom); }
  bool RcptToSync() { return Synchronize(&TCustomSmtpClient::RcptTo); }
  bool DataSync() { return Synchronize(&TCustomSmtpClient::Data); }
  bool QuitSync() { return Synchronize(&TCustomSmtpClient::Quit); }
  bool RsetSync() { return Synchronize(&TCustomSmtpClient::Rset); }
  bool AbortSync() { return Synchronize(&TCustomSmtpClient::Abort); }
  bool OpenSync() { return Synchronize(&TCustomSmtpClient::Open); }
  bool MailSync() { return Synchronize(&TCustomSmtpClient::Mail); }

  // Runs Operation and waits for the end of its request: true when it ended with 0.
  // An exception from the operation gives false.
  virtual bool Synchronize(void (TCustomSmtpClient::*Operation)());
  virtual bool WaitUntilReady();
};

}  // namespace talvik

// A small HTTP/1.0 server: THttpServer listens through a TWSocketServer and gives
// every accepted connection a THttpConnection, which reads one request at a time
// and either serves a file below DocDir or lets the application answer through
// the document events.
//
// Events of one request, on the loop's thread: OnGetDocument / OnHeadDocument /
// OnPostDocument once the empty line after the header has arrived, with Flags
// preset (hgSendDoc for GET and HEAD, hg404 for POST); the handler may change
// Flags, fill DocStream, or answer by itself. After hgAcceptData the body arrives
// raw through OnPostedData; the handler reads it with Receive and calls
// PostedDataReceived when it has all of it. A handler may close the connection;
// the object stays valid until the handler returns and is freed from the loop
// after OnClientDisconnect.
//
// Defences, all per connection:
//   - a request line or header line longer than kHttpMaxLine, more than
//     kHttpMaxHeaderLines header lines or kHttpMaxHeaderBytes in all: answered
//     400 (request line) or 431 (header) and closed;
//   - a POST whose Content-Length is above MaxBodySize: 413; negative or not a
//     number: 400; a body longer than it said: closed. No buffer is ever sized
//     after what a client announces;
//   - RequestTimeoutMs: a request (line, header and body) must arrive within this
//     time of the connection becoming ready for it, and an answer must make
//     progress within it; otherwise the connection is closed;
//   - MaxClients: connections beyond it are answered 503 and closed;
//   - documents never leave DocDir (HttpOpenDocument).
// Every answer ends the connection: the connection is closed once the answer is
// out, "Connection: Keep-Alive" or not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/wsocket_server.h"
#include "web/http_request.h"

namespace talvik {

enum THttpGetFlag { hgSendDoc, hgSendStream, hgWillSendMySelf, hg404, hgAcceptData };
enum THttpConnectionState { hcRequest, hcHeader, hcPostedData };
enum THttpSendType { httpSendHead, httpSendDoc };

// What an answer is read from, one block at a time.
class THttpStream {
 public:
  virtual ~THttpStream() = default;
  // Up to Len bytes into Buffer; 0 at the end (or on a read error).
  virtual int Read(char* Buffer, int Len) = 0;
  virtual void SeekToEnd() = 0;
};

// An answer built in memory: write header and body, Rewind, hand it to DocStream.
class THttpMemoryStream : public THttpStream {
 public:
  void Write(const std::string& Data) { data_ += Data; }
  void Rewind() { pos_ = 0; }
  int Read(char* Buffer, int Len) override;
  void SeekToEnd() override { pos_ = data_.size(); }
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A file opened for reading; owns the descriptor.
class THttpFileStream : public THttpStream {
 public:
  explicit THttpFileStream(int Fd) : fd_(Fd) {}
  ~THttpFileStream() override;
  THttpFileStream(const THttpFileStream&) = delete;
  THttpFileStream& operator=(const THttpFileStream&) = delete;
  int Read(char* Buffer, int Len) override;
  void SeekToEnd() override;

 private:
  int fd_;
};

class THttpServer;

class THttpConnection : public TWSocketClient {
 public:
  using TDocumentEvent = std::function<void(THttpConnection* Sender, THttpGetFlag& Flags)>;
  using TPostedDataEvent = std::function<void(THttpConnection* Sender, uint16_t Error)>;

  // Bytes of file or stream handed to the socket per send completion: one block
  // is queued at a time. The first block of an answer is small (most answers are
  // a page); each block the stream fills doubles the next, up to kDocBlockSize.
  static constexpr int kDocFirstBlockSize = 32768;
  static constexpr int kDocBlockSize = 256 * 1024;

  explicit THttpConnection(TEventLoop& Loop);
  ~THttpConnection() override;

  // ---- the request
  std::string Method;                      // upper case
  std::string Version;                     // upper case, "HTTP/1.0" when the request line has none
  std::string Path;                        // without the query
  std::string Params;                      // after the first "?", not decoded
  std::vector<std::string> RequestHeader;  // every header line, in order, without line end
  THttpConnectionState ConnectionState() const { return state_; }
  std::string DocDir;
  std::string DefaultDoc;
  std::string Document;  // the file Path names (see HttpDocumentName)
  std::unique_ptr<THttpStream> DocStream;
  double LastModified = 0;  // days since 1899-12-30 (UTC), 0 when none
  std::string AnswerContentType;
  int32_t RequestContentLength = 0;
  std::string RequestContentType, RequestAccept, RequestReferer, RequestAcceptLanguage, RequestAcceptEncoding,
      RequestUserAgent, RequestHost, RequestConnection;
  bool AcceptPostedData = false;

  // ---- limits (copied from the server when the connection is made)
  int32_t MaxBodySize = kHttpMaxBody;
  int RequestTimeoutMs = 30000;

  // ---- events (bound to the server's triggers when the connection is made)
  TDocumentEvent OnGetDocument;
  TDocumentEvent OnHeadDocument;
  TDocumentEvent OnPostDocument;
  TPostedDataEvent OnPostedData;

  virtual void TriggerGetDocument(THttpGetFlag& Flags);
  virtual void TriggerHeadDocument(THttpGetFlag& Flags);
  virtual void TriggerPostDocument(THttpGetFlag& Flags);
  // The handler has read the whole body: line mode again.
  virtual void PostedDataReceived();

  // The 404 page naming Path; the caller closes (CloseDelayed).
  void Answer404();
  // Header (and with httpSendDoc the content) of Document; 404 and close when it
  // cannot be opened inside DocDir.
  void SendDocument(THttpSendType SendType);
  // Sends DocStream block by block; closes when there is none.
  void SendStream();

  int Receive(void* Buffer, int BufferSize) override;
  // Set up by the server once the connection is adopted.
  void StartHttp();

 protected:
  void TriggerDataSent(uint16_t Error) override;
  // After a time-out the close is a reset (see ArmTimer).
  void InternalClose(bool bShut, uint16_t Error) override;

 private:
  void ConnectionDataAvailable(uint16_t Error);
  void ProcessRequest();
  void ProcessGetOrHead(bool Head);
  void ProcessPost();
  void PumpStream();
  void RequestDone();
  // Answers an error status with a short page and closes; further input is dropped.
  void Refuse(int Status, const char* Reason);
  void LineTooLong(bool& ClearData);
  void ArmTimer();
  void CancelTimer();
  std::string AnswerVersion() const;
  void DiscardInput();

  THttpConnectionState state_ = hcRequest;
  THttpRequestFields fields_;
  std::vector<char> block_;
  int block_size_ = 0;  // size of the next read from DocStream
  bool pumping_ = false;
  bool refused_ = false;
  bool reset_on_close_ = false;
  int32_t head_bytes_ = 0;
  int32_t header_lines_ = 0;
  int64_t body_received_ = 0;
  TEventLoop::TTimerId timer_ = 0;
};

class THttpServer {
 public:
  using TNotifyEvent = std::function<void(THttpServer* Sender)>;
  using TClientEvent = std::function<void(THttpServer* Sender, THttpConnection* Client, uint16_t Error)>;
  using TDocumentEvent =
      std::function<void(THttpServer* Sender, THttpConnection* Client, THttpGetFlag& Flags)>;
  using TClientClass = std::function<std::unique_ptr<THttpConnection>(TEventLoop& Loop)>;

  explicit THttpServer(TEventLoop& Loop);
  virtual ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  std::string Name = "HttpServer1";
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& Value);  // while listening: stop listening and start again
  const std::string& Addr() const { return addr_; }
  void SetAddr(const std::string& Value);
  TClientClass ClientClass;  // empty: THttpConnection
  std::string DocDir = "c:\\wwwroot";
  std::string DefaultDoc = "index.html";
  TSocketLingerOnOff LingerOnOff = wsLingerNoSet;
  int LingerTimeout = 0;
  // Limits handed to every connection; MaxClients 0 or less means no limit.
  int32_t MaxClients = 1000;
  int32_t MaxBodySize = kHttpMaxBody;
  int RequestTimeoutMs = 30000;

  TNotifyEvent OnServerStarted;
  TNotifyEvent OnServerStopped;
  TClientEvent OnClientConnect;
  TClientEvent OnClientDisconnect;
  TDocumentEvent OnGetDocument;
  TDocumentEvent OnHeadDocument;
  TDocumentEvent OnPostDocument;
  TClientEvent OnPostedData;

  virtual void Start();
  virtual void Stop();
  int ClientCount() const;
  THttpConnection* Client(int Index) const;
  // The listening socket (its GetXPort tells the port chosen for "0").
  TWSocketServer& WSocketServer() { return *srv_; }

 protected:
  virtual void TriggerServerStarted();
  virtual void TriggerServerStopped();
  virtual void TriggerClientConnect(THttpConnection* Client, uint16_t Error);
  virtual void TriggerClientDisconnect(THttpConnection* Client, uint16_t Error);
  virtual void TriggerGetDocument(THttpConnection* Client, THttpGetFlag& Flags);
  virtual void TriggerHeadDocument(THttpConnection* Client, THttpGetFlag& Flags);
  virtual void TriggerPostDocument(THttpConnection* Client, THttpGetFlag& Flags);
  virtual void TriggerPostedData(THttpConnection* Client, uint16_t Error);

 private:
  void Restart();

  TEventLoop& loop_;
  std::unique_ptr<TWSocketServer> srv_;
  std::string port_ = "80";
  std::string addr_ = "0.0.0.0";
};

}  // namespace talvik

// The asynchronous TCP (and UDP) socket every protocol component runs on.
//
// Class chain, each layer derived from the one before:
//   TCustomWSocket       handle, states, resolution, connect/listen/accept, the
//                        receive loop, the send queue, close, name lookups;
//   TCustomSocksWSocket  SOCKS 4, 4A and 5 tunnelling of outgoing connections
//                        (transparent while no proxy is set);
//   TCustomSslWSocket    TLS on top of the (tunnelled) connection, client side
//                        (transparent while TLS is off);
//   TCustomLineWSocket   line mode: received bytes handed out one line at a time;
//   TCustomSyncWSocket   WaitUntilReady/Synchronize: pump the loop until a flag;
//   TWSocket             the one the application uses.
//
// Contract for users:
//   - Every operation is called on the loop's thread. Operations return at once;
//     outcomes arrive as events (std::function members, may be empty) run from the
//     event loop: Connect -> OnSessionConnected (then OnDataAvailable...,
//     OnSessionClosed once per connection); Send -> OnSendData per send call and
//     OnDataSent when the queue is empty, never inside Send itself; DnsLookup ->
//     OnDnsLookupDone (before DnsLookup returns for a dotted address).
//   - Error parameters are 16-bit codes in the Windows Sockets numbering (10061
//     connection refused, 11001 host not found, ...; see WSocketErrorDesc).
//   - A failing operation calls OnError when it is set (read LastError there) and
//     otherwise throws ESocketException with the texts given below.
//   - An exception escaping a handler run from the loop goes to OnBgException; the
//     socket is aborted unless the handler clears CanClose. The loop goes on.
//   - Never destroy a socket inside one of its own handlers: call Release(), which
//     deletes the object (it must come from `new` and be owned by nobody else)
//     from a later turn of the loop. Destroying a socket fires no OnSessionClosed.
//   - Flush, WaitForClose, MessagePump and WaitUntilReady pump the loop, so other
//     handlers (this socket's too) run inside them; each ends, touching nothing,
//     when the socket itself is freed meanwhile (a server's client whose peer left).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/event_loop.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_method_st;

namespace talvik {

using TSocket = int;
constexpr TSocket INVALID_SOCKET = -1;

// Error codes (Windows Sockets numbering) used across the program.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAENOTEMPTY = 10066,
  WSAEPROCLIM = 10067,
  WSAEUSERS = 10068,
  WSAEDQUOT = 10069,
  WSAESTALE = 10070,
  WSAEREMOTE = 10071,
  WSASYSNOTREADY = 10091,
  WSAVERNOTSUPPORTED = 10092,
  WSANOTINITIALISED = 10093,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
  // Returned by WaitUntilReady on time-out, when the loop is terminating or when
  // the socket was freed during the wait.
  WSA_WAIT_TIMEOUT_CODE = 12001,
};

enum TSocketState {
  wsInvalidState,
  wsOpened,
  wsBound,
  wsConnecting,
  wsConnected,
  wsAccepting,
  wsListening,
  wsClosed
};
enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum TWSocketOption : uint32_t { wsoNoReceiveLoop = 1u << 0 };
using TWSocketOptions = uint32_t;  // set of TWSocketOption bits

class ESocketException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text of an error code; "Not a WinSock error" for unknown codes.
std::string WSocketErrorDesc(int Code);
// Maps a platform error onto the Windows Sockets numbering: a positive value is an
// errno, a negative one a getaddrinfo/getnameinfo result (EAI_*); 0 stays 0.
// Unknown values map to WSAEINVAL.
int WSocketErrorCode(int PlatformError);

// IPv4 address of a dotted address or host name, in network order. Names are
// looked up synchronously. Throws ESocketException.
uint32_t WSocketResolveHost(const std::string& Text);
// Port number (host order) of a decimal port or a service name. Throws.
uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto);
// Protocol number of a decimal number or protocol name ("tcp" 6, "udp" 17). Throws.
int WSocketResolveProto(const std::string& Proto);
bool WSocketIsDottedIP(const std::string& Text);
// This machine's host name (at most 64 bytes). Throws "Winsock.GetHostName failed".
std::string LocalHostName();

// One chunk of the send queue.
class TBuffer {
 public:
  explicit TBuffer(int BufSize);
  int Write(const void* Data, int Len);  // copies what fits; returns the count
  const char* Peek(int& Len) const;      // first unread byte and unread count
  void Remove(int Len);                  // consumes; resets when all is read
  int BufSize() const { return static_cast<int>(buf_.size()); }
  int WrCount() const { return wr_; }
  int RdCount() const { return rd_; }

 private:
  std::vector<char> buf_;
  int wr_ = 0;
  int rd_ = 0;
};

class TCustomWSocket {
 public:
  using TChangeStateEvent =
      std::function<void(TCustomWSocket* Sender, TSocketState OldState, TSocketState NewState)>;
  using TSessionEvent = std::function<void(TCustomWSocket* Sender, uint16_t Error)>;
  using TSendDataEvent = std::function<void(TCustomWSocket* Sender, int32_t BytesSent)>;
  using TNotifyEvent = std::function<void(TCustomWSocket* Sender)>;
  using TBgExceptionEvent =
      std::function<void(TCustomWSocket* Sender, const std::exception& E, bool& CanClose)>;

  // Send queue chunks: at least kSendChunkSize bytes, a larger block whole up to
  // kMaxChunkSize. One send call takes up to kMaxSendIov chunks.
  static constexpr int kSendChunkSize = 16384;
  static constexpr int kMaxChunkSize = 1 << 20;
  static constexpr int kMaxSendIov = 64;
  static constexpr int kDatagramChunkSize = 1460;
  // Share of one loop turn for reading a socket: after this many bytes or
  // milliseconds the rest waits for the next readiness report.
  static constexpr uint32_t kTurnByteBudget = 4u << 20;
  static constexpr int64_t kTurnTimeBudgetMs = 10;

  explicit TCustomWSocket(TEventLoop& Loop);
  virtual ~TCustomWSocket();
  TCustomWSocket(const TCustomWSocket&) = delete;
  TCustomWSocket& operator=(const TCustomWSocket&) = delete;

  TEventLoop& Loop() const { return loop_; }
  std::string Name;  // component name (the server names its clients after itself)

  // ---- properties
  const std::string& Addr() const { return addr_; }
  void SetAddr(const std::string& Value);
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& Value) { SetRemotePort(Value); }
  const std::string& Proto() const { return proto_; }
  const std::string& LocalAddr() const { return local_addr_; }
  void SetLocalAddr(const std::string& Value);
  const std::string& LocalPort() const { return local_port_; }
  void SetLocalPort(const std::string& Value);
  std::string PeerAddr() { return GetPeerAddr(); }
  std::string PeerPort() { return GetPeerPort(); }
  const std::string& DnsResult() const { return dns_result_; }
  const std::vector<std::string>& DnsResultList() const { return dns_result_list_; }
  TSocketState State() const { return state_; }
  int32_t ReadCount() const { return read_count_; }
  int32_t RcvdCount() { return GetRcvdCount(); }
  int32_t LastError() const { return last_error_; }
  TSocket HSocket() const { return hsocket_; }
  bool AllSent() const { return all_sent_; }
  bool MultiThreaded = false;
  TWSocketOptions ComponentOptions = 0;
  TSocketSendFlags SendFlags() const;
  void SetSendFlags(TSocketSendFlags Value);
  TSocketLingerOnOff LingerOnOff = wsLingerOn;
  int LingerTimeout = 0;  // seconds

  // ---- events
  TChangeStateEvent OnChangeState;
  TSessionEvent OnDnsLookupDone;
  TSessionEvent OnSessionConnected;
  TSessionEvent OnSessionAvailable;
  TSessionEvent OnDataAvailable;
  TSendDataEvent OnSendData;
  TSessionEvent OnDataSent;
  TSessionEvent OnSessionClosed;
  TNotifyEvent OnError;
  TBgExceptionEvent OnBgException;

  // ---- operations
  virtual void SetRemotePort(const std::string& Value);
  virtual void SetProto(const std::string& Value);
  virtual int32_t GetRcvdCount();
  virtual void RaiseException(const std::string& Msg);
  void RaiseExceptionFmt(const char* Fmt, ...) __attribute__((format(printf, 2, 3)));
  virtual void HandleBackGroundException(const std::exception& E);
  virtual bool TriggerDataAvailable(uint16_t Error);
  virtual void TriggerSessionAvailable(uint16_t Error);
  virtual void TriggerSessionConnected(uint16_t Error);
  virtual void TriggerSessionClosed(uint16_t Error);
  virtual void TriggerDataSent(uint16_t Error);
  virtual void TriggerChangeState(TSocketState OldState, TSocketState NewState);
  virtual void TriggerDnsLookupDone(uint16_t Error);
  virtual void TriggerError();
  virtual int DoRecv(void* Buffer, int BufferSize, int Flags);
  virtual int DoRecvFrom(void* Buffer, int BufferSize, int Flags, sockaddr_in& From);
  virtual void Connect();
  virtual void Close();
  virtual void CloseDelayed();
  virtual void Release();
  virtual void Abort();
  virtual void Flush();
  virtual void WaitForClose();
  virtual void Listen();
  virtual TSocket Accept();
  virtual int Receive(void* Buffer, int BufferSize);
  virtual std::string ReceiveStr();
  virtual int ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From);
  virtual int32_t Send(const void* Data, int Len);
  virtual int SendTo(const sockaddr_in& Dest, const void* Data, int Len);
  virtual int32_t SendStr(const std::string& Str);
  virtual void DnsLookup(const std::string& HostName);
  virtual void ReverseDnsLookup(const std::string& HostAddr);
  virtual void CancelDnsLookup();
  virtual std::string GetPeerAddr();
  virtual std::string GetPeerPort();
  virtual int GetPeerName(sockaddr_in& SockAddr);
  virtual std::string GetXPort();
  virtual std::string GetXAddr();
  virtual int GetSockName(sockaddr_in& SockAddr);
  virtual void Dup(TSocket NewHandle);
  virtual void Shutdown(int How);  // SHUT_RD, SHUT_WR or SHUT_RDWR
  virtual void Pause();
  virtual void Resume();
  virtual void MessagePump();

  void PutDataInSendBuffer(const void* Data, int Len);
  void PutStringInSendBuffer(const std::string& Str);
  int BufferedByteCount() const;  // bytes in the send queue not yet handed out

 protected:
  virtual void AssignDefaultValue();
  virtual void InternalClose(bool bShut, uint16_t Error);
  virtual void BindSocket();
  virtual int RealSend(const void* Data, int Len);
  // The notification dispatcher: one readiness report of the handle, with the
  // error pending on it. Runs the steps connect, read, write, accept, close.
  virtual void ProcessNotification(uint32_t Events, uint16_t Error);
  // Runs fn as the dispatcher does: exceptions go to HandleBackGroundException.
  void RunGuarded(const std::function<void()>& fn);

  void ChangeState(TSocketState NewState);
  void SocketError(const std::string& Func);            // code from errno
  void SocketError(const std::string& Func, int Code);  // code already mapped
  // Sends what is queued. Extra (a stream socket's caller's bytes, to go after
  // the queue) joins the first send call straight from the caller's memory; what
  // the kernel does not take of it is copied into the queue.
  void TryToSend(const char* Extra = nullptr, int ExtraLen = 0);
  // Sends the stream queue, then Extra, with one call (a vector of chunks); bytes
  // taken or -1.
  virtual int RealSendQueue(const char* Extra, int ExtraLen);
  // Removes Count sent bytes from the front of the queue.
  void ConsumeSent(int Count);
  // Whether more input waits to be read: the kernel's count in this layer; a
  // layer that buffers decoded bytes of its own adds them.
  virtual bool InputWaiting();
  // Bytes a layer holds already decoded, which no readiness report announces.
  virtual bool LayerBuffered() const { return false; }
  void DeleteBufferedData();
  // Bounded: stop after this turn's share of bytes or time (see kTurnByteBudget).
  void ReceiveLoop(uint16_t Error, TWSocketOptions Options, bool Bounded);
  void RequestNotifications(uint32_t Mask);
  void UpdateWatchMask();
  void SetLingerOption();
  void PostToSelf(std::function<void()> fn);  // deferred call guarded by this object
  // Deferred call that runs (guarded as the dispatcher runs handlers) only while
  // the connection of the moment of posting is still the current one.
  void PostForConnection(std::function<void()> fn);
  // The synthetic writable notification: sends what is queued, then OnDataSent.
  void PostWritable();
  bool Destroying() const { return destroying_; }
  bool CloseInvoked() const { return close_invoked_; }
  int32_t NetworkRcvdCount();  // bytes waiting in the kernel, -1 on failure

  TEventLoop& loop_;
  TLoopGuard guard_;
  TSocket hsocket_ = INVALID_SOCKET;
  TSocketState state_ = wsClosed;
  std::string addr_, port_, proto_ = "tcp", local_addr_ = "0.0.0.0", local_port_ = "0";
  bool addr_assigned_ = false, port_assigned_ = false, proto_assigned_ = true, local_port_assigned_ = false;
  bool addr_resolved_ = false, port_resolved_ = false, proto_resolved_ = false, local_port_resolved_ = false;
  sockaddr_in sin_{};  // resolved peer endpoint
  uint16_t local_port_num_ = 0;
  int proto_num_ = 6;
  int sock_type_ = 0;  // SOCK_STREAM or SOCK_DGRAM
  uint32_t mask_ = 0;  // notification set last requested (evRead|evWrite|accept flag)
  bool listening_ = false;
  bool paused_ = false;
  bool close_invoked_ = false;
  bool all_sent_ = true;
  bool destroying_ = false;
  bool last_read_short_ = false;     // the last recv got less than it asked for
  bool layer_wants_write_ = false;   // a layer above asks for the writable report itself
  uint64_t receive_posted_for_ = 0;  // connection for which a receive loop is posted
  int send_flags_ = 0;
  std::list<std::unique_ptr<TBuffer>> buf_list_;
  TEventLoop::TLookupId dns_id_ = 0;
  std::string dns_result_;
  std::vector<std::string> dns_result_list_;
  int32_t read_count_ = 0;
  int32_t last_error_ = 0;
  bool terminated_ = false;
  bool watching_ = false;
  uint64_t connection_ = 0;  // counts the handles created or adopted

 private:
  void OnReady(TSocket Handle, uint32_t Events);
  void ConnectFinished(uint16_t Error);
  void ResolveEndpoint(bool WithLocalPort);
  // Resolves the endpoint, discards the send queue and creates the handle;
  // reports Func when the handle cannot be created.
  bool OpenHandle(bool WithLocalPort, const char* Func);
  // Cancels a pending lookup without reporting it and clears the results.
  void DropLookup();
  // Starts a lookup by name or by address; Store keeps the results of a success
  // before OnDnsLookupDone fires.
  void StartLookup(bool ByName, const std::string& Text, std::function<void(std::vector<std::string>)> Store);
  bool PeerEndpoint(sockaddr_in& Addr, const char* Func);
  bool LocalEndpoint(sockaddr_in& Addr);
  bool ClosedForChange(const char* What);
  void SetEndpointText(const char* What, const std::string& Value, std::string& Field, bool& Assigned,
                       bool& Resolved);
  bool SetIntOption(int Level, int Option, int Value, const char* Func);
  bool Select(uint32_t Mask);
  bool BindLocal();
};

enum TSocksAuthentication { socksNoAuthentication, socksAuthenticateUsercode };
enum TSocksAuthState { socksAuthStart, socksAuthSuccess, socksAuthFailure, socksAuthNotRequired };
enum TSocksState { socksData, socksNegociateMethods, socksAuthenticate, socksConnect };

// SOCKS tunnelling of outgoing TCP connections (code in wsocket_socks.cpp).
//
// With SocksServer empty the layer is transparent. With it set, Connect goes to
// SocksServer:SocksPort instead of Addr:Port and negotiates SOCKS 5 (optionally
// with user/password), 4 or 4A; only then OnSessionConnected(0) reaches the user,
// so the layers above see an ordinary connection. Events of a connect through a
// proxy, in order: OnSocksConnected(Error) when the proxy's TCP connection is up or
// failed; OnSocksAuthState during SOCKS 5 user authentication; then either
// OnSessionConnected(0), with the bytes that came behind the proxy's reply handed
// out first by Receive, or OnSocksError(code, text), OnSessionConnected(code) and
// the close (OnSessionClosed(code)). Codes 20001..20016 are the layer's own (see
// wsocket_socks.cpp); a network failure while negotiating keeps its socket code.
// Closing restores SocksServer, SocksPort (empty) and SocksLevel ("5"): set them
// again before every Connect that is to use the proxy. Listen is refused while a
// proxy is set.
class TCustomSocksWSocket : public TCustomWSocket {
 public:
  using TSocksErrorEvent = std::function<void(TCustomWSocket* Sender, int32_t Error, const std::string& Msg)>;
  using TSocksAuthStateEvent = std::function<void(TCustomWSocket* Sender, TSocksAuthState AuthState)>;

  using TCustomWSocket::TCustomWSocket;

  const std::string& SocksServer() const { return socks_server_; }
  virtual void SetSocksServer(const std::string& Value);
  const std::string& SocksPort() const { return socks_port_; }
  virtual void SetSocksPort(const std::string& Value);
  const std::string& SocksLevel() const { return socks_level_; }
  void SetSocksLevel(const std::string& Value);
  std::string SocksUsercode;  // kept by close
  std::string SocksPassword;  // kept by close; never traced
  TSocksAuthentication SocksAuthentication = socksNoAuthentication;
  // What a SOCKS 5 proxy reported as the bound end of the tunnel (dotted IPv4,
  // IPv6 text or a name) and its port; empty until then.
  const std::string& SocksBoundAddr() const { return bound_addr_; }
  const std::string& SocksBoundPort() const { return bound_port_; }
  TSocksState SocksState() const { return socks_state_; }

  TSessionEvent OnSocksConnected;
  TSocksErrorEvent OnSocksError;
  TSocksAuthStateEvent OnSocksAuthState;

  // True while no SOCKS negotiation runs; line mode is active only then.
  virtual bool SocksTransparent() const { return socks_state_ == socksData; }

  void Connect() override;
  void Listen() override;
  int32_t GetRcvdCount() override;
  int DoRecv(void* Buffer, int BufferSize, int Flags) override;
  bool TriggerDataAvailable(uint16_t Error) override;
  void TriggerSessionConnected(uint16_t Error) override;
  void TriggerSessionClosed(uint16_t Error) override;
  void TriggerDataSent(uint16_t Error) override;

 protected:
  virtual void TriggerSocksConnected(uint16_t Error);
  virtual void TriggerSocksError(int32_t Error, const std::string& Msg);
  virtual void TriggerSocksAuthState(TSocksAuthState AuthState);
  void AssignDefaultValue() override;

 private:
  void SocksSend(const std::string& Bytes);
  void SocksSendGreeting();
  void SocksSendAuthentication();
  void SocksSendConnectRequest();
  // Evaluates what the buffer holds for the current step; returns false when the
  // step needs more bytes or the negotiation ended.
  bool SocksStep();
  void SocksConsume(size_t Count);
  void SocksSucceeded();
  void SocksFailed(int32_t Code, const std::string& Msg);

  std::string socks_server_, socks_port_, socks_level_ = "5";
  TSocksState socks_state_ = socksData;
  // Reply bytes collected during the negotiation. Sized for the longest reply a
  // proxy may send (SOCKS 5 with a 255-byte name) plus one read.
  static constexpr size_t kSocksBufSize = 512;
  static constexpr int kSocksReadSize = 127;
  char rcv_buf_[kSocksBufSize] = {};
  size_t rcv_cnt_ = 0;
  // Bytes behind the proxy's success reply, handed out before the network's.
  size_t held_pos_ = 0, held_cnt_ = 0;
  bool auth_offered_ = false;
  bool proxy_up_ = false;     // the TCP connection to the proxy is established
  uint16_t target_port_ = 0;  // host order
  uint32_t target_ipv4_ = 0;  // level 4: the target resolved locally (network order)
  std::string bound_addr_, bound_port_;
};

// ---------------------------------------------------------------- TLS
//
// Error codes of the TLS layer (reported like the SOCKS layer's, see below).
enum : int {
  WSATLS_HANDSHAKE = 20101,    // the handshake failed (TlsErrorText says why)
  WSATLS_CERTIFICATE = 20102,  // the server's certificate was not accepted
  WSATLS_PROTOCOL = 20103,     // a TLS failure after the handshake
  WSATLS_CLOSED = 20104,       // the peer closed during the handshake
};

// What the server's certificate says, for the decision to trust it and for a
// window that shows it. Times are UTC "YYYY-MM-DD HH:MM:SS".
struct TTlsCertInfo {
  std::string Subject, Issuer, NotBefore, NotAfter;
  std::string Sha256;      // fingerprint, upper-case hex pairs joined by ':'
  std::string Pem;         // the certificate itself
  std::string Host;        // the name (or address) it was checked against
  long VerifyCode = 0;     // 0: the chain and the host name verified
  std::string VerifyText;  // OpenSSL's reason when VerifyCode is not 0
  int ChainLength = 0;
};

// Settings shared by the TLS connections of one user (control and data
// connections): the trust store (the system's plus an optional PEM file of
// extra trusted certificates), TLS 1.2 as the lowest version, renegotiation
// refused. Made on first use; a context with a CA file that cannot be read
// reports that through every handshake that uses it.
class TTlsContext {
 public:
  explicit TTlsContext(std::string CaFile = "");
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;
  ssl_ctx_st* Ctx() const { return ctx_; }
  bio_method_st* BioMethod() const { return bio_method_; }
  // Empty, or why the context cannot be used.
  const std::string& Error() const { return error_; }
  const std::string& CaFile() const { return ca_file_; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
  bio_method_st* bio_method_ = nullptr;
  std::string ca_file_, error_;
};

// Client-side TLS (code in wsocket_tls.cpp). Transparent while TLS is off.
//
// Two ways in:
//   - TlsOnConnect set before Connect (or before Dup of an accepted handle
//     followed by StartTls): the handshake runs as soon as the connection (through
//     the proxy, if any) is up, and OnSessionConnected(0) reaches the user only
//     after it succeeded; a failure gives OnSessionConnected(code) and the close
//     (OnSessionClosed(code)), as a failed connect.
//   - StartTls on a connected socket (after "AUTH TLS"): OnTlsDone(0) once the
//     handshake succeeded, or OnTlsDone(code) followed by the close.
// Once up, Send, Receive and line mode carry plain text as before; Close sends
// the TLS close notification first, Abort does not. Bytes are read and written
// only from the loop's notifications: nothing blocks.
// The certificate is checked against the trust store of TlsContext and the host
// name TlsServerName (Addr when empty; also sent as SNI unless it is an
// address). OnTlsVerify, when set, sees every certificate with the outcome and
// decides (it may pump the loop; the socket waits meanwhile); without it only a
// verified certificate passes. TlsSessionData, when set, is offered for
// resumption (TLS 1.2 session id or ticket, TLS 1.3 ticket); TlsExportSession
// gives the session of an established connection for the next one.
// The TLS settings stay over a close. Codes: WSATLS_* above, TlsErrorText
// says why in words.
class TCustomSslWSocket : public TCustomSocksWSocket {
 public:
  using TTlsVerifyEvent = std::function<void(TCustomWSocket* Sender, const TTlsCertInfo& Cert, bool& Accept)>;

  using TCustomSocksWSocket::TCustomSocksWSocket;
  ~TCustomSslWSocket() override;

  bool TlsOnConnect = false;
  std::string TlsServerName;
  std::shared_ptr<TTlsContext> TlsContext;  // made with the system store when empty
  std::string TlsSessionData;               // DER of a session to resume; kept by close
  TTlsVerifyEvent OnTlsVerify;
  TSessionEvent OnTlsDone;

  // Starts the handshake on a connected socket. False (and OnTlsDone is not
  // raised) when the socket is not connected or TLS is already on.
  bool StartTls();
  bool TlsActive() const { return tls_state_ == tlsOn; }
  bool TlsHandshaking() const { return tls_state_ == tlsHandshake || tls_state_ == tlsVerify; }
  std::string TlsVersion() const;  // "TLSv1.3"; empty while TLS is off
  std::string TlsCipher() const;   // "TLS_AES_256_GCM_SHA384"
  bool TlsSessionReused() const;
  std::string TlsExportSession() const;  // DER; empty when there is none to resume
  const TTlsCertInfo& TlsPeerCert() const { return peer_cert_; }
  const std::string& TlsErrorText() const { return tls_error_text_; }

  bool SocksTransparent() const override;
  // With TLS on the bytes go into the queue and out through TLS at once, so a
  // command is on the wire before the call returns (a server may look at the
  // order of the control command and a data connection's handshake).
  int32_t Send(const void* Data, int Len) override;
  void Connect() override;
  void Dup(TSocket NewHandle) override;
  int32_t GetRcvdCount() override;
  int DoRecv(void* Buffer, int BufferSize, int Flags) override;
  bool TriggerDataAvailable(uint16_t Error) override;
  void TriggerSessionConnected(uint16_t Error) override;
  void Resume() override;
  void TriggerSessionClosed(uint16_t Error) override;

 protected:
  void InternalClose(bool bShut, uint16_t Error) override;
  void ProcessNotification(uint32_t Events, uint16_t Error) override;
  // With TLS on only the queue goes out here: the caller's bytes are queued
  // first (a TLS write that would block must be offered again from the same
  // bytes, which the queue keeps).
  int RealSendQueue(const char* Extra, int ExtraLen) override;
  bool InputWaiting() override;
  bool LayerBuffered() const override;
  virtual void TriggerTlsDone(uint16_t Error);

 private:
  enum TTlsState { tlsOff, tlsHandshake, tlsVerify, tlsOn };
  friend struct TTlsBio;
  bool BeginHandshake(bool FromConnect);
  void DriveHandshake();
  void HandshakeFinished();
  void TlsFailed(int Code, const std::string& Text);
  void FreeTls();

  ssl_st* ssl_ = nullptr;
  TTlsState tls_state_ = tlsOff;
  bool from_connect_ = false;
  bool fatal_posted_ = false;
  bool close_notify_rcvd_ = false;  // the peer ended the TLS stream in order
  TTlsCertInfo peer_cert_;
  std::string tls_error_text_;
};

class TCustomLineWSocket : public TCustomSslWSocket {
 public:
  using TLineLimitEvent = std::function<void(TCustomWSocket* Sender, int32_t RcvdLength, bool& ClearData)>;

  explicit TCustomLineWSocket(TEventLoop& Loop);
  ~TCustomLineWSocket() override;

  bool LineMode() const { return line_mode_; }
  virtual void SetLineMode(bool Value);
  std::string LineEnd = "\r\n";
  int32_t LineLimit = 65536;  // 0 or less: no limit
  bool LineEcho = false;
  bool LineEdit = false;
  TLineLimitEvent OnLineLimitExceeded;

  int32_t GetRcvdCount() override;
  bool TriggerDataAvailable(uint16_t Error) override;
  void TriggerSessionClosed(uint16_t Error) override;
  int DoRecv(void* Buffer, int BufferSize, int Flags) override;
  // Also hands out the lines that were held in the line buffer while paused.
  void Resume() override;
  virtual void TriggerLineLimitExceeded(int32_t Cnt, bool& ClearData);
  // Line editor over buf_[from, held_): backspace, tab; returns the first
  // position the editing touched, or -1 when nothing was edited.
  virtual int EditLine(size_t From);

  int32_t LineBufferCount() const { return static_cast<int32_t>(held_); }

 protected:
  void AssignDefaultValue() override;
  // Searches the held bytes for complete lines and hands them out; Fresh runs the
  // line editor/echo over the bytes behind OldHeld first.
  void LineDelivery(size_t OldHeld, bool Fresh);
  void RedeliverLater();
  void ClearLineBuffer();
  void ConsumeFront(size_t n);

  bool line_mode_ = false;
  std::vector<char> rcvd_;  // line buffer; rcvd_[begin_ + held_] is 0 when allocated
  size_t begin_ = 0;
  size_t held_ = 0;
  size_t line_length_ = 0;  // pending complete line (including LineEnd)
  bool line_received_ = false;
  bool redeliver_posted_ = false;
};

class TCustomSyncWSocket : public TCustomLineWSocket {
 public:
  using TCustomLineWSocket::TCustomLineWSocket;
  int Timeout = 0;  // milliseconds for WaitUntilReady, 0 = no limit
  // Pumps the loop until DoneFlag is true: 0, or 12001 on time-out or when the
  // loop is terminating.
  virtual int WaitUntilReady(bool& DoneFlag);
  virtual int Synchronize(const std::function<void()>& Proc, bool& DoneFlag);
};

class TWSocket : public TCustomSyncWSocket {
 public:
  using TCustomSyncWSocket::TCustomSyncWSocket;
};

}  // namespace talvik

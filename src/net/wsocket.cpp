/*
 * A non-blocking IPv4 TCP and UDP socket driven by an event loop, with a send queue made of
 * TBuffer chunks and callbacks for every event. Connect, Listen and Dup open or take over a
 * descriptor and register it with the loop. Readiness reports then go through OnReady to
 * ProcessNotification, which handles a finished connect, reading, writing, a waiting client and a
 * peer close, in that order. Any handler may close or reopen the socket, so the code compares
 * hsocket_ with a saved handle after each callback. connection_ is bumped per descriptor so that
 * posted calls meant for an earlier connection are dropped. Errors go to OnError when it is set
 * and are thrown otherwise.
 */
#include "net/wsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "net/wsocket_internal.h"

namespace talvik {

using namespace wsocket_internal;

namespace {

// Notification set bits (what the socket asked to hear about).
constexpr uint32_t kNRead = 1, kNWrite = 2, kNAccept = 4, kNConnect = 8, kNClose = 16;
// Notification sets: the connect set also asks for connect completion, the listen set drops it,
// and a socket taken over by Dup gets no accept bit. UpdateWatchMask turns these bits into the
// loop's evRead and evWrite.
constexpr uint32_t kConnectSet = kNRead | kNWrite | kNAccept | kNConnect | kNClose;
constexpr uint32_t kListenSet = kNRead | kNWrite | kNAccept | kNClose;
constexpr uint32_t kDupSet = kNRead | kNWrite | kNConnect | kNClose;

// Maps the current errno to the WSA-style codes this file compares against. It must run before any
// other call that may change errno.
int ErrnoCode() {
  return WSocketErrorCode(errno);
}

}  // namespace

// ====================================================================== TBuffer

TBuffer::TBuffer(int BufSize) : buf_(static_cast<size_t>(BufSize < 1 ? 1514 : BufSize)) {}

// Copies only what fits between wr_ and the end of the buffer and returns that count, which may be
// less than Len and is 0 for a negative Len. Example: a 1514-byte buffer with wr_ 1500 and Len 100
// takes 14 bytes. Space before rd_ is reused only after Remove has reset both indexes.
int TBuffer::Write(const void* Data, int Len) {
  int room = BufSize() - wr_;
  int n = std::min(room, std::max(Len, 0));
  if (n > 0) {
    std::memcpy(buf_.data() + wr_, Data, static_cast<size_t>(n));
    wr_ += n;
  }
  return n;
}

// Returns the unread bytes in place and copies nothing; Len is wr_ minus rd_.
const char* TBuffer::Peek(int& Len) const {
  Len = wr_ - rd_;
  return buf_.data() + rd_;
}

// Clamps to the unread count. Once everything is read, both indexes go back to 0, so the whole
// buffer can be written again. Example: rd_ 0, wr_ 100, Remove(150) advances by 100 and then
// resets.
void TBuffer::Remove(int Len) {
  rd_ += std::clamp(Len, 0, wr_ - rd_);
  if (rd_ >= wr_) rd_ = wr_ = 0;
}

// ====================================================================== TCustomWSocket

TCustomWSocket::TCustomWSocket(TEventLoop& Loop) : loop_(Loop) {
  // The qualified call runs this class's defaults; inside a constructor a derived override would
  // not run anyway.
  TCustomWSocket::AssignDefaultValue();
}

// Closes the descriptor directly instead of through InternalClose, so no state change or close
// callback reaches a handler during destruction. destroying_ also silences the paths that test it.
TCustomWSocket::~TCustomWSocket() {
  destroying_ = true;
  DropLookup();
  if (hsocket_ != INVALID_SOCKET) {
    loop_.Unwatch(hsocket_);
    ::close(hsocket_);
    hsocket_ = INVALID_SOCKET;
  }
}

// Resets per-connection state. Protocol "tcp" and local port "0" count as assigned; the remote
// address and port do not. All resolved flags are cleared, so the next Connect or Listen looks
// everything up again.
void TCustomWSocket::AssignDefaultValue() {
  hsocket_ = INVALID_SOCKET;
  state_ = wsClosed;
  addr_assigned_ = false;
  port_assigned_ = false;
  proto_ = "tcp";
  proto_assigned_ = true;
  local_addr_ = "0.0.0.0";
  local_port_ = "0";
  local_port_assigned_ = true;
  addr_resolved_ = port_resolved_ = proto_resolved_ = local_port_resolved_ = false;
  LingerOnOff = wsLingerOn;
  LingerTimeout = 0;
  mask_ = 0;
  watching_ = false;
  listening_ = false;
  paused_ = false;
  close_invoked_ = false;
  all_sent_ = true;
  read_count_ = 0;
}

// ---------------------------------------------------------------- properties

bool TCustomWSocket::ClosedForChange(const char* What) {
  // Endpoint properties change only while closed. RaiseException returns normally when OnError is
  // set, so callers act on the false result.
  if (state_ == wsClosed) return true;
  RaiseException(std::string("Cannot change ") + What + " if not closed");
  return false;
}

// Trims the value. The same value, already assigned, keeps its cached resolution. A blank value
// marks the property unassigned, and any change clears Resolved so that ResolveEndpoint looks it
// up again.
void TCustomWSocket::SetEndpointText(const char* What, const std::string& Value, std::string& Field,
                                     bool& Assigned, bool& Resolved) {
  if (!ClosedForChange(What)) return;
  std::string v = Trim(Value);
  if (Assigned && v == Field) return;
  Field = v;
  Assigned = !v.empty();
  Resolved = false;
}

void TCustomWSocket::SetAddr(const std::string& Value) {
  SetEndpointText("Addr", Value, addr_, addr_assigned_, addr_resolved_);
}

void TCustomWSocket::SetRemotePort(const std::string& Value) {
  SetEndpointText("Port", Value, port_, port_assigned_, port_resolved_);
}

void TCustomWSocket::SetProto(const std::string& Value) {
  SetEndpointText("Proto", Value, proto_, proto_assigned_, proto_resolved_);
}

// An empty value means any local address, 0.0.0.0. Only dotted IPv4 text is accepted, and it is
// stored as parsed and printed back by DottedText.
void TCustomWSocket::SetLocalAddr(const std::string& Value) {
  if (!ClosedForChange("LocalAddr")) return;
  std::string v = Trim(Value);
  if (v.empty()) v = "0.0.0.0";
  if (!WSocketIsDottedIP(v)) {
    RaiseException("SetLocalAddr(): Invalid IP address");
    return;
  }
  local_addr_ = DottedText(ParseDotted(v));
}

// An empty port is unassigned; ResolveEndpoint then uses "0" and the kernel picks the port.
void TCustomWSocket::SetLocalPort(const std::string& Value) {
  if (!ClosedForChange("LocalPort")) return;
  local_port_ = Trim(Value);
  local_port_assigned_ = !local_port_.empty();
  local_port_resolved_ = false;
}

// Only 0 and MSG_OOB are valid internal values; anything else is reported.
TSocketSendFlags TCustomWSocket::SendFlags() const {
  if (send_flags_ == 0) return wsSendNormal;
  if (send_flags_ == MSG_OOB) return wsSendUrgent;
  const_cast<TCustomWSocket*>(this)->RaiseException("Invalid internal SendFlags");
  return wsSendNormal;
}

void TCustomWSocket::SetSendFlags(TSocketSendFlags Value) {
  switch (Value) {
    case wsSendNormal:
      send_flags_ = 0;
      break;
    case wsSendUrgent:
      send_flags_ = MSG_OOB;
      break;
    default:
      RaiseException("Invalid SendFlags");
  }
}

// ---------------------------------------------------------------- error path

void TCustomWSocket::RaiseException(const std::string& Msg) {
  // With an OnError handler the message text is dropped and the handler runs, and the caller
  // continues. That is why every caller returns right after RaiseException. Without a handler an
  // ESocketException is thrown.
  if (OnError) {
    TriggerError();
    return;
  }
  throw ESocketException(Msg);
}

void TCustomWSocket::RaiseExceptionFmt(const char* Fmt, ...) {
  va_list ap;
  va_start(ap, Fmt);
  std::string s = Format(Fmt, ap);
  va_end(ap);
  RaiseException(s);
}

void TCustomWSocket::SocketError(const std::string& Func) {
  SocketError(Func, ErrnoCode());
}

// Builds the text "Error <code> in function <name>", a CRLF and the code's description. On a reset
// or not-connected error of a connected socket the handle is closed here directly: the state goes
// to wsClosed without OnSessionClosed. last_error_ is set before raising, so the handler can read
// it.
void TCustomWSocket::SocketError(const std::string& Func, int Code) {
  std::string text =
      "Error " + std::to_string(Code) + " in function " + Func + "\r\n" + WSocketErrorDesc(Code);
  if (Code == WSAEADDRINUSE) text += kPortInUseNotice;
  if ((Code == WSAECONNRESET || Code == WSAENOTCONN) && state_ == wsConnected && hsocket_ != INVALID_SOCKET) {
    loop_.Unwatch(hsocket_);
    ::close(hsocket_);
    hsocket_ = INVALID_SOCKET;
    watching_ = false;
    ChangeState(wsClosed);
  }
  last_error_ = Code;
  RaiseException(text);
}

// Keeps every exception from a callback, including ones not derived from std::exception, out of
// the event loop by handing it to HandleBackGroundException.
void TCustomWSocket::RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    HandleBackGroundException(e);
  } catch (...) {
    std::runtime_error e("unknown exception");
    HandleBackGroundException(e);
  }
}

// OnBgException may clear can_close to keep the socket open. Exceptions from the handler and from
// Abort are swallowed, so nothing escapes into the loop.
void TCustomWSocket::HandleBackGroundException(const std::exception& E) {
  bool can_close = true;
  if (OnBgException) {
    try {
      OnBgException(this, E, can_close);
    } catch (...) {
    }
  }
  if (can_close) {
    try {
      Abort();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- triggers

bool TCustomWSocket::TriggerDataAvailable(uint16_t Error) {
  // Reports whether a handler exists. Without one, ReceiveLoop reads and discards the data itself,
  // so unread bytes do not keep the socket readable forever.
  if (!OnDataAvailable) return false;
  OnDataAvailable(this, Error);
  return true;
}

void TCustomWSocket::TriggerSessionAvailable(uint16_t Error) {
  if (OnSessionAvailable) OnSessionAvailable(this, Error);
}

void TCustomWSocket::TriggerSessionConnected(uint16_t Error) {
  if (OnSessionConnected) OnSessionConnected(this, Error);
}

void TCustomWSocket::TriggerSessionClosed(uint16_t Error) {
  if (OnSessionClosed) OnSessionClosed(this, Error);
}

void TCustomWSocket::TriggerDataSent(uint16_t Error) {
  if (OnDataSent) OnDataSent(this, Error);
}

void TCustomWSocket::TriggerChangeState(TSocketState OldState, TSocketState NewState) {
  if (OnChangeState) OnChangeState(this, OldState, NewState);
}

void TCustomWSocket::TriggerDnsLookupDone(uint16_t Error) {
  if (OnDnsLookupDone) OnDnsLookupDone(this, Error);
}

void TCustomWSocket::TriggerError() {
  if (OnError) OnError(this);
}

// state_ is updated before the callback, so the handler sees the new state. It may close or
// reconnect, which is why callers recheck hsocket_ afterwards.
void TCustomWSocket::ChangeState(TSocketState NewState) {
  TSocketState old = state_;
  state_ = NewState;
  TriggerChangeState(old, NewState);
}

// ---------------------------------------------------------------- notifications

void TCustomWSocket::PostToSelf(std::function<void()> fn) {
  // Posts through the loop tied to guard_, the same guard whose token the waits below use to tell
  // whether this object still lives.
  loop_.Post(guard_, std::move(fn));
}

// Captures the connection number now. OpenHandle and Dup bump it, so a call posted for connection
// 3 does nothing once a new Connect has made it 4. The call runs under RunGuarded.
void TCustomWSocket::PostForConnection(std::function<void()> fn) {
  const uint64_t connection = connection_;
  PostToSelf([this, connection, fn = std::move(fn)] {
    if (connection_ == connection) RunGuarded(fn);
  });
}

// The deferred OnDataSent: it first sends whatever is still queued, then reports only if the queue
// is empty and TryToSend left the same handle open.
void TCustomWSocket::PostWritable() {
  PostForConnection([this] {
    if (hsocket_ == INVALID_SOCKET) return;
    const TSocket h = hsocket_;
    TryToSend();
    if (all_sent_ && hsocket_ == h) TriggerDataSent(0);
  });
}

// Stores the wanted set. UpdateWatchMask works out the loop mask and may throw std::system_error,
// which Select catches.
void TCustomWSocket::RequestNotifications(uint32_t Mask) {
  mask_ = Mask;
  UpdateWatchMask();
}

// Does nothing without a handle or before any set was requested, and uses mask 0 while paused. The
// first call registers with the loop and captures the handle, so OnReady can drop reports for a
// descriptor that has since been replaced. Example: a connected TCP socket with an empty queue
// watches evRead only; after a partial send it watches evRead and evWrite.
void TCustomWSocket::UpdateWatchMask() {
  if (hsocket_ == INVALID_SOCKET || mask_ == 0) return;
  uint32_t m = 0;
  if (!paused_) {
    if (mask_ & (kNRead | kNAccept | kNClose)) m |= evRead;
    if ((mask_ & kNConnect) && state_ == wsConnecting) m |= evWrite;
    // The poller reports readiness as long as it lasts, so "writable" is asked
    // for only while the queue holds bytes the network did not take yet.
    if ((mask_ & kNWrite) && !all_sent_) m |= evWrite;
    // A layer's need to write adds writable interest whatever the queue holds.
    if (layer_wants_write_) m |= evWrite;
  }
  if (!watching_) {
    TSocket h = hsocket_;
    loop_.Watch(h, m, [this, h](uint32_t events) { OnReady(h, events); });
    watching_ = true;
  } else {
    loop_.SetMask(hsocket_, m);
  }
}

// Drops reports while paused or for a handle that is no longer current. The pending socket error
// is read on error and during a connect, because a non-blocking connect reports its outcome only
// there. The converted code is passed to every trigger of this report.
void TCustomWSocket::OnReady(TSocket Handle, uint32_t Events) {
  if (paused_ || Handle != hsocket_) return;
  uint16_t err = 0;
  if ((Events & evError) || state_ == wsConnecting) {
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(Handle, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e != 0) {
      err = static_cast<uint16_t>(WSocketErrorCode(e));
    }
  }
  RunGuarded([&] { ProcessNotification(Events, err); });
}

// A failed connect still passes through wsConnected and OnSessionConnected with the error code,
// and is then closed unless the handler closed it already.
void TCustomWSocket::ConnectFinished(uint16_t Error) {
  if (state_ != wsConnected) {
    ChangeState(wsConnected);
    UpdateWatchMask();
    TriggerSessionConnected(Error);
  }
  if (Error != 0 && state_ != wsClosed) Close();
}

// h is saved so that each step can stop once a handler has closed or replaced the socket.
void TCustomWSocket::ProcessNotification(uint32_t Events, uint16_t Error) {
  const TSocket h = hsocket_;
  // 1. connect finished
  if (state_ == wsConnecting) {
    // While connecting, a writable, error or hangup report ends the connect. A report that is only
    // readable goes on to reading, and any other report is ignored.
    if (Events & (evWrite | evError | evHangup)) {
      ConnectFinished(Error);
      if (Error != 0 || hsocket_ != h) return;
    } else if (!(Events & evRead)) {
      return;
    }
  }
  // A hangup or error on a stream that is not listening counts as a peer close. Its reading is
  // then left to step 5, which drains without limits.
  const bool peer_closed = (Events & (evHangup | evError)) != 0 && !listening_ && sock_type_ == SOCK_STREAM;
  // 2. readable (a close report runs the same loop below)
  if ((Events & evRead) && !listening_ && !peer_closed) {
    // Data arriving before any connect report means the socket is connected.
    if (state_ != wsConnected) {
      ChangeState(wsConnected);
      TriggerSessionConnected(Error);
    }
    ReceiveLoop(Error, ComponentOptions, true);
    if (hsocket_ != h) return;
  }
  // 3. writable
  if ((Events & evWrite) && !all_sent_) {
    TryToSend();
    if (hsocket_ != h) return;
    if (all_sent_) TriggerDataSent(Error);
    if (hsocket_ != h) return;
  }
  // 4. client waiting
  if ((Events & evRead) && listening_) {
    TriggerSessionAvailable(Error);
    if (hsocket_ != h) return;
  }
  // 5. closed by the peer: deliver everything still buffered first
  if (peer_closed && state_ != wsConnecting) {
    // Unbounded, and with wsoNoReceiveLoop masked off, so every byte received before the close
    // reaches the handler before the close is reported.
    ReceiveLoop(0, ComponentOptions & ~static_cast<TWSocketOptions>(wsoNoReceiveLoop), false);
    // A handler that closed (and so already reported the close) or reconnected the
    // socket inside that loop leaves nothing to report for the old connection.
    if (hsocket_ != h) return;
    if (!close_invoked_) {
      close_invoked_ = true;
      TriggerSessionClosed(Error);
    }
    // Closes only if the handlers of this report left the socket open.
    if (state_ != wsClosed && hsocket_ == h) Close();
  }
}

// Bytes the kernel holds for reading, via FIONREAD. Returns -1 without a handle or on failure, and
// a failure also sets last_error_.
int32_t TCustomWSocket::NetworkRcvdCount() {
  if (hsocket_ == INVALID_SOCKET) return -1;
  int n = 0;
  if (ioctl(hsocket_, FIONREAD, &n) < 0) {
    last_error_ = ErrnoCode();
    return -1;
  }
  return n;
}

int32_t TCustomWSocket::GetRcvdCount() {
  return NetworkRcvdCount();
}

// Error is passed to each OnDataAvailable call. Each pass clears last_error_ and last_read_short_,
// so that the handler's Receive calls set them afresh.
void TCustomWSocket::ReceiveLoop(uint16_t Error, TWSocketOptions Options, bool Bounded) {
  // One readiness report reads until the socket is drained, but a bounded loop
  // leaves the rest for a later turn once it has taken its share of bytes or
  // time: the poller reports the socket again, and timers, posted calls and the
  // window get their turn in between.
  const int64_t started = TEventLoop::TickMs();
  const int32_t first_count = read_count_;
  for (;;) {
    last_error_ = 0;
    last_read_short_ = false;
    // Without a handler the data are read into a 1024-byte scratch buffer and discarded.
    // Would-block or end of stream ends the loop, and any other failure leaves last_error_ set for
    // the check below.
    if (!TriggerDataAvailable(Error)) {
      char junk[1024];
      int n = Receive(junk, sizeof junk);
      if (n < 0 && last_error_ == WSAEWOULDBLOCK) {
        last_error_ = 0;
        break;
      }
      if (n == 0) break;
    }
    // With wsoNoReceiveLoop the handler gets one call per report, and the poller reports again
    // while data remain.
    if (Options & wsoNoReceiveLoop) break;
    if (last_error_ != 0 || hsocket_ == INVALID_SOCKET || paused_) break;
    // A read that got less than it asked for drained the socket: no need to ask
    // the kernel how much is waiting.
    if (last_read_short_) break;
    // The bytes of this turn are counted from read_count_, which Receive raises, as it was at
    // entry.
    if (Bounded && (static_cast<uint32_t>(read_count_ - first_count) >= kTurnByteBudget ||
                    TEventLoop::TickMs() - started >= kTurnTimeBudgetMs)) {
      break;
    }
    // Stops when the kernel holds nothing, or when FIONREAD fails.
    if (!InputWaiting()) break;
  }
  // Bytes a layer decoded already are announced by no readiness report: a later
  // turn hands them out.
  if (hsocket_ != INVALID_SOCKET && !paused_ && receive_posted_for_ != connection_ && LayerBuffered()) {
    receive_posted_for_ = connection_;
    PostForConnection([this] {
      receive_posted_for_ = 0;
      if (hsocket_ != INVALID_SOCKET && !paused_ && state_ == wsConnected)
        ReceiveLoop(0, ComponentOptions, true);
    });
  }
}

bool TCustomWSocket::InputWaiting() {
  return NetworkRcvdCount() > 0;
}

// ---------------------------------------------------------------- receiving

int TCustomWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
  if (hsocket_ == INVALID_SOCKET) {
    last_error_ = WSAENOTCONN;
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(hsocket_, Buffer, static_cast<size_t>(std::max(BufferSize, 0)), Flags);
    if (n >= 0) {
      if (!(Flags & MSG_PEEK)) last_read_short_ = n < BufferSize;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    last_error_ = ErrnoCode();
    return -1;
  }
}

// From receives the sender's address; EINTR is retried as in DoRecv.
int TCustomWSocket::DoRecvFrom(void* Buffer, int BufferSize, int Flags, sockaddr_in& From) {
  if (hsocket_ == INVALID_SOCKET) {
    last_error_ = WSAENOTCONN;
    return -1;
  }
  for (;;) {
    socklen_t len = sizeof From;
    ssize_t n = ::recvfrom(hsocket_, Buffer, static_cast<size_t>(std::max(BufferSize, 0)), Flags,
                           reinterpret_cast<sockaddr*>(&From), &len);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    last_error_ = ErrnoCode();
    return -1;
  }
}

// Adds the bytes read to read_count_, which limits a bounded ReceiveLoop turn.
int TCustomWSocket::Receive(void* Buffer, int BufferSize) {
  int n = DoRecv(Buffer, BufferSize, 0);
  if (n > 0) read_count_ += n;
  return n;
}

// Sizes the string from FIONREAD, and asks for up to 255 bytes when that reports 0. Example: 10
// bytes waiting give a 10-byte string. Errors, end of stream and would-block all return an empty
// string.
std::string TCustomWSocket::ReceiveStr() {
  int32_t cnt = GetRcvdCount();
  if (cnt < 0) return {};
  if (cnt == 0) cnt = 255;
  std::string s(static_cast<size_t>(cnt), '\0');
  int n = Receive(s.data(), cnt);
  if (n < 1) return {};
  s.resize(static_cast<size_t>(n));
  return s;
}

int TCustomWSocket::ReceiveFrom(void* Buffer, int BufferSize, sockaddr_in& From) {
  int n = DoRecvFrom(Buffer, BufferSize, 0, From);
  if (n > 0) read_count_ += n;
  return n;
}

// ---------------------------------------------------------------- sending

void TCustomWSocket::PutDataInSendBuffer(const void* Data, int Len) {
  if (Len <= 0) return;
  const char* p = static_cast<const char*>(Data);
  int done = buf_list_.empty() ? 0 : buf_list_.back()->Write(p, Len);
  while (done < Len) {
    // A chunk holds at least kSendChunkSize bytes and takes a large block whole
    // (up to kMaxChunkSize), so a block costs one allocation and one copy.
    // Datagrams keep their historical split into Ethernet-sized pieces.
    const int size =
        sock_type_ == SOCK_DGRAM ? kDatagramChunkSize : std::clamp(Len - done, kSendChunkSize, kMaxChunkSize);
    buf_list_.push_back(std::make_unique<TBuffer>(size));
    done += buf_list_.back()->Write(p + done, Len - done);
  }
  all_sent_ = false;
}

void TCustomWSocket::PutStringInSendBuffer(const std::string& Str) {
  PutDataInSendBuffer(Str.data(), static_cast<int>(Str.size()));
}

// Sums the unread bytes of every chunk and caps the total at INT32_MAX.
int TCustomWSocket::BufferedByteCount() const {
  int64_t total = 0;
  for (const auto& b : buf_list_) total += b->WrCount() - b->RdCount();
  return static_cast<int>(std::min<int64_t>(total, INT32_MAX));
}

// Drops every unsent byte and marks the queue as fully sent.
void TCustomWSocket::DeleteBufferedData() {
  buf_list_.clear();
  all_sent_ = true;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
// Datagrams go to sin_, the resolved remote endpoint.
int TCustomWSocket::RealSend(const void* Data, int Len) {
  for (;;) {
    ssize_t n;
    if (sock_type_ == SOCK_DGRAM) {
      n = ::sendto(hsocket_, Data, static_cast<size_t>(Len), send_flags_ | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&sin_), sizeof sin_);
    } else {
      n = ::send(hsocket_, Data, static_cast<size_t>(Len), send_flags_ | MSG_NOSIGNAL);
    }
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    last_error_ = ErrnoCode();
    return -1;
  }
}

// Gathers at most kMaxSendIov non-empty chunks, plus the caller's bytes. The array has one spare
// slot for them. The count returned covers the chunks in order, then the extra bytes.
int TCustomWSocket::RealSendQueue(const char* Extra, int ExtraLen) {
  // One call hands the kernel as much of the queue as it takes.
  iovec iov[kMaxSendIov + 1];
  int count = 0;
  bool whole_queue = true;
  for (const auto& b : buf_list_) {
    if (count == kMaxSendIov) {
      whole_queue = false;
      break;
    }
    int len = 0;
    const char* p = b->Peek(len);
    if (len <= 0) continue;
    iov[count].iov_base = const_cast<char*>(p);
    iov[count].iov_len = static_cast<size_t>(len);
    ++count;
  }
  // The extra bytes may follow only the whole queue, or they would overtake it.
  if (Extra && ExtraLen > 0 && whole_queue) {
    iov[count].iov_base = const_cast<char*>(Extra);
    iov[count].iov_len = static_cast<size_t>(ExtraLen);
    ++count;
  }
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    const ssize_t n = ::sendmsg(hsocket_, &msg, send_flags_ | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(std::min<ssize_t>(n, INT32_MAX));
    if (errno == EINTR) continue;
    last_error_ = ErrnoCode();
    return -1;
  }
}

// Removes Count bytes from the front chunks in order. Emptied chunks are dropped, except the last
// one, which is kept for the next write. Example: chunks holding 10 and 20 unread bytes and Count
// 15 leave a single chunk with 15 unread.
void TCustomWSocket::ConsumeSent(int Count) {
  while (Count > 0 && !buf_list_.empty()) {
    TBuffer& b = *buf_list_.front();
    const int take = std::min(Count, b.WrCount() - b.RdCount());
    // A lone empty chunk with bytes still to remove would otherwise loop forever.
    if (take == 0 && buf_list_.size() == 1) break;
    b.Remove(take);
    Count -= take;
    if (b.WrCount() == 0 && buf_list_.size() > 1) buf_list_.pop_front();
  }
}

// Extra is caller memory sent behind the queue in the same call without copying it first. With no
// handle, or for a datagram socket, it is queued at once instead. The loop runs until the queue is
// empty, the kernel stops taking bytes, or an error occurs.
void TCustomWSocket::TryToSend(const char* Extra, int ExtraLen) {
  if (ExtraLen <= 0) Extra = nullptr;
  if (Extra && (hsocket_ == INVALID_SOCKET || sock_type_ == SOCK_DGRAM)) {
    PutDataInSendBuffer(Extra, ExtraLen);
    Extra = nullptr;
  }
  if (hsocket_ == INVALID_SOCKET || (buf_list_.empty() && !Extra)) return;
  const TSocket h = hsocket_;
  for (;;) {
    const int queued = BufferedByteCount();
    if (queued <= 0 && !Extra) {
      // Keep one (empty) chunk for the next write; drop the rest.
      while (buf_list_.size() > 1) buf_list_.pop_front();
      all_sent_ = true;
      break;
    }
    int n;
    // One chunk per datagram, so datagram boundaries follow the chunks; empty front chunks are
    // skipped.
    if (sock_type_ == SOCK_DGRAM) {
      int len = 0;
      const char* p = nullptr;
      while (!buf_list_.empty()) {
        p = buf_list_.front()->Peek(len);
        if (len > 0 || buf_list_.size() == 1) break;
        buf_list_.pop_front();
      }
      n = RealSend(p, len);
    } else {
      n = RealSendQueue(Extra, ExtraLen);
    }
    if (Extra) {
      // Whatever the kernel did not take of the caller's bytes is queued now,
      // behind the rest of the queue: the caller may reuse its memory.
      const int taken = std::clamp(n - queued, 0, ExtraLen);
      if (n > 0) ConsumeSent(std::min(n, queued));
      PutDataInSendBuffer(Extra + taken, ExtraLen - taken);
      Extra = nullptr;
      if (n > 0) {
        if (OnSendData) {
          OnSendData(this, n);
          if (hsocket_ != h) return;
        }
        // When the kernel took only part of Extra and bytes remain, its buffer is full. Otherwise
        // the next round finds the queue empty and marks it all sent.
        if (BufferedByteCount() > 0 && n - queued < ExtraLen) break;
        continue;
      }
    }
    if (n > 0) {
      ConsumeSent(n);
      if (OnSendData) {
        OnSendData(this, n);
        if (hsocket_ != h) return;
      }
      if (n < queued) {
        // The kernel took part of it: its buffer is full for now.
        if (BufferedByteCount() > 0) break;
      }
      continue;
    }
    // Nothing was taken: wait for a writable report.
    if (n == 0) break;
    int code = last_error_;
    // These errors mean the connection is gone. close_invoked_ is set first, so InternalClose does
    // not report the close; it is reported once, here, with the error code.
    if (code == WSAECONNRESET || code == WSAENOTSOCK || code == WSAENOTCONN || code == WSAEINVAL ||
        code == WSAECONNABORTED) {
      close_invoked_ = true;
      Close();
      TriggerSessionClosed(static_cast<uint16_t>(code));
      return;
    }
    // Kernel buffer full. all_sent_ is still false, so the mask update after the loop asks for
    // writable reports.
    if (code == WSAEWOULDBLOCK) break;
    // The mask is updated before the report, because the report may throw.
    UpdateWatchMask();
    SocketError("TryToSend failed", code);
    return;
  }
  // Turns writable interest on while bytes remain and off once the queue is drained.
  UpdateWatchMask();
}

// Returns Len whenever the socket is connected, whether the kernel took the bytes or they were
// queued. all_sent_ stays false unless TryToSend emptied the queue.
int32_t TCustomWSocket::Send(const void* Data, int Len) {
  if (state_ != wsConnected) {
    SocketError("Send", WSAENOTCONN);
    return -1;
  }
  if (Len <= 0) return 0;
  all_sent_ = false;
  TryToSend(static_cast<const char*>(Data), Len);
  // The data are already out: OnDataSent comes from the loop, not from here.
  if (all_sent_) PostWritable();
  return Len;
}

int32_t TCustomWSocket::SendStr(const std::string& Str) {
  if (Str.empty()) return 0;
  return Send(Str.data(), static_cast<int>(Str.size()));
}

// Bypasses the queue: one sendto to Dest, returning the bytes sent, or -1 with last_error_ set,
// including on would-block. A send failure raises nothing.
int TCustomWSocket::SendTo(const sockaddr_in& Dest, const void* Data, int Len) {
  if (hsocket_ == INVALID_SOCKET) {
    SocketError("SendTo", WSAENOTSOCK);
    return -1;
  }
  for (;;) {
    ssize_t n = ::sendto(hsocket_, Data, static_cast<size_t>(std::max(Len, 0)), send_flags_ | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&Dest), sizeof Dest);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    last_error_ = ErrnoCode();
    return -1;
  }
}

// ---------------------------------------------------------------- connect, listen, accept

void TCustomWSocket::ResolveEndpoint(bool WithLocalPort) {
  if (!proto_resolved_) {
    proto_num_ = WSocketResolveProto(proto_);
    sock_type_ = proto_num_ == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    proto_resolved_ = true;
  }
  if (!port_resolved_) {
    sin_.sin_port = htons(WSocketResolvePort(port_, proto_));
    port_resolved_ = true;
  }
  if (WithLocalPort && !local_port_resolved_) {
    local_port_num_ = WSocketResolvePort(local_port_.empty() ? "0" : local_port_, proto_);
    local_port_resolved_ = true;
  }
  if (!addr_resolved_) {
    sin_.sin_addr.s_addr = WSocketResolveHost(addr_);
    addr_resolved_ = true;
  }
  sin_.sin_family = AF_INET;
}

// A resolution failure goes through RaiseException. The queue is emptied and connection_ bumped,
// so calls posted for the previous descriptor are dropped.
bool TCustomWSocket::OpenHandle(bool WithLocalPort, const char* Func) {
  try {
    ResolveEndpoint(WithLocalPort);
  } catch (const ESocketException& e) {
    RaiseException(e.what());
    return false;
  }
  DeleteBufferedData();
  const int protocol = sock_type_ == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
  hsocket_ = ::socket(AF_INET, sock_type_ | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (hsocket_ < 0) {
    hsocket_ = INVALID_SOCKET;
    SocketError(Func);
    return false;
  }
  ++connection_;
  return true;
}

bool TCustomWSocket::SetIntOption(int Level, int Option, int Value, const char* Func) {
  if (setsockopt(hsocket_, Level, Option, &Value, sizeof Value) == 0) return true;
  SocketError(Func);
  return false;
}

// A stream gets SO_REUSEADDR, linger and keepalive, and is bound only when a local port or address
// was given. A datagram socket is always bound and counts as connected at once without connect();
// its sends go to sin_.
void TCustomWSocket::Connect() {
  if (hsocket_ != INVALID_SOCKET && state_ != wsClosed) {
    RaiseException("Connect: Socket already in use");
    return;
  }
  if (!port_assigned_) {
    RaiseException("Connect: No Port Specified");
    return;
  }
  if (!addr_assigned_) {
    RaiseException("Connect: No IP Address Specified");
    return;
  }
  if (!proto_assigned_) {
    RaiseException("Connect: No Protocol Specified");
    return;
  }
  if (!OpenHandle(true, "Connect (socket)")) return;
  const TSocket h = hsocket_;
  ChangeState(wsOpened);
  if (sock_type_ == SOCK_STREAM) {
    if (!SetIntOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)")) return;
    SetLingerOption();
    // A handler of a linger error may have closed or replaced the handle.
    if (hsocket_ != h) return;
    if (!SetIntOption(SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE)")) return;
    if (local_port_num_ != 0 || local_addr_ != "0.0.0.0") {
      if (!BindLocal()) return;
    }
  } else {
    if (!BindLocal()) return;
    if (sin_.sin_addr.s_addr == INADDR_BROADCAST) {
      if (!SetIntOption(SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)")) return;
    }
  }
  if (sock_type_ == SOCK_DGRAM) {
    if (!Select(kConnectSet)) return;
    ChangeState(wsConnected);
    TriggerSessionConnected(0);
    return;
  }
  int rc = ::connect(h, reinterpret_cast<const sockaddr*>(&sin_), sizeof sin_);
  int code = rc == 0 ? 0 : ErrnoCode();
  // A non-blocking connect normally reports in progress. An immediate success also goes through
  // wsConnecting, so OnSessionConnected always comes from a later writable report.
  if (rc == 0 || code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) {
    ChangeState(wsConnecting);
    Select(kConnectSet);
    return;
  }
  if (code == WSAECONNREFUSED || code == WSAETIMEDOUT || code == WSAENETUNREACH || code == WSAEHOSTUNREACH ||
      code == WSAECONNRESET) {
    // Reported at once by the kernel (loopback); users hear of it the same way
    // as of any other failed connect: OnSessionConnected from the loop.
    ChangeState(wsConnecting);
    if (!Select(kConnectSet)) return;
    PostForConnection([this, code] {
      if (state_ == wsConnecting) ConnectFinished(static_cast<uint16_t>(code));
    });
    return;
  }
  last_error_ = code;
  SocketError("Connect", code);
}

// A std::system_error from registering with the loop is reported through SocketError with the
// converted code; the return value tells whether registering worked.
bool TCustomWSocket::Select(uint32_t Mask) {
  try {
    RequestNotifications(Mask);
    return true;
  } catch (const std::system_error& e) {
    SocketError("WSAAsyncSelect", WSocketErrorCode(e.code().value()));
    return false;
  }
}

// BindSocket reports through RaiseExceptionFmt, which returns when OnError is set, so last_error_
// tells whether the bind worked.
bool TCustomWSocket::BindLocal() {
  last_error_ = 0;
  BindSocket();
  return last_error_ == 0;
}

// After binding, the port actually given is read back, so local_port_ shows the kernel's choice
// when "0" was asked for.
void TCustomWSocket::BindSocket() {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ParseDotted(local_addr_);
  local.sin_port = htons(local_port_num_);
  if (::bind(hsocket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    last_error_ = ErrnoCode();
    RaiseExceptionFmt("winsock.bind failed, error #%d", last_error_);
    return;
  }
  socklen_t len = sizeof local;
  if (::getsockname(hsocket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    last_error_ = ErrnoCode();
    RaiseExceptionFmt("winsock.getsockname failed, error #%d", last_error_);
    return;
  }
  local_port_ = std::to_string(ntohs(local.sin_port));
}

// wsLingerNoSet leaves the system default untouched. The timeout is cut to 16 bits.
void TCustomWSocket::SetLingerOption() {
  if (LingerOnOff == wsLingerNoSet) return;
  if (hsocket_ == INVALID_SOCKET) {
    RaiseException("Cannot set linger option at this time");
    return;
  }
  linger l{};
  l.l_onoff = LingerOnOff == wsLingerOn ? 1 : 0;
  l.l_linger = static_cast<uint16_t>(LingerTimeout);
  if (setsockopt(hsocket_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) SocketError("setsockopt(SO_LINGER)");
}

// Binds sin_, so the remote address and port properties serve as the address to listen on. A
// datagram socket skips listen(): it passes through wsListening to wsConnected and receives
// directly. A stream listens with a backlog of 5.
void TCustomWSocket::Listen() {
  if (!port_assigned_) {
    last_error_ = WSAEINVAL;
    RaiseException("listen: port not assigned");
    return;
  }
  if (!proto_assigned_) {
    last_error_ = WSAEINVAL;
    RaiseException("listen: protocol not assigned");
    return;
  }
  if (!addr_assigned_) {
    last_error_ = WSAEINVAL;
    RaiseException("listen: address not assigned");
    return;
  }
  if (!OpenHandle(false, "socket")) return;
  if (sock_type_ == SOCK_STREAM) {
    // Lets a restarted server take its port back from connections in TIME_WAIT;
    // on Linux it never lets two sockets listen on the same port.
    int one = 1;
    setsockopt(hsocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(hsocket_, reinterpret_cast<const sockaddr*>(&sin_), sizeof sin_) != 0) {
    int code = ErrnoCode();
    ::close(hsocket_);  // closed before reporting, so a throwing report leaks nothing
    hsocket_ = INVALID_SOCKET;
    SocketError("Bind", code);
    return;
  }
  const TSocket h = hsocket_;
  ChangeState(wsBound);
  // A handler of the wsBound change may have closed or replaced the socket.
  if (hsocket_ != h) return;
  if (sock_type_ == SOCK_DGRAM) {
    ChangeState(wsListening);
    ChangeState(wsConnected);
    if (!Select(kListenSet)) return;
    TriggerSessionConnected(0);
    return;
  }
  if (::listen(h, 5) != 0) {
    SocketError("Listen");
    return;
  }
  listening_ = true;
  ChangeState(wsListening);
  if (hsocket_ != h) return;
  try {
    RequestNotifications(kListenSet);
  } catch (const std::system_error& e) {
    SocketError("WSAASyncSelect", WSocketErrorCode(e.code().value()));
  }
}

// Returns a new non-blocking descriptor for another socket's Dup. Any failure, an empty backlog
// included, goes through SocketError.
TSocket TCustomWSocket::Accept() {
  if (state_ != wsListening) {
    SocketError("not a listening socket", WSAEINVAL);
    return INVALID_SOCKET;
  }
  for (;;) {
    int fd = ::accept4(hsocket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    SocketError("Accept");
    return INVALID_SOCKET;
  }
}

// Takes over a descriptor such as one from Accept. The current one is closed without
// OnSessionClosed, the per-connection flags are reset and connection_ is bumped. The new
// descriptor is made non-blocking, and its type comes from the kernel, staying a stream if the
// query fails.
void TCustomWSocket::Dup(TSocket NewHandle) {
  if (NewHandle <= 0 || NewHandle == INVALID_SOCKET) {
    SocketError("Dup", WSAEINVAL);
    return;
  }
  if (hsocket_ != INVALID_SOCKET && state_ != wsClosed) {
    loop_.Unwatch(hsocket_);
    watching_ = false;
    int rc = ::close(hsocket_);
    hsocket_ = INVALID_SOCKET;
    if (rc != 0) {
      SocketError("Dup (closesocket)");
      return;
    }
    ChangeState(wsClosed);
  }
  hsocket_ = NewHandle;
  ++connection_;
  watching_ = false;
  listening_ = false;
  paused_ = false;
  all_sent_ = true;
  close_invoked_ = false;
  int flags = fcntl(NewHandle, F_GETFL, 0);
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(NewHandle, F_SETFL, flags | O_NONBLOCK);
  int type = SOCK_STREAM;
  socklen_t len = sizeof type;
  if (getsockopt(NewHandle, SOL_SOCKET, SO_TYPE, &type, &len) == 0) sock_type_ = type;
  SetLingerOption();
  if (hsocket_ != NewHandle) return;
  if (!Select(kDupSet)) return;
  ChangeState(wsConnected);
}

// ---------------------------------------------------------------- closing

void TCustomWSocket::InternalClose(bool bShut, uint16_t Error) {
  if (hsocket_ == INVALID_SOCKET) {
    if (state_ != wsClosed) ChangeState(wsClosed);
    AssignDefaultValue();
    return;
  }
  // A handle in state wsClosed is left as it is.
  if (state_ == wsClosed) return;
  const TSocket h = hsocket_;
  if (bShut) ::shutdown(h, SHUT_WR);
  // An orderly close hands over what the kernel still holds: "linger on, 0
  // seconds" would turn the close into a reset and drop those bytes. Lingering
  // with a time would make close() wait, on Linux even for a non-blocking
  // socket, until the peer has taken everything or the time is up, and the
  // whole loop would wait with it (a peer that stops reading could hold the
  // program for that long at every close). Without lingering the kernel
  // delivers the rest by itself after close() has returned. The reset of a
  // close without shutdown ("on, 0") stays.
  linger l{};
  socklen_t len = sizeof l;
  if (sock_type_ == SOCK_STREAM && getsockopt(h, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff &&
      (bShut || l.l_linger > 0)) {
    l.l_onoff = 0;
    setsockopt(h, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // The descriptor leaves the loop before close() frees its number for reuse. The queue is
  // discarded after that.
  loop_.Unwatch(h);
  watching_ = false;
  ::close(h);  // on Linux the descriptor is gone whatever close returns
  hsocket_ = INVALID_SOCKET;
  buf_list_.clear();
  ChangeState(wsClosed);
  if (!destroying_ && !close_invoked_) {
    close_invoked_ = true;
    TriggerSessionClosed(Error);
  }
  // A handler may have started a new connection already; its state stays.
  if (hsocket_ == INVALID_SOCKET) AssignDefaultValue();
}

// An orderly close: shutdown first, error 0 in OnSessionClosed.
void TCustomWSocket::Close() {
  InternalClose(true, 0);
}

void TCustomWSocket::CloseDelayed() {
  // Meant for the connection of the moment: a later one is left alone.
  PostForConnection([this] { Close(); });
}

// The delete is posted, so it runs on a later loop turn and not inside a callback still on the
// stack.
void TCustomWSocket::Release() {
  PostToSelf([this] { delete this; });
}

// Cancels a lookup, which reports WSAEINTR, drops the queue and closes without shutdown.
// OnSessionClosed still fires if it has not been reported.
void TCustomWSocket::Abort() {
  CancelDnsLookup();
  DeleteBufferedData();
  if (hsocket_ != INVALID_SOCKET && state_ == wsConnected && sock_type_ == SOCK_STREAM) {
    // Lingering off: the close returns at once and the kernel ends the
    // connection in the background; our own queue is gone already.
    linger l{0, 0};
    setsockopt(hsocket_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  InternalClose(false, 0);
}

// Passes straight to shutdown: no state change, and its result is ignored.
void TCustomWSocket::Shutdown(int How) {
  if (hsocket_ != INVALID_SOCKET) ::shutdown(hsocket_, How);
}

// The waits below pump the loop, where this very object may be freed (a server
// frees its client once the peer has gone): they are built on WaitUntil, whose
// predicate runs only while the object lives, and touch nothing after a wait
// whose owner died.
void TCustomWSocket::Flush() {
  // drained_here is true only when this wait emptied the queue itself, not when it was already
  // empty or the socket closed; only then is OnDataSent posted. Any WaitUntil result other than
  // wrDone returns at once.
  bool drained_here = false;
  const auto done = [this, &drained_here] {
    if (hsocket_ == INVALID_SOCKET || all_sent_) return true;
    TryToSend();
    drained_here = hsocket_ != INVALID_SOCKET && all_sent_;
    return hsocket_ == INVALID_SOCKET || all_sent_;
  };
  if (loop_.WaitUntil(guard_.Token(), done) != TEventLoop::wrDone) return;
  // No writable notification is asked for any more: OnDataSent comes from the
  // loop as after a Send that went out at once.
  if (drained_here) PostWritable();
}

// Pumps the loop until there is no handle, the state is closed, FIONREAD fails, or a one-byte peek
// fails with an error other than EAGAIN or EINTR. Data waiting meanwhile are handed to
// OnDataAvailable.
void TCustomWSocket::WaitForClose() {
  const auto closed = [this] {
    if (hsocket_ == INVALID_SOCKET || state_ == wsClosed) return true;
    const int32_t waiting = NetworkRcvdCount();
    if (waiting < 0) return true;
    if (waiting > 0) {
      TriggerDataAvailable(0);
      if (hsocket_ == INVALID_SOCKET) return true;
    }
    char c;
    const ssize_t n = ::recv(hsocket_, &c, 1, MSG_PEEK);
    return n < 0 && errno != EAGAIN && errno != EINTR;
  };
  loop_.WaitUntil(guard_.Token(), closed);
}

// The descriptor stays registered with mask 0. OnReady also ignores reports while paused, and
// ReceiveLoop stops.
void TCustomWSocket::Pause() {
  paused_ = true;
  if (watching_) loop_.SetMask(hsocket_, 0);
}

// Recomputes the mask from the requested set, the connect state and the queue.
void TCustomWSocket::Resume() {
  paused_ = false;
  UpdateWatchMask();
}

// The loop reference and the liveness token are taken first, since a handler run by Pump may
// delete this object; terminated_ is written only if it still lives.
void TCustomWSocket::MessagePump() {
  TEventLoop& loop = loop_;
  const std::weak_ptr<void> alive = guard_.Token();
  loop.Pump(0);
  if (!alive.expired() && loop.Terminated()) terminated_ = true;
}

// ---------------------------------------------------------------- name lookups

void TCustomWSocket::DnsLookup(const std::string& HostName) {
  // An empty name raises and then reports WSAEINVAL, the report being reached only when raising
  // returned. A dotted address is answered at once. Any other name is looked up in the background,
  // and the first result becomes dns_result_.
  if (HostName.empty()) {
    RaiseException("DNS lookup: invalid host name.");
    TriggerDnsLookupDone(WSAEINVAL);
    return;
  }
  if (WSocketIsDottedIP(HostName)) {
    DropLookup();
    dns_result_ = DottedText(ParseDotted(HostName));
    TriggerDnsLookupDone(0);
    return;
  }
  StartLookup(true, HostName, [this](std::vector<std::string> results) {
    dns_result_list_ = std::move(results);
    if (!dns_result_list_.empty()) dns_result_ = dns_result_list_.front();
  });
}

// Names of 257 characters or more are refused. StartLookup clears the list first, so the answer
// becomes its only entry.
void TCustomWSocket::ReverseDnsLookup(const std::string& HostAddr) {
  if (HostAddr.empty() || HostAddr.size() >= 257) {
    RaiseException("ReverseDnsLookup: Invalid host name.");
    TriggerDnsLookupDone(WSAEINVAL);
    return;
  }
  StartLookup(false, HostAddr, [this](std::vector<std::string> results) {
    if (results.empty()) return;
    dns_result_ = results.front();
    dns_result_list_.push_back(results.front());
  });
}

// Cancels a pending lookup without OnDnsLookupDone and clears the results.
void TCustomWSocket::DropLookup() {
  if (dns_id_ != 0) {
    loop_.CancelLookup(dns_id_);
    dns_id_ = 0;
  }
  dns_result_.clear();
  dns_result_list_.clear();
}

// On completion dns_id_ is cleared before the callback, so a handler may start another lookup. A
// resolver error code is converted, and the callback runs under RunGuarded.
void TCustomWSocket::StartLookup(bool ByName, const std::string& Text,
                                 std::function<void(std::vector<std::string>)> Store) {
  DropLookup();
  auto done = [this, Store = std::move(Store)](int eai, std::vector<std::string> results) {
    dns_id_ = 0;
    if (eai == 0) Store(std::move(results));
    const uint16_t code = static_cast<uint16_t>(eai == 0 ? 0 : WSocketErrorCode(eai));
    RunGuarded([&] { TriggerDnsLookupDone(code); });
  };
  try {
    const std::string text = Trim(Text);
    dns_id_ = ByName ? loop_.LookupHost(text, std::move(done)) : loop_.LookupAddr(text, std::move(done));
  } catch (const std::system_error& e) {  // no thread for the resolver
    RaiseExceptionFmt("%s: can't start DNS lookup, error #%d", Text.c_str(),
                      WSocketErrorCode(e.code().value()));
  }
}

// Reports WSAEINTR unless destroying; earlier results are kept.
void TCustomWSocket::CancelDnsLookup() {
  if (dns_id_ == 0) return;
  loop_.CancelLookup(dns_id_);
  dns_id_ = 0;
  if (!destroying_) TriggerDnsLookupDone(WSAEINTR);
}

// ---------------------------------------------------------------- addresses

bool TCustomWSocket::PeerEndpoint(sockaddr_in& Addr, const char* Func) {
  if (state_ != wsConnected) return false;
  socklen_t len = sizeof Addr;
  if (::getpeername(hsocket_, reinterpret_cast<sockaddr*>(&Addr), &len) == 0) return true;
  SocketError(Func);
  return false;
}

// Returns "error" when there is no peer address; GetPeerPort does the same.
std::string TCustomWSocket::GetPeerAddr() {
  sockaddr_in a{};
  return PeerEndpoint(a, "GetPeerName") ? DottedText(a.sin_addr.s_addr) : "error";
}

std::string TCustomWSocket::GetPeerPort() {
  sockaddr_in a{};
  return PeerEndpoint(a, "GetPeerPort") ? std::to_string(ntohs(a.sin_port)) : "error";
}

// Raises nothing: -1 means not connected, or failure with last_error_ set.
int TCustomWSocket::GetPeerName(sockaddr_in& SockAddr) {
  if (state_ != wsConnected) return -1;
  socklen_t len = sizeof SockAddr;
  if (::getpeername(hsocket_, reinterpret_cast<sockaddr*>(&SockAddr), &len) != 0) {
    last_error_ = ErrnoCode();
    return -1;
  }
  return 0;
}

int TCustomWSocket::GetSockName(sockaddr_in& SockAddr) {
  if (hsocket_ == INVALID_SOCKET) return -1;
  socklen_t len = sizeof SockAddr;
  if (::getsockname(hsocket_, reinterpret_cast<sockaddr*>(&SockAddr), &len) != 0) {
    last_error_ = ErrnoCode();
    return -1;
  }
  return 0;
}

// Only a bound, connected or listening socket reports its local endpoint.
bool TCustomWSocket::LocalEndpoint(sockaddr_in& Addr) {
  if (state_ != wsBound && state_ != wsConnected && state_ != wsListening) return false;
  return GetSockName(Addr) == 0;
}

// The local address as dotted text, or "error"; GetXPort gives the port in the same way.
std::string TCustomWSocket::GetXAddr() {
  sockaddr_in a{};
  return LocalEndpoint(a) ? DottedText(a.sin_addr.s_addr) : "error";
}

std::string TCustomWSocket::GetXPort() {
  sockaddr_in a{};
  return LocalEndpoint(a) ? std::to_string(ntohs(a.sin_port)) : "error";
}

}  // namespace talvik

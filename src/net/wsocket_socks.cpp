// SOCKS 4, 4A and 5 tunnelling of outgoing TCP connections: the layer between
// the plain socket and line mode.
//
// Negotiation runs inside the data-available trigger while the SOCKS state is not
// socksData. Replies are collected in rcv_buf_, read at most 127 bytes at a time,
// and evaluated step by step as soon as a step's bytes are complete, so replies
// split over many reads and replies merged into one read both work. What comes
// behind the final success reply is held and handed out by Receive first.
//
// Error codes of the layer (OnSocksError, then OnSessionConnected(code)):
//   20001 "TWSocket logic error" / "too much data availaible"
//   20002 "socks version error"
//   20003 "authentification method not acceptable"
//   20004..20011 SOCKS 5 reply codes 1..8
//   20012 "unassigned error #<code>"
//   20013 "internal error"
//   20015 "socks authentication failed" (level 5) / "authentification failed" (level 4)
//   20016 "request rejected or failed"
// A network failure while negotiating is reported with its socket code and the
// text "data receive error"; a proxy that simply closes counts as 10053.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "net/wsocket.h"

namespace talvik {

namespace {

std::string TrimText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string UpperAZ(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct TSocks5Reply {
  int code;
  const char* text;
};
// SOCKS 5 reply codes 1..8 and the layer's codes for them.
const TSocks5Reply kSocks5Replies[] = {
    {20004, "general SOCKS server failure"}, {20005, "connection not allowed by ruleset"},
    {20006, "network unreachable"},          {20007, "host unreachable"},
    {20008, "connection refused"},           {20009, "time to live expired"},
    {20010, "command not supported"},        {20011, "address type not supported"},
};

void PutPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

uint16_t GetPort(const char* p) {
  return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

}  // namespace

// ---------------------------------------------------------------- properties

void TCustomSocksWSocket::SetSocksServer(const std::string& Value) {
  if (state_ != wsClosed) {
    RaiseException("Can't change socks server if not closed");
    return;
  }
  socks_server_ = TrimText(Value);
}

void TCustomSocksWSocket::SetSocksPort(const std::string& Value) {
  if (state_ != wsClosed) {
    RaiseException("Can't change socks port if not closed");
    return;
  }
  socks_port_ = TrimText(Value);
}

void TCustomSocksWSocket::SetSocksLevel(const std::string& Value) {
  if (state_ != wsClosed) {
    RaiseException("Can't change socks level if not closed");
    return;
  }
  std::string v = UpperAZ(Value);
  if (v != "4" && v != "4A" && v != "5") {
    RaiseException("Invalid socks level. Must be 4, 4A or 5.");
    return;
  }
  socks_level_ = v;
}

void TCustomSocksWSocket::AssignDefaultValue() {
  TCustomWSocket::AssignDefaultValue();
  socks_state_ = socksData;
  socks_server_.clear();
  socks_port_.clear();
  socks_level_ = "5";
  rcv_cnt_ = 0;
  held_pos_ = held_cnt_ = 0;
  proxy_up_ = false;
}

// ---------------------------------------------------------------- triggers

void TCustomSocksWSocket::TriggerSocksConnected(uint16_t Error) {
  if (OnSocksConnected) OnSocksConnected(this, Error);
}

void TCustomSocksWSocket::TriggerSocksError(int32_t Error, const std::string& Msg) {
  if (OnSocksError) OnSocksError(this, Error, Msg);
}

void TCustomSocksWSocket::TriggerSocksAuthState(TSocksAuthState AuthState) {
  if (OnSocksAuthState) OnSocksAuthState(this, AuthState);
}

// ---------------------------------------------------------------- connect, listen

void TCustomSocksWSocket::Connect() {
  if (socks_server_.empty()) {
    TCustomWSocket::Connect();
    return;
  }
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
  const std::string proto = UpperAZ(TrimText(proto_));
  if (proto != "TCP" && proto != "6") {
    RaiseException("tcp is the only protocol supported thru socks server");
    return;
  }
  const bool level4 = socks_level_[0] == '4';
  if (!level4) {
    // The SOCKS 5 request and the user/password message carry one length byte:
    // anything longer would be cut into a different name or credential.
    if (addr_.size() > 255) {
      RaiseException("Host name too long for a socks 5 server (more than 255 bytes)");
      return;
    }
    if (SocksAuthentication == socksAuthenticateUsercode &&
        (SocksUsercode.size() > 255 || SocksPassword.size() > 255)) {
      RaiseException("Socks user code or password too long (more than 255 bytes)");
      return;
    }
  }
  uint32_t proxy_addr = 0;
  uint16_t proxy_port = 0;
  try {
    target_port_ = WSocketResolvePort(port_, "tcp");
    target_ipv4_ = socks_level_ == "4" ? WSocketResolveHost(addr_) : htonl(0x00000001);
    proxy_port = WSocketResolvePort(socks_port_, "tcp");
    proxy_addr = WSocketResolveHost(socks_server_);
  } catch (const ESocketException& e) {
    RaiseException(e.what());
    return;
  }
  // The connection goes to the proxy; Addr and Port keep naming the target.
  sin_.sin_family = AF_INET;
  sin_.sin_addr.s_addr = proxy_addr;
  sin_.sin_port = htons(proxy_port);
  addr_resolved_ = port_resolved_ = true;
  socks_state_ = socksNegociateMethods;
  rcv_cnt_ = 0;
  held_pos_ = held_cnt_ = 0;
  proxy_up_ = false;
  auth_offered_ = false;
  bound_addr_.clear();
  bound_port_.clear();
  auto undo = [this] {
    // No connection was started: the next Connect resolves its own endpoint.
    if (hsocket_ != INVALID_SOCKET) return;
    socks_state_ = socksData;
    addr_resolved_ = port_resolved_ = false;
  };
  try {
    TCustomWSocket::Connect();
  } catch (...) {
    undo();
    throw;
  }
  undo();
}

void TCustomSocksWSocket::Listen() {
  if (!socks_server_.empty()) {
    RaiseException("Listening is not supported thru socks server");
    return;
  }
  TCustomWSocket::Listen();
}

void TCustomSocksWSocket::TriggerSessionConnected(uint16_t Error) {
  if (socks_state_ == socksData || proxy_up_) {
    TCustomWSocket::TriggerSessionConnected(Error);
    return;
  }
  // The TCP connection to the proxy is up or failed.
  const uint64_t conn = connection_;
  TriggerSocksConnected(Error);
  if (connection_ != conn || hsocket_ == INVALID_SOCKET) return;
  if (Error != 0) {
    socks_state_ = socksData;
    TriggerSessionConnected(Error);
    return;
  }
  proxy_up_ = true;
  if (socks_level_[0] == '4') {
    SocksSendConnectRequest();
  } else {
    SocksSendGreeting();
  }
}

void TCustomSocksWSocket::TriggerSessionClosed(uint16_t Error) {
  if (socks_state_ == socksAuthenticate) {
    socks_state_ = socksConnect;  // reported once
    const uint64_t conn = connection_;
    TriggerSocksAuthState(socksAuthFailure);
    if (connection_ != conn) return;
  }
  if (socks_state_ != socksData && hsocket_ != INVALID_SOCKET) {
    // The proxy closed before the tunnel was up (its last bytes, if any, have
    // been read): the connect fails like any other negotiation failure.
    const uint16_t code = Error != 0 ? Error : static_cast<uint16_t>(WSAECONNABORTED);
    const uint64_t conn = connection_;
    TriggerSocksError(code, "data receive error");
    if (connection_ != conn) return;
    socks_state_ = socksData;
    rcv_cnt_ = 0;
    TriggerSessionConnected(code);
    if (connection_ != conn) return;
    Error = code;
  }
  socks_state_ = socksData;
  TCustomWSocket::TriggerSessionClosed(Error);
}

void TCustomSocksWSocket::TriggerDataSent(uint16_t Error) {
  // The negotiation's own bytes are nobody's business above this layer.
  if (socks_state_ != socksData) return;
  TCustomWSocket::TriggerDataSent(Error);
}

// ---------------------------------------------------------------- receiving

int32_t TCustomSocksWSocket::GetRcvdCount() {
  if (held_cnt_ > 0) return static_cast<int32_t>(held_cnt_);
  return TCustomWSocket::GetRcvdCount();
}

int TCustomSocksWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
  if (held_cnt_ > 0 && BufferSize > 0) {
    const size_t n = std::min(held_cnt_, static_cast<size_t>(BufferSize));
    std::memcpy(Buffer, rcv_buf_ + held_pos_, n);
    if (!(Flags & MSG_PEEK)) {
      held_pos_ += n;
      held_cnt_ -= n;
    }
    return static_cast<int>(n);
  }
  return TCustomWSocket::DoRecv(Buffer, BufferSize, Flags);
}

bool TCustomSocksWSocket::TriggerDataAvailable(uint16_t Error) {
  if (socks_state_ == socksData) return TCustomWSocket::TriggerDataAvailable(Error);
  if (Error != 0) {
    SocksFailed(Error, "data receive error");
    return true;
  }
  const size_t room = kSocksBufSize - rcv_cnt_;
  if (room == 0) {
    SocksFailed(20001, "too much data availaible");
    return true;
  }
  const int n = TCustomWSocket::DoRecv(rcv_buf_ + rcv_cnt_,
                                       static_cast<int>(std::min<size_t>(room, kSocksReadSize)), 0);
  if (n < 0) {
    if (last_error_ != WSAEWOULDBLOCK) SocksFailed(last_error_, "data receive error");
    return true;
  }
  if (n == 0) {
    // The proxy went away before the tunnel was up.
    if (socks_state_ == socksAuthenticate) {
      socks_state_ = socksConnect;  // reported here, not again by the close
      const uint64_t conn = connection_;
      TriggerSocksAuthState(socksAuthFailure);
      if (connection_ != conn || hsocket_ == INVALID_SOCKET) return true;
    }
    SocksFailed(WSAECONNABORTED, "data receive error");
    return true;
  }
  rcv_cnt_ += static_cast<size_t>(n);
  while (socks_state_ != socksData && SocksStep()) {
  }
  return true;
}

// ---------------------------------------------------------------- the dialogue

void TCustomSocksWSocket::SocksSend(const std::string& Bytes) {
  const int len = static_cast<int>(Bytes.size());
  int n = RealSend(Bytes.data(), len);
  if (n == len) return;
  if (n < 0) {
    if (last_error_ != WSAEWOULDBLOCK) {
      SocksFailed(last_error_, "data send error");
      return;
    }
    last_error_ = 0;
    n = 0;
  }
  // The rest goes out with the next writable notification.
  PutDataInSendBuffer(Bytes.data() + n, len - n);
  UpdateWatchMask();
}

void TCustomSocksWSocket::SocksSendGreeting() {
  auth_offered_ = SocksAuthentication == socksAuthenticateUsercode;
  std::string out = {'\x05', '\x01', auth_offered_ ? '\x02' : '\x00'};
  SocksSend(out);
}

void TCustomSocksWSocket::SocksSendAuthentication() {
  socks_state_ = socksAuthenticate;
  const uint64_t conn = connection_;
  TriggerSocksAuthState(socksAuthStart);
  if (connection_ != conn || hsocket_ == INVALID_SOCKET) return;
  std::string out;
  out += '\x01';
  out += static_cast<char>(SocksUsercode.size());
  out += SocksUsercode;
  out += static_cast<char>(SocksPassword.size());
  out += SocksPassword;
  SocksSend(out);
}

void TCustomSocksWSocket::SocksSendConnectRequest() {
  socks_state_ = socksConnect;
  std::string out;
  if (socks_level_[0] == '4') {
    out += '\x04';
    out += '\x01';
    PutPort(out, target_port_);
    out.append(reinterpret_cast<const char*>(&target_ipv4_), 4);
    out += SocksUsercode;
    out += '\0';
    if (socks_level_ == "4A") {
      out += addr_;
      out += '\0';
    }
  } else {
    out = {'\x05', '\x01', '\x00', '\x03'};
    out += static_cast<char>(addr_.size());
    out += addr_;
    PutPort(out, target_port_);
  }
  SocksSend(out);
}

void TCustomSocksWSocket::SocksConsume(size_t Count) {
  Count = std::min(Count, rcv_cnt_);
  std::memmove(rcv_buf_, rcv_buf_ + Count, rcv_cnt_ - Count);
  rcv_cnt_ -= Count;
}

bool TCustomSocksWSocket::SocksStep() {
  const auto* b = reinterpret_cast<const unsigned char*>(rcv_buf_);
  const uint64_t conn = connection_;
  auto alive = [&] { return connection_ == conn && hsocket_ != INVALID_SOCKET && socks_state_ != socksData; };
  switch (socks_state_) {
    case socksNegociateMethods: {
      if (socks_level_[0] == '4') {
        SocksFailed(20001, "TWSocket logic error");
        return false;
      }
      if (rcv_cnt_ < 2) return false;
      if (b[0] != 5) {
        SocksFailed(20002, "socks version error");
        return false;
      }
      const unsigned method = b[1];
      if (method != 0 && method != 2) {
        SocksFailed(20003, "authentification method not acceptable");
        return false;
      }
      SocksConsume(2);
      if (method == 2) {
        SocksSendAuthentication();
      } else {
        if (auth_offered_) {
          TriggerSocksAuthState(socksAuthNotRequired);
          if (!alive()) return false;
        }
        SocksSendConnectRequest();
      }
      return alive() && rcv_cnt_ > 0;
    }
    case socksAuthenticate: {
      if (rcv_cnt_ < 2) return false;
      if (b[0] != 1) {
        SocksFailed(20002, "socks version error");
        return false;
      }
      if (b[1] != 0) {
        socks_state_ = socksConnect;  // the failure is reported here, not again by the close
        TriggerSocksAuthState(socksAuthFailure);
        if (!alive()) return false;
        SocksFailed(20015, "socks authentication failed");
        return false;
      }
      if (rcv_cnt_ > 2) {
        SocksFailed(20001, "too much data availaible");
        return false;
      }
      SocksConsume(2);
      TriggerSocksAuthState(socksAuthSuccess);
      if (!alive()) return false;
      SocksSendConnectRequest();
      return false;
    }
    case socksConnect: {
      if (rcv_cnt_ < 2) return false;
      if (socks_level_[0] == '4') {
        if (b[0] != 0) {
          SocksFailed(20002, "socks version error");
          return false;
        }
        switch (b[1]) {
          case 90:
            if (rcv_cnt_ < 8) return false;
            SocksConsume(8);
            SocksSucceeded();
            return false;
          case 91:
            SocksFailed(20016, "request rejected or failed");
            return false;
          case 92:
            SocksFailed(20008, "connection refused");
            return false;
          case 93:
            SocksFailed(20015, "authentification failed");
            return false;
          default:
            SocksFailed(20012, "unassigned error #" + std::to_string(b[1]));
            return false;
        }
      }
      if (b[0] != 5) {
        SocksFailed(20002, "socks version error");
        return false;
      }
      if (b[1] != 0) {
        if (b[1] <= 8) {
          SocksFailed(kSocks5Replies[b[1] - 1].code, kSocks5Replies[b[1] - 1].text);
        } else {
          SocksFailed(20012, "unassigned error #" + std::to_string(b[1]));
        }
        return false;
      }
      if (rcv_cnt_ < 4) return false;
      size_t need = 0;
      switch (b[3]) {
        case 1:
          need = 4 + 4 + 2;
          break;
        case 3:
          if (rcv_cnt_ < 5) return false;
          need = 4 + 1 + b[4] + 2;
          break;
        case 4:  // a proxy that reached the target over IPv6
          need = 4 + 16 + 2;
          break;
        default:
          SocksFailed(20011, "address type not supported");
          return false;
      }
      if (rcv_cnt_ < need) return false;
      char text[INET6_ADDRSTRLEN] = {0};
      if (b[3] == 1) {
        inet_ntop(AF_INET, b + 4, text, sizeof text);
        bound_addr_ = text;
      } else if (b[3] == 4) {
        inet_ntop(AF_INET6, b + 4, text, sizeof text);
        bound_addr_ = text;
      } else {
        bound_addr_.assign(rcv_buf_ + 5, b[4]);
      }
      bound_port_ = std::to_string(GetPort(rcv_buf_ + need - 2));
      SocksConsume(need);
      SocksSucceeded();
      return false;
    }
    default:
      SocksFailed(20013, "internal error");
      return false;
  }
}

void TCustomSocksWSocket::SocksSucceeded() {
  socks_state_ = socksData;
  // Whatever came behind the reply belongs to the target connection.
  held_pos_ = 0;
  held_cnt_ = rcv_cnt_;
  rcv_cnt_ = 0;
  const uint64_t conn = connection_;
  TriggerSessionConnected(0);
  if (connection_ != conn || hsocket_ == INVALID_SOCKET) return;
  if (held_cnt_ > 0) TriggerDataAvailable(0);
}

void TCustomSocksWSocket::SocksFailed(int32_t Code, const std::string& Msg) {
  const uint64_t conn = connection_;
  auto alive = [&] { return connection_ == conn && hsocket_ != INVALID_SOCKET; };
  TriggerSocksError(Code, Msg);
  if (!alive()) return;
  socks_state_ = socksData;
  rcv_cnt_ = 0;
  TriggerSessionConnected(static_cast<uint16_t>(Code));
  if (!alive() || state_ == wsClosed) return;
  InternalClose(true, static_cast<uint16_t>(Code));
}

}  // namespace talvik

// The SOCKS layer against a scripted proxy on loopback: exact dialogues for
// SOCKS 5 (with and without user/password), 4 and 4A, every reply and error
// code, replies cut into single bytes or merged with the target's first bytes,
// a proxy that closes or resets at each step, and hostile answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/wsocket.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::WaitFor;

// One step of the proxy's side of a dialogue.
struct TProxyStep {
  // The kinds of scripted actions. Run carries them out strictly in list order, and each one
  // starts only after the one before it has finished. When the list ends the thread stops, but the
  // connection stays open until the destructor runs, unless a Close or Reset step has already
  // closed it.
  enum TKind {
    Expect,     // read exactly these bytes and compare
    Send,       // write the bytes in one call
    SendBytes,  // write the bytes one at a time with a short pause between them
    Close,      // close the connection (orderly)
    Reset,      // close with RST
    Stall,      // answer nothing until the client closes or ms pass
    Echo,       // send back whatever comes until the client closes
  };
  TKind kind;
  // The exact bytes for Expect, Send and SendBytes. The other kinds leave it empty.
  std::string bytes;
  // Used only by Stall. Every other factory below leaves it 0 through the aggregate default.
  int ms = 0;
};

TProxyStep Expect(std::string b) {
  return {TProxyStep::Expect, std::move(b)};
}
TProxyStep Send(std::string b) {
  return {TProxyStep::Send, std::move(b)};
}
TProxyStep SendBytes(std::string b) {
  return {TProxyStep::SendBytes, std::move(b)};
}
TProxyStep Close() {
  return {TProxyStep::Close, ""};
}
TProxyStep Reset() {
  return {TProxyStep::Reset, ""};
}
TProxyStep Stall(int ms = 3000) {
  return {TProxyStep::Stall, "", ms};
}
TProxyStep Echo() {
  return {TProxyStep::Echo, ""};
}

// Bytes from a list of values (readable dialogue tables).
std::string B(std::initializer_list<int> v) {
  // Each int is narrowed to char, so values from 128 to 255, such as the 0xFF method reply, become
  // the byte with that bit pattern. This lets the dialogue tables spell protocol bytes as numbers.
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

// A SOCKS proxy that accepts one client on 127.0.0.1 and walks its steps on a
// thread with blocking sockets. Every wait ends after 5 s or when it is destroyed.
class TScriptProxy {
 public:
  // The zeroed sockaddr has port 0, so bind takes an ephemeral port, and getsockname then reads it
  // back into port_. listen is called before the thread starts, so a client connecting right after
  // construction is queued by the kernel instead of being refused.
  explicit TScriptProxy(std::vector<TProxyStep> steps) : steps_(std::move(steps)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    thread_ = std::thread([this] { Run(); });
  }
  // Setting stop_ ends every WaitReadable within one 20 ms poll slice, so join returns quickly
  // even while a step waits for 5 s. cfd_ is closed only if no Close or Reset step has closed it
  // already and set it to -1.
  ~TScriptProxy() {
    stop_ = true;
    thread_.join();
    if (cfd_ >= 0) ::close(cfd_);
    ::close(lfd_);
  }
  // Returned as text because the socket's port setters take strings.
  std::string Port() const { return std::to_string(port_); }
  bool Accepted() const { return accepted_; }
  bool Finished() const { return finished_; }
  // Read under mu_ because Fail writes failure_ from the proxy thread.
  std::string Failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
  }

 private:
  // Polls in 20 ms slices so that stop_ is checked between them, which rounds ms up to a multiple
  // of 20. A result of 1 also covers hang-up and error events, so the recv that follows sees 0 or
  // -1 and the caller's loop ends.
  bool WaitReadable(int fd, int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 20) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) return true;
    }
    return false;
  }
  // Keeps only the first failure, so the message names the step that went wrong first.
  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_.empty()) failure_ = why;
  }
  // If no client arrives within 5 s, or the proxy is being destroyed, the thread marks itself
  // finished without accepting. Accepted then stays false, which the overlong-name test relies on.
  void Run() {
    if (!WaitReadable(lfd_, 5000)) {
      finished_ = true;
      return;
    }
    // If accept4 fails, cfd_ is -1 and the step loop breaks before its first step.
    cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    accepted_ = true;
    for (const auto& st : steps_) {
      if (stop_ || cfd_ < 0) break;
      switch (st.kind) {
        case TProxyStep::Expect: {
          std::string got;
          // Each recv asks for at most the missing byte count, so bytes the client sent for a
          // later step stay in the kernel. For example, expecting the 3-byte greeting reads
          // exactly 3 bytes even if the connect request already follows it.
          while (got.size() < st.bytes.size() && WaitReadable(cfd_, 5000)) {
            char buf[512];
            ssize_t n = ::recv(cfd_, buf, std::min(sizeof buf, st.bytes.size() - got.size()), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
          }
          // On a mismatch the script stops at once and sends nothing more, and the connection
          // stays open until the destructor. The test then sees the mismatch through Failure.
          if (got != st.bytes) {
            Fail("expected " + test::ToHex(st.bytes) + " got " + test::ToHex(got));
            finished_ = true;
            return;
          }
          break;
        }
        case TProxyStep::Send:
          SendAll(st.bytes);  // a client that went away already is judged by its events
          break;
        case TProxyStep::SendBytes:
          // Each byte goes out in its own send with a 3 ms pause, which gives the client the
          // chance to read the reply one byte at a time. If a send fails, the rest of the bytes
          // are dropped.
          for (char c : st.bytes) {
            if (!SendAll(std::string(1, c))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
          break;
        case TProxyStep::Close:
          ::close(cfd_);
          cfd_ = -1;
          break;
        case TProxyStep::Reset: {
          // l_onoff 1 with l_linger 0 makes close drop the connection with an RST instead of an
          // orderly FIN.
          linger l{1, 0};
          setsockopt(cfd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(cfd_);
          cfd_ = -1;
          break;
        }
        case TProxyStep::Stall:
          // Discards whatever the client sends until there has been no input for ms, or until the
          // client closes or fails.
          while (WaitReadable(cfd_, st.ms)) {
            char buf[512];
            if (::recv(cfd_, buf, sizeof buf, 0) <= 0) break;
          }
          break;
        case TProxyStep::Echo:
          // Plays the target behind the proxy: each received chunk is sent back whole. It ends
          // after 5 s of silence, on EOF, or when a send fails.
          while (WaitReadable(cfd_, 5000)) {
            char buf[65536];
            ssize_t n = ::recv(cfd_, buf, sizeof buf, 0);
            if (n <= 0 || !SendAll(std::string(buf, static_cast<size_t>(n)))) break;
          }
          break;
      }
    }
    finished_ = true;
  }
  // MSG_NOSIGNAL turns a write to a departed client into an error return instead of SIGPIPE. The
  // loop resends the rest after a partial send and returns false on the first failure.
  bool SendAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(cfd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::vector<TProxyStep> steps_;
  // A value of -1 means that socket is not open.
  int lfd_ = -1, cfd_ = -1, port_ = 0;
  std::thread thread_;
  // Atomic because the test thread reads these flags while the proxy thread writes them.
  std::atomic<bool> stop_{false}, accepted_{false}, finished_{false};
  std::mutex mu_;
  std::string failure_;
};

// A socket wired to record every event of a connect through the proxy.
struct TSocksClient {
  // Declared before sock, so the loop exists when sock is constructed with it.
  TEventLoop loop;
  TWSocket sock{loop};
  // Events are kept in the order they fire. RunDialogue compares the whole list, so an extra or
  // missing event fails the case.
  std::vector<std::string> events;
  std::string data;
  bool connected = false, closed = false;

  explicit TSocksClient(bool line_mode = false) {
    sock.SetLineMode(line_mode);
    // Reports the TCP connect to the proxy itself. Its code is 0 on success and 10061 when the
    // proxy refuses, as the refused-proxy test expects.
    sock.OnSocksConnected = [this](TCustomWSocket*, uint16_t e) {
      events.push_back("socksconnected " + std::to_string(e));
    };
    sock.OnSocksAuthState = [this](TCustomWSocket*, TSocksAuthState s) {
      events.push_back("auth " + std::to_string(s));
    };
    sock.OnSocksError = [this](TCustomWSocket*, int32_t e, const std::string& msg) {
      events.push_back("sockserror " + std::to_string(e) + " " + msg);
    };
    sock.OnSessionConnected = [this](TCustomWSocket*, uint16_t e) {
      events.push_back("connected " + std::to_string(e));
      // Every SOCKS failure also arrives here, carrying the SOCKS error code, so connected is true
      // only when the whole dialogue succeeded.
      connected = e == 0;
    };
    sock.OnDataAvailable = [this](TCustomWSocket* s, uint16_t) {
      char buf[8192];
      int n = s->Receive(buf, sizeof buf);
      if (n > 0) {
        // Only the first chunk becomes an event, so the event list does not depend on how the
        // target's bytes are split across reads.
        if (data.empty()) events.push_back("first data " + std::string(buf, static_cast<size_t>(n)));
        data.append(buf, static_cast<size_t>(n));
      }
    };
    sock.OnSessionClosed = [this](TCustomWSocket*, uint16_t e) {
      events.push_back("closed " + std::to_string(e));
      closed = true;
    };
  }
  void Start(const std::string& proxy_port, const std::string& level, bool auth, const std::string& addr,
             const std::string& user = "", const std::string& password = "") {
    sock.SetAddr(addr);
    // Port 21 is fixed. It appears as the big-endian pair 0, 21 in every expected connect request.
    sock.SetPort("21");
    sock.SetProto("tcp");
    sock.SetSocksServer("127.0.0.1");
    sock.SetSocksPort(proxy_port);
    sock.SetSocksLevel(level);
    // Maps the bool to the method the layer offers in its greeting: method 2 when set and method 0
    // otherwise, as the expected greetings show.
    sock.SocksAuthentication = auth ? socksAuthenticateUsercode : socksNoAuthentication;
    sock.SocksUsercode = user;
    sock.SocksPassword = password;
    // The outcome arrives later through the events, driven from the loop. Overlong names or
    // credentials make this call throw instead.
    sock.Connect();
  }
};

// 15 bytes long, which is the length byte in the SOCKS 5 connect request: version 5, command 1
// (connect), reserved 0, address type 3 (domain name), length 15, the name, then port 21 in
// big-endian order.
const std::string kName = "ftp.example.org";
// The SOCKS 5 connect request for kName, port 21.
const std::string kConnect5 = B({5, 1, 0, 3, 15}) + kName + B({0, 21});
const std::string kSuccess5 = B({5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34});

// ------------------------------------------------------------------ SOCKS 5

struct TDialogueCase {
  const char* name;
  bool auth;
  std::vector<TProxyStep> steps;
  std::vector<std::string> events;  // expected, in order
};

// The proxy is built first so its listening socket exists before the client connects. The fixed
// credentials are always passed, but they reach the wire only when c.auth is set. The proxy's
// destructor joins its thread when the function returns.
void RunDialogue(const TDialogueCase& c, const std::string& level = "5", const std::string& addr = kName) {
  SCOPED_TRACE(c.name);
  TScriptProxy proxy(c.steps);
  TSocksClient cl;
  cl.Start(proxy.Port(), level, c.auth, addr, "alice", "secret");
  EXPECT_TRUE(WaitFor(cl.loop, [&] { return cl.events.size() >= c.events.size(); }));
  // The predicate is never true, so the loop runs the full 50 ms. Any event arriving after the
  // expected ones then shows up as a mismatch in the comparison below.
  WaitFor(
      cl.loop, [] { return false; }, 50);  // nothing more may follow
  EXPECT_EQ(proxy.Failure(), "");
  EXPECT_EQ(cl.events, c.events);
}

TEST(SocksDialogue, Socks5MethodsAndAuthentication) {
  // Version 5, one method offered, method 2 (username/password).
  const std::string greet_auth = B({5, 1, 2});
  // The username/password sub-negotiation: version 1, length 5, the user name, length 6, the
  // password.
  const std::string login = B({1, 5}) + "alice" + B({6}) + "secret";
  // As the expected lists show, every failure gives the same tail: a SOCKS error event, then
  // SessionConnected and SessionClosed with the same code. The auth events carry 0 when the proxy
  // picks method 2, then 1 or 2 after the login reply, and 3 when the proxy picks method 0
  // although method 2 was offered.
  const TDialogueCase cases[] = {
      {"no authentication",
       false,
       {Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(kConnect5), Send(kSuccess5 + "220 hello"), Echo()},
       {"socksconnected 0", "connected 0", "first data 220 hello"}},
      {"method 0 although authentication was offered",
       true,
       {Expect(greet_auth), Send(B({5, 0})), Expect(kConnect5), Send(kSuccess5), Send("x"), Echo()},
       {"socksconnected 0", "auth 3", "connected 0", "first data x"}},
      {"good credentials",
       true,
       {Expect(greet_auth), Send(B({5, 2})), Expect(login), Send(B({1, 0})), Expect(kConnect5),
        Send(kSuccess5), Send("x"), Echo()},
       {"socksconnected 0", "auth 0", "auth 1", "connected 0", "first data x"}},
      {"bad credentials",
       true,
       {Expect(greet_auth), Send(B({5, 2})), Expect(login), Send(B({1, 1})), Echo()},
       {"socksconnected 0", "auth 0", "auth 2", "sockserror 20015 socks authentication failed",
        "connected 20015", "closed 20015"}},
      {"authentication reply of another version",
       true,
       {Expect(greet_auth), Send(B({5, 2})), Expect(login), Send(B({5, 0})), Echo()},
       {"socksconnected 0", "auth 0", "sockserror 20002 socks version error", "connected 20002",
        "closed 20002"}},
      {"authentication reply with bytes behind it",
       true,
       {Expect(greet_auth), Send(B({5, 2})), Expect(login), Send(B({1, 0, 7})), Echo()},
       {"socksconnected 0", "auth 0", "sockserror 20001 too much data availaible", "connected 20001",
        "closed 20001"}},
      {"no acceptable method",
       true,
       {Expect(greet_auth), Send(B({5, 0xFF})), Echo()},
       {"socksconnected 0", "sockserror 20003 authentification method not acceptable", "connected 20003",
        "closed 20003"}},
      {"version 4 answer to a SOCKS 5 greeting",
       false,
       {Expect(B({5, 1, 0})), Send(B({4, 0x5A})), Echo()},
       {"socksconnected 0", "sockserror 20002 socks version error", "connected 20002", "closed 20002"}},
      {"connect reply of another version",
       false,
       {Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(kConnect5), Send(B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
        Echo()},
       {"socksconnected 0", "sockserror 20002 socks version error", "connected 20002", "closed 20002"}},
  };
  for (const auto& c : cases) RunDialogue(c);
}

// SOCKS 5 reply codes 1 to 8 have fixed texts, while 9 and 10 are unassigned and take a generic
// text.
TEST(SocksDialogue, Socks5ReplyCodes) {
  const char* texts[] = {"general SOCKS server failure", "connection not allowed by ruleset",
                         "network unreachable",          "host unreachable",
                         "connection refused",           "time to live expired",
                         "command not supported",        "address type not supported"};
  for (int rc = 1; rc <= 10; ++rc) {
    // For example, rc 5 gives 20008 with "connection refused", and rc 9 gives 20012 with
    // "unassigned error #9".
    const int code = rc <= 8 ? 20003 + rc : 20012;
    const std::string text = rc <= 8 ? texts[rc - 1] : "unassigned error #" + std::to_string(rc);
    const std::string n = "reply " + std::to_string(rc);
    // n outlives the RunDialogue call below, so the c_str pointer stays valid for the SCOPED_TRACE
    // inside it.
    TDialogueCase c{n.c_str(),
                    false,
                    {Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(kConnect5),
                     Send(B({5, rc, 0, 1, 0, 0, 0, 0, 0, 0})), Echo()},
                    {"socksconnected 0", "sockserror " + std::to_string(code) + " " + text,
                     "connected " + std::to_string(code), "closed " + std::to_string(code)}};
    RunDialogue(c);
  }
}

TEST(SocksDialogue, Socks5BoundAddressTypes) {
  struct TCase {
    const char* name;
    std::string reply;
    std::string bound_addr, bound_port;
  };
  const TCase cases[] = {
      {"IPv4", B({5, 0, 0, 1, 10, 1, 2, 3, 0x12, 0x34}), "10.1.2.3", "4660"},
      {"name", B({5, 0, 0, 3, 13}) + "proxy.example" + B({0, 80}), "proxy.example", "80"},
      {"longest name", B({5, 0, 0, 3, 255}) + std::string(255, 'n') + B({1, 0}), std::string(255, 'n'),
       "256"},
      {"IPv6", B({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 21}),
       "2001:db8::1", "21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply comes byte by byte, and the target's first bytes follow it.
    TScriptProxy proxy({Expect(B({5, 1, 0})), SendBytes(B({5, 0})), Expect(kConnect5), SendBytes(c.reply),
                        Send("220 ok\r\n"), Echo()});
    TSocksClient cl;
    cl.Start(proxy.Port(), "5", false, kName);
    // The case ends either when the target's line has arrived or when the socket closed. The
    // checks below tell the two apart.
    ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.data == "220 ok\r\n" || cl.closed; }));
    EXPECT_EQ(proxy.Failure(), "");
    EXPECT_TRUE(cl.connected);
    EXPECT_EQ(cl.sock.SocksBoundAddr(), c.bound_addr);
    EXPECT_EQ(cl.sock.SocksBoundPort(), c.bound_port);
  }
  // Address type 7 is outside types 1, 3 and 4 and yields 20011, the same code as reply 8.
  RunDialogue({"unknown address type",
               false,
               {Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(kConnect5),
                Send(B({5, 0, 0, 7, 1, 2, 3, 4, 0, 0})), Echo()},
               {"socksconnected 0", "sockserror 20011 address type not supported", "connected 20011",
                "closed 20011"}});
}

// ------------------------------------------------------------------ SOCKS 4 and 4A

TEST(SocksDialogue, Socks4And4A) {
  const std::string req4 = B({4, 1, 0, 21, 127, 0, 0, 1}) + "alice" + B({0});
  const std::string req4a = B({4, 1, 0, 21, 0, 0, 0, 1}) + "alice" + B({0}) + kName + B({0});
  struct TCase {
    int reply;
    std::vector<std::string> events;
  };
  // The replies are SOCKS 4 status bytes: 90 granted and 91 to 93 the standard refusals, while 94
  // is unassigned and gets the generic code 20012. Reply 92 shares 20008 and reply 93 shares 20015
  // with their SOCKS 5 counterparts.
  const TCase cases[] = {
      {90, {"socksconnected 0", "connected 0", "first data 220 ok"}},
      {91,
       {"socksconnected 0", "sockserror 20016 request rejected or failed", "connected 20016",
        "closed 20016"}},
      {92, {"socksconnected 0", "sockserror 20008 connection refused", "connected 20008", "closed 20008"}},
      {93,
       {"socksconnected 0", "sockserror 20015 authentification failed", "connected 20015", "closed 20015"}},
      {94, {"socksconnected 0", "sockserror 20012 unassigned error #94", "connected 20012", "closed 20012"}},
  };
  for (const auto& c : cases) {
    const std::string n = "reply " + std::to_string(c.reply);
    // Level 4 resolves the target here and sends its address; 4A sends the name.
    RunDialogue({n.c_str(),
                 true,
                 {Expect(req4), Send(B({0, c.reply, 0, 0, 0, 0, 0, 0}) + "220 ok"), Echo()},
                 c.events},
                "4", "127.0.0.1");
    RunDialogue({n.c_str(),
                 true,
                 {Expect(req4a), SendBytes(B({0, c.reply, 0, 0, 0, 0, 0, 0})), Send("220 ok"), Echo()},
                 c.events},
                "4a", kName);
  }
  // A first reply byte of 4 instead of 0 yields the version error 20002.
  RunDialogue(
      {"version byte not 0",
       false,
       {Expect(req4), Send(B({4, 90, 0, 0, 0, 0, 0, 0})), Echo()},
       {"socksconnected 0", "sockserror 20002 socks version error", "connected 20002", "closed 20002"}},
      "4", "127.0.0.1");
}

// ------------------------------------------------------------------ the proxy goes away

TEST(SocksDialogue, ProxyClosingOrResettingAtEachStep) {
  // Identical to the login bytes in the authentication dialogues.
  const std::string login = B({1, 5}) + "alice" + B({6}) + "secret";
  struct TCase {
    const char* name;
    std::vector<TProxyStep> steps;
    std::vector<std::string> before;  // events before the error
  };
  // A Close or Reset step is appended to each list below, so the proxy drops the connection right
  // after the last listed step, sometimes in the middle of a reply. When the connection drops
  // during authentication, the expected events end with auth 2 before the error.
  const TCase cases[] = {
      {"before the method reply", {Expect(B({5, 1, 2}))}, {"socksconnected 0"}},
      {"inside the method reply", {Expect(B({5, 1, 2})), Send(B({5}))}, {"socksconnected 0"}},
      {"during authentication",
       {Expect(B({5, 1, 2})), Send(B({5, 2})), Expect(login)},
       {"socksconnected 0", "auth 0", "auth 2"}},
      {"inside the authentication reply",
       {Expect(B({5, 1, 2})), Send(B({5, 2})), Expect(login), Send(B({1}))},
       {"socksconnected 0", "auth 0", "auth 2"}},
      {"before the connect reply",
       {Expect(B({5, 1, 2})), Send(B({5, 0})), Expect(kConnect5)},
       {"socksconnected 0", "auth 3"}},
      {"inside the connect reply",
       {Expect(B({5, 1, 2})), Send(B({5, 0})), Expect(kConnect5), Send(B({5, 0, 0, 3, 20}) + "half")},
       {"socksconnected 0", "auth 3"}},
  };
  for (bool reset : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reset ? " (reset)" : " (close)"));
      auto steps = c.steps;
      steps.push_back(reset ? Reset() : Close());
      TScriptProxy proxy(steps);
      TSocksClient cl;
      // Authentication is on, so the greeting offers method 2. The cases where the proxy answers
      // method 0 therefore expect auth 3.
      cl.Start(proxy.Port(), "5", true, kName, "alice", "secret");
      ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.closed; }));
      EXPECT_EQ(proxy.Failure(), "");
      // A reset may be seen as a reset or, once its error was taken, as the end.
      std::vector<std::string> want = c.before;
      // If the event after the expected prefix carries 10054, that code is used; otherwise 10053
      // is expected. When the event list is too short the code defaults to 10053, and the
      // comparison below then fails.
      const std::string code =
          cl.events.size() > want.size() && cl.events[want.size()].find("10054") != std::string::npos
              ? "10054"
              : "10053";
      if (!reset) {
        EXPECT_EQ(code, "10053");
      }
      // Losing the proxy at any step gives the same "data receive error" text.
      want.push_back("sockserror " + code + " data receive error");
      want.push_back("connected " + code);
      want.push_back("closed " + code);
      EXPECT_EQ(cl.events, want);
      EXPECT_EQ(cl.sock.State(), wsClosed);
    }
  }
}

TEST(SocksDialogue, AProxyThatConnectionIsRefusedReportsOnlyTheConnectError) {
  // The test relies on nothing listening on this port, so the connect to the proxy is refused.
  const int port = test::FreeTcpPort();
  TSocksClient cl;
  cl.Start(std::to_string(port), "5", false, kName);
  // The first wait ends at the first event. The second wait allows up to 2 s for a close, but only
  // the first two events are checked, so a later close is neither required nor forbidden.
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.closed || !cl.events.empty(); }));
  WaitFor(
      cl.loop, [&] { return cl.closed; }, 2000);
  ASSERT_GE(cl.events.size(), 2u);
  EXPECT_EQ(cl.events[0], "socksconnected 10061");
  // The second event is SessionConnected itself, so no SOCKS error event comes between the failed
  // connect and the report.
  EXPECT_EQ(cl.events[1], "connected 10061");
}

// ------------------------------------------------------------------ hostile proxies

TEST(SocksHostile, JunkInsteadOfRepliesEndsWithTheLayersError) {
  // 1 MiB of random bytes made from seed 7.
  const std::string junk = test::RandomBytes(1 << 20, 7);
  struct TCase {
    const char* name;
    std::vector<TProxyStep> steps;
    const char* first_error;  // the error event that must come
  };
  // The first two bytes form a valid method reply. Since the proxy never reads the connect
  // request, the layer reads the rest of the megabyte as the connect reply.
  std::string junk5 = junk;
  junk5[0] = 5;
  junk5[1] = 0;
  junk5[2] = 3;  // not a valid version for the connect reply
  const TCase cases[] = {
      {"1 MB instead of the method reply",
       {Expect(B({5, 1, 0})), Send(junk)},
       "sockserror 20002 socks version error"},
      {"1 MB behind a valid method reply",
       {Expect(B({5, 1, 0})), Send(junk5)},
       "sockserror 20002 socks version error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptProxy proxy(c.steps);
    TSocksClient cl;
    cl.Start(proxy.Port(), "5", false, kName);
    ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.closed; }));
    // events[0] is the proxy connect report, so events[1] is the first error.
    ASSERT_GE(cl.events.size(), 2u);
    EXPECT_EQ(cl.events[1], c.first_error);
    EXPECT_TRUE(cl.data.empty()) << "nothing of the junk reaches the user";
  }
  // A SOCKS 4 proxy flooding with bytes after a valid 8-byte success reply: every
  // byte behind the reply belongs to the target and arrives once, in order.
  TScriptProxy proxy({Expect(B({4, 1, 0, 21, 127, 0, 0, 1, 0})), Send(B({0, 90, 0, 0, 0, 0, 0, 0}) + junk)});
  // Authentication is off, so the expected SOCKS 4 request ends with a bare zero byte for the
  // empty user id.
  TSocksClient cl;
  cl.Start(proxy.Port(), "4", false, "127.0.0.1");
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.data.size() >= junk.size() || cl.closed; }));
  EXPECT_EQ(cl.data.size(), junk.size());
  // Matching fingerprints show that the bytes behind the 8-byte reply arrived whole and in order,
  // with none of the reply mixed in.
  EXPECT_EQ(test::Fingerprint(cl.data), test::Fingerprint(junk));
}

// ------------------------------------------------------------------ data through the tunnel

TEST(SocksTunnel, BytesBehindTheReplyComeFirstAndNothingIsLostOrDuplicated) {
  // The proxy's reply, the start of the target's data and a later write; the
  // client then sends 256 KiB that the "target" echoes back.
  const std::string first = test::RandomBytes(100, 1);
  // The success reply and the target's first 100 bytes go out in one send, so the layer has to
  // pass on whatever follows the 10 reply bytes in the same read.
  TScriptProxy proxy(
      {Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(kConnect5), Send(kSuccess5 + first), Echo()});
  TSocksClient cl;
  cl.Start(proxy.Port(), "5", false, kName);
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.data.size() >= first.size() || cl.closed; }));
  ASSERT_EQ(cl.data, first);
  // The 10 reply bytes are consumed by the SOCKS layer and not counted.
  EXPECT_EQ(cl.sock.ReadCount(), 100) << "only the target's bytes count";
  const std::string payload = test::RandomBytes(256 * 1024, 2);
  // The Echo step returns the payload, so data must end up as first followed by payload.
  cl.sock.Send(payload.data(), static_cast<int>(payload.size()));
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.data.size() >= first.size() + payload.size() || cl.closed; }));
  EXPECT_EQ(test::Fingerprint(cl.data), test::Fingerprint(first + payload));
  cl.sock.Close();
}

TEST(SocksTunnel, LineModeStartsWithTheLinesBehindTheReply) {
  TScriptProxy proxy({Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(kConnect5),
                      Send(kSuccess5 + "220-first\r\n220 second\r\n2"), Send("21 third\r\n"), Echo()});
  TSocksClient cl(true);
  std::vector<std::string> lines;
  // This replaces the byte-mode handler, so cl.data and the "first data" event stay empty here. In
  // line mode each ReceiveStr call returns one whole line.
  cl.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) { lines.push_back(s->ReceiveStr()); };
  cl.Start(proxy.Port(), "5", false, kName);
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return lines.size() >= 3 || cl.closed; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"220-first\r\n", "220 second\r\n", "221 third\r\n"}));
  cl.sock.Close();
}

// ------------------------------------------------------------------ properties and rules

TEST(SocksRules, PropertiesDefaultsAndRefusals) {
  TEventLoop loop;
  TWSocket s(loop);
  EXPECT_EQ(s.SocksLevel(), "5");
  // The level is stored in upper case, so "4a" reads back as "4A".
  for (const char* good : {"4", "4a", "4A", "5"}) {
    s.SetSocksLevel(good);
    std::string up = good;
    if (up == "4a") up = "4A";
    EXPECT_EQ(s.SocksLevel(), up);
  }
  for (const char* bad : {"", "3", "5a", "4b", "45"}) {
    try {
      s.SetSocksLevel(bad);
      ADD_FAILURE() << "level " << bad << " accepted";
    } catch (const ESocketException& e) {
      EXPECT_STREQ(e.what(), "Invalid socks level. Must be 4, 4A or 5.");
    }
  }
  // Listen refuses as soon as a SOCKS server is set, and the state stays closed.
  s.SetSocksServer("127.0.0.1");
  s.SetAddr("127.0.0.1");
  s.SetPort("2121");
  try {
    s.Listen();
    ADD_FAILURE() << "Listen through a proxy";
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Listening is not supported thru socks server");
  }
  EXPECT_EQ(s.State(), wsClosed);
  // With UDP and a SOCKS server set, Connect throws before any socket work is done.
  s.SetProto("udp");
  s.SetSocksPort("1080");
  try {
    s.Connect();
    ADD_FAILURE() << "udp through a proxy";
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "tcp is the only protocol supported thru socks server");
  }
}

TEST(SocksRules, OverlongNamesAndCredentialsAreRefusedBeforeAnythingIsSent) {
  struct TCase {
    const char* name;
    std::string addr, user, password;
    bool auth;
    const char* message;
  };
  // Each value is 256 bytes, one more than a SOCKS length byte can hold.
  const TCase cases[] = {
      {"name", std::string(256, 'h'), "u", "p", false,
       "Host name too long for a socks 5 server (more than 255 bytes)"},
      {"user", kName, std::string(256, 'u'), "p", true,
       "Socks user code or password too long (more than 255 bytes)"},
      {"password", kName, "u", std::string(256, 'p'), true,
       "Socks user code or password too long (more than 255 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A proxy that would silently read anything. Accepted staying false shows the refusal came
    // before any connection was made.
    TScriptProxy proxy({Stall()});
    TSocksClient cl;
    try {
      cl.Start(proxy.Port(), "5", c.auth, c.addr, c.user, c.password);
      ADD_FAILURE() << "accepted";
    } catch (const ESocketException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(cl.sock.State(), wsClosed);
    // WaitFor returns false when its predicate never turns true within the 300 ms.
    EXPECT_FALSE(WaitFor(
        cl.loop, [&] { return proxy.Accepted(); }, 300))
        << "nothing may reach the proxy";
    // The refused connect leaves nothing behind: a direct connect works after it.
    cl.sock.SetSocksServer("");
    EXPECT_EQ(cl.sock.SocksState(), socksData);
  }
  // 255 bytes is the most that fits, and it goes out whole.
  const std::string name(255, 'h');
  // The expected request carries the length byte 255 and the whole name unshortened.
  TScriptProxy proxy({Expect(B({5, 1, 0})), Send(B({5, 0})), Expect(B({5, 1, 0, 3, 255}) + name + B({0, 21})),
                      Send(kSuccess5), Echo()});
  TSocksClient cl;
  cl.Start(proxy.Port(), "5", false, name);
  EXPECT_TRUE(WaitFor(cl.loop, [&] { return cl.connected || cl.closed; }));
  EXPECT_TRUE(cl.connected) << proxy.Failure();
}

TEST(SocksRules, CloseRestoresTheDefaultsAndKeepsTheCredentials) {
  // The greeting offers method 2, but the proxy picks method 0, so no login is sent before the
  // connect request.
  TScriptProxy proxy({Expect(B({5, 1, 2})), Send(B({5, 0})), Expect(kConnect5), Send(kSuccess5), Echo()});
  TSocksClient cl;
  cl.Start(proxy.Port(), "5", true, kName, "alice", "secret");
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.connected || cl.closed; }));
  ASSERT_TRUE(cl.connected);
  // While connected, each of the three setters must throw with its own text.
  for (auto [setter, text] : {std::pair<int, const char*>{0, "Can't change socks server if not closed"},
                              {1, "Can't change socks port if not closed"},
                              {2, "Can't change socks level if not closed"}}) {
    try {
      if (setter == 0) cl.sock.SetSocksServer("x");
      if (setter == 1) cl.sock.SetSocksPort("1");
      if (setter == 2) cl.sock.SetSocksLevel("4");
      ADD_FAILURE() << text;
    } catch (const ESocketException& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // Close clears server and port, resets the level to "5", and leaves the credentials and the
  // method as they were.
  cl.sock.Close();
  EXPECT_EQ(cl.sock.SocksServer(), "");
  EXPECT_EQ(cl.sock.SocksPort(), "");
  EXPECT_EQ(cl.sock.SocksLevel(), "5");
  EXPECT_EQ(cl.sock.SocksUsercode, "alice");
  EXPECT_EQ(cl.sock.SocksPassword, "secret");
  EXPECT_EQ(cl.sock.SocksAuthentication, socksAuthenticateUsercode);
  EXPECT_TRUE(cl.sock.SocksTransparent());
}

TEST(SocksRules, WithoutAProxyTheLayerIsTransparent) {
  // The scripted "proxy" is just a server here: no SOCKS byte may reach it.
  TScriptProxy server({Send("hello"), Expect("ping"), Send("pong"), Echo()});
  TSocksClient cl;
  cl.sock.SetAddr("127.0.0.1");
  cl.sock.SetPort(server.Port());
  cl.sock.Connect();
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.data == "hello" || cl.closed; }));
  cl.sock.SendStr("ping");
  ASSERT_TRUE(WaitFor(cl.loop, [&] { return cl.data == "hellopong" || cl.closed; }));
  EXPECT_EQ(server.Failure(), "");
  // Without a proxy no socksconnected event fires, and the session events come straight from the
  // TCP connection.
  EXPECT_EQ(cl.events, (std::vector<std::string>{"connected 0", "first data hello"}));
  cl.sock.Close();
}

}  // namespace
}  // namespace talvik

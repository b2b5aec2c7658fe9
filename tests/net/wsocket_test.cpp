// Loopback tests of the asynchronous socket: line mode, the send queue, closing,
// errors and their texts, lookups, handler exceptions and nested waits. The
// peer is either a plain blocking socket driven by the test (so the test decides
// exactly how bytes are split across reads) or another TWSocket.
#include "net/wsocket.h"
#include "net/wsocket_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/test_util.h"

namespace talvik {
namespace {

using test::WaitFor;

// A plain socket peer on 127.0.0.1 that the test drives by hand.
class TRawListener {
 public:
  // Binds port 0 so the kernel picks a free port, which Port then reports. No thread is involved:
  // the test calls Accept itself.
  TRawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  // Closes only the listening socket. The descriptors returned by Accept belong to the caller.
  ~TRawListener() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }
  // The kernel completes loopback handshakes by itself, so this does not need the loop.
  int Accept() {
    // Gives up after 5 s and returns -1, and it also returns -1 if accept4 fails.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A blocking connect to the loopback port. On failure the descriptor is closed and -1 is returned.
int RawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An ASSERT inside a void helper returns only from this helper, so the calling test goes on after
// a failed send.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Reads from a blocking peer until `want` bytes came, EOF, or 5 s passed.
std::string ReadSome(int fd, size_t want, int timeout_ms = 5000) {
  // The timeout bounds each wait for more bytes, not the whole call, so several slow reads can add
  // up to more than timeout_ms.
  std::string out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads from a peer socket while the loop runs (the bytes come from our own
// socket on the same loop): until `want` bytes, EOF, or 5 s.
std::string ReadPumping(TEventLoop& loop, int fd, size_t want) {
  // MSG_DONTWAIT keeps the predicate from blocking the loop it runs in. A result of -1 just tries
  // again on the next pass, 0 (EOF) ends the wait, and the 5000 ms limit ends it otherwise.
  std::string out;
  WaitFor(
      loop,
      [&] {
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        return out.size() >= want || n == 0;
      },
      5000);
  return out;
}

// A TWSocket connected to a raw peer, with every event recorded.
struct TConnected {
  // Members are built in order: the loop reference, then the listener, so its port exists before
  // sock connects to it.
  TEventLoop& loop;
  TRawListener listener;
  TWSocket sock;
  int peer = -1;
  std::vector<std::string> events;  // "data:<bytes>", "closed:<err>", ...
  // 0xFFFF stands for "no SessionConnected seen yet", so the check in the constructor fails if the
  // event never came.
  uint16_t connect_error = 0xFFFF;

  // The constructor performs the whole connection: Connect, a raw accept, then pumping until the
  // socket reports wsConnected with error 0.
  explicit TConnected(TEventLoop& l, bool line_mode = false) : loop(l), sock(l) {
    sock.SetLineMode(line_mode);
    sock.OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { connect_error = e; };
    sock.OnDataAvailable = [this](TCustomWSocket* s, uint16_t) {
      std::string got = s->ReceiveStr();
      // Empty results are not recorded, so a notification that delivered nothing leaves no event.
      if (!got.empty()) events.push_back("data:" + got);
    };
    sock.OnSessionClosed = [this](TCustomWSocket*, uint16_t e) {
      events.push_back("closed:" + std::to_string(e));
    };
    sock.SetAddr("127.0.0.1");
    sock.SetPort(listener.Port());
    sock.Connect();
    peer = listener.Accept();
    EXPECT_GE(peer, 0);
    EXPECT_TRUE(WaitFor(loop, [this] { return sock.State() == wsConnected; }));
    EXPECT_EQ(connect_error, 0);
  }
  // Tests that close the peer themselves set it to -1 so it is not closed twice.
  ~TConnected() {
    if (peer >= 0) ::close(peer);
  }
  // Joins the data events in order, with the "data:" prefix (5 characters) removed.
  std::string Data() const {
    std::string all;
    for (const auto& e : events) {
      if (e.rfind("data:", 0) == 0) all += e.substr(5);
    }
    return all;
  }
  bool Closed() const {
    for (const auto& e : events) {
      if (e.rfind("closed:", 0) == 0) return true;
    }
    return false;
  }
};

// ---------------------------------------------------------------- line mode

struct TLineCase {
  const char* name;
  std::string line_end;
  std::vector<std::string> chunks;  // each written and received separately
  std::vector<std::string> lines;   // expected deliveries
};

// Each chunk must be fully taken in before the next one is written, so that every chunk is read on
// its own.
TEST(WSocketLineMode, LinesAreJoinedAndSplitAcrossReads) {
  const std::vector<TLineCase> cases = {
      {"two lines in one read", "\r\n", {"one\r\ntwo\r\n"}, {"one\r\n", "two\r\n"}},
      {"line over three reads", "\r\n", {"par", "tial li", "ne\r\n"}, {"partial line\r\n"}},
      {"terminator split across reads", "\r\n", {"abc\r", "\ndef\r\n"}, {"abc\r\n", "def\r\n"}},
      {"long terminator split", "<END>", {"x<E", "N", "D>y<END>"}, {"x<END>", "y<END>"}},
      {"line end then partial", "\n", {"a\nb", "\n"}, {"a\n", "b\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEventLoop loop;
    TConnected t(loop, true);
    t.sock.LineEnd = c.line_end;
    size_t written = 0;
    for (const auto& chunk : c.chunks) {
      WriteAll(t.peer, chunk);
      written += chunk.size();
      // Delivered bytes plus the bytes held in the line buffer equal everything written exactly
      // when the socket has taken the whole chunk.
      ASSERT_TRUE(WaitFor(
          loop, [&] { return t.Data().size() + static_cast<size_t>(t.sock.LineBufferCount()) == written; }));
    }
    std::vector<std::string> got;
    // Every event here is a data event, so dropping the first 5 characters leaves the delivered
    // line.
    for (const auto& e : t.events) got.push_back(e.substr(5));
    EXPECT_EQ(got, c.lines);
  }
}

// With a 4-byte reader the 12-byte line "0123456789\r\n" comes out as 4 + 4 + 4 bytes in three
// consecutive notifications, without waiting for more input.
TEST(WSocketLineMode, ALineLongerThanTheReadersBufferComesInPiecesAtOnce) {
  TEventLoop loop;
  TConnected t(loop, true);
  std::vector<std::string> pieces;
  t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    char buf[4];
    int n = s->Receive(buf, sizeof buf);
    if (n > 0) pieces.emplace_back(buf, static_cast<size_t>(n));
  };
  WriteAll(t.peer, "0123456789\r\n");
  ASSERT_TRUE(WaitFor(loop, [&] { return pieces.size() == 3; }));
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89\r\n"}));
}

TEST(WSocketLineMode, LineLimitFiresAndClearsAndAHugeLineKeepsMemoryBounded) {
  TEventLoop loop;
  TConnected t(loop, true);
  // The limit counts held bytes: 16 is allowed, and the 17th byte triggers the report.
  t.sock.LineLimit = 16;
  std::vector<int32_t> reports;
  // The bool& is the clear flag. The handler leaves it untouched, so the held bytes are discarded.
  t.sock.OnLineLimitExceeded = [&](TCustomWSocket*, int32_t len, bool&) { reports.push_back(len); };
  WriteAll(t.peer, std::string(16, 'a'));
  ASSERT_TRUE(WaitFor(loop, [&] { return t.sock.LineBufferCount() == 16; }));
  EXPECT_TRUE(reports.empty());  // exactly at the limit: nothing yet
  WriteAll(t.peer, "b");
  ASSERT_TRUE(WaitFor(loop, [&] { return !reports.empty(); }));
  EXPECT_EQ(reports.front(), 17);
  EXPECT_EQ(t.sock.LineBufferCount(), 0);  // ClearData left true: emptied

  // A hostile peer sends 8 MiB without a terminator under the default limit.
  t.sock.LineLimit = 65536;
  reports.clear();
  int32_t most_held = 0;
  t.sock.OnLineLimitExceeded = [&](TCustomWSocket*, int32_t len, bool&) {
    reports.push_back(len);
    most_held = std::max(most_held, len);
  };
  // 8 MiB is far more than the kernel buffers hold, so the writes must alternate with reads.
  const std::string junk(8 << 20, 'x');
  size_t sent = 0;
  // Non-blocking sends alternate with Pump(10), so this single thread both writes and lets the
  // socket read. A blocking send would stop for good once both kernel buffers were full.
  while (sent < junk.size()) {
    ssize_t n = ::send(t.peer, junk.data() + sent, junk.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
    loop.Pump(10);
  }
  // The terminator ends the oversized line, and "ok" must still arrive as a line of its own, so
  // the stream was not lost.
  WriteAll(t.peer, "\r\nok\r\n");
  ASSERT_TRUE(WaitFor(loop, [&] { return !t.events.empty() && t.events.back() == "data:ok\r\n"; }));
  EXPECT_FALSE(reports.empty());
  EXPECT_EQ(t.sock.State(), wsConnected);
  // What stays held is bounded by the limit plus what one read brought.
  EXPECT_LT(most_held, 65536 + (4 << 20));
}

// The unterminated rest is handed out as a last data event before the close event, whose code is
// 0.
TEST(WSocketLineMode, TheLastUnterminatedLineComesBeforeSessionClosed) {
  TEventLoop loop;
  TConnected t(loop, true);
  WriteAll(t.peer, "first\r\nlast without end");
  ::close(t.peer);
  t.peer = -1;
  ASSERT_TRUE(WaitFor(loop, [&] { return t.Closed(); }));
  EXPECT_EQ(t.events, (std::vector<std::string>{"data:first\r\n", "data:last without end", "closed:0"}));
}

// Ten bytes held without a terminator are handed out as soon as line mode is switched off.
TEST(WSocketLineMode, SwitchingLineModeOffHandsOutTheHeldBytes) {
  TEventLoop loop;
  TConnected t(loop, true);
  WriteAll(t.peer, "no end yet");
  ASSERT_TRUE(WaitFor(loop, [&] { return t.sock.LineBufferCount() == 10; }));
  t.sock.SetLineMode(false);
  ASSERT_TRUE(WaitFor(loop, [&] { return t.Data() == "no end yet"; }));
}

// ---------------------------------------------------------------- closing

TEST(WSocketClose, EverythingBufferedArrivesBeforeSessionClosedWhenThePeerCloses) {
  // Each mode is run once: the default, and wsoNoReceiveLoop.
  for (TWSocketOptions options : {TWSocketOptions{0}, TWSocketOptions{wsoNoReceiveLoop}}) {
    SCOPED_TRACE(options);
    TEventLoop loop;
    TConnected t(loop);
    t.sock.ComponentOptions = options;
    t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
      char buf[700];  // small reads: many passes per notification
      int n = s->Receive(buf, sizeof buf);
      if (n > 0) t.events.push_back("data:" + std::string(buf, static_cast<size_t>(n)));
    };
    // While paused the socket does not read, so the whole payload and then the FIN queue up in the
    // kernel.
    t.sock.Pause();  // let data and the close pile up in the kernel
    const std::string payload = test::RandomBytes(1 << 20, 7);
    // The writer runs on its own thread because a 1 MiB blocking write cannot finish until this
    // thread pumps the loop and reads.
    std::thread writer([&] {
      WriteAll(t.peer, payload);
      ::close(t.peer);
    });
    // The kernel buffers a megabyte only while the reader reads; resume reading.
    loop.Pump(20);
    // From here on each notification takes many 700-byte reads, and the close event must come only
    // after the last of them.
    t.sock.Resume();
    ASSERT_TRUE(WaitFor(
        loop, [&] { return t.Closed(); }, 20000));
    writer.join();
    // The writer thread has already closed the peer. Setting -1 stops the destructor from closing
    // it again.
    t.peer = -1;
    EXPECT_EQ(t.events.back(), "closed:0");
    EXPECT_EQ(test::Fingerprint(t.Data()), test::Fingerprint(payload));
    EXPECT_EQ(t.sock.State(), wsClosed);
  }
}

// The peer closes with an RST after more data. However the loop sees the reset, it must report one
// close and leave the socket closed.
TEST(WSocketClose, APeerResetMidStreamEndsTheSessionOnce) {
  TEventLoop loop;
  TConnected t(loop);
  WriteAll(t.peer, "some data");
  ASSERT_TRUE(WaitFor(loop, [&] { return t.Data() == "some data"; }));
  // With SO_LINGER on and a time of 0, the close below sends a reset instead of a FIN.
  linger l{1, 0};
  ::setsockopt(t.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  WriteAll(t.peer, "more");
  ::close(t.peer);  // sends a reset
  t.peer = -1;
  ASSERT_TRUE(WaitFor(loop, [&] { return t.Closed(); }));
  loop.Pump(50);
  int closes = 0;
  for (const auto& e : t.events) closes += e.rfind("closed:", 0) == 0;
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(t.sock.State(), wsClosed);
  // Sending now is an ordinary "not connected" error, not a crash.
  t.sock.OnError = [](TCustomWSocket*) {};
  EXPECT_EQ(t.sock.SendStr("x"), -1);
  EXPECT_EQ(t.sock.LastError(), WSAENOTCONN);
}

TEST(WSocketClose, AHandlerClosingWhileThePeerClosesReportsTheCloseOnce) {
  // Data and the peer's close arrive in one notification; the data handler closes
  // the socket itself (as a protocol client does on a final reply).
  TEventLoop loop;
  TConnected t(loop);
  // Pausing lets the data and the peer's FIN arrive together before the socket reads either.
  t.sock.Pause();
  t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    std::string got = s->ReceiveStr();
    if (!got.empty()) t.events.push_back("data:" + got);
    // Closing inside the handler while the peer's close is still pending must not produce a second
    // close event.
    s->Close();
  };
  WriteAll(t.peer, "221 Goodbye\r\n");
  ::close(t.peer);
  t.peer = -1;
  loop.Pump(20);
  t.sock.Resume();
  ASSERT_TRUE(WaitFor(loop, [&] { return t.Closed(); }));
  loop.Pump(50);
  int closes = 0;
  for (const auto& e : t.events) closes += e.rfind("closed:", 0) == 0;
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(t.Data(), "221 Goodbye\r\n");
  EXPECT_EQ(t.sock.State(), wsClosed);
}

// Each Send returns the full length even when most of it only goes into the queue.
TEST(WSocketClose, APeerThatNeverReadsGrowsTheQueueAndCloseStillWorks) {
  TEventLoop loop;
  TConnected t(loop);
  bool data_sent = false;
  t.sock.OnDataSent = [&](TCustomWSocket*, uint16_t) { data_sent = true; };
  const std::string mib(1 << 20, 'q');
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(t.sock.Send(mib.data(), static_cast<int>(mib.size())), static_cast<int32_t>(mib.size()));
    loop.Pump(1);
  }
  // After this, the peer never reads, so the kernel buffers stay full and the queue cannot shrink.
  loop.Pump(20);
  // The first megabytes fit into the kernel's buffers; after that the queue stays.
  data_sent = false;
  // More than 16 MiB of the 32 MiB is still in the socket's own queue.
  const int queued = t.sock.BufferedByteCount();
  EXPECT_GT(queued, 16 << 20);
  for (int i = 0; i < 5; ++i) loop.Pump(10);
  EXPECT_FALSE(data_sent);
  EXPECT_EQ(t.sock.BufferedByteCount(), queued);
  EXPECT_FALSE(t.sock.AllSent());
  // Close discards the queue. The close event fires before Close returns, since Closed is checked
  // right after without pumping.
  t.sock.Close();
  EXPECT_EQ(t.sock.State(), wsClosed);
  EXPECT_TRUE(t.Closed());
  EXPECT_EQ(t.sock.BufferedByteCount(), 0);
}

// A close must not wait for the peer, whatever the linger option says: on Linux
// close() with lingering on and a time waits, even on a non-blocking socket,
// until the peer has taken everything, and the whole loop would wait with it.
// The peer here reads only once Close has returned (or gives up after 10 s),
// and then gets every byte the kernel held, with a clean end.
TEST(WSocketClose, ALingeringCloseNeverWaitsForThePeerAndLosesNothing) {
  // Three lingering times plus lingering off. The test requires an orderly end in every case,
  // including 60 seconds and 0 seconds.
  struct TCase {
    TSocketLingerOnOff on;
    int seconds;
  };
  for (const TCase c :
       {TCase{wsLingerOn, 60}, TCase{wsLingerOn, 1}, TCase{wsLingerOn, 0}, TCase{wsLingerOff, 0}}) {
    SCOPED_TRACE(std::to_string(c.on) + "/" + std::to_string(c.seconds));
    TEventLoop loop;
    TRawListener listener;
    TWSocket sock(loop);
    sock.LingerOnOff = c.on;
    sock.LingerTimeout = c.seconds;
    sock.SetAddr("127.0.0.1");
    sock.SetPort(listener.Port());
    sock.Connect();
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor(loop, [&] { return sock.State() == wsConnected; }));
    // Fill the kernel's buffers: the peer does not read yet.
    const std::string block = test::RandomBytes(1 << 16, 3);
    int64_t taken = 0;
    // 64 KiB blocks are sent until the socket starts queueing, which means the kernel buffers are
    // full. The count is capped at 4096 blocks, which is 256 MiB.
    for (int i = 0; i < 4096 && sock.BufferedByteCount() == 0; ++i) {
      ASSERT_EQ(sock.Send(block.data(), static_cast<int>(block.size())), static_cast<int32_t>(block.size()));
      taken += static_cast<int64_t>(block.size());
    }
    ASSERT_GT(sock.BufferedByteCount(), 0);
    taken -= sock.BufferedByteCount();  // Close drops what never reached the kernel

    std::atomic<bool> closed{false};
    bool gave_up = false;
    std::string got;
    bool clean_end = false;
    // The reader waits up to 1000 × 10 ms for Close to return. If Close blocked until the peer
    // read, the reader would give up first and gave_up would be true.
    std::thread reader([&] {
      for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gave_up = !closed;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) {
          // recv returning 0 means an orderly FIN, and -1 means an error such as a reset.
          clean_end = n == 0;
          break;
        }
        got.append(buf, static_cast<size_t>(n));
      }
    });
    sock.Close();
    // Set only after Close has returned, so the reader starts reading only once the close is done.
    closed = true;
    reader.join();
    ::close(peer);
    EXPECT_FALSE(gave_up) << "Close waited for the peer to read";
    EXPECT_EQ(sock.State(), wsClosed);
    EXPECT_TRUE(clean_end) << "an orderly close is no reset";
    // Exactly the bytes the kernel had accepted must arrive; the bytes still queued were dropped
    // by Close.
    EXPECT_EQ(static_cast<int64_t>(got.size()), taken);
    // Every Send carried the same block, so the stream is that block repeated. A short last slice
    // is compared with the start of the block.
    for (size_t off = 0; off < got.size(); off += block.size())
      ASSERT_EQ(got.compare(off, block.size(), block, 0, std::min(block.size(), got.size() - off)), 0) << off;
  }
}

// Close clears the port, so a Connect with only the address set again throws.
TEST(WSocketClose, ConnectAfterCloseNeedsThePortAgain) {
  TEventLoop loop;
  TConnected t(loop);
  t.sock.Close();
  EXPECT_EQ(t.events.back(), "closed:0");
  t.sock.SetAddr("127.0.0.1");
  try {
    t.sock.Connect();
    FAIL() << "Connect without a port succeeded";
  } catch (const ESocketException& e) {
    EXPECT_STREQ(e.what(), "Connect: No Port Specified");
  }
  // Assigning the same port text again counts, and the object is reusable.
  TRawListener again;
  t.sock.SetPort(again.Port());
  t.sock.Connect();
  int peer = again.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(WaitFor(loop, [&] { return t.sock.State() == wsConnected; }));
  ::close(peer);
}

// ---------------------------------------------------------------- sending

TEST(WSocketSend, DataSentNeverFiresInsideSend) {
  // in_send is true only during the SendStr call, so inside counts DataSent events fired from
  // within Send.
  TEventLoop loop;
  TConnected t(loop);
  bool in_send = false;
  int sent_events = 0, inside = 0;
  int32_t reported = 0;
  t.sock.OnDataSent = [&](TCustomWSocket*, uint16_t e) {
    EXPECT_EQ(e, 0);
    ++sent_events;
    inside += in_send;
  };
  t.sock.OnSendData = [&](TCustomWSocket*, int32_t n) { reported += n; };
  in_send = true;
  // Even when everything leaves at once, DataSent fires later from the loop.
  EXPECT_EQ(t.sock.SendStr("hello"), 5);  // small enough to leave at once
  in_send = false;
  EXPECT_EQ(sent_events, 0);
  ASSERT_TRUE(WaitFor(loop, [&] { return sent_events == 1; }));
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(reported, 5);
  EXPECT_EQ(ReadSome(t.peer, 5), "hello");
  // An empty send returns 0.
  EXPECT_EQ(t.sock.SendStr(""), 0);
}

// Without OnError the failure throws with code and text. With a handler, the handler runs once and
// Send returns -1.
TEST(WSocketSend, SendWhenNotConnectedReports10057) {
  TEventLoop loop;
  TWSocket s(loop);
  try {
    s.SendStr("x");
    FAIL() << "no exception";
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()), "Error 10057 in function Send\r\nSocket is not connected");
  }
  int errors = 0;
  s.OnError = [&](TCustomWSocket*) { ++errors; };
  EXPECT_EQ(s.SendStr("x"), -1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(s.LastError(), WSAENOTCONN);
}

// Two TWSockets move 64 MiB each way at the same time on one loop.
TEST(WSocketSend, SixtyFourMebibytesBothWaysArriveIntact) {
  // kSize is 64 whole pieces of 1 MiB, so pump_more never reads past the end of the data.
  TEventLoop loop;
  constexpr size_t kSize = 64u << 20;
  constexpr size_t kPiece = 1u << 20;
  const std::string data_a = test::RandomBytes(kSize, 1);
  const std::string data_b = test::RandomBytes(kSize, 2);
  TWSocket server(loop), a(loop);
  std::unique_ptr<TWSocket> b;
  const int port = test::FreeTcpPort();
  server.SetAddr("127.0.0.1");
  server.SetPort(std::to_string(port));
  struct TSide {
    TWSocket* sock = nullptr;
    const std::string* out = nullptr;
    size_t queued = 0;
    std::string in;
  };
  TSide sa{&a, &data_a, 0, {}}, sb{nullptr, &data_b, 0, {}};
  // Each call queues the next 1 MiB piece and nothing more once all 64 are queued. Since it runs
  // from DataSent, a new piece is queued only when the previous one has fully left.
  auto pump_more = [](TSide& s) {
    if (s.queued < s.out->size()) {
      s.sock->Send(s.out->data() + s.queued, static_cast<int>(kPiece));
      s.queued += kPiece;
    }
  };
  // The handlers capture their side by reference. sa and sb outlive both sockets because they are
  // declared before b is created.
  auto wire = [&](TSide& s) {
    s.sock->OnDataSent = [&s, pump_more](TCustomWSocket*, uint16_t) { pump_more(s); };
    s.sock->OnDataAvailable = [&s](TCustomWSocket* x, uint16_t) {
      char buf[65536];
      int n = x->Receive(buf, sizeof buf);
      if (n > 0) s.in.append(buf, static_cast<size_t>(n));
    };
  };
  wire(sa);
  // The accepted side is wired before it adopts the connection: data that
  // arrive with no OnDataAvailable handler are read and dropped.
  server.OnSessionAvailable = [&](TCustomWSocket* s, uint16_t) {
    // b lives beyond this handler in a unique_ptr owned by the test, and sb.sock is set before
    // wire uses it.
    b = std::make_unique<TWSocket>(loop);
    sb.sock = b.get();
    wire(sb);
    // Dup makes b take over the connection that the listener accepted.
    b->Dup(s->Accept());
    // b starts sending right after it adopts the connection, and a starts from its
    // SessionConnected event below.
    pump_more(sb);
  };
  server.Listen();
  a.OnSessionConnected = [&](TCustomWSocket*, uint16_t e) {
    ASSERT_EQ(e, 0);
    pump_more(sa);
  };
  a.SetAddr("127.0.0.1");
  a.SetPort(std::to_string(port));
  a.Connect();
  ASSERT_TRUE(WaitFor(loop, [&] { return b != nullptr; }));
  // Both directions must complete. 300 s leaves room for 128 MiB of traffic through one loop.
  ASSERT_TRUE(WaitFor(
      loop, [&] { return sa.in.size() >= kSize && sb.in.size() >= kSize; }, 300000))
      << sa.in.size() << " / " << sb.in.size();
  EXPECT_EQ(sa.in.size(), kSize);
  EXPECT_EQ(sb.in.size(), kSize);
  EXPECT_EQ(test::Fingerprint(sa.in), test::Fingerprint(data_b));
  EXPECT_EQ(test::Fingerprint(sb.in), test::Fingerprint(data_a));
  // ReadCount counts exactly the bytes delivered to a.
  EXPECT_EQ(a.ReadCount(), static_cast<int32_t>(kSize));
}

// Writes of every size queued behind a peer that does not read yet go out in
// order once it reads: the queue's chunks are handed to the kernel together and
// a partly taken chunk resumes where the kernel stopped.
TEST(WSocketSend, MixedSizesQueuedBehindASlowPeerArriveInOrder) {
  TEventLoop loop;
  TConnected t(loop);
  const std::string data = test::RandomBytes(24u << 20, 3);
  // The sizes repeat in this order through the whole 24 MiB.
  const size_t sizes[] = {1, 1459, 1460, 1461, 16383, 16384, 65536, 1u << 20, (1u << 20) + 7, 3u << 20};
  size_t off = 0;
  for (size_t i = 0; off < data.size(); ++i) {
    // The last write is clipped to what remains, so exactly data.size() bytes are sent.
    const size_t n = std::min(sizes[i % std::size(sizes)], data.size() - off);
    ASSERT_EQ(t.sock.Send(data.data() + off, static_cast<int>(n)), static_cast<int32_t>(n));
    off += n;
  }
  EXPECT_GT(t.sock.BufferedByteCount(), 0);
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::vector<char> buf(1 << 20);
  // The peer reads without blocking, and Pump(0) between reads lets the socket refill the kernel
  // buffers, until all bytes arrive, EOF, or five minutes pass.
  while (got.size() < data.size() && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::recv(t.peer, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) got.append(buf.data(), static_cast<size_t>(n));
    if (n == 0) break;
    loop.Pump(0);
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(test::Fingerprint(got), test::Fingerprint(data));
  EXPECT_TRUE(WaitFor(loop, [&] { return t.sock.AllSent(); }));
}

// Send hands the caller's bytes to the kernel straight from its memory and
// copies only what the kernel leaves. A caller that reuses its buffer as soon as
// Send returns (the FTP engine and the HTTP server do) still sends what each call
// was given, in order: first many chunk-sized writes, so more chunks wait than
// one send call takes, then writes of every size behind them, and a last write
// made when the peer has emptied the kernel's buffers (the kernel could take it
// all, but it must wait behind the queue).
TEST(WSocketSend, ABufferReusedRightAfterSendArrivesAsItWasGiven) {
  TEventLoop loop;
  TConnected t(loop);
  const std::string data = test::RandomBytes(12u << 20, 11);
  const size_t chunk = TCustomWSocket::kSendChunkSize;
  const size_t last = 64u << 10;
  const size_t sizes[] = {1, chunk - 1, chunk + 1, 256u << 10, 1u << 20, (1u << 20) + 3};
  std::vector<char> buf((1u << 20) + 3);
  uint64_t reported = 0;
  t.sock.OnSendData = [&](TCustomWSocket*, int32_t n) { reported += static_cast<uint64_t>(n); };
  // buf is filled with 0xEE right after each Send, so the received stream matches data only if
  // each call's bytes had already been sent or copied by the time Send returned.
  auto send = [&](size_t off, size_t n) {
    std::copy_n(data.data() + off, n, buf.data());
    ASSERT_EQ(t.sock.Send(buf.data(), static_cast<int>(n)), static_cast<int32_t>(n));
    std::fill_n(buf.data(), n, '\xEE');
  };
  size_t off = 0;
  // The first 6 MiB go out in chunk-sized writes, then the sizes cycle. The loop stops 64 KiB
  // before the end, and those bytes are kept for the last write.
  for (size_t i = 0; off < data.size() - last; ++i) {
    const size_t n =
        std::min(off < (6u << 20) ? chunk : sizes[i % std::size(sizes)], data.size() - last - off);
    send(off, n);
    off += n;
  }
  // More bytes are queued than kMaxSendIov chunks hold, so a single gathered send cannot take the
  // whole queue.
  EXPECT_GT(t.sock.BufferedByteCount(), static_cast<int>(TCustomWSocket::kMaxSendIov * chunk));
  std::string got;
  std::vector<char> in(1 << 20);
  // This drains the peer until recv reports no more data, without pumping, so the socket sends
  // nothing new meanwhile and the kernel buffers end up empty.
  for (;;) {
    const ssize_t n = ::recv(t.peer, in.data(), in.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(in.data(), static_cast<size_t>(n));
  }
  // The kernel could now take these 64 KiB at once, but they must still arrive after everything
  // already queued.
  send(off, last);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (got.size() < data.size() && std::chrono::steady_clock::now() < give_up) {
    const ssize_t n = ::recv(t.peer, in.data(), in.size(), MSG_DONTWAIT);
    if (n > 0) got.append(in.data(), static_cast<size_t>(n));
    if (n == 0) break;
    loop.Pump(0);
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(test::Fingerprint(got), test::Fingerprint(data));
  EXPECT_TRUE(WaitFor(loop, [&] { return t.sock.AllSent(); }));
  // OnSendData reports must add up to every byte sent.
  EXPECT_EQ(reported, data.size());
}

// A peer that keeps the socket full does not hold the loop: one readiness
// report reads at most its turn's share before posted calls run again.
TEST(WSocketReceive, OneLoopTurnReadsAtMostItsShare) {
  TEventLoop loop;
  TConnected t(loop);
  constexpr size_t kTotal = 256u << 20;
  uint64_t received = 0, since_turn = 0, most_in_one_turn = 0;
  bool marker_posted = false;
  TLoopGuard guard;
  t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    // Static, so the 256 KiB buffer stays off the stack.
    static char buf[1 << 18];
    const int n = s->Receive(buf, sizeof buf);
    if (n <= 0) return;
    received += static_cast<uint64_t>(n);
    since_turn += static_cast<uint64_t>(n);
    most_in_one_turn = std::max(most_in_one_turn, since_turn);
    // Only one marker is pending at a time. When the posted call runs it resets since_turn, so
    // since_turn counts the bytes read between two runs of posted calls.
    if (!marker_posted) {
      marker_posted = true;
      loop.Post(guard, [&] {
        marker_posted = false;
        since_turn = 0;
      });
    }
  };
  // The descriptor is copied into the thread, which sends 256 MiB with blocking sends and stops at
  // the first failure.
  std::thread writer([fd = t.peer] {
    const std::string block(1 << 20, 'w');
    for (size_t sent = 0; sent < kTotal;) {
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  // Driven as the window's event loop drives it: one dispatch round, then the
  // posted calls, per call.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (received < kTotal && std::chrono::steady_clock::now() < give_up) loop.ProcessReady();
  // If the five minutes ran out, shutdown makes the writer's blocked send fail, so join does not
  // hang.
  const bool all = received >= kTotal;
  if (!all) ::shutdown(t.peer, SHUT_RDWR);
  writer.join();
  ASSERT_TRUE(all) << received;
  // The share is counted in whole reads: the last one may go past it.
  EXPECT_LE(most_in_one_turn, TCustomWSocket::kTurnByteBudget + sizeof(char[1 << 18]));
}

// ---------------------------------------------------------------- errors and lookups

TEST(WSocketErrors, ConnectionRefusedArrivesAsSessionConnected10061) {
  // A refused connect is reported through events, not an exception.
  TEventLoop loop;
  TWSocket s(loop);
  std::vector<std::string> seen;
  s.OnSessionConnected = [&](TCustomWSocket*, uint16_t e) {
    seen.push_back("connected:" + std::to_string(e));
  };
  s.OnSessionClosed = [&](TCustomWSocket*, uint16_t e) { seen.push_back("closed:" + std::to_string(e)); };
  s.SetAddr("127.0.0.1");
  s.SetPort(std::to_string(test::FreeTcpPort()));
  s.Connect();  // does not throw: the outcome comes as an event
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(WaitFor(loop, [&] { return seen.size() == 2; }));
  // SessionConnected carries the refusal, while the following SessionClosed reports 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"connected:10061", "closed:0"}));
  EXPECT_EQ(s.State(), wsClosed);
}

// The second Listen on a port already in use throws the error text with a fixed notice appended.
// Afterwards LastError holds the code, the state is closed and no handle remains.
TEST(WSocketErrors, APortInUseGivesTheTextWithThePortNotice) {
  TEventLoop loop;
  TWSocket first(loop), second(loop);
  const std::string port = std::to_string(test::FreeTcpPort());
  first.SetAddr("127.0.0.1");
  first.SetPort(port);
  first.Listen();
  ASSERT_EQ(first.State(), wsListening);
  second.SetAddr("127.0.0.1");
  second.SetPort(port);
  try {
    second.Listen();
    FAIL() << "second listen succeeded";
  } catch (const ESocketException& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "Error 10048 in function Bind\r\nAddress already in use\r\n\r\n\r\n"
        "Der Port (default 21) wird bereits von einem anderen Programm verwendet.\r\n"
        "Bitte schließen Sie das andere Programm (z.B. anderer FTP Server oder Firewall) oder wählen Sie "
        "einen anderen Port.\r\nServerneustart erforderlich!!!\r\n\r\n"
        "The Port 21 is used by another programm. Please stop the other programm which uses this port and "
        "restart this server");
  }
  EXPECT_EQ(second.LastError(), WSAEADDRINUSE);
  EXPECT_EQ(second.State(), wsClosed);
  EXPECT_EQ(second.HSocket(), INVALID_SOCKET);
}

// A dotted address completes inside DnsLookup and leaves the result list empty. A name, by
// contrast, completes later from the loop.
TEST(WSocketLookup, ADottedAddressIsDoneBeforeDnsLookupReturns) {
  TEventLoop loop;
  TWSocket s(loop);
  int done = -1;
  s.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t e) { done = e; };
  s.DnsLookup("10.1.2.3");
  EXPECT_EQ(done, 0);
  EXPECT_EQ(s.DnsResult(), "10.1.2.3");
  EXPECT_TRUE(s.DnsResultList().empty());
  done = -1;
  s.DnsLookup("localhost");
  EXPECT_EQ(done, -1);  // a name completes from the loop
  ASSERT_TRUE(WaitFor(loop, [&] { return done != -1; }));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(s.DnsResult(), "127.0.0.1");
}

// The second name is 300 characters long. Both must finish within 30 s with a code between
// WSAHOST_NOT_FOUND and WSANO_DATA and an empty result.
TEST(WSocketLookup, NamesThatDoNotResolveReportHostErrorsWithoutHanging) {
  const std::vector<std::string> names = {"no-such-host.invalid", std::string(300, 'h') + ".invalid"};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    TEventLoop loop;
    TWSocket s(loop);
    int done = -1;
    s.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t e) { done = e; };
    s.DnsLookup(name);
    ASSERT_TRUE(WaitFor(
        loop, [&] { return done != -1; }, 30000));
    EXPECT_GE(done, WSAHOST_NOT_FOUND);
    EXPECT_LE(done, WSANO_DATA);
    EXPECT_EQ(s.DnsResult(), "");
  }
  // Connect resolves synchronously; its errors carry the resolver's text.
  TEventLoop loop;
  // Connect resolves the name during the call, so failures surface as exceptions thrown by
  // Connect.
  TWSocket s(loop);
  s.SetPort("21");
  const std::string long_name(300, 'h');
  s.SetAddr(long_name);
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketException& e) {
    EXPECT_EQ(std::string(e.what()), "WSocketResolveHost: '" + long_name + "' Invalid Hostname.");
  }
  s.SetAddr("no-such-host.invalid");
  try {
    s.Connect();
    FAIL();
  } catch (const ESocketException& e) {
    // Only the prefix is compared, so any code from 11001 to 11004 matches: for example "#11001"
    // starts with "#110".
    EXPECT_EQ(
        std::string(e.what()).rfind("WSocketResolveHost: Cannot convert host address 'no-such-host.invalid', "
                                    "Error #110",
                                    0),
        0u)
        << e.what();
  }
  EXPECT_EQ(s.State(), wsClosed);
  EXPECT_EQ(s.HSocket(), INVALID_SOCKET);
}

// ---------------------------------------------------------------- handler exceptions

TEST(WSocketBgException, AnExceptionInAHandlerReachesOnBgExceptionAndTheLoopGoesOn) {
  // Two connected sockets on one loop: only bad throws, and good shows the loop still serves other
  // sockets.
  TEventLoop loop;
  TConnected bad(loop), good(loop);
  std::string caught;
  bool keep_open = false;
  bad.sock.OnBgException = [&](TCustomWSocket*, const std::exception& e, bool& can_close) {
    caught = e.what();
    // can_close comes in as true. Setting it to false keeps the socket open; leaving it as it is
    // makes the socket abort.
    if (keep_open) can_close = false;
  };
  bad.sock.OnDataAvailable = [](TCustomWSocket* s, uint16_t) {
    s->ReceiveStr();
    throw std::runtime_error("handler failed");
  };
  // The first exception is caught with can_close cleared, and the second with it left alone.
  keep_open = true;
  WriteAll(bad.peer, "a");
  ASSERT_TRUE(WaitFor(loop, [&] { return !caught.empty(); }));
  EXPECT_EQ(caught, "handler failed");
  EXPECT_EQ(bad.sock.State(), wsConnected);  // the handler kept it open
  caught.clear();
  keep_open = false;
  WriteAll(bad.peer, "b");
  ASSERT_TRUE(WaitFor(loop, [&] { return !caught.empty(); }));
  EXPECT_EQ(bad.sock.State(), wsClosed);  // aborted
  EXPECT_EQ(loop.UncaughtExceptions(), 0);
  // The other socket on the loop still works.
  WriteAll(good.peer, "still here");
  ASSERT_TRUE(WaitFor(loop, [&] { return good.Data() == "still here"; }));
}

// ---------------------------------------------------------------- nested waits

TEST(WSocketSync, AHandlerThatWaitsSynchronouslyLetsOtherSocketsRun) {
  // inner's handler sets flag when "go" arrives.
  TEventLoop loop;
  TConnected outer(loop), inner(loop);
  bool flag = false;
  int wait_result = -1;
  std::string inner_seen;
  inner.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    inner_seen += s->ReceiveStr();
    if (inner_seen == "go") flag = true;
  };
  outer.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    s->ReceiveStr();
    WriteAll(inner.peer, "go");  // arrives while we wait below
    // WaitUntilReady runs the loop from inside outer's handler. inner's notification is handled
    // during that nested run, which sets flag, so the wait returns 0.
    wait_result = outer.sock.WaitUntilReady(flag);
  };
  WriteAll(outer.peer, "start");
  ASSERT_TRUE(WaitFor(loop, [&] { return wait_result != -1; }));
  EXPECT_EQ(wait_result, 0);
  EXPECT_EQ(inner_seen, "go");

  // A flag that is never set ends with the time-out code.
  bool never = false;
  // Timeout is in milliseconds, so the wait for a flag that is never set ends with the time-out
  // code after 50 ms.
  outer.sock.Timeout = 50;
  EXPECT_EQ(outer.sock.WaitUntilReady(never), WSA_WAIT_TIMEOUT_CODE);
  // Synchronize clears the flag, runs the request and waits for its end.
  bool done = true;
  // The request sends and clears done, and a posted call sets it again from the loop, which ends
  // the wait with 0.
  int sync = outer.sock.Synchronize(
      [&] {
        outer.sock.SendStr("req");
        done = false;
        loop.Post([&] { done = true; });
      },
      done);
  EXPECT_EQ(sync, 0);
  EXPECT_EQ(ReadSome(outer.peer, 3), "req");
}

// ---------------------------------------------------------------- UDP

TEST(WSocketUdp, DatagramsTravelOnLoopbackAndBroadcastIsEnabledForTheBroadcastAddress) {
  // Both sockets use UDP on the same port number.
  TEventLoop loop;
  TWSocket listener(loop), sender(loop);
  const std::string port = std::to_string(test::FreeTcpPort());
  listener.SetProto("udp");
  listener.SetAddr("127.0.0.1");
  listener.SetPort(port);
  std::string got;
  std::string from;
  listener.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    char buf[100];
    sockaddr_in src{};
    int n = s->ReceiveFrom(buf, sizeof buf, src);
    if (n > 0) {
      got.assign(buf, static_cast<size_t>(n));
      from = inet_ntoa(src.sin_addr);
    }
  };
  listener.Listen();
  // A UDP Listen leaves the socket in wsConnected, not wsListening.
  EXPECT_EQ(listener.State(), wsConnected);
  sender.SetProto("udp");
  sender.SetAddr("127.0.0.1");
  sender.SetPort(port);
  // For UDP, Connect fixes the destination for later sends, so SendStr needs no address.
  sender.Connect();
  EXPECT_EQ(sender.State(), wsConnected);
  EXPECT_EQ(sender.SendStr("datagram"), 8);
  ASSERT_TRUE(WaitFor(loop, [&] { return !got.empty(); }));
  EXPECT_EQ(got, "datagram");
  EXPECT_EQ(from, "127.0.0.1");

  // Only the option is checked: nothing is sent to the broadcast address.
  TWSocket bc(loop);
  // A numeric protocol text is accepted; "17" resolves as UDP, as the ResolveProto checks below
  // confirm.
  bc.SetProto("17");
  bc.SetAddr("255.255.255.255");
  bc.SetPort("9");
  // Connecting to the broadcast address turns SO_BROADCAST on, which getsockopt then reads back.
  bc.Connect();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(bc.HSocket(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);
}

// ---------------------------------------------------------------- a real server

// Line mode against a real FTP server from the distribution: the greeting, a
// command and its reply, and the server's close after QUIT.
TEST(WSocketRealPeer, LineModeTalksToPyftpdlib) {
  // The server's root is a sandbox directory, and its output goes to a log file there.
  test::TSandbox box;
  const int port = test::FreeTcpPort();
  test::TChildProcess server({"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                              std::to_string(port), "-d", box.Path()},
                             box.File("server.log"));
  ASSERT_TRUE(test::WaitForTcpPort(port, 20000)) << "pyftpdlib did not start (python3-pyftpdlib installed?)";
  TEventLoop loop;
  TWSocket s(loop);
  s.SetLineMode(true);
  std::vector<std::string> lines;
  bool closed = false;
  s.OnDataAvailable = [&](TCustomWSocket* x, uint16_t) {
    std::string line = x->ReceiveStr();
    if (line.empty()) return;
    lines.push_back(line);
    // The handler answers a greeting line that starts with "220 " with NOOP, and a "200 " reply
    // with QUIT. The server's 221 reply and its close then end the wait.
    if (line.rfind("220 ", 0) == 0) x->SendStr("NOOP\r\n");
    if (line.rfind("200 ", 0) == 0) x->SendStr("QUIT\r\n");
  };
  s.OnSessionClosed = [&](TCustomWSocket*, uint16_t) { closed = true; };
  s.SetAddr("localhost");  // resolved by Connect
  s.SetPort(std::to_string(port));
  s.Connect();
  ASSERT_TRUE(WaitFor(
      loop, [&] { return closed; }, 20000));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("220", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("200", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("221", 0), 0u) << lines[2];
  // Every delivered line must keep its CRLF.
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - 2), "\r\n");
}

// ---------------------------------------------------------------- properties and unit functions

TEST(WSocketProperties, SettersFollowTheirRules) {
  TEventLoop loop;
  TConnected t(loop);
  t.sock.OnError = nullptr;
  struct TCase {
    std::function<void()> set;
    const char* text;
  };
  // While connected, each setter throws its own text, and Connect throws because the socket is in
  // use.
  const std::vector<TCase> when_open = {
      {[&] { t.sock.SetAddr("x"); }, "Cannot change Addr if not closed"},
      {[&] { t.sock.SetPort("1"); }, "Cannot change Port if not closed"},
      {[&] { t.sock.SetProto("udp"); }, "Cannot change Proto if not closed"},
      {[&] { t.sock.SetLocalAddr("1.2.3.4"); }, "Cannot change LocalAddr if not closed"},
      {[&] { t.sock.SetLocalPort("1"); }, "Cannot change LocalPort if not closed"},
      {[&] { t.sock.Connect(); }, "Connect: Socket already in use"},
  };
  for (const auto& c : when_open) {
    try {
      c.set();
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const ESocketException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_EQ(t.sock.PeerAddr(), "127.0.0.1");
  EXPECT_EQ(t.sock.GetXAddr(), "127.0.0.1");
  TWSocket s(loop);
  // An unconnected socket reports "error" as its peer address.
  EXPECT_EQ(s.PeerAddr(), "error");
  EXPECT_THROW(s.SetLocalAddr("1.2.3"), ESocketException);
  s.SetLocalAddr(" 010.001.2.3 ");
  EXPECT_EQ(s.LocalAddr(), "10.1.2.3");
  s.SetLocalAddr("");
  EXPECT_EQ(s.LocalAddr(), "0.0.0.0");
  // Listen without a port throws and leaves WSAEINVAL as the last error.
  EXPECT_THROW(s.Listen(), ESocketException);  // no port
  EXPECT_EQ(s.LastError(), WSAEINVAL);
}

TEST(WSocketUnit, IsDottedIP) {
  // Blanks are allowed only before or after the address. Exactly four parts are needed, each 0 to
  // 255, with nothing else in the text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},  {"  10.1.2.3", true}, {"10.1.2.3  ", true},    {"255.255.255.255", true},
      {"256.1.1.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},    {".1.2.3", false},
      {"1..2.3", false},    {"1.2.3.", false},    {"a.b.c.d", false},      {"1.2.3.4x", false},
      {"1.2.3.4 x", false}, {"", false},          {"host.example", false}, {"1.2.3.999", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(WSocketIsDottedIP(text), want) << "'" << text << "'";
}

TEST(WSocketUnit, PortProtoAndHostResolution) {
  // Leading blanks and trailing non-digits are ignored, for example "21x" gives 21, and service
  // names are looked up.
  const std::vector<std::tuple<std::string, std::string, int>> ports = {
      {"21", "tcp", 21}, {"21x", "tcp", 21}, {" 8080", "tcp", 8080}, {"ftp", "tcp", 21}, {"http", "tcp", 80},
  };
  for (const auto& [port, proto, want] : ports) EXPECT_EQ(WSocketResolvePort(port, proto), want) << port;
  struct TBad {
    std::function<void()> call;
    std::string text;
  };
  // Empty or 32-digit ports, ports above 65535, an empty protocol and unknown names all throw with
  // fixed texts.
  const std::vector<TBad> bad = {
      {[] { WSocketResolvePort("", "tcp"); }, "WSocketResolvePort: Invalid Port."},
      {[] { WSocketResolvePort(std::string(32, '1'), "tcp"); }, "WSocketResolvePort: Invalid Port."},
      {[] { WSocketResolvePort("99999", "tcp"); }, "WSocketResolvePort: Invalid Port."},
      {[] { WSocketResolvePort("21", ""); }, "WSocketResolvePort: Invalid Proto."},
      {[] { WSocketResolvePort("nosuchservice", "tcp"); },
       "WSocketResolvePort: Cannot convert port 'nosuchservice', Error #11004"},
      {[] { WSocketResolveProto(""); }, "WSocketResolveProto: Invalid Protocol."},
      {[] { WSocketResolveProto("nosuchproto"); },
       "WSocketResolveProto: Cannot convert protocol 'nosuchproto', Error #11004"},
      {[] { WSocketResolveHost(""); }, "WSocketResolveHost: '' Invalid Hostname."},
      {[] { WSocketResolveHost("1.2.3.456"); }, "WSocketResolveHost: '1.2.3.456' Invalid IP address."},
  };
  for (const auto& b : bad) {
    try {
      b.call();
      ADD_FAILURE() << "no exception, expected " << b.text;
    } catch (const ESocketException& e) {
      EXPECT_EQ(std::string(e.what()), b.text);
    }
  }
  EXPECT_EQ(WSocketResolveProto("tcp"), 6);
  EXPECT_EQ(WSocketResolveProto("udp"), 17);
  EXPECT_EQ(WSocketResolveProto("17x"), 17);
  EXPECT_EQ(WSocketResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(WSocketResolveHost("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(WSocketResolveHost("localhost"), htonl(INADDR_LOOPBACK));
  EXPECT_FALSE(LocalHostName().empty());
}

TEST(WSocketUnit, ErrorTextsAndPlatformMapping) {
  // Any code without a text of its own, such as 12345, gets "Not a WinSock error".
  const std::vector<std::pair<int, std::string>> texts = {
      {0, "No Error"},
      {10035, "Operation would block"},
      {10048, "Address already in use"},
      {10054, "Connection reset by peer"},
      {10057, "Socket is not connected"},
      {10061, "Connection refused"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11004, "No Data"},
      {12345, "Not a WinSock error"},
  };
  for (const auto& [code, text] : texts) EXPECT_EQ(WSocketErrorDesc(code), text) << code;
  // Platform errno and resolver codes map to WinSock numbers, and 0 stays 0.
  const std::vector<std::pair<int, int>> mapping = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},    {ECONNRESET, 10054},
      {EADDRINUSE, 10048},   {EAGAIN, 10035},       {EINPROGRESS, 10036},
      {ENOTCONN, 10057},     {ECONNABORTED, 10053}, {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065}, {EAI_NONAME, 11001},   {EAI_AGAIN, 11002},
      {EAI_FAIL, 11003},     {EAI_NODATA, 11004},   {0, 0},
  };
  for (const auto& [platform, wsa] : mapping) EXPECT_EQ(WSocketErrorCode(platform), wsa) << platform;
}

// ---------------------------------------------------------------- listening server

struct TServerFixture {
  // Declared before the server, which is built with it.
  TEventLoop loop;
  TWSocketServer server{loop};
  // The port is chosen when the fixture is built, and the constructor starts listening on it.
  int port = test::FreeTcpPort();
  std::vector<std::string>
      log;  // "create:<name>", "connect:<name>", "closed:<name>", "disconnect:<name>:<peer>"

  // The client is still unnamed at creation. Each client gets its own SessionClosed logger, so a
  // close is logged before the server's disconnect event.
  TServerFixture() {
    server.Name = "Srv";
    server.OnClientCreate = [this](TCustomWSocketServer*, TWSocketClient* c) {
      log.push_back("create:" + c->Name);  // not named yet
      c->OnSessionClosed = [this](TCustomWSocket* s, uint16_t) { log.push_back("closed:" + s->Name); };
    };
    server.OnClientConnect = [this](TCustomWSocketServer*, TWSocketClient* c, uint16_t e) {
      EXPECT_EQ(e, 0);
      log.push_back("connect:" + c->Name);
    };
    // Checks that the client is still in the server's list when its disconnect is reported.
    server.OnClientDisconnect = [this](TCustomWSocketServer* srv, TWSocketClient* c, uint16_t) {
      bool listed = false;
      for (int i = 0; i < srv->ClientCount(); ++i) listed = listed || srv->Client(i) == c;
      EXPECT_TRUE(listed);
      log.push_back("disconnect:" + c->Name + ":" + c->GetPeerAddr());
    };
    server.SetAddr("127.0.0.1");
    server.SetPort(std::to_string(port));
    server.Listen();
    EXPECT_EQ(server.State(), wsListening);
  }
  // A raw blocking client. The server side is only accepted once the loop runs.
  int Connect() {
    int fd = RawConnect(port);
    EXPECT_GE(fd, 0);
    return fd;
  }
  bool Logged(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }
};

// The client names seen below are the server name, "Client", and a running number.
TEST(WSocketServer, BusyBannerBeyondMaxClientsAndClientsAreNamedAndFreed) {
  TServerFixture f;
  f.server.MaxClients = 2;
  int c1 = f.Connect(), c2 = f.Connect();
  // 19 bytes is exactly the length of "Welcome to TcpSrv\r\n".
  EXPECT_EQ(ReadPumping(f.loop, c1, 19), "Welcome to TcpSrv\r\n");
  EXPECT_EQ(ReadPumping(f.loop, c2, 19), "Welcome to TcpSrv\r\n");
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 2; }));
  int c3 = f.Connect();
  std::string busy;
  // ReadSome blocks until EOF, so it runs on its own thread while the main thread pumps the loop.
  std::thread reader([&] { busy = ReadSome(c3, 1000); });  // until EOF
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.Logged("disconnect:SrvClient3:127.0.0.1"); }));
  reader.join();
  EXPECT_EQ(busy, "Sorry, too many clients\r\n");
  EXPECT_EQ(f.server.ClientCount(), 2);
  // The third client is still created, named and connected before it gets the busy text and is
  // closed.
  EXPECT_EQ(f.log, (std::vector<std::string>{"create:", "connect:SrvClient1", "create:", "connect:SrvClient2",
                                             "create:", "connect:SrvClient3", "closed:SrvClient3",
                                             "disconnect:SrvClient3:127.0.0.1"}));
  // The first two are unaffected.
  EXPECT_EQ(f.server.Client(0)->State(), wsConnected);
  EXPECT_EQ(f.server.Client(1)->State(), wsConnected);
  // Out-of-range indexes, past the end or negative, return null.
  EXPECT_EQ(f.server.Client(2), nullptr);
  EXPECT_EQ(f.server.Client(-1), nullptr);

  // A client whose peer leaves is disconnected after its own close report and
  // freed; its peer address is still readable then. Numbers are not reused.
  ::close(c1);
  // After c1 leaves, its close is logged before its disconnect, and ClientCount drops to 1.
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.Logged("disconnect:SrvClient1:127.0.0.1"); }));
  auto closed_at = std::find(f.log.begin(), f.log.end(), "closed:SrvClient1");
  auto disc_at = std::find(f.log.begin(), f.log.end(), "disconnect:SrvClient1:127.0.0.1");
  EXPECT_LT(closed_at, disc_at);
  EXPECT_EQ(f.server.ClientCount(), 1);
  int c4 = f.Connect();
  EXPECT_EQ(ReadPumping(f.loop, c4, 19), "Welcome to TcpSrv\r\n");
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.Logged("connect:SrvClient4"); }));
  // The fourth client is numbered 4 although only two were connected at the time: numbers keep
  // counting up.
  EXPECT_EQ(f.server.ClientNumber(), 4);
  ::close(c2);
  ::close(c3);
  ::close(c4);
}

// With an empty banner the only bytes on the wire are the echo, which must arrive whole although
// the client closes right after sending it.
TEST(WSocketServer, AnEmptyBannerSendsNothingAndAClientClosedInItsOwnHandlerIsFreedLater) {
  TServerFixture f;
  f.server.Banner = "";
  bool disconnect_inside_handler = false;
  bool in_handler = false;
  // Installed per client as it connects, replacing the fixture's connect logger.
  f.server.OnClientConnect = [&](TCustomWSocketServer*, TWSocketClient* c, uint16_t) {
    c->OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
      std::string got = s->ReceiveStr();
      if (got.empty()) return;
      in_handler = true;
      s->SendStr("echo:" + got);
      s->Close();  // the object must survive until this handler returns
      EXPECT_EQ(s->State(), wsClosed);
      in_handler = false;
    };
  };
  // in_handler is true only while the data handler runs, so this records whether the disconnect
  // fired inside it.
  f.server.OnClientDisconnect = [&](TCustomWSocketServer*, TWSocketClient*, uint16_t) {
    disconnect_inside_handler = in_handler;
    f.log.push_back("disconnect");
  };
  int c = f.Connect();
  WriteAll(c, "x");
  std::string got;
  std::thread reader([&] { got = ReadSome(c, 1000); });
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.Logged("disconnect"); }));
  reader.join();
  EXPECT_EQ(got, "echo:x");  // no banner before the echo, and the reply was not cut by the close
  EXPECT_FALSE(disconnect_inside_handler);
  EXPECT_EQ(f.server.ClientCount(), 0);
  ::close(c);
}

// ClientClass is a factory the server calls for each accepted connection. Here the client's
// StartConnection sends its own text in place of the default banner.
TEST(WSocketServer, TheClientClassIsConfigurable) {
  struct TCountingClient : TWSocketClient {
    explicit TCountingClient(TEventLoop& l, int& alive) : TWSocketClient(l), alive_(alive) { ++alive_; }
    ~TCountingClient() override { --alive_; }
    void StartConnection() override { SendStr("custom hello\r\n"); }
    int& alive_;
  };
  int alive = 0;
  {
    TServerFixture f;
    // Each client counts itself in alive while it exists, which shows when the server destroys it.
    f.server.ClientClass = [&](TCustomWSocketServer& srv) {
      return std::make_unique<TCountingClient>(srv.Loop(), alive);
    };
    int c1 = f.Connect(), c2 = f.Connect();
    EXPECT_EQ(ReadPumping(f.loop, c1, 14), "custom hello\r\n");
    EXPECT_EQ(ReadPumping(f.loop, c2, 14), "custom hello\r\n");
    ASSERT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 2; }));
    EXPECT_EQ(alive, 2);
    ::close(c1);
    ::close(c2);
  }  // the server frees its remaining clients
  // Leaving the block destroys the fixture and its server, and with it every remaining client.
  EXPECT_EQ(alive, 0);
}

// Release is called inside the socket's own close handler. The object must still exist when the
// handler returns and be destroyed later from the loop.
TEST(WSocketRelease, ReleaseDestroysTheObjectFromTheLoopNotInsideTheHandler) {
  TEventLoop loop;
  TRawListener listener;
  bool destroyed = false;
  struct TTracked : TWSocket {
    TTracked(TEventLoop& l, bool& flag) : TWSocket(l), flag_(flag) {}
    ~TTracked() override { flag_ = true; }
    bool& flag_;
  };
  // Created with new and never deleted here: the test relies on Release to free it.
  auto* s = new TTracked(loop, destroyed);
  bool alive_after_release = false;
  s->OnSessionClosed = [&](TCustomWSocket* self, uint16_t) {
    self->Release();
    alive_after_release = !destroyed;
  };
  s->SetAddr("127.0.0.1");
  s->SetPort(listener.Port());
  s->Connect();
  int peer = listener.Accept();
  ASSERT_TRUE(WaitFor(loop, [&] { return s->State() == wsConnected; }));
  ::close(peer);
  // The destructor sets the flag, so this waits for the destruction that Release arranged.
  ASSERT_TRUE(WaitFor(loop, [&] { return destroyed; }));
  EXPECT_TRUE(alive_after_release);
}

// ---------------------------------------------------------------- line editor

struct TEditCase {
  const char* name;
  std::string line_end;
  // Written and received one by one; every chunk but the last holds plain text
  // only, so the line buffer then holds exactly what was written so far.
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // expected deliveries
  // The expected echo. Backspace is echoed as "\b \b", a backspace on an empty line echoes
  // nothing, and tabs are echoed as blanks.
  std::string echo;                // what the peer receives with LineEcho
};

TEST(WSocketLineEdit, BackspaceAndTabAreEditedPerLineAndEchoed) {
  const std::string b8(8, ' ');
  // Tabs fill up to the next multiple of 8 columns from the start of the line. For example, at
  // column 3 five blanks reach column 8, at column 7 one blank, at column 8 a full eight. A
  // backspace after a tab removes one of its blanks.
  const std::vector<TEditCase> cases = {
      {"backspace removes the character before it", "\r\n", {"ab\bc\r\n"}, {"ac\r\n"}, "ab\b \bc\r\n"},
      {"backspace on an empty line", "\r\n", {"\b\bx\r\n"}, {"x\r\n"}, "x\r\n"},
      {"backspace behind a terminator in the same read",
       "\r\n",
       {"ab\r\n\bc\r\n"},
       {"ab\r\n", "c\r\n"},
       "ab\r\nc\r\n"},
      {"backspace behind another terminator", "|", {"ab|\bc|"}, {"ab|", "c|"}, "ab|c|"},
      {"backspaces reach into an earlier read",
       "\r\n",
       {"ab", "\b\b\bc\r\n"},
       {"c\r\n"},
       "ab\b \b\b \bc\r\n"},
      {"tab at column 0", "\r\n", {"\tx\r\n"}, {b8 + "x\r\n"}, b8 + "x\r\n"},
      {"tab at column 3", "\r\n", {"abc\td\r\n"}, {"abc     d\r\n"}, "abc     d\r\n"},
      {"tab at column 7 gives one blank", "\r\n", {"1234567\t!\r\n"}, {"1234567 !\r\n"}, "1234567 !\r\n"},
      {"tab at column 8 gives eight",
       "\r\n",
       {"12345678\t!\r\n"},
       {"12345678" + b8 + "!\r\n"},
       "12345678" + b8 + "!\r\n"},
      {"tab counts from the start of its line",
       "\r\n",
       {"abcdef\r\nc\td\r\n"},
       {"abcdef\r\n", "c       d\r\n"},
       "abcdef\r\nc       d\r\n"},
      {"tab after an earlier read", "\r\n", {"abc", "\tx\r\n"}, {"abc     x\r\n"}, "abc     x\r\n"},
      {"backspace removes a tab's blank", "\r\n", {"\t\b!\r\n"}, {"       !\r\n"}, b8 + "\b \b!\r\n"},
  };
  for (const auto& c : cases) {
    for (bool echo : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (echo ? ", with echo" : ", without echo"));
      TEventLoop loop;
      TConnected t(loop, true);
      t.sock.LineEnd = c.line_end;
      t.sock.LineEdit = true;
      t.sock.LineEcho = echo;
      size_t written = 0;
      for (size_t i = 0; i < c.chunks.size(); ++i) {
        WriteAll(t.peer, c.chunks[i]);
        written += c.chunks[i].size();
        // The wait applies only between chunks, so the last chunk, which holds the terminator, is
        // delivered as lines instead.
        if (i + 1 < c.chunks.size()) {
          ASSERT_TRUE(
              WaitFor(loop, [&] { return static_cast<size_t>(t.sock.LineBufferCount()) == written; }));
        }
      }
      ASSERT_TRUE(WaitFor(loop, [&] { return t.events.size() == c.lines.size(); }));
      std::vector<std::string> got;
      for (const auto& e : t.events) got.push_back(e.substr(5));
      EXPECT_EQ(got, c.lines);
      // A marker sent behind the echo tells when the peer has seen all of it.
      t.sock.SendStr("#");
      // Reads the echo plus the marker, or only the marker when echo is off.
      EXPECT_EQ(ReadPumping(loop, t.peer, (echo ? c.echo.size() : 0) + 1), (echo ? c.echo : "") + "#");
    }
  }
}

// With echo on and edit off, backspace and tab pass through unchanged, both in the delivered line
// and in the echo.
TEST(WSocketLineEdit, EchoWithoutEditSendsTheBytesBackUnchanged) {
  TEventLoop loop;
  TConnected t(loop, true);
  t.sock.LineEcho = true;
  WriteAll(t.peer, "ab\b\tc\r\n");
  ASSERT_TRUE(WaitFor(loop, [&] { return !t.events.empty(); }));
  EXPECT_EQ(t.events, std::vector<std::string>{"data:ab\b\tc\r\n"});
  t.sock.SendStr("#");
  EXPECT_EQ(ReadPumping(loop, t.peer, 8), "ab\b\tc\r\n#");
}

// ---------------------------------------------------------------- pause and resume

struct TPauseCase {
  const char* name;
  bool line_mode;
  std::string from_peer;
  bool peer_closes;
  std::vector<std::string> events;
};

// While paused, nothing is delivered for 300 ms and the socket stays connected even after the
// peer's close. Resume then delivers the waiting bytes, or lines, followed by the close.
TEST(WSocketPause, NothingArrivesWhilePausedAndResumeBringsWhatWaited) {
  const std::vector<TPauseCase> cases = {
      {"bytes", false, "hello", false, {"data:hello"}},
      {"lines", true, "a\r\nb\r\n", false, {"data:a\r\n", "data:b\r\n"}},
      {"bytes and the peer's close", false, "bye", true, {"data:bye", "closed:0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEventLoop loop;
    TConnected t(loop, c.line_mode);
    t.sock.Pause();
    WriteAll(t.peer, c.from_peer);
    if (c.peer_closes) {
      ::close(t.peer);
      t.peer = -1;
    }
    EXPECT_FALSE(WaitFor(
        loop, [&] { return !t.events.empty(); }, 300));
    EXPECT_EQ(t.sock.State(), wsConnected);
    t.sock.Resume();
    ASSERT_TRUE(WaitFor(loop, [&] { return t.events.size() == c.events.size(); }));
    EXPECT_EQ(t.events, c.events);
  }
}

TEST(WSocketPause, AHandlerThatPausesHoldsTheLinesAlreadyReadUntilResume) {
  TEventLoop loop;
  TConnected t(loop, true);
  t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    t.events.push_back("data:" + s->ReceiveStr());
    // Pausing after the first line holds the two lines already read into the line buffer until
    // Resume.
    if (t.events.size() == 1) s->Pause();
  };
  WriteAll(t.peer, "one\r\ntwo\r\nthree\r\n");  // one read: all three lines in the line buffer
  ASSERT_TRUE(WaitFor(loop, [&] { return !t.events.empty(); }));
  EXPECT_FALSE(WaitFor(
      loop, [&] { return t.events.size() > 1; }, 300));
  EXPECT_EQ(t.events, std::vector<std::string>{"data:one\r\n"});
  t.sock.Resume();
  ASSERT_TRUE(WaitFor(loop, [&] { return t.events.size() == 3; }));
  EXPECT_EQ(t.events, (std::vector<std::string>{"data:one\r\n", "data:two\r\n", "data:three\r\n"}));
}

// ---------------------------------------------------------------- flush, delayed close, waiting for the
// close

TEST(WSocketFlush, FlushReturnsWithTheWholeQueueHandedToTheNetwork) {
  // 16 MiB is more than the kernel buffers hold, so the payload can only leave while a reader is
  // active.
  TEventLoop loop;
  TConnected t(loop);
  const std::string payload = test::RandomBytes(16u << 20, 7);
  std::string received;
  // Asking for one byte more than the payload makes the reader keep reading until the socket's
  // close ends the stream.
  std::thread reader([&] { received = ReadSome(t.peer, payload.size() + 1, 20000); });
  int data_sent = 0;
  t.sock.OnDataSent = [&](TCustomWSocket*, uint16_t) { ++data_sent; };
  ASSERT_EQ(t.sock.Send(payload.data(), static_cast<int>(payload.size())),
            static_cast<int32_t>(payload.size()));
  // Flush returns only when the whole queue is in the kernel. DataSent still comes later from the
  // loop, and exactly once.
  t.sock.Flush();
  EXPECT_TRUE(t.sock.AllSent());
  EXPECT_EQ(t.sock.BufferedByteCount(), 0);
  EXPECT_TRUE(WaitFor(loop, [&] { return data_sent == 1; }));
  t.sock.Close();
  reader.join();
  EXPECT_EQ(received.size(), payload.size());
  EXPECT_EQ(test::Fingerprint(received), test::Fingerprint(payload));
}

TEST(WSocketFlush, FlushSendsWhatWasOnlyQueuedAndDataSentFollowsFromTheLoop) {
  TEventLoop loop;
  TConnected t(loop);
  int data_sent = 0;
  t.sock.OnDataSent = [&](TCustomWSocket*, uint16_t e) {
    EXPECT_EQ(e, 0);
    ++data_sent;
  };
  // Only queued, not sent: Flush must send it, and exactly one DataSent follows from the loop.
  t.sock.PutStringInSendBuffer("queued only");
  t.sock.Flush();
  EXPECT_TRUE(t.sock.AllSent());
  EXPECT_EQ(ReadSome(t.peer, 11), "queued only");
  ASSERT_TRUE(WaitFor(loop, [&] { return data_sent > 0; }));
  loop.Pump(50);
  EXPECT_EQ(data_sent, 1);
}

// After CloseDelayed the handler still sees the socket connected and no close event. The queued
// "bye" reaches the peer before the stream ends.
TEST(WSocketCloseDelayed, TheHandlerStillSeesTheSocketOpenAndTheCloseFollows) {
  TEventLoop loop;
  TConnected t(loop, true);
  TSocketState state_in_handler = wsInvalidState;
  bool closed_in_handler = true;
  t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    t.events.push_back("data:" + s->ReceiveStr());
    s->SendStr("bye\r\n");
    s->CloseDelayed();
    state_in_handler = s->State();
    closed_in_handler = t.Closed();
  };
  WriteAll(t.peer, "QUIT\r\n");
  ASSERT_TRUE(WaitFor(loop, [&] { return t.Closed(); }));
  EXPECT_EQ(state_in_handler, wsConnected);
  EXPECT_FALSE(closed_in_handler);
  EXPECT_EQ(t.events, (std::vector<std::string>{"data:QUIT\r\n", "closed:0"}));
  EXPECT_EQ(t.sock.State(), wsClosed);
  EXPECT_EQ(ReadSome(t.peer, 100), "bye\r\n");  // then the end of the stream
}

// A delayed close requested for the first connection must not close the new connection made in the
// same handler.
TEST(WSocketCloseDelayed, ADelayedCloseLeavesALaterConnectionAlone) {
  TEventLoop loop;
  TConnected t(loop);
  t.sock.OnDataAvailable = [&](TCustomWSocket* s, uint16_t) {
    t.events.push_back("data:" + s->ReceiveStr());
    if (t.events.size() > 1) return;
    s->CloseDelayed();
    s->Close();  // the connection the delayed close was meant for is gone already
    s->SetAddr("127.0.0.1");
    s->SetPort(t.listener.Port());
    s->Connect();
  };
  WriteAll(t.peer, "first");
  // The handler returns early for later data, so only the first notification closes and
  // reconnects.
  ASSERT_TRUE(WaitFor(loop, [&] { return t.events.size() == 2; }));  // data, then the close
  int second = t.listener.Accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitFor(loop, [&] { return t.sock.State() == wsConnected; }));
  WriteAll(second, "still open");
  ASSERT_TRUE(WaitFor(loop, [&] { return t.events.size() == 3; }));
  EXPECT_EQ(t.events, (std::vector<std::string>{"data:first", "closed:0", "data:still open"}));
  EXPECT_EQ(t.sock.State(), wsConnected);
  ::close(second);
}

TEST(WSocketWaitForClose, ReturnsOnceThePeerClosedHavingDeliveredTheWaitingBytes) {
  for (bool line_mode : {false, true}) {
    SCOPED_TRACE(line_mode ? "line mode" : "bytes");
    TEventLoop loop;
    TConnected t(loop, line_mode);
    // The thread sleeps 100 ms so the wait has started before data and the close arrive.
    std::thread peer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      WriteAll(t.peer, "one\r\ntwo");
      ::close(t.peer);
    });
    // WaitForClose runs the loop until the peer has closed, delivering the data first. In line
    // mode the unterminated "two" still arrives before the close.
    t.sock.WaitForClose();
    peer.join();
    t.peer = -1;
    EXPECT_EQ(t.sock.State(), wsClosed);
    EXPECT_EQ(t.Data(), "one\r\ntwo");
    ASSERT_FALSE(t.events.empty());
    EXPECT_EQ(t.events.back(), "closed:0");
    if (line_mode) {
      EXPECT_EQ(t.events, (std::vector<std::string>{"data:one\r\n", "data:two", "closed:0"}));
    }
  }
}

// A client owned by a listening server is freed from the loop once its peer has
// gone; a wait on that client ends without touching the freed object.
TEST(WSocketWaitForClose, AServerClientFreedInsideItsOwnWaitEndsTheWait) {
  // The fixture's default banner is sent, but the test never reads it.
  TServerFixture f;
  int c = f.Connect();
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 1; }));
  TWSocketClient* client = f.server.Client(0);
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(c);
  });
  // The peer's close makes the server free this client, and the wait must end without using the
  // freed object.
  client->WaitForClose();
  peer.join();
  // The wait may end when the client is closed, before the server's posted free
  // has run; the free follows without touching the ended wait.
  EXPECT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 0; }));
  // The server reports the disconnect even though the wait was running on that client.
  EXPECT_TRUE(f.Logged("disconnect:SrvClient1:127.0.0.1"));
}

// The same for Flush: the queue cannot drain to a peer that has left, and the
// server frees the client inside the wait.
TEST(WSocketFlush, AServerClientFreedInsideFlushEndsTheWait) {
  TServerFixture f;
  f.server.Banner = "";
  int c = f.Connect();
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 1; }));
  TWSocketClient* client = f.server.Client(0);
  // A receive buffer this small keeps the peer's side nearly full, so the client's queue cannot
  // drain.
  int rcv = 4096;
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  // 32 MiB of 'f', sent through the server's client into the nearly full connection.
  const std::string payload(32u << 20, 'f');  // more than loopback buffers hold
  client->Send(payload.data(), static_cast<int>(payload.size()));
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    linger l{1, 0};  // reset: the client's next send fails and it closes
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
  });
  // The peer's reset makes the client's send fail and close, and the server then frees the client
  // while Flush is still waiting.
  client->Flush();
  peer.join();
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 0; }));
}

// The synchronous wait of a server client whose peer leaves.
TEST(WSocketSync, AServerClientFreedInsideWaitUntilReadyEndsTheWait) {
  // The Timeout of 5000 ms bounds the wait in case the peer's close never ends it.
  TServerFixture f;
  int c = f.Connect();
  ASSERT_TRUE(WaitFor(f.loop, [&] { return f.server.ClientCount() == 1; }));
  TWSocketClient* client = f.server.Client(0);
  client->Timeout = 5000;
  bool never = false;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(c);
  });
  // The flag never turns true, so the wait ends with the time-out code, and by then the server has
  // already freed the client.
  EXPECT_EQ(client->WaitUntilReady(never), WSA_WAIT_TIMEOUT_CODE);
  peer.join();
  EXPECT_EQ(f.server.ClientCount(), 0);
}

// ---------------------------------------------------------------- reverse lookup and cancelling

TEST(WSocketLookup, ReverseLookupOfLoopbackGivesAHostNameFromTheLoop) {
  // The reverse lookup completes from the loop. The result must be a name rather than the address,
  // and the list holds exactly that name.
  TEventLoop loop;
  TWSocket s(loop);
  std::vector<int> done;
  s.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t e) { done.push_back(e); };
  s.ReverseDnsLookup("127.0.0.1");
  EXPECT_TRUE(done.empty());  // completes from the loop, never inside the call
  ASSERT_TRUE(WaitFor(loop, [&] { return !done.empty(); }));
  EXPECT_EQ(done, std::vector<int>{0});
  EXPECT_FALSE(s.DnsResult().empty());
  EXPECT_NE(s.DnsResult(), "127.0.0.1");
  EXPECT_EQ(s.DnsResultList(), std::vector<std::string>{s.DnsResult()});
}

// With an OnError handler, an empty text or one of 257 characters gives an error and then a done
// event with 10022, all inside the call. LastError is 0 afterwards.
TEST(WSocketLookup, ReverseLookupRefusesAnEmptyOrOverlongText) {
  for (const std::string& text : {std::string(), std::string(257, '1')}) {
    SCOPED_TRACE(text.size());
    TEventLoop loop;
    TWSocket s(loop);
    std::vector<std::string> seen;
    s.OnError = [&](TCustomWSocket*) { seen.push_back("error"); };
    s.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t e) { seen.push_back("done:" + std::to_string(e)); };
    s.ReverseDnsLookup(text);
    EXPECT_EQ(seen, (std::vector<std::string>{"error", "done:10022"}));
    EXPECT_EQ(s.LastError(), 0);

    // This socket has no OnError handler, so the same refusal throws instead.
    TWSocket raising(loop);
    try {
      raising.ReverseDnsLookup(text);
      ADD_FAILURE() << "no exception";
    } catch (const ESocketException& e) {
      EXPECT_STREQ(e.what(), "ReverseDnsLookup: Invalid host name.");
    }
  }
  // 256 bytes are still looked up, and the failure comes from the loop.
  TEventLoop loop;
  // 256 characters are accepted, and the failure comes later from the loop with neither 0 nor
  // WSAEINVAL.
  TWSocket s(loop);
  int done = -1;
  s.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t e) { done = e; };
  s.ReverseDnsLookup(std::string(256, '1'));
  EXPECT_EQ(done, -1);
  ASSERT_TRUE(WaitFor(loop, [&] { return done != -1; }));
  EXPECT_NE(done, 0);
  EXPECT_NE(done, WSAEINVAL);
}

// For both kinds of lookup, cancelling a pending lookup reports WSAEINTR once, inside the call. No
// completion follows, the results stay empty, and a second cancel reports nothing.
TEST(WSocketLookup, CancellingAPendingLookupReports10004OnceAndNothingAfter) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "by address" : "by name");
    TEventLoop loop;
    TWSocket s(loop);
    std::vector<int> done;
    s.OnDnsLookupDone = [&](TCustomWSocket*, uint16_t e) { done.push_back(e); };
    s.CancelDnsLookup();  // nothing pending: nothing to report
    EXPECT_TRUE(done.empty());
    if (reverse) {
      s.ReverseDnsLookup("127.0.0.1");
    } else {
      s.DnsLookup("localhost");
    }
    // A lookup is pending here, so the cancel must report it.
    s.CancelDnsLookup();
    EXPECT_EQ(done, std::vector<int>{WSAEINTR});
    EXPECT_FALSE(WaitFor(
        loop, [&] { return done.size() > 1; }, 500));
    EXPECT_EQ(s.DnsResult(), "");
    EXPECT_TRUE(s.DnsResultList().empty());
    // Nothing is pending after the first cancel, so this reports nothing.
    s.CancelDnsLookup();
    EXPECT_EQ(done.size(), 1u);
  }
}

// A buffer of 8 bytes takes only 8 of the 10 written. Peek gives the start and length of the held
// bytes, and Remove drops bytes from the front.
TEST(WSocketBuffer, ChunksFillPeekAndResetWhenEmptied) {
  TBuffer b(8);
  EXPECT_EQ(b.Write("0123456789", 10), 8);
  int len = 0;
  EXPECT_EQ(std::string(b.Peek(len), 3), "012");
  EXPECT_EQ(len, 8);
  b.Remove(5);
  b.Peek(len);
  EXPECT_EQ(len, 3);
  // Removing more than is held empties the buffer and resets WrCount to 0, so the next Write
  // starts at the beginning again.
  b.Remove(100);  // more than is there: everything, and the chunk is reusable
  EXPECT_EQ(b.WrCount(), 0);
  EXPECT_EQ(b.Write("ab", 2), 2);
  EXPECT_EQ(TBuffer(0).BufSize(), 1514);
}

}  // namespace
}  // namespace talvik

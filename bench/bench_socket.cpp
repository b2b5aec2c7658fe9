// Throughput of a TWSocket pair on loopback (one loop, one process) against a
// plain blocking read()/write() loop with 64 KiB buffers on two threads over a
// TCP loopback pair, measured in the same run.
//
// Prints MB/s of both, the send() and recv() calls per MiB of the socket pair,
// and ends with "ratio: X" = socket pair throughput / plain loop throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/wsocket.h"

using namespace talvik;

namespace {

// A whole number of kPiece, so exactly 1024 Send calls queue the total.
constexpr uint64_t kTotal = 1ull << 30;  // 1 GiB
constexpr int kPiece = 1 << 20;          // handed to Send at a time
// Used as the read size both by the socket pair's receiver and by the plain loop, so both read in
// the same units.
constexpr int kReadBuf = 64 * 1024;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Counts every send()/sendmsg()/recv() system call the socket makes.
class TCountingSocket : public TWSocket {
 public:
  using TWSocket::TWSocket;
  // Each counter counts calls, whatever the call returns. sends counts both the single-buffer path
  // and the queue path.
  uint64_t sends = 0, recvs = 0;
  int RealSend(const void* Data, int Len) override {
    ++sends;
    return TWSocket::RealSend(Data, Len);
  }
  int RealSendQueue(const char* Extra, int ExtraLen) override {
    ++sends;
    return TWSocket::RealSendQueue(Extra, ExtraLen);
  }
  int DoRecv(void* Buffer, int BufferSize, int Flags) override {
    ++recvs;
    return TWSocket::DoRecv(Buffer, BufferSize, Flags);
  }
};

// Runs a listener, a sender and the accepted receiver on one loop. Each OnDataSent queues one more
// 1 MiB piece until 1 GiB is queued, and the loop is pumped until all of it has arrived. The
// result is in decimal MB/s: 1 GiB in 2 s gives 536.9.
double RunSocketPair(uint64_t& sends, uint64_t& recvs) {
  TEventLoop loop;
  TCountingSocket listener(loop), sender(loop);
  std::unique_ptr<TCountingSocket> receiver;
  std::vector<char> piece(kPiece, 'x');
  std::vector<char> buf(kReadBuf);
  uint64_t queued = 0, received = 0;

  listener.SetAddr("127.0.0.1");
  listener.SetPort("0");
  // Port 0: the kernel picks one; read it back for the sender.
  listener.Listen();
  const std::string port = listener.GetXPort();
  // Makes the receiver and sets its data handler before Dup hands it the accepted connection. Only
  // positive Receive results add to received.
  listener.OnSessionAvailable = [&](TCustomWSocket* s, uint16_t) {
    receiver = std::make_unique<TCountingSocket>(loop);
    receiver->OnDataAvailable = [&](TCustomWSocket* r, uint16_t) {
      int n = r->Receive(buf.data(), kReadBuf);
      if (n > 0) received += static_cast<uint64_t>(n);
    };
    receiver->Dup(s->Accept());
  };
  // Called once on connect and then from each OnDataSent. It stops adding pieces once queued
  // reaches kTotal.
  auto more = [&] {
    if (queued < kTotal) {
      sender.Send(piece.data(), kPiece);
      queued += kPiece;
    }
  };
  sender.OnSessionConnected = [&](TCustomWSocket*, uint16_t e) {
    // A failed connect ends the whole process with status 1.
    if (e != 0) {
      std::fprintf(stderr, "connect failed: %u\n", e);
      std::exit(1);
    }
    more();
  };
  sender.OnDataSent = [&](TCustomWSocket*, uint16_t) { more(); };
  sender.SetAddr("127.0.0.1");
  sender.SetPort(port);
  // Timing starts before Connect, so the connect is part of the measured time.
  auto start = std::chrono::steady_clock::now();
  sender.Connect();
  while (received < kTotal) loop.Pump(100);
  double secs = Seconds(start);
  sends = sender.sends;
  // receiver is set by now, because received can only grow after the accept.
  recvs = receiver->recvs;
  return static_cast<double>(kTotal) / secs / 1e6;
}

// Binds loopback port 0 and reads the chosen port back with getsockname. connect completes before
// accept because listen queued the connection. Any error exits the process with status 1.
double RunPlainLoop() {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) std::exit(1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
  int sfd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  // Unlike the socket pair, timing starts after the connection is set up.
  auto start = std::chrono::steady_clock::now();
  std::thread writer([cfd] {
    std::vector<char> out(kReadBuf, 'y');
    uint64_t sent = 0;
    while (sent < kTotal) {
      ssize_t n = ::write(cfd, out.data(), out.size());
      if (n <= 0) std::exit(1);
      sent += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> in(kReadBuf);
  uint64_t got = 0;
  while (got < kTotal) {
    ssize_t n = ::read(sfd, in.data(), in.size());
    if (n <= 0) std::exit(1);
    got += static_cast<uint64_t>(n);
  }
  // Time is taken when the last byte has been read, before the writer is joined.
  double secs = Seconds(start);
  writer.join();
  ::close(cfd);
  ::close(sfd);
  return static_cast<double>(kTotal) / secs / 1e6;
}

}  // namespace

int main() {
  uint64_t sends = 0, recvs = 0;
  const double ours = RunSocketPair(sends, recvs);
  const double plain = RunPlainLoop();
  // 1024, so each count below is per MiB.
  const double mib = static_cast<double>(kTotal >> 20);
  std::printf("TWSocket pair, 1 GiB on loopback: %.1f MB/s\n", ours);
  std::printf("  send calls per MiB: %.1f (queue chunks of %d to %d bytes, up to %d per call)\n",
              static_cast<double>(sends) / mib, TCustomWSocket::kSendChunkSize, TCustomWSocket::kMaxChunkSize,
              TCustomWSocket::kMaxSendIov);
  std::printf("  recv() calls per MiB: %.1f (reader buffer %d bytes)\n", static_cast<double>(recvs) / mib,
              kReadBuf);
  std::printf("plain blocking read()/write(), 64 KiB buffers, two threads: %.1f MB/s\n", plain);
  // Above 1 means the TWSocket pair moved data faster than the plain loop.
  std::printf("ratio: %.3f\n", ours / plain);
  return 0;
}

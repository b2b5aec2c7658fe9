// Stop signals through a self-pipe: a signal makes the descriptor readable, no
// signal is blocked in the process, and programs started by it get the normal
// signal mask (a blocked SIGTERM in an opener or viewer would outlive the client).
#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>

#include <cstdio>
#include <string>

#include "support/test_util.h"

namespace talvik {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The "SigBlk" mask a started program reports for itself.
unsigned long long ChildBlockedMask() {
  FILE* p = ::popen("exec grep SigBlk /proc/self/status", "r");
  if (!p) return ~0ull;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  if (!got) return ~0ull;
  return std::stoull(std::string(line).substr(std::string(line).find(':') + 1), nullptr, 16);
}

constexpr unsigned long long Bit(int sig) {
  return 1ull << (sig - 1);
}

TEST(StopSignals, ASignalMakesTheDescriptorReadableAndNothingIsBlocked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before), 0);
  {
    TStopSignals stop;
    ASSERT_TRUE(stop.Active());
    EXPECT_FALSE(Readable(stop.Fd()));
    EXPECT_FALSE(stop.Drain());

    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
    EXPECT_FALSE(sigismember(&mask, SIGINT));
    const unsigned long long child = ChildBlockedMask();
    EXPECT_EQ(child & (Bit(SIGTERM) | Bit(SIGINT)), 0ull) << std::hex << child;

    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(sig);
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(Readable(stop.Fd()));
      EXPECT_TRUE(stop.Drain());
      EXPECT_FALSE(Readable(stop.Fd()));
      EXPECT_FALSE(stop.Drain());
    }
    // A second object cannot take the handler away from the first.
    TStopSignals second;
    EXPECT_FALSE(second.Active());
  }
  // The previous handling comes back.
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ASSERT_EQ(::sigaction(SIGTERM, &before, nullptr), 0);
}

}  // namespace
}  // namespace talvik

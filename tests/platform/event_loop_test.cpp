#include "platform/event_loop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "support/test_util.h"

namespace talvik {
namespace {

using test::WaitFor;

TEST(EventLoop, PostedCallsRunInOrderAndNeverForADeadOwner) {
  TEventLoop loop;
  std::vector<int> order;
  auto owner = std::make_unique<TLoopGuard>();
  loop.Post(*owner, [&] { order.push_back(1); });
  loop.Post([&] { order.push_back(2); });
  loop.Post(*owner, [&] { order.push_back(3); });
  TLoopGuard other;
  loop.Post(other, [&] { order.push_back(4); });
  owner.reset();  // 1 and 3 must not run
  loop.ProcessReady();
  EXPECT_EQ(order, (std::vector<int>{2, 4}));
}

TEST(EventLoop, ACallThatPostsItselfDoesNotPinProcessReady) {
  TEventLoop loop;
  TLoopGuard guard;
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    loop.Post(guard, again);
  };
  loop.Post(guard, again);
  loop.ProcessReady();
  EXPECT_EQ(runs, 1);
  loop.ProcessReady();
  EXPECT_EQ(runs, 2);
}

TEST(EventLoop, FdIsReadableWhileWorkIsPendingForEmbedding) {
  TEventLoop loop;
  TLoopGuard guard;
  pollfd p{loop.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  bool ran = false;
  loop.Post(guard, [&] { ran = true; });
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  loop.ProcessReady();
  EXPECT_TRUE(ran);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  loop.AddTimer(guard, 5, false, [] {});
  EXPECT_EQ(::poll(&p, 1, 1000), 1);  // the timer makes the descriptor readable
}

TEST(EventLoop, TimersFireOnceOrRepeatAndCanBeCancelled) {
  TEventLoop loop;
  TLoopGuard guard;
  int once = 0, repeat = 0, cancelled = 0;
  loop.AddTimer(guard, 1, false, [&] { ++once; });
  auto rid = loop.AddTimer(guard, 1, true, [&] { ++repeat; });
  auto cid = loop.AddTimer(guard, 1, false, [&] { ++cancelled; });
  loop.CancelTimer(cid);
  ASSERT_TRUE(WaitFor(loop, [&] { return repeat >= 3; }));
  loop.CancelTimer(rid);
  int seen = repeat;
  loop.Pump(20);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(repeat, seen);
}

// A repeating timer whose handler takes longer than its interval: one round of
// ProcessReady runs it once and returns, and the handler may cancel its own timer.
TEST(EventLoop, ASlowRepeatingTimerDoesNotPinProcessReady) {
  TEventLoop loop;
  TLoopGuard guard;
  int runs = 0;
  TEventLoop::TTimerId id = 0;
  id = loop.AddTimer(guard, 1, true, [&] {
    ++runs;
    ::usleep(3000);                        // longer than the interval
    if (runs == 50) loop.CancelTimer(id);  // a pinned round ends here instead of hanging the test
  });
  ::usleep(3000);
  loop.ProcessReady();
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(WaitFor(loop, [&] { return runs >= 3; }));  // it still repeats, round by round
  ASSERT_TRUE(WaitFor(loop, [&] { return runs == 50; }));
  loop.Pump(20);
  EXPECT_EQ(runs, 50) << "cancelled inside its own handler";
}

TEST(EventLoop, TimerOfADeadOwnerNeverFires) {
  TEventLoop loop;
  int fired = 0;
  {
    TLoopGuard guard;
    loop.AddTimer(guard, 1, true, [&] { ++fired; });
  }
  loop.Pump(30);
  loop.Pump(30);
  EXPECT_EQ(fired, 0);
}

TEST(EventLoop, WatchReportsReadinessAndAMaskOfZeroSilences) {
  TEventLoop loop;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  int reads = 0;
  uint32_t last = 0;
  loop.Watch(sv[0], evRead, [&](uint32_t ev) {
    ++reads;
    last = ev;
    char c;
    while (::read(sv[0], &c, 1) > 0) {
    }
  });
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  ASSERT_TRUE(WaitFor(loop, [&] { return reads == 1; }));
  EXPECT_TRUE(last & evRead);

  loop.SetMask(sv[0], 0);
  ASSERT_EQ(::write(sv[1], "y", 1), 1);
  ::close(sv[1]);  // a hang-up must not be reported either while paused
  loop.Pump(30);
  EXPECT_EQ(reads, 1);
  loop.SetMask(sv[0], evRead);
  ASSERT_TRUE(WaitFor(loop, [&] { return reads >= 2; }));
  EXPECT_TRUE(last & evHangup);
  loop.Unwatch(sv[0]);
  ::close(sv[0]);
}

TEST(EventLoop, AWatchRemovedByAnEarlierHandlerOfTheSameRoundIsNotCalled) {
  TEventLoop loop;
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
  int calls = 0;
  // Whichever runs first removes the other; exactly one runs.
  loop.Watch(a[0], evRead, [&](uint32_t) {
    ++calls;
    loop.Unwatch(b[0]);
    loop.Unwatch(a[0]);
  });
  loop.Watch(b[0], evRead, [&](uint32_t) {
    ++calls;
    loop.Unwatch(a[0]);
    loop.Unwatch(b[0]);
  });
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "x", 1), 1);
  loop.Pump(100);
  loop.Pump(10);
  EXPECT_EQ(calls, 1);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(EventLoop, LookupsCompleteOnTheLoopAndCancelledOnesNeverReport) {
  TEventLoop loop;
  int done = 0, err = -1;
  std::vector<std::string> res;
  loop.LookupHost("localhost", [&](int e, std::vector<std::string> r) {
    ++done;
    err = e;
    res = std::move(r);
  });
  EXPECT_EQ(done, 0);  // never inside the starting call
  bool cancelled_ran = false;
  auto id = loop.LookupHost("localhost", [&](int, std::vector<std::string>) { cancelled_ran = true; });
  loop.CancelLookup(id);
  ASSERT_TRUE(WaitFor(loop, [&] { return done == 1; }));
  EXPECT_EQ(err, 0);
  ASSERT_FALSE(res.empty());
  EXPECT_EQ(res.front(), "127.0.0.1");
  loop.Pump(50);
  EXPECT_FALSE(cancelled_ran);
}

TEST(EventLoop, PendingLookupOutlivesTheLoopSafely) {
  auto loop = std::make_unique<TEventLoop>();
  loop->LookupHost("localhost", [](int, std::vector<std::string>) {});
  loop.reset();  // the resolver thread finishes later and finds the loop gone
  ::usleep(100000);
}

TEST(EventLoop, NestedPumpingKeepsOtherEventsFlowing) {
  TEventLoop loop;
  TLoopGuard guard;
  bool inner_done = false, outer_saw_inner = false;
  loop.Post(guard, [&] {
    // A handler that waits synchronously: the timer below must still fire.
    loop.AddTimer(guard, 5, false, [&] { inner_done = true; });
    outer_saw_inner = WaitFor(
        loop, [&] { return inner_done; }, 5000);
  });
  ASSERT_TRUE(WaitFor(loop, [&] { return outer_saw_inner; }));
}

TEST(EventLoop, AnExceptionInACallbackIsCaughtAndTheLoopGoesOn) {
  TEventLoop loop;
  TLoopGuard guard;
  std::string seen;
  loop.SetExceptionHandler([&](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      seen = ex.what();
    }
  });
  bool after = false;
  loop.Post(guard, [] { throw std::runtime_error("boom"); });
  loop.Post(guard, [&] { after = true; });
  loop.ProcessReady();
  EXPECT_EQ(seen, "boom");
  EXPECT_TRUE(after);
}

TEST(EventLoop, PumpBlocksUntilThereIsWorkInsteadOfReturningEmptyHanded) {
  // Nothing is ready when Pump starts; a spinning pump would come back at once
  // with the timer still pending. A waiting one returns after running it.
  TEventLoop loop;
  TLoopGuard guard;
  bool fired = false;
  loop.AddTimer(guard, 20, false, [&] { fired = true; });
  loop.Pump(-1);
  EXPECT_TRUE(fired);
}

TEST(EventLoop, WaitUntilEndsForEachReason) {
  TEventLoop loop;
  {  // the predicate comes true from a posted call
    TLoopGuard guard;
    bool done = false;
    loop.Post(guard, [&] { done = true; });
    EXPECT_EQ(loop.WaitUntil(guard.Token(), [&] { return done; }), TEventLoop::wrDone);
  }
  {  // the owner dies inside the wait: the predicate is never asked again
    auto owner = std::make_unique<TLoopGuard>();
    int asked_after_death = 0;
    bool dead = false;
    loop.Post([&] {
      owner.reset();
      dead = true;
    });
    EXPECT_EQ(loop.WaitUntil(owner->Token(),
                             [&] {
                               if (dead) ++asked_after_death;
                               return false;
                             }),
              TEventLoop::wrOwnerGone);
    EXPECT_EQ(asked_after_death, 0);
  }
  {  // a quit request ends the wait
    TLoopGuard guard;
    loop.Post(guard, [&] { loop.Quit(); });
    EXPECT_EQ(loop.WaitUntil(guard.Token(), [] { return false; }), TEventLoop::wrTerminated);
    loop.ClearQuit();
  }
  {  // the deadline passes
    TLoopGuard guard;
    EXPECT_EQ(loop.WaitUntil(
                  guard.Token(), [] { return false; }, TEventLoop::TickMs() + 30),
              TEventLoop::wrTimeout);
  }
}

}  // namespace
}  // namespace talvik

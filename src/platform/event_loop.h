// The single-threaded reactor every component of the program runs on.
//
// It provides what the sockets and protocol components expect from the platform:
//   - readiness watches per file descriptor with a chosen mask (Watch/SetMask/Unwatch);
//   - deferred calls run in order from the loop, bound to a guard so that a call
//     whose owner has been destroyed never runs (Post);
//   - timers (AddTimer/CancelTimer), single-shot or repeating;
//   - host-name and address lookups that run getaddrinfo/getnameinfo on a worker
//     thread and complete on the loop (LookupHost/LookupAddr/CancelLookup);
//   - pumping: ProcessReady runs whatever is ready without blocking, Pump blocks in
//     the poller for at most the given time and then runs what became ready;
//   - one file descriptor (Fd) that becomes readable whenever something is ready,
//     so the loop can be embedded in another one (the Qt glue watches it).
//
// Every callback runs on the thread that calls ProcessReady/Pump. Callbacks may
// pump the loop again (nested waits); the loop is re-entrant for that. A watch
// removed while its notification is pending is never called. Callbacks should not
// throw; an exception escaping one is caught and handed to the loop's exception
// handler (by default it is dropped after being counted).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace talvik {

// Readiness mask bits for Watch/SetMask and the notification callback.
enum : uint32_t {
  evRead = 1u << 0,    // data or a pending connection can be read/accepted
  evWrite = 1u << 1,   // the send buffer has room / a connect finished
  evHangup = 1u << 2,  // reported only: the peer closed or the descriptor failed
  evError = 1u << 3,   // reported only: an error is pending on the descriptor
};

// A guard ties deferred calls and timers to the lifetime of their owner: the owner
// keeps a TLoopGuard member, and anything posted with it is dropped once the owner
// (and with it the guard) is gone.
class TLoopGuard {
 public:
  TLoopGuard() : token_(std::make_shared<char>(0)) {}
  TLoopGuard(const TLoopGuard&) = delete;
  TLoopGuard& operator=(const TLoopGuard&) = delete;
  std::weak_ptr<void> Token() const { return token_; }
  // Drops everything posted so far with this guard (a new token is taken).
  void Reset() { token_ = std::make_shared<char>(0); }

 private:
  std::shared_ptr<char> token_;
};

class TEventLoop {
 public:
  using TWatchHandler = std::function<void(uint32_t events)>;
  using TTimerId = uint64_t;
  using TLookupId = uint64_t;
  // Lookup completion: error 0 on success and the results (dotted IPv4 addresses
  // for a host lookup, one host name for an address lookup). The error is a
  // getaddrinfo/getnameinfo code (EAI_*), 0 for success.
  using TLookupHandler = std::function<void(int eai_error, std::vector<std::string> results)>;
  using TExceptionHandler = std::function<void(const std::exception_ptr&)>;
  // Called by Pump instead of blocking in the poller, when set: the GUI lets its
  // own loop process events (which dispatches this loop through Fd()).
  using TPumpHook = std::function<void(int timeout_ms)>;

  TEventLoop();
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Readiness watches. Watch replaces an existing watch of the same descriptor.
  // A mask of 0 keeps the watch but reports nothing (paused).
  void Watch(int fd, uint32_t mask, TWatchHandler handler);
  void SetMask(int fd, uint32_t mask);
  void Unwatch(int fd);
  bool IsWatched(int fd) const;

  // Deferred calls, run in posting order from the loop; skipped when the guard died.
  void Post(const TLoopGuard& guard, std::function<void()> fn);
  // Deferred call without owner (the caller guarantees what it captures lives).
  void Post(std::function<void()> fn);

  // Timers, measured on the steady clock. A repeating timer runs every interval_ms.
  TTimerId AddTimer(const TLoopGuard& guard, int interval_ms, bool repeat, std::function<void()> fn);
  void CancelTimer(TTimerId id);

  // Asynchronous name resolution (IPv4). The handler runs from the loop, never
  // inside the call that started the lookup. Cancelling guarantees the handler
  // never runs.
  TLookupId LookupHost(const std::string& name, TLookupHandler handler);
  TLookupId LookupAddr(const std::string& dotted, TLookupHandler handler);
  void CancelLookup(TLookupId id);

  // Runs everything that is ready now, without blocking. Returns the number of
  // callbacks run.
  int ProcessReady();
  // Waits at most timeout_ms (negative: without limit) for something to become
  // ready and runs it. With a pump hook set, the hook does the waiting.
  void Pump(int timeout_ms);
  // The one nested wait every blocking call is built on. Pumps the loop until
  // Done() returns true, the owner behind `owner` has died, the loop was told to
  // quit, or the steady-clock tick `deadline_ms` has passed (negative: no
  // deadline). Done() is called only while the owner is alive, so it may read the
  // owner's members; after a result other than wrDone or wrTimeout the caller must
  // not touch its own members again (wrOwnerGone: they are gone).
  enum TWaitResult { wrDone, wrOwnerGone, wrTerminated, wrTimeout };
  TWaitResult WaitUntil(const std::weak_ptr<void>& owner, const std::function<bool()>& Done,
                        int64_t deadline_ms = -1);
  // Runs until Quit is called.
  void Run();
  void Quit() { quit_ = true; }
  bool Terminated() const { return quit_; }
  void ClearQuit() { quit_ = false; }

  // The descriptor to embed the loop elsewhere: readable while something is ready.
  int Fd() const { return epfd_; }
  void SetPumpHook(TPumpHook hook) { pump_hook_ = std::move(hook); }
  void SetExceptionHandler(TExceptionHandler h) { exception_handler_ = std::move(h); }
  int UncaughtExceptions() const { return uncaught_; }

  // Monotonic milliseconds, for time-outs.
  static int64_t TickMs();

 private:
  struct TWatch {
    int fd;
    uint64_t id;
    uint32_t mask;
    std::shared_ptr<TWatchHandler> handler;
  };
  struct TPosted {
    std::weak_ptr<void> guard;
    bool guarded;
    std::function<void()> fn;
  };
  struct TTimer {
    std::weak_ptr<void> guard;
    int interval_ms;
    bool repeat;
    std::shared_ptr<std::function<void()>> fn;
  };
  struct TLookupBox;  // shared with resolver threads

  void ApplyMask(const TWatch& w, bool add);
  void Signal();
  void DrainWakeup();
  void ArmTimerFd();
  bool RunOneTimer(int64_t round_start);
  int NextTimerWait(int timeout_ms) const;
  bool RunOnePosted();
  int DispatchPoll(int timeout_ms);
  void DeliverLookups();
  void Guarded(const std::function<void()>& fn);
  TLookupId StartLookup(bool by_name, const std::string& text, TLookupHandler handler);

  int epfd_ = -1;
  int wakefd_ = -1;   // eventfd: posted calls and lookup results
  int timerfd_ = -1;  // timerfd armed to the nearest timer
  bool wake_pending_ = false;
  bool timer_fd_armed_ = true;  // false: timerfd_settime failed, the poller waits are cut instead
  bool quit_ = false;
  int uncaught_ = 0;
  uint64_t next_id_ = 1;
  std::unordered_map<int, TWatch> watches_;      // by fd
  std::unordered_map<uint64_t, int> watch_ids_;  // watch id -> fd
  std::deque<TPosted> posted_;
  std::multimap<int64_t, TTimerId> timer_order_;  // due time -> id
  std::unordered_map<TTimerId, std::pair<int64_t, TTimer>> timers_;
  std::unordered_map<TLookupId, TLookupHandler> lookups_;
  std::shared_ptr<TLookupBox> lookup_box_;
  TPumpHook pump_hook_;
  TExceptionHandler exception_handler_;
};

}  // namespace talvik

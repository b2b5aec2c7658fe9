/*
 * Implements the reactor on Linux epoll, with an eventfd for wake-ups and a timerfd armed to the
 * earliest timer, both registered under fixed ids. Watches are kept by descriptor and by a fresh
 * id per registration, so a stale epoll event can be recognised and dropped. Post only queues the
 * call and signals the eventfd. ProcessReady then handles the poller, lookup results, the calls
 * posted so far and the due timers, in that order. Lookups run on detached threads that hand their
 * results back through a mutex-guarded box, and every callback runs through Guarded.
 */
#include "platform/event_loop.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace talvik {

namespace {
// These are fixed epoll ids for the eventfd and the timerfd. Watch, timer and lookup ids all come
// from next_id_, which starts at kFirstWatchId, so no watch id can equal these two.
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kTimerId = 2;
constexpr uint64_t kFirstWatchId = 16;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

uint32_t ToEpoll(uint32_t mask) {
  uint32_t ev = 0;
  // Adding EPOLLRDHUP to read interest lets a peer's half-close come back as evHangup.
  if (mask & evRead) ev |= EPOLLIN | EPOLLRDHUP;
  if (mask & evWrite) ev |= EPOLLOUT;
  return ev;
}

uint32_t FromEpoll(uint32_t ev) {
  uint32_t mask = 0;
  if (ev & (EPOLLIN | EPOLLPRI)) mask |= evRead;
  if (ev & EPOLLOUT) mask |= evWrite;
  if (ev & (EPOLLHUP | EPOLLRDHUP)) mask |= evHangup;
  if (ev & EPOLLERR) mask |= evError;
  return mask;
}
}  // namespace

// Results of lookups travel from resolver threads to the loop through this box.
// It outlives the loop while a resolver thread still holds it.
struct TEventLoop::TLookupBox {
  struct TResult {
    TLookupId id;
    int error;
    std::vector<std::string> results;
  };
  std::mutex mutex;
  bool closed = false;
  int wakefd = -1;
  std::vector<TResult> done;

  void Deliver(TResult r) {
    std::lock_guard<std::mutex> lock(mutex);
    // Once the loop's destructor has set closed, a late resolver result is dropped here and is not
    // written to a closed eventfd.
    if (closed) return;
    done.push_back(std::move(r));
    uint64_t one = 1;
    ssize_t n = ::write(wakefd, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }
};

int64_t TEventLoop::TickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 5 s and 250000000 ns give 5250 ms.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEventLoop::TEventLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) ThrowErrno("epoll_create1");
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd_ < 0) ThrowErrno("eventfd");
  timerfd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerfd_ < 0) ThrowErrno("timerfd_create");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) < 0) ThrowErrno("epoll_ctl");
  ev.data.u64 = kTimerId;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, timerfd_, &ev) < 0) ThrowErrno("epoll_ctl");
  lookup_box_ = std::make_shared<TLookupBox>();
  lookup_box_->wakefd = wakefd_;
  next_id_ = kFirstWatchId;
}

TEventLoop::~TEventLoop() {
  {
    // Setting closed under the box's mutex orders it against any Deliver in progress, so no
    // resolver writes to wakefd_ once it is closed below.
    std::lock_guard<std::mutex> lock(lookup_box_->mutex);
    lookup_box_->closed = true;
  }
  ::close(timerfd_);
  ::close(wakefd_);
  ::close(epfd_);
}

// ---------------------------------------------------------------- watches

void TEventLoop::ApplyMask(const TWatch& w, bool add) {
  // A mask of 0 takes the descriptor out of the poller altogether: epoll would
  // still report hang-ups and errors, and a paused socket must hear nothing.
  epoll_event ev{};
  ev.events = ToEpoll(w.mask);
  ev.data.u64 = w.id;
  if (w.mask == 0) {
    if (!add) epoll_ctl(epfd_, EPOLL_CTL_DEL, w.fd, nullptr);
    return;
  }
  // The poller can disagree with the bookkeeping. A MOD on an absent descriptor is retried as ADD,
  // an ADD on a present one is retried as MOD, and any other failure throws.
  if (epoll_ctl(epfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, w.fd, &ev) < 0) {
    if (errno == ENOENT && !add) {
      if (epoll_ctl(epfd_, EPOLL_CTL_ADD, w.fd, &ev) == 0) return;
    } else if (errno == EEXIST && add) {
      if (epoll_ctl(epfd_, EPOLL_CTL_MOD, w.fd, &ev) == 0) return;
    }
    ThrowErrno("epoll_ctl");
  }
}

void TEventLoop::Watch(int fd, uint32_t mask, TWatchHandler handler) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) {
    // A replaced watch gets a new id, so events for the old handler still queued in the current
    // DispatchPoll batch are skipped. DispatchPoll holds its own copy of the handler's shared_ptr,
    // so a handler that replaces itself stays alive while it runs.
    watch_ids_.erase(it->second.id);
    const bool was_in_poller = it->second.mask != 0;
    it->second.id = next_id_++;
    it->second.handler = std::make_shared<TWatchHandler>(std::move(handler));
    it->second.mask = mask;
    watch_ids_[it->second.id] = fd;
    ApplyMask(it->second, !was_in_poller);
    return;
  }
  TWatch w{fd, next_id_++, mask, std::make_shared<TWatchHandler>(std::move(handler))};
  watch_ids_[w.id] = fd;
  auto& stored = watches_.emplace(fd, std::move(w)).first->second;
  ApplyMask(stored, true);
}

void TEventLoop::SetMask(int fd, uint32_t mask) {
  auto it = watches_.find(fd);
  // Unknown descriptors and an unchanged mask are ignored. A change to 0 removes the descriptor
  // from epoll, and a change from 0 adds it back.
  if (it == watches_.end() || it->second.mask == mask) return;
  const bool was_in_poller = it->second.mask != 0;
  it->second.mask = mask;
  if (mask == 0) {
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  ApplyMask(it->second, !was_in_poller);
}

void TEventLoop::Unwatch(int fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  // Only a watch with a nonzero mask is in epoll, so only such a watch is deleted there.
  if (it->second.mask != 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  watch_ids_.erase(it->second.id);
  watches_.erase(it);
}

bool TEventLoop::IsWatched(int fd) const {
  return watches_.count(fd) != 0;
}

// ---------------------------------------------------------------- deferred calls

void TEventLoop::Signal() {
  // The eventfd stays readable until DrainWakeup clears it, so one write per round is enough for
  // any number of posts.
  if (wake_pending_) return;
  uint64_t one = 1;
  ssize_t n = ::write(wakefd_, &one, sizeof one);
  (void)n;
  wake_pending_ = true;
}

void TEventLoop::Post(const TLoopGuard& guard, std::function<void()> fn) {
  posted_.push_back(TPosted{guard.Token(), true, std::move(fn)});
  Signal();
}

void TEventLoop::Post(std::function<void()> fn) {
  posted_.push_back(TPosted{{}, false, std::move(fn)});
  Signal();
}

bool TEventLoop::RunOnePosted() {
  if (posted_.empty()) return false;
  TPosted p = std::move(posted_.front());
  posted_.pop_front();
  if (p.guarded) {
    auto alive = p.guard.lock();  // keeps the token, not the owner: the owner may still go
    // A call whose guard died is dropped but still counts as taken, so the loop in ProcessReady
    // moves on to the next call.
    if (!alive) return true;
    p.guard.reset();
  }
  Guarded(p.fn);
  return true;
}

void TEventLoop::DrainWakeup() {
  uint64_t v;
  while (::read(wakefd_, &v, sizeof v) > 0) {
  }
  wake_pending_ = false;
}

// ---------------------------------------------------------------- timers

TEventLoop::TTimerId TEventLoop::AddTimer(const TLoopGuard& guard, int interval_ms, bool repeat,
                                          std::function<void()> fn) {
  // A repeating timer gets at least 1 ms. It is put back at TickMs() plus the interval, which then
  // lies after round_start, so the round in RunOneTimer ends. A single-shot timer may be 0 and is
  // due at once.
  if (interval_ms < 1) interval_ms = repeat ? 1 : 0;
  TTimerId id = next_id_++;
  int64_t due = TickMs() + interval_ms;
  timers_.emplace(id, std::make_pair(due, TTimer{guard.Token(), interval_ms, repeat,
                                                 std::make_shared<std::function<void()>>(std::move(fn))}));
  timer_order_.emplace(due, id);
  ArmTimerFd();
  return id;
}

void TEventLoop::CancelTimer(TTimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Several timers can share one due time, so the id is searched for among the entries with this
  // timer's due time.
  auto range = timer_order_.equal_range(it->second.first);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
  ArmTimerFd();
}

void TEventLoop::ArmTimerFd() {
  itimerspec spec{};
  if (!timer_order_.empty()) {
    int64_t due = timer_order_.begin()->first;
    // An all-zero it_value would disarm the timerfd, so a due tick of 0 is raised to 1 ms, which
    // is already past and fires at once.
    if (due < 1) due = 1;
    spec.it_value.tv_sec = due / 1000;
    spec.it_value.tv_nsec = (due % 1000) * 1000000;
  }
  // Should the kernel refuse, the timers still run: the poller's waits are then
  // cut at the next due time (see NextTimerWait).
  timer_fd_armed_ = timerfd_settime(timerfd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

int TEventLoop::NextTimerWait(int timeout_ms) const {
  if (timer_fd_armed_ || timer_order_.empty()) return timeout_ms;
  // Suppose the timerfd is unusable and the earliest timer is 500 ms away: a timeout of 200 stays
  // 200, while 800 or -1 becomes 500. A timer 3000 ms away cuts an endless wait to 1000 ms.
  const int64_t left = std::max<int64_t>(0, timer_order_.begin()->first - TickMs());
  if (timeout_ms >= 0 && timeout_ms <= left) return timeout_ms;
  return static_cast<int>(std::min<int64_t>(left, 1000));
}

// Runs the earliest timer that was due at `round_start`. A repeating timer is out
// of the schedule while its handler runs and is put back from the handler's end,
// so a handler slower than its interval cannot keep one round going for ever.
bool TEventLoop::RunOneTimer(int64_t round_start) {
  if (timer_order_.empty()) return false;
  auto first = timer_order_.begin();
  if (first->first > round_start) return false;
  TTimerId id = first->second;
  timer_order_.erase(first);
  auto it = timers_.find(id);
  if (it == timers_.end()) return true;
  TTimer& t = it->second.second;
  auto fn = t.fn;
  // A timer whose guard died is erased even if it repeats, and its handler is not run.
  const bool alive = !t.guard.expired();
  const bool repeat = alive && t.repeat;
  if (!repeat) timers_.erase(it);
  ArmTimerFd();
  if (!alive) return true;
  Guarded(*fn);
  if (!repeat) return true;
  it = timers_.find(id);  // the handler may have cancelled it
  if (it == timers_.end()) return true;
  const int64_t due = TickMs() + it->second.second.interval_ms;
  it->second.first = due;
  timer_order_.emplace(due, id);
  ArmTimerFd();
  return true;
}

// ---------------------------------------------------------------- name lookups

TEventLoop::TLookupId TEventLoop::StartLookup(bool by_name, const std::string& text, TLookupHandler handler) {
  TLookupId id = next_id_++;
  lookups_.emplace(id, std::move(handler));
  std::shared_ptr<TLookupBox> box = lookup_box_;
  // The thread copies the box pointer and the text, so it needs nothing from the loop and can be
  // detached. Its result reaches the handler only through DeliverLookups on the loop.
  std::thread([box, id, by_name, text] {
    TLookupBox::TResult r{id, 0, {}};
    if (by_name) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      r.error = getaddrinfo(text.c_str(), nullptr, &hints, &res);
      if (r.error == 0) {
        for (addrinfo* a = res; a; a = a->ai_next) {
          char buf[INET_ADDRSTRLEN];
          auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
          if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
            std::string s(buf);
            bool dup = false;
            for (const auto& e : r.results) dup = dup || e == s;
            if (!dup) r.results.push_back(s);
          }
        }
        freeaddrinfo(res);
      }
    } else {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      // Text that is not a dotted IPv4 address fails with EAI_NONAME without asking the resolver.
      if (inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1) {
        r.error = EAI_NONAME;
      } else {
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name fail, so it does not come back as its own
        // digits.
        r.error = getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                              NI_NAMEREQD);
        if (r.error == 0) r.results.emplace_back(host);
      }
    }
    box->Deliver(std::move(r));
  }).detach();
  return id;
}

TEventLoop::TLookupId TEventLoop::LookupHost(const std::string& name, TLookupHandler handler) {
  return StartLookup(true, name, std::move(handler));
}

TEventLoop::TLookupId TEventLoop::LookupAddr(const std::string& dotted, TLookupHandler handler) {
  return StartLookup(false, dotted, std::move(handler));
}

void TEventLoop::CancelLookup(TLookupId id) {
  lookups_.erase(id);
}

void TEventLoop::DeliverLookups() {
  std::vector<TLookupBox::TResult> done;
  {
    std::lock_guard<std::mutex> lock(lookup_box_->mutex);
    // Results are swapped out under the lock and handled without it, so a handler can start new
    // lookups while resolver threads go on delivering.
    done.swap(lookup_box_->done);
  }
  for (auto& r : done) {
    auto it = lookups_.find(r.id);
    if (it == lookups_.end()) continue;  // cancelled
    // The handler is removed before it runs, so a CancelLookup of its own id from inside the
    // handler does nothing.
    TLookupHandler h = std::move(it->second);
    lookups_.erase(it);
    Guarded([&] { h(r.error, std::move(r.results)); });
  }
}

// ---------------------------------------------------------------- dispatching

void TEventLoop::Guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    ++uncaught_;
    if (exception_handler_) exception_handler_(std::current_exception());
  }
}

int TEventLoop::DispatchPoll(int timeout_ms) {
  epoll_event events[64];
  // Each call takes at most 64 events; any others stay pending in epoll for the next round.
  int n = epoll_wait(epfd_, events, 64, NextTimerWait(timeout_ms));
  if (n < 0) {
    // An interruption by a signal counts as an empty round, not an error.
    if (errno == EINTR) return 0;
    ThrowErrno("epoll_wait");
  }
  int ran = 0;
  bool wake = false;
  for (int i = 0; i < n; ++i) {
    uint64_t id = events[i].data.u64;
    if (id == kWakeId) {
      wake = true;
      continue;
    }
    if (id == kTimerId) {
      uint64_t v;
      while (::read(timerfd_, &v, sizeof v) > 0) {
      }
      continue;
    }
    // The watch may have gone, or its descriptor been reused, while an earlier
    // handler of this batch ran: the id tells.
    auto idit = watch_ids_.find(id);
    if (idit == watch_ids_.end()) continue;
    auto wit = watches_.find(idit->second);
    if (wit == watches_.end() || wit->second.mask == 0) continue;
    auto handler = wit->second.handler;
    uint32_t mask = FromEpoll(events[i].events);
    Guarded([&] { (*handler)(mask); });
    ++ran;
  }
  if (wake) {
    // While posted calls are still queued, the eventfd is left readable, so a loop embedding Fd()
    // keeps coming back to run them.
    if (posted_.empty()) DrainWakeup();
    DeliverLookups();
  }
  return ran;
}

int TEventLoop::ProcessReady() {
  int ran = DispatchPoll(0);
  DeliverLookups();
  // Run the calls posted so far; calls they post run on the next round, so a call
  // that posts itself again cannot keep this function from returning.
  size_t count = posted_.size();
  while (count-- > 0 && RunOnePosted()) ++ran;
  // All timers are judged against one tick taken here, so a timer rescheduled during this round
  // does not run again in it.
  const int64_t round_start = TickMs();
  while (RunOneTimer(round_start)) ++ran;
  // The wake-up is cleared only when no posted call is left, which keeps Fd() readable for calls
  // posted during this round.
  if (posted_.empty() && wake_pending_) {
    DrainWakeup();
    DeliverLookups();  // a result that came in just before the drain
  }
  return ran;
}

void TEventLoop::Pump(int timeout_ms) {
  if (pump_hook_) {
    pump_hook_(timeout_ms);
    return;
  }
  // When calls are already queued, the blocking poll is skipped, since ProcessReady can run them
  // at once.
  if (posted_.empty()) DispatchPoll(timeout_ms);
  ProcessReady();
}

TEventLoop::TWaitResult TEventLoop::WaitUntil(const std::weak_ptr<void>& owner,
                                              const std::function<bool()>& Done, int64_t deadline_ms) {
  constexpr int kSliceMs = 50;
  for (;;) {
    // The owner is checked before Done, so Done never runs on a destroyed owner. Done is checked
    // before quit_, so a finished wait reports wrDone even after Quit.
    if (owner.expired()) return wrOwnerGone;
    if (Done()) return wrDone;
    if (quit_) return wrTerminated;
    int slice = kSliceMs;
    if (deadline_ms >= 0) {
      int64_t left = deadline_ms - TickMs();
      if (left <= 0) return wrTimeout;
      // For example, with 120 ms left the slices are at most 50, 50 and 20 ms, and the next pass
      // then returns wrTimeout.
      if (left < slice) slice = static_cast<int>(left);
    }
    Pump(slice);
  }
}

// Each Pump(-1) blocks until something is ready, so a callback that calls Quit ends the loop after
// its round.
void TEventLoop::Run() {
  while (!quit_) Pump(-1);
}

}  // namespace talvik

#include "platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace talvik {

namespace {

// The write end of the pipe for the handler; -1 while no object is active.
std::atomic<int> handler_fd{-1};

extern "C" void OnStopSignal(int) {
  const int saved = errno;
  const int fd = handler_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already says "a signal came"; the byte may be dropped.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

TStopSignals::TStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int expected = -1;
  if (!handler_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const bool term = ::sigaction(SIGTERM, &sa, &old_term_) == 0;
  const bool intr = ::sigaction(SIGINT, &sa, &old_int_) == 0;
  active_ = term && intr;
  // The signals must reach the handler (and, after exec, the started programs).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

TStopSignals::~TStopSignals() {
  if (read_fd_ < 0) return;
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  handler_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

bool TStopSignals::Drain() {
  if (read_fd_ < 0) return false;
  bool got = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      got = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

}  // namespace talvik

// SIGTERM (log-out, kill) and SIGINT turned into a readable descriptor, so the
// program can end its run from the event loop like "Beenden".
//
// A self-pipe: the handler writes one byte into a non-blocking pipe whose read end
// the loop watches. No signal is blocked, so the programs the client starts (the
// desktop's opener, a viewer) inherit the normal signal mask, and exec resets the
// handlers to their defaults for them. SA_RESTART keeps slow system calls going.
//
// One object at a time: the handler reaches the pipe through the one descriptor
// this file keeps for it (a signal handler has no other way in). The destructor
// puts the previous handlers back.
#pragma once

#include <csignal>

namespace talvik {

class TStopSignals {
 public:
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // False when the pipe or the handlers could not be set up (the signals then
  // keep their previous handling).
  bool Active() const { return active_; }
  // Readable once a signal arrived.
  int Fd() const { return read_fd_; }
  // Reads what arrived; true when at least one signal came since the last call.
  bool Drain();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool active_ = false;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
};

}  // namespace talvik

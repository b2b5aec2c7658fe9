// The door through which every subsystem writes the program's log file without
// knowing the main window: one line per call. WriteLog may throw
// std::runtime_error when the file cannot be written; callers run from event
// handlers let it reach the application's default handler.
#pragma once

#include <string>

namespace talvik {

class TLogSink {
 public:
  virtual ~TLogSink() = default;
  virtual void WriteLog(const std::string& msg) = 0;
};

}  // namespace talvik

// The daily log file: one file per calendar day in the data folder, named after
// the date in the user's short date format, opened and closed for every line.
#pragma once

#include <string>

#include "platform/clock.h"

namespace talvik {

class TLogFile {
 public:
  TLogFile(std::string folder, const TClock& clock) : folder_(std::move(folder)), clock_(clock) {}

  // Appends msg as one line (CR LF) to today's file; a new file first gets the
  // eight header lines. The date is taken at each call, so writing goes on in a
  // new file after midnight. New files get mode 0600.
  // Throws std::runtime_error when the file cannot be created or written.
  void Append(const std::string& msg) const;

  // File name for a short date text: every ".", "/", "\", ":", blank, "," and ";"
  // becomes "-", then "Log.TXT" follows («05.12.2026» gives «05-12-2026Log.TXT»).
  static std::string FileNameFor(const std::string& short_date);
  // Full path of today's file.
  std::string TodaysPath() const;

 private:
  std::string folder_;
  const TClock& clock_;
};

}  // namespace talvik

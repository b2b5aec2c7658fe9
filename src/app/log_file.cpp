/*
 * Writes the daily log. Each Append builds today's path from the clock and either creates the file
 * exclusively with a header or opens it for appending. It then writes the text in full and closes
 * the file. Every failure becomes a std::runtime_error whose German message names the step, the
 * path and the system error.
 */
#include "app/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvik {

std::string TLogFile::FileNameFor(const std::string& short_date) {
  std::string name = short_date;
  for (char& c : name) {
    if (c == '.' || c == '/' || c == '\\' || c == ':' || c == ' ' || c == ',' || c == ';') c = '-';
  }
  return name + "Log.TXT";
}

std::string TLogFile::TodaysPath() const {
  std::string dir = folder_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + FileNameFor(clock_.ShortDate(clock_.Now()));
}

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error("Ein-/Ausgabefehler beim " + what + " der Logdatei " + path + ": " +
                           std::strerror(err));
}

// Loops because write may store fewer bytes than asked, and EINTR retries. On any other error the
// descriptor is closed here, because Fail throws and the close in Append is then never reached.
void WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      Fail("Schreiben", path, err);
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void TLogFile::Append(const std::string& msg) const {
  std::time_t now = clock_.Now();
  std::string date = clock_.ShortDate(now);
  std::string dir = folder_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string path = dir + FileNameFor(date);

  std::string text;
  // O_EXCL tells a new file from an existing one without a race; a symbolic link
  // planted under the name is never followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    text =
        "The Talvik FTP CLIENT Logfile\r\n"
        "******************************\r\n"
        "Date: " +
        date + " Time: " + clock_.LongTime(now) +
        "\r\n"
        " \r\n"
        "Start logging messages :\r\n"
        "________________________________\r\n"
        " \r\n"
        " \r\n";
  } else if (errno == EEXIST) {
    // The file already exists, so it is reopened with O_APPEND and each write lands at its end. A
    // symbolic link under the name still makes this open fail.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("Öffnen", path, errno);
  } else {
    Fail("Anlegen", path, errno);
  }
  text += msg;
  text += "\r\n";
  WriteAll(fd, text, path);
  // A failing close is reported too, because a write error can first show up at close.
  if (::close(fd) != 0) Fail("Schließen", path, errno);
}

}  // namespace talvik

// Clock and the user's date and time formats, behind an interface so tests can
// fix the date and the formats.
#pragma once

#include <locale.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace talvik {

class TClock {
 public:
  virtual ~TClock() = default;
  // Current calendar time.
  virtual std::time_t Now() const = 0;
  // Date of t in the short date format of the user's locale (e.g. «05.12.2026»).
  virtual std::string ShortDate(std::time_t t) const = 0;
  // Time of t in the long time format of the user's locale (e.g. «14:03:07»).
  virtual std::string LongTime(std::time_t t) const = 0;
  // Minutes to add to local time to get UTC at time t (Windows sign: UTC+1 gives -60).
  virtual int ZoneBiasMinutes(std::time_t t) const = 0;
  // Monotonic milliseconds.
  virtual int64_t TickMs() const = 0;
};

// The system clock with the formats of a locale: the user's own (LC_TIME from the
// environment) by default, or the named one. An unknown locale name falls back to
// "C". Uses strftime's %x and %X.
class TSystemClock : public TClock {
 public:
  explicit TSystemClock(const std::string& locale_name = "");
  ~TSystemClock() override;
  TSystemClock(const TSystemClock&) = delete;
  TSystemClock& operator=(const TSystemClock&) = delete;

  std::time_t Now() const override;
  std::string ShortDate(std::time_t t) const override;
  std::string LongTime(std::time_t t) const override;
  int ZoneBiasMinutes(std::time_t t) const override;
  int64_t TickMs() const override;

 private:
  std::string Format(const char* fmt, std::time_t t) const;
  locale_t locale_ = nullptr;
};

}  // namespace talvik

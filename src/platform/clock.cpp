/*
 * Wraps the C library clock: calendar time from time(), local broken-down time from localtime_r,
 * formatting through strftime_l under a locale object the constructor creates and the destructor
 * frees, and a monotonic tick from steady_clock.
 */
#include "platform/clock.h"

#include <chrono>

namespace talvik {

TSystemClock::TSystemClock(const std::string& locale_name) {
  locale_ = newlocale(LC_TIME_MASK, locale_name.c_str(), static_cast<locale_t>(nullptr));
  // An unknown name falls back to "C"; Format still copes with a null locale_ by using plain
  // strftime.
  if (!locale_) locale_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
}

TSystemClock::~TSystemClock() {
  if (locale_) freelocale(locale_);
}

std::time_t TSystemClock::Now() const {
  return std::time(nullptr);
}

std::string TSystemClock::Format(const char* fmt, std::time_t t) const {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  size_t n = locale_ ? strftime_l(buf, sizeof buf, fmt, &tm, locale_) : strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string TSystemClock::ShortDate(std::time_t t) const {
  return Format("%x", t);
}

std::string TSystemClock::LongTime(std::time_t t) const {
  return Format("%X", t);
}

int TSystemClock::ZoneBiasMinutes(std::time_t t) const {
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC: UTC+1 gives 3600 / 60 = 60, negated to -60.
  return static_cast<int>(-tm.tm_gmtoff / 60);
}

int64_t TSystemClock::TickMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace talvik

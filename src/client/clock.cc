/*
 * Turns a request the server refused for its time into a Russian message a person can act on.
 * ParseHttpDate reads the answer's Date header, accepted only in its fixed form, into Unix
 * seconds. ClockGapMessage shows the gap in words, this computer's time in its own zone and the
 * server's in UTC, adding the dates only when they differ. The digit, lookup and padding helpers
 * serve both paths, and nothing is kept between calls.
 */
#include "client/clock.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace client {
namespace {

// Only membership is checked: the weekday name must be one of these, but it is not compared with
// the weekday of the date it heads.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
// Index 0 is January, so ParseHttpDate adds 1 to build a std::chrono::month.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The number written with exactly `digits` decimal digits at the start of
// text; nullopt when they are not all digits.
std::optional<int> Digits(std::string_view text, size_t digits) {
  // Too short a text fails here rather than reading past its end.
  if (text.size() < digits) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // At most four digits are read by any caller, so the value cannot overflow an int.
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The position of name in the list; nullopt when it is not there.
template <size_t N>
std::optional<unsigned> IndexOf(const std::array<std::string_view, N>& names,
                                std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

std::string Padded(int value, int width) {
  char buf[16];
  // The width comes from the argument: Padded(7, 2) gives "07", and a wider value is written
  // whole, so Padded(123, 2) gives "123".
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

std::string DateText(const tm& t) {
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  return Padded(t.tm_year + 1900, 4) + "-" + Padded(t.tm_mon + 1, 2) + "-" + Padded(t.tm_mday, 2);
}

std::string TimeText(const tm& t) {
  return Padded(t.tm_hour, 2) + ":" + Padded(t.tm_min, 2) + ":" + Padded(t.tm_sec, 2);
}

// "UTC", or the offset from it: "UTC+3", "UTC-3:30".
std::string ZoneText(long offset_seconds) {
  if (offset_seconds == 0) return "UTC";
  // Whole minutes of the absolute offset; the sign goes into the prefix. For -12600 seconds: 210
  // minutes, written as "UTC-3:30".
  long minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  std::string text = offset_seconds < 0 ? "UTC-" : "UTC+";
  text += std::to_string(minutes / 60);
  if (minutes % 60 != 0) {
    text += ':';
    text += Padded(static_cast<int>(minutes % 60), 2);
  }
  return text;
}

// A gap as a person says it: seconds under an hour, then minutes, then
// hours; the larger unit first, a zero smaller one left out.
std::string GapText(int64_t seconds) {
  if (seconds < 0) seconds = -seconds;
  auto two = [](int64_t big, std::string_view big_unit, int64_t small,
                std::string_view small_unit) {
    std::string text = std::to_string(big);
    text += ' ';
    text += big_unit;
    if (small != 0) {
      text += ' ';
      text += std::to_string(small);
      text += ' ';
      text += small_unit;
    }
    return text;
  };
  // Under a minute: seconds alone, for example 45 gives "45 с".
  if (seconds < 60) return two(seconds, "с", 0, "");
  // Exact below an hour: 125 seconds gives "2 мин 5 с".
  if (seconds < 3600) return two(seconds / 60, "мин", seconds % 60, "с");
  // From an hour up, rounded to the nearest minute: 3690 seconds gives (3690 + 30) / 60 = 62
  // minutes, "1 ч 2 мин".
  int64_t minutes = (seconds + 30) / 60;
  if (minutes < 24 * 60) return two(minutes / 60, "ч", minutes % 60, "мин");
  // From a day up, rounded to the nearest hour: 90000 seconds gives (90000 + 1800) / 3600 = 25
  // hours, "1 д 1 ч". A gap of 86370 seconds rounds to 1440 minutes and so lands here, as "1 д".
  int64_t hours = (seconds + 1800) / 3600;
  return two(hours / 24, "д", hours % 24, "ч");
}

}  // namespace

// Every separator sits at a fixed position and the length must be exactly 29, so single-digit
// days, other zones and other date forms are all refused.
std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  auto day = Digits(text.substr(5), 2);
  auto month = IndexOf(kMonths, text.substr(8, 3));
  auto year = Digits(text.substr(12), 4);
  auto hour = Digits(text.substr(17), 2);
  auto minute = Digits(text.substr(20), 2);
  auto second = Digits(text.substr(23), 2);
  // A second of 60 is allowed for a leap second; it then counts as second 0 of the next minute.
  if (!IndexOf(kWeekdays, text.substr(0, 3)) || !day || !month || !year || !hour || !minute ||
      !second || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month + 1),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects dates that do not exist, such as 31 Feb, which the digit checks alone let through.
  if (!date.ok()) return std::nullopt;
  auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // Days since 1970-01-01 times 86400, plus the time of day: "Thu, 01 Jan 1970 00:01:00 GMT" gives
  // 0 * 86400 + 60 = 60.
  return static_cast<int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string ClockGapMessage(util::Clocks clocks) {
  time_t here_time = clocks.here;
  time_t server_time = clocks.server;
  tm here{};
  tm server{};
  // This computer's time is broken down in its local zone and the server's in UTC; tm_gmtoff then
  // holds the local offset that ZoneText writes.
  localtime_r(&here_time, &here);
  gmtime_r(&server_time, &server);
  // The dates are compared as each is shown in its own zone, so a local time just past midnight
  // makes both dates appear.
  bool days_differ = DateText(here) != DateText(server);
  auto shown = [&](const tm& t) { return (days_differ ? DateText(t) + " " : "") + TimeText(t); };
  // GapText drops the sign of the difference, so the message does not say which clock is ahead.
  return "Часы этого компьютера и сервера почты расходятся на " +
         GapText(clocks.here - clocks.server) + " (здесь " + shown(here) + " " +
         ZoneText(here.tm_gmtoff) + ", на сервере " + shown(server) +
         " UTC). Одни из них неверны: проверьте время здесь или сообщите администратору сервера";
}

}  // namespace client

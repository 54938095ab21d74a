// The two clocks of a refused request time: reading the answer's date and
// the message that shows both times and the gap, in zones the test sets.
#include "client/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace client {
namespace {

// 2026-03-01 13:55:58 UTC.
constexpr int64_t kServer = 1772373358;

// The local time zone set to a POSIX TZ text for the life of the object.
class Zone {
 public:
  explicit Zone(const std::string& tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(ClockTest, ReadsOnlyTheFixedHttpDate) {
  struct Case {
    std::string text;
    std::optional<int64_t> unix;
  };
  for (const Case& c : std::vector<Case>{
           {"Sun, 01 Mar 2026 13:55:58 GMT", kServer},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
           {"Tue, 29 Feb 2028 23:59:60 GMT", 1835481600},  // a leap second
           {"Sun, 30 Feb 2026 13:55:58 GMT", std::nullopt},
           {"Sun, 01 Mar 2026 24:00:00 GMT", std::nullopt},
           {"Sun, 01 Mar 2026 13:60:00 GMT", std::nullopt},
           {"Sun, 01 Mar 2026 13:55:58 UTC", std::nullopt},
           {"Sun, 01 Mar 2026 13:55:58 GMT ", std::nullopt},
           {"Sun, 1 Mar 2026 13:55:58 GMT", std::nullopt},
           {"Abc, 01 Mar 2026 13:55:58 GMT", std::nullopt},
           {"Sun, 01 Mrz 2026 13:55:58 GMT", std::nullopt},
           {"Sun, 01 Mar 20x6 13:55:58 GMT", std::nullopt},
           {"Sunday, 01-Mar-26 13:55:58 GMT", std::nullopt},
           {"Sun Mar  1 13:55:58 2026", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(ParseHttpDate(c.text), c.unix) << c.text;
  }
}

TEST(ClockTest, MessageShowsBothTimesAndTheGap) {
  const std::string head = "Часы этого компьютера и сервера почты расходятся на ";
  const std::string tail =
      ". Одни из них неверны: проверьте время здесь или сообщите администратору сервера";
  struct Case {
    std::string tz;
    int64_t here, server;
    std::string middle;  // from the gap to the closing parenthesis
  };
  for (const Case& c : std::vector<Case>{
           {"UTC0", kServer + 432, kServer,
            "7 мин 12 с (здесь 14:03:10 UTC, на сервере 13:55:58 UTC)"},
           {"MSK-3", kServer + 432, kServer,
            "7 мин 12 с (здесь 17:03:10 UTC+3, на сервере 13:55:58 UTC)"},
           {"UTC0", kServer + 180, kServer, "3 мин (здесь 13:58:58 UTC, на сервере 13:55:58 UTC)"},
           // This computer behind, in a zone with half hours.
           {"IST-5:30", kServer - 45, kServer,
            "45 с (здесь 19:25:13 UTC+5:30, на сервере 13:55:58 UTC)"},
           // From an hour on, whole minutes.
           {"NST3:30", kServer + 7529, kServer,
            "2 ч 5 мин (здесь 12:31:27 UTC-3:30, на сервере 13:55:58 UTC)"},
           // From a day on, whole hours; the days differ, so each time has its date.
           {"UTC0", kServer - 273700, kServer,
            "3 д 4 ч (здесь 2026-02-26 09:54:18 UTC, на сервере 2026-03-01 13:55:58 UTC)"},
           // Past midnight here but not yet in UTC.
           {"MSK-3", 1772402600, 1772402400,
            "3 мин 20 с (здесь 2026-03-02 01:03:20 UTC+3, на сервере 2026-03-01 22:00:00 UTC)"},
       }) {
    Zone zone(c.tz);
    EXPECT_EQ(ClockGapMessage({.here = c.here, .server = c.server}), head + c.middle + tail)
        << c.tz << " " << c.here;
  }
}

}  // namespace
}  // namespace client

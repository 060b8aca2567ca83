/*
 * Pins down how times are read from text and written back, a value being whole seconds since 1970
 * plus nanoseconds counted forward from them. Tables give the accepted spellings, the refused ones
 * with their exact error message, and the written forms for JSON, the store and the log. Reading
 * and writing are then joined: JSON text must parse back to the value it came from, leap seconds
 * included.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrav {
namespace {

// 2025-03-01T12:00:00Z
constexpr int64_t kNoon = 1740830400;

TEST(Time, AcceptedForms) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // The offset is taken away to reach UTC: 14:00 at plus two hours and 10:00 at minus two are both
  // noon. U+2212 is accepted as a minus, and its literal is split because a hex escape would
  // otherwise swallow the digits 02. Second 60 is kept as second 59 with nanos of 1'000'000'000 or
  // more. Before 1970 the seconds round down: -1 with 999'000'000 is one millisecond before zero.
  const std::vector<Case> cases = {
      {"2025-03-01T12:00:00Z", {kNoon, 0}},
      {"2025-03-01t12:00:00z", {kNoon, 0}},
      {"2025-03-01 12:00:00Z", {kNoon, 0}},
      {"2025-03-01T12:00:00 UTC", {kNoon, 0}},
      {"2025-03-01T12:00:00utc", {kNoon, 0}},
      {"2025-03-01T14:00:00+02:00", {kNoon, 0}},
      {"2025-03-01T14:00:00+0200", {kNoon, 0}},
      {"2025-03-01T14:00:00+02 : 00", {kNoon, 0}},
      {"2025-03-01T10:00:00\xE2\x88\x92" "02:00", {kNoon, 0}},
      {"2025-3-1T12:0:0Z", {kNoon, 0}},
      {" 2025 - 03 - 01T 12 : 00 : 00 Z", {kNoon, 0}},
      {"2025-03-01T12:00:00Z  ", {kNoon, 0}},
      {"2025-03-01T12:00:00.5Z", {kNoon, 500'000'000}},
      {"2025-03-01T12:00:00.1234567891Z", {kNoon, 123'456'789}},
      {"2025-03-01T23:59:60Z", {kNoon + 12 * 3600 - 1, 1'000'000'000}},
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1969-12-31T23:59:59.999Z", {-1, 999'000'000}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
      {"+2025-03-01T12:00:00Z", {kNoon, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_time(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->seconds, c.expected.seconds);
    EXPECT_EQ(t->nanos, c.expected.nanos);
  }
}

TEST(Time, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The message depends on how reading fails. Text that ends too early is premature, a wrong
  // character is invalid, and well-formed numbers that name no real moment are out of range: 30
  // February, hour 24, second 61 (60 passes), or an offset of 24 hours. A blank may stand before
  // the zone, but 0200 without its sign is still invalid.
  const std::vector<Case> cases = {
      {"", "premature end of input"},
      {"2025-03-01", "premature end of input"},
      {"2025-03-01T12:00:00", "premature end of input"},
      {"2025-03-01T14:00:00+02", "premature end of input"},
      {"2025-03-01T12:00:00.Z", "input contains invalid characters"},
      {"2025-03-01X12:00:00Z", "input contains invalid characters"},
      {"2025/03/01T12:00:00Z", "input contains invalid characters"},
      {"2025-03-01T12:00:00 0200", "input contains invalid characters"},
      {"2025-03-01T12:00:00Z x", "trailing input"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-03-01T24:00:00Z", "input is out of range"},
      {"2025-03-01T12:60:00Z", "input is out of range"},
      {"2025-03-01T12:00:61Z", "input is out of range"},
      {"2025-03-01T12:00:00+24:00", "input is out of range"},
      {"2025-03-01T12:00:00+01:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_time(c.text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.error);
  }
}

// Times in the written form ("YYYY-MM-DDTHH:MM:SS[.f]Z") take a shorter road than the others; a
// leading blank sends the same text down the general one, which must agree on every case.
TEST(Time, WrittenFormReadsAsAnyOther) {
  struct Case {
    const char* text;
    UtcTime expected;
    const char* error;
  };
  // Fractions of one to nine digits fill nanos from the left, so .12 is 120'000'000. The rows with
  // an offset or a small t or z leave the written form and must still be read. 2000 is a leap year
  // and 1900 is not, as only centuries divisible by 400 are.
  const std::vector<Case> cases = {
      {"2025-03-01T12:00:00Z", {kNoon, 0}, nullptr},
      {"2025-03-01T12:00:00.1Z", {kNoon, 100'000'000}, nullptr},
      {"2025-03-01T12:00:00.12Z", {kNoon, 120'000'000}, nullptr},
      {"2025-03-01T12:00:00.123Z", {kNoon, 123'000'000}, nullptr},
      {"2025-03-01T12:00:00.1234Z", {kNoon, 123'400'000}, nullptr},
      {"2025-03-01T12:00:00.12345Z", {kNoon, 123'450'000}, nullptr},
      {"2025-03-01T12:00:00.123456Z", {kNoon, 123'456'000}, nullptr},
      {"2025-03-01T12:00:00.1234567Z", {kNoon, 123'456'700}, nullptr},
      {"2025-03-01T12:00:00.12345678Z", {kNoon, 123'456'780}, nullptr},
      {"2025-03-01T12:00:00.123456789Z", {kNoon, 123'456'789}, nullptr},
      {"2025-03-01T12:00:00.000000001Z", {kNoon, 1}, nullptr},
      {"2025-03-01T12:00:00.1234567891Z", {kNoon, 123'456'789}, nullptr},
      {"2025-03-01T12:00:00.000Z", {kNoon, 0}, nullptr},
      {"2025-03-01T23:59:60.5Z", {kNoon + 12 * 3600 - 1, 1'500'000'000}, nullptr},
      {"2024-02-29T00:00:00Z", {1709164800, 0}, nullptr},
      {"2000-02-29T00:00:00Z", {951782400, 0}, nullptr},
      {"2024-12-31T23:59:59.999Z", {1735689599, 999'000'000}, nullptr},
      {"1969-12-31T23:59:59.999999999Z", {-1, 999'999'999}, nullptr},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}, nullptr},
      {"9999-12-31T23:59:59Z", {253402300799, 0}, nullptr},
      {"2025-03-01T14:00:00+02:00", {kNoon, 0}, nullptr},
      {"2025-03-01T12:00:00z", {kNoon, 0}, nullptr},
      {"2025-03-01t12:00:00Z", {kNoon, 0}, nullptr},
      {"1900-02-29T00:00:00Z", {}, "input is out of range"},
      {"2023-02-29T00:00:00Z", {}, "input is out of range"},
      {"2025-13-01T00:00:00Z", {}, "input is out of range"},
      {"2025-00-01T00:00:00Z", {}, "input is out of range"},
      {"2025-04-31T00:00:00Z", {}, "input is out of range"},
      {"2025-03-00T00:00:00Z", {}, "input is out of range"},
      {"2025-03-01T24:00:00Z", {}, "input is out of range"},
      {"2025-03-01T12:60:00Z", {}, "input is out of range"},
      {"2025-03-01T12:00:61.5Z", {}, "input is out of range"},
      {"2025-03-01T12:00:00.Z", {}, "input contains invalid characters"},
      {"2025-03-01T12:00:00.5xZ", {}, "input contains invalid characters"},
      {"2025-03-01T12:00:0xZ", {}, "input contains invalid characters"},
      {"2025-03-01T12:00:00.5", {}, "premature end of input"},
      {"2025-03-01T12:00:00ZZ", {}, "trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_time(c.text);
    const auto general = parse_time(std::string(" ") + c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ(*t, c.expected);
      ASSERT_TRUE(general.ok());
      EXPECT_EQ(*general, *t);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), c.error);
      ASSERT_FALSE(general.ok());
      EXPECT_EQ(general.error().message(), c.error);
    }
  }
  // Every day of four centuries from 1800, at a time of day and fraction that vary with it, reads
  // back as it was written.
  for (int64_t day = -62'091; day < 84'006; ++day) {
    // In C++ a negative dividend gives a negative remainder, so 86400 is added and the remainder
    // taken again to stay within 0 to 86399. Day -1 gives -7919, then 78481, which is 21:48:01.
    const int64_t second = (day * 7919 % 86400 + 86400) % 86400;
    const auto millis = static_cast<uint32_t>((day % 1000 + 1000) % 1000);
    const UtcTime t{day * 86400 + second, millis * 1'000'000u};
    const std::string text = format_json_time(t);
    const auto back = parse_time(text);
    // Asserted, so that a broken rule stops at the first bad day instead of reporting up to
    // 146'097 of them.
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(*back, t) << text;
  }
}

TEST(Time, WrittenForms) {
  struct Case {
    UtcTime t;
    const char* json;
    const char* store;
    const char* log;
  };
  // JSON and the store write no fraction, or the fewest of 3, 6 or 9 digits that hold it: 250'000
  // ns needs six. The log has six digits in each row, so 1 ns vanishes there. Years outside 0000
  // to 9999 carry a sign, which the parser accepts. Nanos of 1'000'000'000 on 11:59:59 are written
  // as second 60.
  const std::vector<Case> cases = {
      {{kNoon, 0}, "2025-03-01T12:00:00Z", "2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00.000000Z"},
      {{kNoon, 500'000'000}, "2025-03-01T12:00:00.500Z", "2025-03-01T12:00:00.500+00:00",
       "2025-03-01T12:00:00.500000Z"},
      {{kNoon, 250'000}, "2025-03-01T12:00:00.000250Z", "2025-03-01T12:00:00.000250+00:00",
       "2025-03-01T12:00:00.000250Z"},
      {{kNoon, 1}, "2025-03-01T12:00:00.000000001Z", "2025-03-01T12:00:00.000000001+00:00",
       "2025-03-01T12:00:00.000000Z"},
      {{kNoon - 1, 1'000'000'000}, "2025-03-01T11:59:60Z", "2025-03-01T11:59:60+00:00",
       "2025-03-01T11:59:60.000000Z"},
      {{-62167219200 - 86400, 0}, "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00+00:00",
       "-0001-12-31T00:00:00.000000Z"},
      {{253402300800, 7'000}, "+10000-01-01T00:00:00.000007Z", "+10000-01-01T00:00:00.000007+00:00",
       "+10000-01-01T00:00:00.000007Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_json_time(c.t), c.json);
    EXPECT_EQ(format_store_time(c.t), c.store);
    EXPECT_EQ(format_log_time(c.t), c.log);
    auto back = parse_time(c.json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.t);
  }
  // 3723 seconds are 1 h 2 min 3 s, which takes noon to 13:02:03; the 5 ns are left out.
  EXPECT_EQ(format_compact_time({kNoon + 3723, 5}), "20250301-130203");
}

TEST(TimeFormat, SuccessiveTimesOnDifferentDays) {
  // The order of the rows matters: a date kept from the call before would show as a wrong day.
  // 43199 leads to the last second of the same day and 43200 to the first of the next, after which
  // the first row comes back. 366 days before 1 March 2025 is 29 February 2024.
  const std::vector<std::pair<UtcTime, const char*>> cases = {
      {{kNoon, 0}, "2025-03-01T12:00:00Z"},
      {{kNoon + 43199, 0}, "2025-03-01T23:59:59Z"},
      {{kNoon + 43200, 0}, "2025-03-02T00:00:00Z"},
      {{kNoon, 0}, "2025-03-01T12:00:00Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{kNoon - 86400 * 366, 0}, "2024-02-29T12:00:00Z"},
  };
  for (const auto& [t, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_json_time(t), text);
  }
}

}  // namespace
}  // namespace kestrav

// The date-time record the date and time functions compute on: julian-day
// milliseconds (since noon UTC of 24 November 4714 BC, proleptic Gregorian)
// and the calendar fields, with flags saying which are current.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorda_core::functions {

struct DateTime {
  std::int64_t jd = 0;
  double s = 0.0;  // seconds of the minute; a raw number while raw_s is set
  int y = 2000, m = 1, d = 1;
  int h = 0, min = 0;
  int tz = 0;       // minutes east of UTC not yet applied to jd
  int n_floor = 0;  // days by which d overflows its month
  bool valid_jd = false, valid_ymd = false, valid_hms = false, raw_s = false, is_error = false,
       use_subsec = false, is_utc = false, is_local = false;

  // Back to the fresh record, with the error flag set.
  void reset_error();
  void compute_jd();
  void compute_ymd();
  void compute_hms();
  void compute_ymd_hms();
  void compute_floor();
  // Date, time and zone no longer current (jd is); the floor adjustment is
  // dropped too unless `keep_floor`.
  void clear_date_time_zone(bool keep_floor = false);
  void set_now(std::int64_t unix_ms);
  // A numeric time value: a julian day number when in range, else a raw
  // number that only a modifier can give meaning.
  void set_number(double x, bool is_integer);
};

// A time-value text into `dt`; false when it is none.
bool parse_date_or_time(std::string_view text, DateTime& dt, std::int64_t now_unix_ms);

}  // namespace qorda_core::functions

#include "updater/rfc3339.hpp"

namespace quarnel::updater {

namespace {

// Reads exactly `n` digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  if (year < 0 || !at(s, 4, '-') || !at(s, 7, '-') || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month)) {
    return false;
  }
  if (!at(s, 10, 'T') && !at(s, 10, 't')) return false;
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (hour < 0 || hour > 23 || !at(s, 13, ':') || minute < 0 || minute > 59 || !at(s, 16, ':') ||
      second < 0 || second > 60) {
    return false;
  }
  std::size_t pos = 19;
  if (at(s, pos, '.')) {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (at(s, pos, 'Z') || at(s, pos, 'z')) return pos + 1 == s.size();
  if (!at(s, pos, '+') && !at(s, pos, '-')) return false;
  int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
  return oh >= 0 && oh <= 23 && at(s, pos + 3, ':') && om >= 0 && om <= 59 && pos + 6 == s.size();
}

}  // namespace quarnel::updater

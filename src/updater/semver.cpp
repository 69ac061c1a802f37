#include "updater/semver.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

namespace quarnel::updater {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Result<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (!all_digits(s)) return fail(fmt::format("invalid {} number `{}`", what, s));
  if (s.size() > 1 && s[0] == '0') {
    return fail(fmt::format("invalid leading zero in {} number `{}`", what, s));
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return fail(fmt::format("{} number `{}` is too large", what, s));
  }
  return value;
}

Result<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!ident_chars(id)) {
      return fail(fmt::format("invalid {} identifier `{}`", pre ? "pre-release" : "build metadata", id));
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail(fmt::format("invalid leading zero in pre-release identifier `{}`", id));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Numerically, without converting: strip leading zeros, then length, then text.
    auto strip = [](const std::string& s) {
      auto p = s.find_first_not_of('0');
      return p == std::string::npos ? std::string_view() : std::string_view(s).substr(p);
    };
    auto sa = strip(a), sb = strip(b);
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_idents(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_ident(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const std::string_view original = text;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  auto plus = text.find('+');
  std::string_view core = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return fail(fmt::format("invalid version `{}`: {}", original, build.error()));
    v.build = std::move(*build);
  }
  auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(core.substr(dash + 1), true);
    if (!pre) return fail(fmt::format("invalid version `{}`: {}", original, pre.error()));
    v.pre = std::move(*pre);
    core = core.substr(0, dash);
  }
  std::string_view parts[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) {
      return fail(fmt::format("invalid version `{}`: expected MAJOR.MINOR.PATCH", original));
    }
    parts[i] = core.substr(start, i < 2 ? dot - start : core.npos);
    start = dot + 1;
  }
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  const char* names[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto n = number(parts[i], names[i]);
    if (!n) return fail(fmt::format("invalid version `{}`: {}", original, n.error()));
    *fields[i] = *n;
  }
  return v;
}

std::string to_string(const Version& v) {
  std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  auto join = [&](char sep, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? sep : '.';
      out += ids[i];
    }
  };
  join('-', v.pre);
  join('+', v.build);
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  // No build metadata is an empty list, which ranks below any non-empty one.
  return compare_idents(a.build, b.build);
}

}  // namespace quarnel::updater

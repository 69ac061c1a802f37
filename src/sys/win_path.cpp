#include "sys/win_path.hpp"

#include <vector>

namespace quarnel::sys {

namespace {

// Directories already fail at 248 (room for an 8.3 file name), so that is
// where the prefix starts.
constexpr std::size_t kLongPath = 248;

bool is_drive_absolute(std::wstring_view p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) &&
         p[1] == L':' && p[2] == L'\\';
}

}  // namespace

std::wstring extended_length_form(std::wstring_view path) {
  std::wstring text(path);
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.starts_with(L"\\\\?\\") || text.size() < kLongPath) return text;

  std::wstring root;
  std::wstring_view rest;
  if (is_drive_absolute(text)) {
    root = L"\\\\?\\" + text.substr(0, 3);
    rest = std::wstring_view(text).substr(3);
  } else if (text.starts_with(L"\\\\") && !text.starts_with(L"\\\\.\\")) {
    // \\server\share\rest: the server and share are the root.
    const auto server_end = text.find(L'\\', 2);
    const auto share_end =
        server_end == std::wstring::npos ? std::wstring::npos : text.find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos) return text;
    root = L"\\\\?\\UNC\\" + text.substr(2, share_end + 1 - 2);
    rest = std::wstring_view(text).substr(share_end + 1);
  } else {
    return text;  // relative or a device path: the prefix cannot apply
  }

  std::vector<std::wstring_view> parts;
  while (!rest.empty()) {
    const auto cut = rest.find(L'\\');
    const std::wstring_view part = rest.substr(0, cut);
    rest = cut == std::wstring_view::npos ? std::wstring_view{} : rest.substr(cut + 1);
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();  // ".." at the root stays at the root
      continue;
    }
    parts.push_back(part);
  }
  std::wstring out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += L'\\';
    out += parts[i];
  }
  return out;
}

}  // namespace quarnel::sys

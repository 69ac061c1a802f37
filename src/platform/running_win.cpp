// The process table from a Toolhelp snapshot: each process by the file name
// of its executable.
#include <windows.h>
#include <tlhelp32.h>

#include "platform/running.hpp"
#include "sys/utf8.hpp"
#include "sys/win32.hpp"

namespace quarnel::download {

std::vector<ProcessNames> process_table() {
  std::vector<ProcessNames> table;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    std::string name = sys::win32::narrow(entry.szExeFile);
    if (name.empty()) continue;
    table.push_back(ProcessNames{{lower_ascii(utf8_lossy(name))}});
  }
  ::CloseHandle(snapshot);
  return table;
}

}  // namespace quarnel::download

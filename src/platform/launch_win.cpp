// Starting programs on Windows: CreateProcessW with one command line built
// so the program's runtime splits it back into the same arguments.
#include <windows.h>

#include <fmt/core.h>

#include "platform/command_line.hpp"
#include "platform/launch.hpp"
#include "sys/win32.hpp"

namespace quarnel::game {

namespace {

// The started process's handle; the caller owns it.
Result<HANDLE> spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::filesystem::path>& working_dir) {
  std::wstring line = sys::win32::widen(windows_command_line(program, args));
  const std::wstring dir = working_dir ? working_dir->native() : std::wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No application name: Windows finds a bare program name on PATH (after
  // the launcher's folder and the system's), as posix_spawnp does on PATH.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        nullptr, working_dir ? dir.c_str() : nullptr, &startup, &process)) {
    return fail(sys::win32::error_for(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  const HANDLE process = QUARNEL_TRY(spawn(program, args, std::nullopt));
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  return static_cast<int>(code);
}

// Windows keeps no zombie: closing the handle is all the reaping there is.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& working_dir) {
  const HANDLE process = QUARNEL_TRY(spawn(program, args, working_dir));
  ::CloseHandle(process);
  return {};
}

// A Windows process has only an exit code (a crash ends it with an
// NTSTATUS code such as 0xC0000005).
std::string describe_wait_status(int status) {
  return fmt::format("exit status: {}", static_cast<DWORD>(status));
}

}  // namespace quarnel::game

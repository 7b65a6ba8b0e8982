// Windows program runs: CreateProcessW with the window hidden (or shown, for an installer), standard input from NUL, standard
// output and standard error into one overlapped pipe (or NUL), and the process inside a Job
// object, assigned before it runs, so that the deadline or a cancelled context ends its whole
// tree.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <cwchar>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "os/os.h"
#include "os/program_run.h"
#include "os/windows/security.h"
#include "os/windows/system_error.h"
#include "os/windows/wide.h"
#include "os/windows_command_line.h"

namespace zarmo::os {
namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

DWORD millisecondsUntil(Clock::time_point end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7fffffff));
}

// How often a wait looks at the run's context: a cancelled request ends its program within this.
constexpr DWORD kCancelCheck = 50;

Handle openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, 0, nullptr));
}

// An inbound pipe whose reading end is overlapped (so that reads can wait together with the
// process and the deadline) and whose writing end is inheritable, for the child.
struct OutputPipe {
  Handle reader;
  Handle writer;
};

Result<OutputPipe> makeOutputPipe() {
  static LONG counter = 0;
  std::wstring name = L"\\\\.\\pipe\\zarmo-run-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(InterlockedIncrement(&counter)) + L"-" +
                      std::to_wstring(GetTickCount64());
  OutputPipe pipe;
  pipe.reader = Handle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536,
      0, nullptr));
  if (!pipe.reader) return fail(lastErrorText());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.writer = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.writer) return fail(lastErrorText());
  return pipe;
}

// Reads the pipe with one overlapped read at a time.
class PipeReader {
 public:
  explicit PipeReader(HANDLE pipe)
      : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~PipeReader() { cancel(); }

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }

  // Starts reads and collects what completes at once, until a read is pending or the pipe ends.
  void pump(std::string& output) {
    while (open_) {
      if (!pending_) {
        ResetEvent(event_.get());
        overlapped_ = {};
        overlapped_.hEvent = event_.get();
        if (!ReadFile(pipe_, buffer_, sizeof buffer_, nullptr, &overlapped_) &&
            GetLastError() != ERROR_IO_PENDING) {
          open_ = false;  // ERROR_BROKEN_PIPE: every writer has closed its end
          return;
        }
        pending_ = true;
      }
      DWORD count = 0;
      if (!GetOverlappedResult(pipe_, &overlapped_, &count, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return;
        pending_ = false;
        open_ = false;
        return;
      }
      pending_ = false;
      output.append(buffer_, count);
    }
  }

  // Gives up a pending read; the buffer must stay until the cancellation has completed.
  void cancel() {
    if (pending_) {
      DWORD count = 0;
      CancelIoEx(pipe_, &overlapped_);
      GetOverlappedResult(pipe_, &overlapped_, &count, TRUE);
      pending_ = false;
    }
    open_ = false;
  }

 private:
  HANDLE pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  char buffer_[65536];
  bool pending_ = false;
  bool open_ = true;
};

Result<Handle> makeKillOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(lastErrorText());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return fail(lastErrorText());
  }
  return job;
}

// Lets processes the program left behind (a browser that rundll32 started) live on once the job
// handle closes. The tree is ended only at the deadline, or if this process dies mid-run.
void releaseJob(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

struct Started {
  Handle process;
  Handle job;
};

// The name of an environment entry "NAME=value"; entries such as "=C:=C:\\dir" keep their first "=".
std::wstring_view entryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// This process's environment with the run's variables set, as a block for CreateProcessW: each
// "NAME=value" ends in a NUL and the block in one more, sorted by name without regard to case as
// Windows keeps it. Empty when the run sets nothing, which passes this environment on as it is.
std::wstring environmentBlock(const ProgramRun& run) {
  if (run.environment.empty()) return {};
  std::vector<std::wstring> entries;
  if (wchar_t* current = GetEnvironmentStringsW()) {
    for (const wchar_t* at = current; *at != L'\0'; at += std::wcslen(at) + 1) entries.emplace_back(at);
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : run.environment) {
    std::wstring wideName = toWide(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return sameName(entryName(entry), wideName); });
    entries.push_back(wideName + L"=" + toWide(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view left = entryName(a), right = entryName(b);
    return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  block += L'\0';
  return block;
}

// Creates the process suspended with only its two standard handles inherited, puts it into a
// kill-on-close job and lets it run.
Result<Started> start(const std::filesystem::path& program, const ProgramRun& run, HANDLE input,
                      HANDLE output) {
  auto job = makeKillOnCloseJob();
  if (!job) return fail(job.error());

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail(lastErrorText());
  HANDLE inherited[2] = {input, output};
  bool listed = UpdateProcThreadAttribute(
      attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
      input == output ? sizeof(HANDLE) : sizeof inherited, nullptr, nullptr);
  if (!listed) {
    DeleteProcThreadAttributeList(attributes);
    return fail(lastErrorText());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = run.showWindow ? SW_SHOWNORMAL : SW_HIDE;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = output;
  startup.lpAttributeList = attributes;

  std::wstring application = program.wstring();
  std::wstring commandLine = toWide(windowsCommandLine(pathToUTF8(program), run.args));
  std::wstring environment = environmentBlock(run);
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                    EXTENDED_STARTUPINFO_PRESENT,
                                environment.empty() ? nullptr : environment.data(), nullptr,
                                &startup.StartupInfo, &info);
  DWORD createError = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!created) return fail(systemErrorText(createError));

  Started started{Handle(info.hProcess), std::move(*job)};
  Handle thread(info.hThread);
  if (!AssignProcessToJobObject(started.job.get(), started.process.get())) {
    std::string text = lastErrorText();
    TerminateProcess(started.process.get(), 1);
    return fail(text);
  }
  // This process has no window of its own and is rarely in the foreground when an install starts,
  // so this only helps when Windows still lets it pass the foreground on; failure changes nothing.
  if (run.showWindow) AllowSetForegroundWindow(info.dwProcessId);
  ResumeThread(thread.get());
  return started;
}

}  // namespace

std::vector<std::string> commandFileNames(std::string_view command) {
  std::string name(command);
  return {name + ".exe", name + ".cmd", name + ".ps1", name};
}

std::optional<std::filesystem::path> findProgram(std::string_view name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) return std::nullopt;
  auto path = environmentVariable("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    std::size_t semicolon = rest.find(';');
    std::string_view folder = rest.substr(0, semicolon);
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    // Empty and relative entries name the current folder (or one below it): never searched.
    if (isAbsolutePath(folder)) {
      auto candidate = pathFromUTF8(folder) / pathFromUTF8(name);
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

namespace detail {

ProgramResult runFoundProgram(const std::filesystem::path& program, const ProgramRun& run) {
  ProgramResult result;

  Handle input = openNullDevice(GENERIC_READ);
  OutputPipe pipe;
  if (run.captureOutput) {
    auto made = makeOutputPipe();
    if (!made) {
      result.status = fail(run.program + ": " + made.error().message);
      return result;
    }
    pipe = std::move(*made);
  } else {
    pipe.writer = openNullDevice(GENERIC_WRITE);
  }
  if (!input || !pipe.writer) {
    result.status = fail(run.program + ": " + lastErrorText());
    return result;
  }

  auto started = start(program, run, input.get(), pipe.writer.get());
  input.reset();
  pipe.writer.reset();  // the child holds its own copy; end of output comes when it closes that
  if (!started) {
    result.status = fail(run.program + ": cannot start: " + started.error().message);
    return result;
  }
  HANDLE process = started->process.get();

  bool exited = false;
  if (run.captureOutput) {
    PipeReader reader(pipe.reader.get());
    reader.pump(result.output);
    Clock::time_point stopReading = run.deadline;
    while (reader.open() && Clock::now() < stopReading && !run.context.cancelled()) {
      HANDLE waits[2] = {reader.event(), process};
      DWORD count = exited ? 1 : 2;
      DWORD woke = WaitForMultipleObjects(count, waits, FALSE,
                                          std::min(millisecondsUntil(stopReading), kCancelCheck));
      if (woke == WAIT_OBJECT_0) {
        reader.pump(result.output);
      } else if (woke == WAIT_OBJECT_0 + 1) {
        exited = true;
        stopReading = std::min(run.deadline, Clock::now() + kOutputGrace);
      } else if (woke != WAIT_TIMEOUT) {
        break;  // WAIT_FAILED: stop reading; the process wait below still decides the outcome
      }
    }
    reader.cancel();
  }
  std::optional<Error> ended;  // the deadline or the cancellation, while the program ran
  while (!exited && !(ended = runEnds(run))) {
    DWORD wait = std::min(millisecondsUntil(run.deadline), kCancelCheck);
    exited = WaitForSingleObject(process, wait) == WAIT_OBJECT_0;
  }

  if (!exited) {
    // The deadline passed or the run was cancelled while the program ran: end it and everything
    // it started.
    TerminateJobObject(started->job.get(), 1);
    WaitForSingleObject(process, 5000);
    result.status = fail(*ended);
    return result;
  }
  releaseJob(started->job.get());
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    result.status = fail(run.program + ": " + lastErrorText());
    return result;
  }
  result.exitCode = code;
  if (code != 0) result.status = fail(exitStatusText(code));
  return result;
}

}  // namespace detail

Status openURL(const std::string& url, const Context& context) {
  auto result = runProgram({.program = "rundll32.exe",
                            .args = {"url.dll,FileProtocolHandler", url},
                            .deadline = Clock::now() + std::chrono::seconds(15),
                            .context = context});
  return result.status;
}

bool openerKeepsLinksPrivate() { return true; }

// Handing over the URL itself is safe here: a command line is read through a handle to its
// process, and the default security of a user's processes grants one only to that user (and its
// logon session), SYSTEM and administrators; other standard users cannot read it.
Result<Handover> openSecretURL(const std::string& url) {
  if (Status opened = openURL(url); !opened) return fail(opened.error());
  return Handover::direct;
}

Result<std::string> currentUserSID() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return fail(lastErrorText());
  Handle token(rawToken);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return fail(lastErrorText());
  std::vector<char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return fail(lastErrorText());
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(lastErrorText());
  }
  std::string sid = fromWide(text);
  LocalFree(text);
  return sid;
}

}  // namespace zarmo::os

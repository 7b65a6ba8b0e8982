// The fake of every outside program (xdg-open, powershell.exe, winget.exe, ...): one executable
// installed under many names. It takes its name from the file it was started as (without
// ".exe"), records its arguments in the folder named by ZARMO_FAKE_DIR and acts out the scenario
// the test wrote there for that name. The scenario format is described in tests/support/fakes.h.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "os/windows/wide.h"
#else
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// main looks for this flag before it needs ZARMO_FAKE_DIR, so a sleeper neither records a call nor
// reads a scenario. Only the Windows spawnSleeper passes it; the other one forks.
constexpr const char* kSleeperFlag = "--fake-sleeper";

// Status 97 stands for a mistake in the test's set-up, such as an unknown verb or a missing
// folder, as opposed to a status that the scenario asks for.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "fake: %s\n", text.c_str());
  std::exit(97);
}

// Going through u8string makes the path read the bytes as UTF-8; on Windows a plain std::string
// would be taken in the system's code page.
fs::path utf8Path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// ---- The platform's side: arguments, environment, streams, processes -----------------------

#ifdef _WIN32
// The arguments as the standard Windows convention splits the wide command line.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  // Starts at 1 to leave out the program's own name, as the other platform's version does.
  for (int i = 1; i < count; ++i) out.push_back(zarmo::os::fromWide(wide[i]));
  LocalFree(wide);
  return out;
}

fs::path selfPath() {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // Cuts the buffer to the characters written; otherwise the path would carry the NUL padding
  // along.
  buffer.resize(length);
  return fs::path(buffer);
}

std::string programName() { return zarmo::os::fromWide(selfPath().stem().wstring()); }

std::optional<fs::path> fakeFolder() {
  wchar_t buffer[32768];
  DWORD length = GetEnvironmentVariableW(L"ZARMO_FAKE_DIR", buffer, 32768);
  // 0 means unset or empty. A result as large as the buffer means the value did not fit and the
  // buffer does not hold it.
  if (length == 0 || length >= 32768) return std::nullopt;
  return fs::path(std::wstring(buffer, length));
}

// An unset, an empty and an overlong variable all come out as the empty string, so an "env" action
// prints a blank line for them.
std::string environmentValue(const std::string& name) {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetEnvironmentVariableW(zarmo::os::toWide(name).c_str(), buffer.data(), 32768);
  buffer.resize(length < 32768 ? length : 0);
  return zarmo::os::fromWide(buffer);
}

void writeTo(int stream, const std::string& bytes) {
  HANDLE handle = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD written = 0;
  // A program started without standard handles has nowhere to write; the output is then dropped
  // and the scenario goes on.
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && !bytes.empty()) {
    // WriteFile passes the bytes on untouched, so a "\n" is not turned into "\r\n" and tests can
    // compare exact output.
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

std::string readStandardInput() {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  // When the writer closes its end of a pipe, ReadFile fails rather than returning 0 bytes, so a
  // failure is the normal end of input here.
  while (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    out.append(buffer, n);
  }
  return out;
}

// Starts a copy of this program that sleeps, inheriting the standard handles (so it holds the
// output pipe too); returns its process id.
unsigned long spawnSleeper(unsigned long milliseconds) {
  // The quotes keep a path with blanks in one piece, since CreateProcessW gets no separate program
  // name and takes it from this line. It may also write into the line, hence a changeable string.
  std::wstring line = L"\"" + selfPath().wstring() + L"\" " + zarmo::os::toWide(kSleeperFlag) +
                      L" " + std::to_wstring(milliseconds);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info)) {
    die("cannot start the sleeper");
  }
  // Closing the handles does not end the sleeper; it runs on after this program exits, and nothing
  // here waits for it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

// Windows keeps all 32 bits of the status, so a code such as 0x80070005 reaches the starter whole.
[[noreturn]] void exitWith(std::uint32_t code) { ExitProcess(code); }

// How the starter asked for this program's window to be shown.
std::string windowState() {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  // wShowWindow has a meaning only when this flag is set, so without it the answer is "default"
  // rather than a guess from the field.
  if (!(startup.dwFlags & STARTF_USESHOWWINDOW)) return "default";
  return startup.wShowWindow == SW_HIDE ? "hidden" : "shown";
}
#else
// main fills this before it calls arguments or programName, which both read it.
std::vector<std::string> commandLineArgs;

std::vector<std::string> arguments() {
  // Skips the program's name; with an empty list, begin() + 1 would point past the end.
  return {commandLineArgs.begin() + (commandLineArgs.empty() ? 0 : 1), commandLineArgs.end()};
}

std::string programName() {
  std::string name = fs::path(commandLineArgs.empty() ? "" : commandLineArgs[0]).filename();
  // "winget.exe" becomes "winget" and "xdg-open" stays. The size test leaves a file named just
  // ".exe" alone, whose name would become empty.
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<fs::path> fakeFolder() {
  const char* folder = std::getenv("ZARMO_FAKE_DIR");
  // An empty value counts as unset, as in the Windows version, where both give length 0.
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return fs::path(folder);
}

std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

void writeTo(int stream, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop goes on from where the last write
    // stopped. An interrupted write is tried again; after another error the rest is dropped.
    ssize_t n = ::write(stream, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string readStandardInput() {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Forks a child that sleeps, holding the output pipe like any leftover child would.
unsigned long spawnSleeper(unsigned long milliseconds) {
  pid_t pid = ::fork();
  if (pid < 0) die("cannot fork the sleeper");
  // The child leaves through _exit, so it neither runs the parent's exit handlers nor flushes a
  // copy of the parent's buffered output.
  if (pid == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    ::_exit(0);
  }
  return static_cast<unsigned long>(pid);
}

// Only the low 8 bits of a status reach the parent here: 0x102 arrives as 2, and 256 as 0, which
// looks like success.
[[noreturn]] void exitWith(std::uint32_t code) { std::exit(static_cast<int>(code & 0xff)); }

std::string windowState() { return "default"; }
#endif

// ---- Recording ----------------------------------------------------------------------------

// Each call gets the file "<name>.call-<N>", N counting from 1, created exclusively so that
// concurrent calls get distinct numbers. It holds the arguments, each followed by a NUL byte.
int recordCall(const fs::path& folder, const std::string& name,
               const std::vector<std::string>& args) {
  std::string record;
  // An argument cannot contain a NUL, so the boundaries stay clear even for empty arguments or
  // ones with line breaks. A call without arguments leaves an empty file.
  for (const auto& argument : args) record += argument + '\0';
  // Creating the file is what claims the number: if the name exists, another call has it and the
  // next number is tried. Looking first and creating later would let two calls take the same one.
  for (int call = 1; call < 100000; ++call) {
    fs::path file = folder / utf8Path(name + ".call-" + std::to_string(call));
#ifdef _WIN32
    // CREATE_NEW fails if the file exists, like O_EXCL below. The share mode 0 keeps others from
    // opening the record until it is written and closed.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      die("cannot record the call");
    }
    DWORD written = 0;
    WriteFile(handle, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(handle);
#else
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      die("cannot record the call");
    }
    std::size_t done = 0;
    while (done < record.size()) {
      ssize_t n = ::write(fd, record.data() + done, record.size() - done);
      if (n <= 0) die("cannot record the call");
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
#endif
    return call;
  }
  die("too many calls");
}

// ---- The scenario ---------------------------------------------------------------------------

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    // Needs two characters after the "x": "\x41" gives "A", while the short "\x4" falls to the
    // other branch and gives "x4".
    if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // Any other escaped character stands for itself, so a double backslash gives one.
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
  }
  return out;
}

std::uint32_t number(const std::string& text) {
  char* end = nullptr;
  // strtoull sets errno only on failure, so an old value has to be cleared first.
  errno = 0;
  // Base 0 takes decimal, 0x for hex and a leading 0 for octal: "010" is 8. "-1" wraps to the
  // largest 64-bit value and is refused by the range check below.
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value > 0xffffffffULL) {
    die("not a number: " + text);
  }
  return static_cast<std::uint32_t>(value);
}

struct Line {
  std::string verb;
  std::string text;  // the rest of the line after one blank, escapes not yet decoded
};

std::vector<Line> readScenario(const fs::path& file) {
  // A file that cannot be opened yields no lines; chooseSection then returns none, and the fake
  // records the call, does nothing and exits with 0.
  std::ifstream in(file, std::ios::binary);
  std::vector<Line> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Accepts scenarios written with Windows line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first blank separates, so further ones belong to the text: "stdout  a" prints " a".
    // A line without a blank is all verb.
    std::size_t blank = line.find(' ');
    std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    lines.push_back({line.substr(0, blank), rest});
  }
  return lines;
}

bool holds(const Line& condition, int call, const std::vector<std::string>& args) {
  if (condition.text == "any") return true;
  if (condition.text.starts_with("call ")) {
    return number(condition.text.substr(5)) == static_cast<std::uint32_t>(call);
  }
  // One argument containing the text anywhere is enough; it need not be equal. Escapes are decoded
  // first, so the text can hold special characters.
  if (condition.text.starts_with("arg ")) {
    std::string wanted = unescape(condition.text.substr(4));
    for (const auto& argument : args) {
      if (argument.find(wanted) != std::string::npos) return true;
    }
    return false;
  }
  die("unknown condition: when " + condition.text);
}

// The actions to act out: the whole file when it has no "when" line; otherwise those of the
// first section whose conditions all hold.
std::vector<Line> chooseSection(const std::vector<Line>& lines, int call,
                                const std::vector<std::string>& args) {
  bool sectioned = false;
  for (const auto& line : lines) sectioned = sectioned || line.verb == "when";
  if (!sectioned) return lines;
  // Actions ahead of the first "when" would belong to no section.
  if (lines.front().verb != "when") die("a scenario with sections starts with \"when\"");
  // With "when call 1", "exit 1", "when any", "exit 0", the first call exits with 1 and later ones
  // with 0. Order matters: a leading "when any" would hide the sections after it.
  std::size_t i = 0;
  while (i < lines.size()) {
    bool matches = true;
    for (; i < lines.size() && lines[i].verb == "when"; ++i) {
      // holds stands first so that it runs even after an earlier condition failed; a misspelt
      // condition is thus reported whenever its section is reached.
      matches = holds(lines[i], call, args) && matches;
    }
    // Collected even when the section does not match, because this also moves i on to the next
    // "when".
    std::vector<Line> actions;
    while (i < lines.size() && lines[i].verb != "when") actions.push_back(lines[i++]);
    if (matches) return actions;
  }
  die("no scenario section matches call " + std::to_string(call));
}

// This call of the fake: where it records, under which name, and its number.
struct Call {
  fs::path folder;
  std::string name;
  int number;
};

void act(const Line& action, const Call& call) {
  const std::string& verb = action.verb;
  if (verb == "stdout" || verb == "stdout-n" || verb == "stderr" || verb == "stderr-n") {
    writeTo(verb.starts_with("stdout") ? 1 : 2,
            unescape(action.text) + (verb.ends_with("-n") ? "" : "\n"));
  } else if (verb == "stdin") {
    writeTo(1, "stdin:" + readStandardInput() + "\n");
  } else if (verb == "env") {
    writeTo(1, environmentValue(action.text) + "\n");
  } else if (verb == "touch") {
    // "NAME PATH": the file PATH, with its folders, under the folder the variable NAME names.
    std::size_t space = action.text.find(' ');
    std::string variable = environmentValue(action.text.substr(0, space));
    // Without a blank, substr(0, npos) took the whole text as the variable's name; both cases are
    // stopped here, before any folder is made.
    if (variable.empty() || space == std::string::npos) die("touch: no folder in " + action.text);
    fs::path file = utf8Path(variable) / utf8Path(action.text.substr(space + 1));
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "written by " << call.name << "\n";
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(action.text)));
  } else if (verb == "spawn-sleeper") {
    // Prints the process id so that a test can find the process left behind.
    writeTo(1, "sleeper " + std::to_string(spawnSleeper(number(action.text))) + "\n");
  } else if (verb == "window") {
    // Uses the number of the recorded call, so NAME.window-2 belongs to NAME.call-2.
    std::ofstream(call.folder / utf8Path(call.name + ".window-" + std::to_string(call.number)),
                  std::ios::binary)
        << windowState();
  } else if (verb == "exit") {
    // Does not return, so the lines of the section after an "exit" are not acted out.
    exitWith(number(action.text));
  } else {
    die("unknown action: " + verb);
  }
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  commandLineArgs.assign(argv, argv + argc);
#else
  (void)argc;
  (void)argv;
#endif
  std::vector<std::string> args = arguments();
  if (args.size() == 2 && args[0] == kSleeperFlag) {
    std::this_thread::sleep_for(std::chrono::milliseconds(number(args[1])));
    return 0;
  }
  auto folder = fakeFolder();
  if (!folder) die("ZARMO_FAKE_DIR is not set");
  std::string name = programName();
  // Recording comes before the scenario is read: the number it returns decides the section, and
  // the call stays on record even if the scenario then turns out to be faulty.
  const Call call{*folder, name, recordCall(*folder, name, args)};
  fs::path scenario = *folder / utf8Path(name + ".scenario");
  for (const auto& action : chooseSection(readScenario(scenario), call.number, args)) {
    act(action, call);
  }
  return 0;
}

// The one seam to the operating system. Everything above this header is OS-neutral; the
// implementations live in os/posix/ and os/windows/. Text crosses this seam as UTF-8; the Windows
// side converts to UTF-16 only at its Win32 calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zarmo::os {

// The platform's name and processor architecture as the page knows them ("windows", "linux",
// "darwin"; "amd64", "arm64").
std::string_view platformName();
std::string_view architectureName();

// The system's name and version as Codex names them in its User-Agent ("Windows 10.0.26100",
// "Linux 6.1.0"); the name alone when the version cannot be read.
std::string systemVersion();

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t count);

Result<std::filesystem::path> executablePath();
Result<std::filesystem::path> homeFolder();
// The user's cache folder (Windows: %LocalAppData%; elsewhere $XDG_CACHE_HOME or ~/.cache).
Result<std::filesystem::path> cacheFolder();

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> environmentVariable(std::string_view name);

// Whether the text is an absolute path by this platform's rule (Windows: a drive letter, a colon
// and a separator, or two leading separators; POSIX: a leading slash).
bool isAbsolutePath(std::string_view path);

// Raises this process's limit of open descriptors as far as the system lets it (POSIX: the soft
// RLIMIT_NOFILE up to the hard one), so that the server's connections and the files and programs
// of its work never run it out. Windows has no such limit to raise. Best effort: a refusal
// leaves the limit as it was.
void raiseOpenFileLimit();

// This process's limit of open descriptors (POSIX: the soft RLIMIT_NOFILE); nullopt where there is
// none (Windows) or it is unlimited.
std::optional<std::size_t> openFileLimit();

// A modal message box with the program's title (POSIX: the text on standard error). Returns when
// the user has dismissed it.
void showMessage(const std::string& text);

// A desktop notification that asks nothing of the user, shown where the desktop has a way to:
// POSIX runs notify-send, or else `zenity --notification`, found on the search path, for at most
// 5 seconds; cancelling the context ends it. Nothing is shown where neither is found. The texts
// are that program's arguments, which every user of the machine can read: never pass a secret.
// Windows shows nothing: only a page handed over through a page file (POSIX) needs the notice.
void showNotice(const std::string& title, const std::string& text,
                const Context& context = Context());

// Starts an app of the Microsoft Store with a PowerShell script (see os/powershell.h) and returns
// the run's error unchanged. Where there is no Store (POSIX) nothing runs and the result is
// nullopt, so the caller falls back to what stands in for the app there.
std::optional<Status> startStoreApp(const std::string& launchScript,
                                    const Context& context = Context());

// Hands a URL to the desktop's opener (Windows: rundll32.exe url.dll,FileProtocolHandler; Linux:
// xdg-open; macOS: open), waiting at most 15 seconds for the opener to finish. Cancelling the
// context ends the opener as the deadline would.
Status openURL(const std::string& url, const Context& context = Context());

// Whether a link given to openURL stays out of other users' sight. Windows: yes, a process's
// command line is readable only by its user, SYSTEM and administrators. POSIX: no, every user can
// read every process's arguments, and a link of an app's own scheme (ccswitch://) reaches its app
// as an argument whichever way it is handed over: xdg-open, gio and the browsers (through a page
// file) all start the scheme's handler with the link on its command line.
bool openerKeepsLinksPrivate();

// How openSecretURL handed the URL to the opener: as it is, or through a page file. A browser
// confined to part of the user's files (Ubuntu's snap packages) cannot read that page, yet the
// opener reports success all the same; only the page's first request shows that it arrived.
enum class Handover { direct, throughPage };

// Hands the desktop's opener a URL that carries a secret (the page's token). POSIX: any user can
// read a process's arguments, so the opener gets the path of an owner-only page (0600, in a 0700
// folder under $XDG_RUNTIME_DIR or the cache folder) that moves the browser on to the URL; the page
// is removed when the program ends. Windows: openURL.
Result<Handover> openSecretURL(const std::string& url);

// ---- Outside programs -----------------------------------------------------------------------

// Finds a program by name on the executable search path (never in the current folder).
std::optional<std::filesystem::path> findProgram(std::string_view name);

// The file names a command may stand under on the search path, in the order the program prefers
// to run them (POSIX: the name itself; Windows: .exe, .cmd and .ps1, then the bare name that npm
// also installs, a shell script Windows cannot start).
std::vector<std::string> commandFileNames(std::string_view command);

struct ProgramRun {
  std::string program;  // a bare name, resolved with findProgram()
  std::vector<std::string> args;
  std::chrono::steady_clock::time_point deadline;
  bool captureOutput = false;  // stdout and stderr together, in arrival order; else the null device
  // Windows: show the program's own window and let it take the foreground (an installer's
  // progress bar and elevation prompt must reach the user); every other run stays hidden.
  bool showWindow = false;
  // Cancelling it (the request that wanted the run went away, or the server closed) ends the run
  // at once, as the deadline does.
  Context context{};
  // Variables set for the program on top of this program's own environment (a name already there,
  // in any letter case on Windows, takes the new value).
  std::vector<std::pair<std::string, std::string>> environment{};
};

struct ProgramResult {
  Status status;                         // start failure, "exit status N", or the deadline
  std::optional<std::uint32_t> exitCode; // set when the program ended by itself
  std::string output;                    // captured output, also when the run failed
};

// Runs a program with its window hidden (unless showWindow), standard input from the null device,
// and the whole process tree terminated at the deadline or when the run's context is cancelled.
ProgramResult runProgram(const ProgramRun& run);

// "exit status N", or "exit status 0x…" (lower-case hex) for codes of 65536 and above.
std::string exitStatusText(std::uint32_t code);

// ---- Files -----------------------------------------------------------------------------------

// A new file opened for writing. The destructor closes it if close() was not called; it never
// removes it.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual const std::filesystem::path& path() const = 0;
  virtual Status write(std::string_view bytes) = 0;
  // Flushes the written bytes to stable storage (fsync / FlushFileBuffers).
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

// Creates, exclusively, a new file named prefix + a random part + suffix in the folder, readable
// by its owner alone from the start (POSIX: the permission bits 0600; Windows: an access list of
// the current user and the local system, nothing inherited) and opens it for writing. A rename by
// replaceFile keeps that access (Windows gives a folder's inheritable entries only to a file being
// created, never to one renamed or moved), so the file needs no restrictToCurrentUser afterwards.
// Nothing is left behind on failure.
Result<std::unique_ptr<WritableFile>> createUniqueFile(const std::filesystem::path& folder,
                                                       std::string_view prefix,
                                                       std::string_view suffix = {});

// Renames a file over the target, replacing it, so that the change survives a power loss (POSIX:
// rename, then fsync of the folder; Windows: MoveFileExW with MOVEFILE_WRITE_THROUGH). On Windows
// a rename refused because another process (antivirus, indexer, editor) briefly holds either file
// open is retried with back-off for up to kBusyRetryBudget.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; one that does not exist counts as removed. Retried on Windows as replaceFile.
Status removeFile(const std::filesystem::path& path);

// How long Windows renames and removals keep retrying sharing, lock and access-denied errors.
inline constexpr std::chrono::milliseconds kBusyRetryBudget{2000};

// A regular file opened for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual const std::filesystem::path& path() const = 0;
  // Up to buffer.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // The file's size now, and a move of the read position, so a reader can take a large file's
  // last bytes without reading the rest.
  virtual Result<std::uint64_t> size() = 0;
  virtual Status seek(std::uint64_t offset) = 0;
};

// Whether an open follows a symbolic link in the path's last element. With `refuse` a link fails
// the open itself (POSIX: O_NOFOLLOW; Windows: the reparse point is opened, and one standing for
// another name is refused), so no check-then-open race lets another file's bytes in.
enum class Links { follow, refuse };

// Opens a file that the user or another program controls. The open never blocks (O_NONBLOCK; a
// FIFO without a writer opens at once) and only a regular file is accepted, so a FIFO, device,
// socket, pipe or folder fails at once instead of hanging or streaming forever. A null pointer
// when the file does not exist; other failures carry the system's text.
Result<std::unique_ptr<ReadableFile>> openRegularFile(const std::filesystem::path& path,
                                                      Links links = Links::follow);

// A whole regular file's bytes, opened as openRegularFile does; nullopt when it does not exist. A
// file longer than maxBytes is an error, found without reading more than maxBytes + 1 bytes.
Result<std::optional<std::string>> readFileIfPresent(const std::filesystem::path& path,
                                                     std::size_t maxBytes,
                                                     Links links = Links::follow);
// The same; a missing file is an error too.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Whether the path itself is a symbolic link, looked at without following it. On Windows that is
// any reparse point standing for another name (symbolic links and junctions), which the standard
// library of mingw-w64 cannot see. A path that does not exist is no link.
Result<bool> isSymbolicLink(const std::filesystem::path& path);

struct FolderEntry {
  enum class Kind { Folder, Link, Other };
  std::string name;  // UTF-8
  Kind kind;         // links are never followed, so a link to a folder is a Link
};

// The entries of a folder, without "." and "..", in no particular order.
Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder);

// Whether the current user may create files in the folder, asked without creating any (POSIX:
// access(2); Windows: the folder opened for adding files and folders).
Result<bool> folderWritable(const std::filesystem::path& folder);

// Who may change a folder, looked at without following a link.
struct FolderAccess {
  bool isLink = false;
  bool ownedByUser = false;      // owned by the current user (Windows: the token's user or owner)
  bool othersMayWrite = false;   // group or others hold write rights (Windows: any other account
                                 // but the local system account and the Administrators group)
};
Result<FolderAccess> folderAccess(const std::filesystem::path& folder);

// Creates the folder and any missing parents, each new one with the permission bits 0700
// (POSIX). A folder that exists already is fine.
Status createFolders(const std::filesystem::path& folder);

// Creates a folder that must not exist yet, with the permission bits 0700 (POSIX). Its parent
// must exist. Fails when the name is taken.
Status createFolderExclusive(const std::filesystem::path& folder);

// Lexical path cleaning by this platform's rule: separators unified (Windows: "/" becomes "\"),
// repeated separators collapsed, "." dropped, ".." resolved, a trailing separator dropped.
std::string cleanPath(std::string_view path);

// The system's own text for an error code of the standard library or the OS layer. On Windows a
// system code is formatted by FormatMessageW and converted to UTF-8 (the standard library of
// mingw-w64 goes through the ANSI code page, which garbles Chinese texts).
std::string errorText(const std::error_code& error);

// ---- Access, processes and power ----------------------------------------------------------

// Why restricting a path failed: the current user could not be identified (Windows: no security
// identifier), or the restriction itself failed.
enum class RestrictFailure { unknownUser, refused };
struct RestrictError {
  RestrictFailure failure;
  Error error;  // the system's or the outside program's own text
};

// Restricts a file or folder to the current user. POSIX: the permission bits 0700 for a folder,
// 0600 for a file. Windows: icacls.exe removes inherited entries and grants full control to the
// user's security identifier and the local system account alone (inherited by a folder's
// content).
std::expected<void, RestrictError> restrictToCurrentUser(const std::filesystem::path& path,
                                                         bool isFolder);

// Whether ChatGPT, Codex or CC Switch runs for this user: a process named exactly so, in any
// letter case (an ".exe" ending aside), that this user started (POSIX: its real user ID) or that
// runs in this program's session (Windows). Other users' clients cannot hold this user's Codex
// home. POSIX reads the process table; Windows asks PowerShell's Get-Process. A failure means it
// could not be determined. `found`, when given, receives the names of the clients seen
// (clientName's), each once; it may stay empty when the system does not list them.
Result<bool> clientsRunning(std::vector<std::string>* found = nullptr);

// "ChatGPT", "Codex" or "CC Switch" for the process name of that client (in any letter case, an
// ".exe" ending aside); empty for any other process.
std::string_view clientName(std::string_view processName);

// Adds a client's name to `found` (when given) unless it is empty or there already.
void noteClient(std::vector<std::string>* found, std::string_view name);

class ThreadHold;

// Keeps the machine from falling asleep while it lives (Windows: a continuous system-required
// execution state; elsewhere nothing). release(), or the destructor, returns only after the
// machine's sleep behaviour is as it was; a second release returns at once.
class KeepAwake {
 public:
  KeepAwake();
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  void release();

 private:
  std::unique_ptr<ThreadHold> hold_;
};

}  // namespace zarmo::os

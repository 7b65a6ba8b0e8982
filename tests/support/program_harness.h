// Runs the built program as a child process and talks HTTP to it over real sockets.
//
//   Program program({.args = {"-no-browser"}, .env = {{"CODEX_HOME", home}}});
//   ASSERT_TRUE(program.ready());                 // its two start-up lines arrived
//   HTTPReply state = program.api("GET", "/api/state");
//   HTTPReply quit = program.api("POST", "/api/quit", "{}");
//   EXPECT_EQ(program.waitExit(), 0);
//
// Standard output and standard error go to files and can be read at any time. The whole process
// group is killed when the Program goes out of scope. For the Windows build under Wine, set
// `launcher` to {"wine", "/path/zarmo-codex-installer.exe"} and pass WINEPREFIX etc. in `env`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace zarmo::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPReply {
  int status = 0;  // 0 when no reply could be read
  Headers headers;
  std::string body;
  // A header's value (names match in any letter case); nullptr when absent.
  const std::string* header(std::string_view name) const;
};

// Sends one HTTP/1.1 request on a new connection to 127.0.0.1:port, with "Connection: close"
// added (and Content-Length, unless a length or Transfer-Encoding header is given), and reads
// the reply to the end. `headers` are sent as given (add Host yourself).
HTTPReply httpRequest(int port, std::string_view method, std::string_view path,
                      const Headers& headers = {}, std::string_view body = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A raw client connection for tests that need control of every byte and of the timing.
class RawConnection {
 public:
  explicit RawConnection(int port);  // throws std::runtime_error when it cannot connect
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes);
  // Reads until the server closes the connection; nullopt when it is still open at the timeout.
  std::optional<std::string> readUntilClosed(std::chrono::milliseconds timeout);
  // Reads whatever arrives until `count` bytes or the timeout.
  std::string read(std::size_t count, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

struct ProgramOptions {
  std::vector<std::string> args{};  // after the program name, e.g. {"-no-browser"}
  // Environment changes over the test's own environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // A folder put first on PATH (for fakes of outside programs).
  std::optional<std::filesystem::path> pathPrefix{};
  // The command that starts the program; empty means kProgram itself.
  std::vector<std::string> launcher{};
  // The working folder; empty means the test's own.
  std::filesystem::path workingDir{};
  // Runs the program in a process table of its own (a PID namespace, where the system allows
  // one), so that processes elsewhere on the machine, such as another test's `codex`, are not
  // taken for running clients; a test starts the clients it wants seen there (NamedProcess).
  // pid() is then the launcher's.
  bool ownProcessTable = false;
};

class Program {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit Program(ProgramOptions options = {});
  ~Program();  // kills the process group if it is still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Waits for the two start-up lines; false if the program exits or the time runs out first.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Valid after ready():
  const std::string& firstLine() const { return firstLine_; }
  const std::string& url() const { return url_; }      // "http://127.0.0.1:PORT/#TOKEN"
  const std::string& host() const { return host_; }    // "127.0.0.1:PORT"
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // A request with the right Host header and whatever else `headers` adds.
  HTTPReply request(std::string_view method, std::string_view path, Headers headers = {},
                    std::string_view body = {}) const;
  // An API request as the page sends it: right Host, token header and, with a body, the JSON
  // content type.
  HTTPReply api(std::string_view method, std::string_view path,
                std::optional<std::string_view> body = std::nullopt) const;

  // The exit status (128 + the signal number after a signal); nullopt if it still runs at the
  // timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string stdoutText() const;
  std::string stderrText() const;
  int pid() const { return pid_; }

  // The process table the program runs in, as the namespace file a process can join
  // ("/proc/PID/ns/pid_for_children" of the launcher); empty when it shares the machine's.
  std::filesystem::path processTable() const;

 private:
  TempDir outputDir_;
  int pid_ = -1;
  bool ownTable_ = false;
  std::optional<int> exitStatus_;
  std::string firstLine_, url_, host_, token_;
  int port_ = 0;
};

// Starts the program with -no-browser and the given flags, its Codex home in `dir` and no
// plain-HTTP proxy (a test's fake provider listens on 127.0.0.1), and waits for its start-up
// lines; throws std::runtime_error, with the program's standard error, when it does not start.
std::unique_ptr<Program> startWithCodexHome(const TempDir& dir, std::vector<std::string> flags = {});

}  // namespace zarmo::test

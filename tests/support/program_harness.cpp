/*
 * Starts the program as a child in a process group of its own, with its output going to files, and
 * talks HTTP to it over loopback sockets. ready() reads the address and token from the child's
 * standard output; request() and api() use those fields, so they need a successful ready() first.
 * Each request opens its own connection and reads until the server closes it. waitExit() reaps the
 * child and stores its status, which the destructor checks before it kills and waits.
 */
#include "support/program_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "support/test_paths.h"

extern char** environ;

namespace zarmo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Clamped at zero because poll takes a negative timeout as no limit; with zero it still reports
// data that has already arrived.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Splits "HTTP/1.1 200 OK\r\nName: value\r\n\r\nbody" into a reply; the body is cut to
// Content-Length when one is given.
HTTPReply parseReply(const std::string& raw) {
  HTTPReply reply;
  auto headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return reply;
  std::string_view head(raw.data(), headerEnd);
  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 " takes nine bytes, so the three digits are at offsets 9 to 11 and a usable line has
  // at least 12 bytes. Anything shorter leaves status at 0.
  if (statusLine.size() < 12) return reply;
  reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
  // lineEnd is the line break before the next header line. The head was cut before its closing
  // blank line, so the last header has no break after it and the search gives npos, which ends the
  // loop.
  while (lineEnd != std::string_view::npos) {
    std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : lineEnd - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  reply.body = raw.substr(headerEnd + 4);
  // The smaller size wins, since resize would otherwise pad a short body with NUL bytes: a length
  // of 10 with 4 bytes received leaves 4.
  if (const std::string* length = reply.header("Content-Length")) {
    reply.body.resize(std::min<std::size_t>(reply.body.size(), std::stoul(*length)));
  }
  return reply;
}

// Whether this system lets the tests make a PID namespace (root, or unprivileged user namespaces
// allowed); asked once.
bool processTablesAvailable() {
  static const bool available =
      std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
  return available;
}

}  // namespace

const std::string* HTTPReply::header(std::string_view name) const {
  // When a header is repeated, the first one in the reply is returned.
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

// ---- RawConnection ---------------------------------------------------------------------------

RawConnection::RawConnection(int port) {
  // Close-on-exec keeps programs the tests start from inheriting the socket, which would hold the
  // connection open after the destructor closes it here.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The text is taken before close, which may change errno. The socket is closed by hand because
    // the destructor does not run for an object whose constructor throws.
    std::string error = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect to port " + std::to_string(port) + ": " + error);
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a SIGPIPE
    // that would end the test process. One call may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::read(std::size_t count, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string data;
  char buffer[16384];
  while (data.size() < count) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    // Asking for no more than is still wanted leaves any further bytes in the socket for the next
    // read.
    ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - data.size()), 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

std::optional<std::string> RawConnection::readUntilClosed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string data;
  char buffer[16384];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    // After a signal the wait goes on with the time left until the same deadline, so interruptions
    // do not lengthen it.
    if (ready < 0 && errno == EINTR) continue;
    // Bytes already read are dropped here: a timeout is reported as nullopt, never as a partial
    // reply.
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;  // closed (or reset) by the server
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

HTTPReply httpRequest(int port, std::string_view method, std::string_view path,
                      const Headers& headers, std::string_view body, milliseconds timeout) {
  std::string raw = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    raw += name + ": " + value + "\r\n";
    hasLength = hasLength || equalFoldASCII(name, "Content-Length") ||
                equalFoldASCII(name, "Transfer-Encoding");
  }
  // A POST without a body still states a length of 0, while a GET without one sends no length at
  // all.
  if (!hasLength && (!body.empty() || method == "POST")) {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asks the server to close after its reply, which is how readUntilClosed knows the reply is
  // complete.
  raw += "Connection: close\r\n\r\n";
  raw += body;
  RawConnection connection(port);
  connection.send(raw);
  auto reply = connection.readUntilClosed(timeout);
  // A timeout and a reply that cannot be parsed look the same to the caller: status 0.
  return reply ? parseReply(*reply) : HTTPReply{};
}

// ---- Program ---------------------------------------------------------------------------------

Program::Program(ProgramOptions options) {
  // Keyed by name, so a change in options.env replaces the inherited entry instead of adding a
  // second one.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  // Done after the changes above, so the prefix also goes in front of a PATH that options.env has
  // set.
  if (options.pathPrefix) {
    std::string path = options.pathPrefix->string();
    if (auto old = environment.find("PATH"); old != environment.end() && !old->second.empty()) {
      path += ":" + old->second;
    }
    environment["PATH"] = path;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  // These pointers lead into the strings of envText, which must therefore not change or go away
  // before the spawn; argv depends on command in the same way.
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> command =
      options.launcher.empty() ? std::vector<std::string>{kProgram} : options.launcher;
  ownTable_ = options.ownProcessTable && processTablesAvailable();
  if (ownTable_) {
    // unshare stays outside the new namespace and forks the program into it, so pid_ is the
    // launcher's. --kill-child makes the program die with the launcher, and --mount-proc gives it
    // a /proc that matches its own process table.
    command.insert(command.begin(), {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
  }
  command.insert(command.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : command) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = (outputDir_.path() / "stdout").string();
  std::string err = (outputDir_.path() / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string workingDir = options.workingDir.string();
  // File actions run in the order they were added, so the output files are opened before the
  // folder changes.
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // its own group, so the destructor kills it all
  pid_t pid;
  // The error number is returned, not left in errno. The command is looked up on this process's
  // PATH, not the one in envp, so pathPrefix does not affect which launcher is found.
  int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(error));
  }
  pid_ = pid;
}

Program::~Program() {
  // A stored exit status means the child has been reaped and its ID may belong to another process
  // by now, so it must not be signalled again.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Program::ready(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::string text = stdoutText();
    auto first = text.find('\n');
    // Both line feeds must be there before anything is parsed; otherwise a half-written second
    // line could give a cut-off token.
    auto second = first == std::string::npos ? first : text.find('\n', first + 1);
    if (second != std::string::npos) {
      firstLine_ = text.substr(0, first);
      url_ = text.substr(first + 1, second - first - 1);
      const std::string prefix = "http://";
      auto slash = url_.find("/#");
      if (!url_.starts_with(prefix) || slash == std::string::npos) return false;
      host_ = url_.substr(prefix.size(), slash - prefix.size());
      token_ = url_.substr(slash + 2);
      auto colon = host_.rfind(':');
      if (colon == std::string::npos) return false;
      port_ = std::stoi(host_.substr(colon + 1));
      return true;
    }
    // With a zero timeout waitExit checks once without sleeping. If the child has ended, its
    // status is kept, so a later waitExit still returns it.
    if (Clock::now() >= deadline || waitExit(milliseconds(0))) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

HTTPReply Program::request(std::string_view method, std::string_view path, Headers headers,
                           std::string_view body) const {
  bool hasHost = false;
  // A Host given by the caller is kept, so a test can send a wrong one on purpose.
  for (const auto& header : headers) hasHost = hasHost || equalFoldASCII(header.first, "Host");
  if (!hasHost) headers.insert(headers.begin(), {"Host", host_});
  return httpRequest(port_, method, path, headers, body);
}

HTTPReply Program::api(std::string_view method, std::string_view path,
                       std::optional<std::string_view> body) const {
  Headers headers = {{"X-Installer-Token", token_}};
  // An empty body still counts as a body here and gets the content type; only nullopt leaves it
  // out.
  if (body) headers.emplace_back("Content-Type", "application/json");
  return request(method, path, headers, body.value_or(""));
}

std::optional<int> Program::waitExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Once a status is stored the loop is skipped, so repeated calls return the same value without
  // waiting for a child that is already reaped.
  while (!exitStatus_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit code is passed on as it is; a death by SIGKILL, signal 9, gives 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Children it left behind (e.g. under Wine) go with it.
      ::kill(-pid_, SIGKILL);
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return exitStatus_;
}

std::filesystem::path Program::processTable() const {
  // The launcher made the namespace for its children; the program is the first of them.
  if (!ownTable_) return {};
  return "/proc/" + std::to_string(pid_) + "/ns/pid_for_children";
}

// The file is read anew on each call, so while the program runs the text may end in the middle of
// a line.
std::string Program::stdoutText() const { return readFile(outputDir_.path() / "stdout"); }
std::string Program::stderrText() const { return readFile(outputDir_.path() / "stderr"); }

std::unique_ptr<Program> startWithCodexHome(const TempDir& dir, std::vector<std::string> flags) {
  ProgramOptions options;
  options.args = {"-no-browser"};
  options.args.insert(options.args.end(), flags.begin(), flags.end());
  options.env = {{"CODEX_HOME", (dir.path() / "codex").string()},
                 {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}};
  auto program = std::make_unique<Program>(std::move(options));
  // The message copies standard error before the throw destroys the Program, which kills the
  // process group if it still runs and takes the output folder with it.
  if (!program->ready()) throw std::runtime_error("the program did not start: " + program->stderrText());
  return program;
}

}  // namespace zarmo::test

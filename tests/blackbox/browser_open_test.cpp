// Opening the browser at start-up through a fake desktop opener (xdg-open) first on PATH: no
// process's arguments hold the token, the opener gets an owner-only page that leads to the URL,
// and the page is gone once the program has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;

// Every process's arguments that hold the text, as "PID: arguments" (NULs shown as spaces).
std::vector<std::string> processesShowing(const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string arguments;
    try {
      arguments = readFile(entry.path() / "cmdline");
    } catch (...) {
      continue;  // ended meanwhile
    }
    if (arguments.find(text) == std::string::npos) continue;
    std::replace(arguments.begin(), arguments.end(), '\0', ' ');
    found.push_back(pid + ": " + arguments);
  }
  return found;
}

mode_t permissionBits(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

struct Opening {
  TempDir dir;
  FakePrograms fakes;
  std::unique_ptr<Program> program;

  // The opener sleeps so that the test can look at the process table while it runs. `desktop`
  // names more fakes to put first on PATH (such as notify-send).
  explicit Opening(const std::string& opener = "sleep 1500\n", std::vector<std::string> desktop = {}) {
    fakes.install("xdg-open");
    for (const std::string& name : desktop) fakes.install(name);
    fakes.scenario("xdg-open", opener);
    ProgramOptions options;
    options.env = {{"CODEX_HOME", (dir.path() / "codex").string()},
                   {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
    for (const auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
    std::filesystem::create_directory(dir.path() / "run");
    program = std::make_unique<Program>(std::move(options));
    EXPECT_TRUE(program->ready()) << program->stderrText();
  }

  std::filesystem::path folder() const { return dir.path() / "run" / "zarmo-codex-installer"; }

  // The opener's arguments, once it has been called.
  std::vector<std::string> openerArguments() const {
    for (int i = 0; i < 200 && fakes.calls("xdg-open").empty(); ++i) std::this_thread::sleep_for(25ms);
    auto calls = fakes.calls("xdg-open");
    return calls.empty() ? std::vector<std::string>{} : calls[0];
  }
};

TEST(BrowserOpen, NoProcessArgumentHoldsTheTokenAndThePageLeadsToTheURL) {
  Opening opening;
  Program& program = *opening.program;
  std::vector<std::string> arguments = opening.openerArguments();
  ASSERT_EQ(arguments.size(), 1u);
  // While the opener runs, every process's arguments are scanned for the token.
  EXPECT_EQ(processesShowing(program.token()), std::vector<std::string>{});

  const std::filesystem::path page = arguments[0];
  EXPECT_EQ(page.parent_path(), opening.folder());
  EXPECT_TRUE(page.filename().string().starts_with("open-")) << page;
  EXPECT_EQ(page.extension(), ".html");
  EXPECT_EQ(permissionBits(opening.folder()), 0700);
  EXPECT_EQ(permissionBits(page), 0600);
  EXPECT_EQ(readFile(page), "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<script>location.replace(\"" +
                                program.url() + "\");</script>\n");
  // The printed line keeps the URL: the terminal is the user's own.
  EXPECT_EQ(program.stdoutText(), program.firstLine() + "\n" + program.url() + "\n");

  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(page));
  EXPECT_EQ(program.stderrText(), "");
}

TEST(BrowserOpen, ThePageIsRemovedWhenASignalEndsTheProgram) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    Opening opening("exit 0\n");
    std::vector<std::string> arguments = opening.openerArguments();
    ASSERT_EQ(arguments.size(), 1u);
    ASSERT_EQ(opening.program->api("GET", "/api/state").status, 200);
    EXPECT_TRUE(std::filesystem::exists(arguments[0]));
    ::kill(opening.program->pid(), signal);
    EXPECT_EQ(opening.program->waitExit(), 128 + signal);
    EXPECT_FALSE(std::filesystem::exists(arguments[0]));
  }
}

// A browser that cannot read the page file (a snap-packaged one) shows an error while the opener
// reports success. Some 10 s on, the terminal shows a hint and the URL again, and a desktop notice
// points there without the URL. Where the page's request with the token came (the test acting as
// the browser), neither appears. Both programs run side by side, so the test waits once.
TEST(BrowserOpen, APageNoBrowserAskedForIsPointedOutInTheTerminal) {
  Opening unread("exit 0\n", {"notify-send"});
  Opening read("exit 0\n", {"notify-send"});
  // The browser of `read` loads the page file its opener got and asks with the token found there.
  const std::vector<std::string> arguments = read.openerArguments();
  ASSERT_EQ(arguments.size(), 1u);
  const std::string page = readFile(arguments[0]);
  const std::string script = "location.replace(\"";
  const std::size_t from = page.find(script) + script.size();
  const std::string url = page.substr(from, page.find('"', from) - from);
  const std::string token = url.substr(url.find("/#") + 2);
  ASSERT_EQ(read.program->request("GET", "/api/state", {{"X-Installer-Token", token}}).status, 200);

  const std::string hint = "浏览器没有打开安装页面？请将下面的地址复制到浏览器中打开：";
  Program& program = *unread.program;
  const std::string startLines = program.firstLine() + "\n" + program.url() + "\n";
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (program.stdoutText() == startLines && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(program.stdoutText(), startLines + hint + "\n" + program.url() + "\n");
  for (int i = 0; i < 100 && unread.fakes.calls("notify-send").empty(); ++i) std::this_thread::sleep_for(50ms);
  // The title as the first start-up line names the program, without its version.
  const std::string title = program.firstLine().substr(0, program.firstLine().rfind(' '));
  EXPECT_EQ(unread.fakes.calls("notify-send"),
            (std::vector<std::vector<std::string>>{
                {title, "浏览器没有打开安装页面。地址已打印在启动本程序的终端中，请复制到浏览器中打开。"}}));

  // `read` started after `unread`; its wait is over a moment later.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(read.program->stdoutText(), read.program->firstLine() + "\n" + read.program->url() + "\n");
  EXPECT_TRUE(read.fakes.calls("notify-send").empty());
  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(), 0);
}

// A failing opener, or a page folder that is a link, leaves no page behind, and the URL goes to
// the user as a message instead.
TEST(BrowserOpen, WithoutAPageTheUserGetsTheURLToPaste) {
  {
    Opening opening("exit 3\n");
    EXPECT_EQ(opening.openerArguments().size(), 1u);
    ASSERT_EQ(opening.program->api("GET", "/api/state").status, 200);
    EXPECT_NE(opening.program->stderrText().find(opening.program->url()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(opening.folder()));
  }
  {
    TempDir elsewhere;
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "run");
    std::filesystem::create_directory_symlink(elsewhere.path(), dir.path() / "run" / "zarmo-codex-installer");
    FakePrograms fakes;
    fakes.install("xdg-open");
    ProgramOptions options;
    options.env = {{"CODEX_HOME", (dir.path() / "codex").string()},
                   {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}};
    for (const auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
    Program program(std::move(options));
    ASSERT_TRUE(program.ready());
    ASSERT_EQ(program.api("GET", "/api/state").status, 200);
    EXPECT_TRUE(fakes.calls("xdg-open").empty());
    EXPECT_NE(program.stderrText().find(program.url()), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  }
}

}  // namespace
}  // namespace zarmo::test

// Program runs against the fake outside program, found first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "os/os.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace zarmo::os {
namespace {

using namespace std::chrono_literals;
using test::FakePrograms;

ProgramRun capture(std::string program, std::vector<std::string> args = {},
                   std::chrono::milliseconds timeout = 20s) {
  return {std::move(program), std::move(args), std::chrono::steady_clock::now() + timeout, true};
}

// The pid the fake printed for its sleeping child.
pid_t sleeperPID(const std::string& output) {
  auto at = output.find("sleeper ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(output.substr(at + 8)));
}

// Whether the process is gone (a zombie waiting for its reaper counts as gone).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool goneSoon(pid_t pid) {
  for (int i = 0; i < 200 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return gone(pid);
}

class ProgramRunTest : public testing::Test {
 protected:
  void SetUp() override { fakes.activate(); }
  FakePrograms fakes;
};

TEST_F(ProgramRunTest, CapturesBothStreamsInArrivalOrderAndPassesArgumentsExactly) {
  fakes.install("tool");
  fakes.scenario("tool", "stdout one\nstderr two\nstdout-n three\n");
  std::vector<std::string> args = {"-Command",  "a b",  "",    "say \"hi\"",
                                   "C:\\dir\\", "张三", "x\ny"};

  auto result = runProgram(capture("tool", args));

  ASSERT_TRUE(result.status) << result.status.error().message;
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.output, "one\ntwo\nthree");
  EXPECT_EQ(fakes.calls("tool"), std::vector<std::vector<std::string>>{args});
}

TEST_F(ProgramRunTest, NonZeroExitFailsWithItsStatusAndKeepsTheOutput) {
  fakes.install("tool");
  for (std::uint32_t code : {1u, 3u, 255u}) {
    fakes.scenario("tool", "stdout partial\nexit " + std::to_string(code) + "\n");
    auto result = runProgram(capture("tool"));
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message, "exit status " + std::to_string(code));
    EXPECT_EQ(result.exitCode, code);
    EXPECT_EQ(result.output, "partial\n");
  }
}

TEST_F(ProgramRunTest, UncapturedOutputGoesNowhereAndTheExitCodeStillCounts) {
  fakes.install("tool");
  fakes.scenario("tool", "stdout hidden\nstderr hidden\nexit 2\n");
  auto run = capture("tool");
  run.captureOutput = false;
  auto result = runProgram(run);
  EXPECT_EQ(result.status.error().message, "exit status 2");
  EXPECT_EQ(result.output, "");
}

TEST_F(ProgramRunTest, ReadsLargeOutputWithoutBlocking) {
  fakes.install("tool");
  std::string big(3 * 1024 * 1024, 'x');
  fakes.scenario("tool", "stderr-n " + big + "\nstdout-n end\n");
  auto result = runProgram(capture("tool"));
  ASSERT_TRUE(result.status) << result.status.error().message;
  EXPECT_EQ(result.output, big + "end");
}

TEST_F(ProgramRunTest, StandardInputIsTheNullDevice) {
  // Our own standard input has bytes waiting: the program must not see them.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "leak", 4), 4);
  ::close(ends[1]);
  int saved = ::dup(0);
  ::dup2(ends[0], 0);
  ::close(ends[0]);

  fakes.install("tool");
  fakes.scenario("tool", "stdin\n");
  auto result = runProgram(capture("tool"));

  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(result.status) << result.status.error().message;
  EXPECT_EQ(result.output, "stdin:\n");
}

TEST_F(ProgramRunTest, MissingProgramIsAStartFailure) {
  auto result = runProgram(capture("zarmo-no-such-program"));
  ASSERT_FALSE(result.status);
  EXPECT_NE(result.status.error().message.find("zarmo-no-such-program"), std::string::npos);
  EXPECT_FALSE(result.exitCode);
}

// The deadline and a cancelled context each end the program and the children it started.
TEST_F(ProgramRunTest, DeadlineOrCancellationKillsTheProgramAndItsChildren) {
  fakes.install("slow");
  fakes.scenario("slow", "spawn-sleeper 60000\nstdout waiting\nsleep 60000\n");
  const struct {
    std::chrono::milliseconds deadline;
    std::optional<std::chrono::milliseconds> cancelAfter;
    const char* error;
  } cases[] = {
      {700ms, std::nullopt, "slow: deadline exceeded"},
      {60s, 700ms, "slow: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ProgramRun run = capture("slow", {}, c.deadline);
    std::jthread canceller;
    if (c.cancelAfter) {
      canceller = std::jthread([context = run.context, after = *c.cancelAfter] {
        std::this_thread::sleep_for(after);
        context.cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto result = runProgram(run);

    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().message, c.error);
    EXPECT_FALSE(result.exitCode);
    EXPECT_NE(result.output.find("waiting\n"), std::string::npos);  // output up to the kill
    pid_t sleeper = sleeperPID(result.output);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(goneSoon(sleeper));
  }
}

TEST_F(ProgramRunTest, ChildLeftHoldingTheOutputDoesNotHoldUpTheRun) {
  fakes.install("quick");
  fakes.scenario("quick", "spawn-sleeper 60000\nstdout done\n");

  auto started = std::chrono::steady_clock::now();
  auto result = runProgram(capture("quick", {}, 60s));
  auto took = std::chrono::steady_clock::now() - started;

  pid_t sleeper = sleeperPID(result.output);
  if (sleeper > 0) ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(result.status) << result.status.error().message;
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_NE(result.output.find("done\n"), std::string::npos);
  EXPECT_LT(took, 30s);  // far below the deadline: the run did not wait for the child
}

// Other tests lean on the fake's sections, so they are checked here once.
TEST_F(ProgramRunTest, FakeScenarioSectionsChooseByCallNumberAndArgument) {
  fakes.install("powershell.exe");
  fakes.scenario("powershell.exe",
                 "when call 1\n"
                 "stdout first\n"
                 "when arg Get-AppxPackage\n"
                 "stdout installed\n"
                 "when any\n"
                 "stdout-n other\\x41\n"
                 "exit 5\n");
  std::vector<std::string> outputs;
  for (const char* script : {"Get-AppxPackage", "x; Get-AppxPackage | y", "Get-ItemProperty"}) {
    outputs.push_back(runProgram(capture("powershell.exe", {"-Command", script})).output);
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"first\n", "installed\n", "otherA"}));
  EXPECT_EQ(fakes.calls("powershell.exe").size(), 3u);

  fakes.scenario("powershell.exe", "when call 1\nstdout only-first\n");
  auto unmatched = runProgram(capture("powershell.exe"));
  EXPECT_EQ(unmatched.exitCode, 97u);  // a call no section matches fails loudly
}

TEST(FindProgram, SearchesOnlyAbsolutePathEntriesForExecutableFiles) {
  test::TempDir root;
  auto make = [&](const std::string& relative, bool executable) {
    auto file = root.write(relative, "#!/bin/sh\n");
    if (executable) std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    return file;
  };
  make("here/tool", true);
  make("first/tool", false);                                         // not executable
  std::filesystem::create_directories(root.path() / "second/tool");  // a folder
  auto found = make("third/tool", true);

  auto oldPath = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string();
  auto oldFolder = std::filesystem::current_path();
  std::filesystem::current_path(root.path() / "here");
  auto lookUp = [&](const std::string& path) {
    ::setenv("PATH", path.c_str(), 1);
    return findProgram("tool");
  };
  auto p = [&](const char* name) { return (root.path() / name).string(); };

  EXPECT_EQ(lookUp(":.:here:" + p("first") + "::" + p("second") + ":" + p("third")), found);
  EXPECT_EQ(lookUp(":.::./"), std::nullopt);  // the current folder is never searched
  EXPECT_EQ(lookUp(p("third")).value_or("").filename(), "tool");
  ::setenv("PATH", p("third").c_str(), 1);
  EXPECT_EQ(findProgram("third/tool"), std::nullopt);  // names only, no paths
  EXPECT_EQ(findProgram(""), std::nullopt);

  std::filesystem::current_path(oldFolder);
  ::setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(ProgramRunTest, OpenURLHandsTheURLToTheDesktopOpener) {
  fakes.install("xdg-open");
  const std::string url = "http://127.0.0.1:8080/#token=abc&x=1";
  ASSERT_TRUE(openURL(url));
  EXPECT_EQ(fakes.calls("xdg-open"), std::vector<std::vector<std::string>>{{url}});

  fakes.scenario("xdg-open", "exit 4\n");
  auto status = openURL(url);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exit status 4");
}

}  // namespace
}  // namespace zarmo::os

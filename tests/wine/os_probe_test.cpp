// The real Windows OS layer under Wine: os_probe.exe runs it, with the Windows fake programs first
// on Wine's PATH, and prints what it saw. tests/wine/run.sh sets up Wine and names the exes.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "os/os.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wine.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

std::string hex(const std::string& text) { return hexLower(text); }

// Each test scripts fake programs with install and scenario, has os_probe.exe run the OS layer
// through probe or run, then checks the returned map and the calls the fakes recorded.
class WineProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both executables come from the Windows build; a failed assertion here keeps the test body
    // from running.
    for (const auto& exe : {probe_, fake_}) {
      ASSERT_TRUE(std::filesystem::exists(exe)) << "missing " << exe << " (windows build)";
    }
    // Wine takes these values as Windows text, so the folders are passed as Windows paths.
    // WINEPATH puts the folder of the fakes on the program search path.
    setEnv("WINEPATH", test::windowsPath(fakes_.binFolder()));
    setEnv("ZARMO_FAKE_DIR", test::windowsPath(fakes_.folder()));
  }

  void setEnv(const std::string& name, const std::string& value) {
    // Held by pointer in the fixture, so the variable outlives this call and still applies to each
    // wine process that the test starts later.
    environment_.push_back(std::make_unique<test::ScopedEnv>(name, value));
  }

  void install(const std::string& name) { fakes_.install(name, fake_); }

  // Runs the probe and returns its "key=value" lines, with the hex values decoded.
  std::map<std::string, std::string> probe(std::vector<std::string> args) {
    args.insert(args.begin(), pathToUTF8(probe_));
    // The 120 s limit covers Wine's start and the whole probe. It has to stay above the timeouts
    // handed to run, 90 s at most here, or the outer limit would end the probe before it could
    // report.
    auto result = os::runProgram({"wine", args, std::chrono::steady_clock::now() + 120s, true});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(result.status) << result.status.error().message << "\n" << result.output;
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < result.output.size()) {
      std::size_t end = result.output.find('\n', start);
      // A last line without a newline runs to the end of the output; start then passes the size
      // and the loop ends.
      if (end == std::string::npos) end = result.output.size();
      std::string line = result.output.substr(start, end - start);
      // Drops a carriage return left by a Windows line ending, which would otherwise become part
      // of the value.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Splits at the first equals sign, so a value may contain more of them. Other lines are
      // skipped, except for the bare "done".
      if (auto eq = line.find('='); eq != std::string::npos) {
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // The probe prints these keys as hex, or "none" when there is nothing to report. The word
        // stays as it is and can't be mistaken for hex, since n is no hex digit.
        bool hexValue = (key == "error" || key == "output" || key == "value" || key == "found") &&
                        value != "none";
        values[key] = hexValue ? test::unhex(value) : value;
      } else if (line == "done") {
        values["done"] = "";
      }
      start = end + 1;
    }
    return values;
  }

  std::map<std::string, std::string> run(const std::string& name, int timeoutMs, bool capture,
                                         const std::vector<std::string>& args = {}) {
    std::vector<std::string> probeArgs = {"run", name, std::to_string(timeoutMs),
                                          capture ? "1" : "0"};
    // Hex carries empty, quoted and non-ASCII arguments intact through the outer wine command
    // line, so only the probe's own call to the program has to quote them.
    for (const auto& argument : args) probeArgs.push_back(hex(argument));
    return probe(probeArgs);
  }

  const std::filesystem::path probe_ = test::windowsBuildFolder() / "tests" / "os_probe.exe";
  const std::filesystem::path fake_ = test::windowsBuildFolder() / "tests" / "fake_program.exe";
  test::FakePrograms fakes_;
  // Declared after fakes_, so destroyed before it: the variables naming its folders are released
  // while fakes_ still exists.
  std::vector<std::unique_ptr<test::ScopedEnv>> environment_;
};

TEST_F(WineProbeTest, CapturesBothStreamsInOrderAndReportsLargeExitCodesInHex) {
  install("tool.exe");
  fakes_.scenario("tool.exe", "stdout one\nstderr two\nstdout-n three\nexit 0x10002\n");
  auto seen = run("tool.exe", 30000, true);
  EXPECT_EQ(seen["status"], "error");
  EXPECT_EQ(seen["error"], "exit status 0x10002");
  // 0x10002 is 65536 + 2 = 65538, so the code is not cut to 8 or 16 bits. The smaller code 7 below
  // is reported in decimal.
  EXPECT_EQ(seen["exit"], "65538");
  EXPECT_EQ(seen["output"], "one\ntwo\nthree");

  fakes_.scenario("tool.exe", "stdout hidden\nexit 7\n");
  seen = run("tool.exe", 30000, false);
  EXPECT_EQ(seen["error"], "exit status 7");
  EXPECT_EQ(seen["output"], "");
}

TEST_F(WineProbeTest, ArgumentsAndNonASCIIEnvironmentArriveUnchanged) {
  install("tool.exe");
  fakes_.scenario("tool.exe", "env ZARMO_PROBE_TEXT\n");
  setEnv("ZARMO_PROBE_TEXT", "C:\\Users\\张三 é");
  // Cases that break careless quoting: an empty argument, inner quotes, backslashes at the end or
  // before a quote, and whitespace including a newline.
  const std::vector<std::string> args = {
      "plain",        "",         "two words", "say \"hi\"",     "C:\\dir\\",
      "C:\\my dir\\", "a\\\\\"b", "张三",      "tab\tand\nline", "*S-1-5-18:(OI)(CI)F"};

  auto seen = run("tool.exe", 30000, true, args);

  EXPECT_EQ(seen["status"], "ok") << seen["error"];
  EXPECT_EQ(seen["output"], "C:\\Users\\张三 é\n");
  EXPECT_EQ(fakes_.calls("tool.exe"), Calls{args});
  EXPECT_EQ(probe({"env", "ZARMO_PROBE_TEXT"})["value"], "C:\\Users\\张三 é");
  EXPECT_EQ(probe({"env", "ZARMO_PROBE_UNSET"})["value"], "none");
}

TEST_F(WineProbeTest, DeadlineEndsTheProgramAndTheChildItStarted) {
  install("slow.exe");
  // Program and child would both sleep for 60 s, far past the 2 s deadline. The probe then waits
  // up to 5 s more for the child's process to end before it prints "gone".
  fakes_.scenario("slow.exe", "spawn-sleeper 60000\nstdout waiting\nsleep 60000\n");
  auto seen = run("slow.exe", 2000, true);
  EXPECT_EQ(seen["error"], "slow.exe: deadline exceeded");
  EXPECT_EQ(seen["exit"], "none");
  EXPECT_NE(seen["output"].find("waiting\n"), std::string::npos);
  EXPECT_EQ(seen["sleeper"], "gone");
}

TEST_F(WineProbeTest, ChildLeftHoldingTheOutputDoesNotHoldUpTheRun) {
  install("quick.exe");
  // The program exits at once while its child lives on for 15 s. Waiting for the deadline instead
  // would take 90 s and fail the 45 s bound.
  fakes_.scenario("quick.exe", "spawn-sleeper 15000\nstdout done\n");
  auto started = std::chrono::steady_clock::now();
  auto seen = run("quick.exe", 90000, true);
  EXPECT_EQ(seen["status"], "ok") << seen["error"];
  EXPECT_EQ(seen["exit"], "0");
  EXPECT_NE(seen["output"].find("done\n"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);  // far below the deadline
}

TEST_F(WineProbeTest, MissingProgramIsAStartFailure) {
  auto seen = run("zarmo-missing.exe", 30000, true);
  EXPECT_EQ(seen["status"], "error");
  EXPECT_NE(seen["error"].find("zarmo-missing.exe"), std::string::npos);
  EXPECT_EQ(seen["exit"], "none");
}

TEST_F(WineProbeTest, FindProgramSearchesAbsoluteEntriesOnly) {
  install("tool.exe");
  auto oldFolder = std::filesystem::current_path();
  // The working directory belongs to the whole test process and the wine child inherits it, so it
  // is put back before the expectations.
  std::filesystem::current_path(fakes_.binFolder().parent_path());  // holds bin\tool.exe
  std::string bin = test::windowsPath(fakes_.binFolder());

  // Four entries, "bin", ".\bin", an empty one and ".", of which the first two would lead to
  // tool.exe if relative entries were searched.
  auto relativeOnly = probe({"find", "tool.exe", hex("bin;.\\bin;;.")})["found"];
  // The relative entry comes first and must be passed over; the quotes around the absolute one
  // must be removed before the search.
  auto quoted = probe({"find", "tool.exe", hex("bin;\"" + bin + "\"")})["found"];
  auto fromWinePath = probe({"find", "tool.exe"})["found"];
  std::filesystem::current_path(oldFolder);

  EXPECT_EQ(relativeOnly, "none");
  EXPECT_EQ(quoted, bin + "\\tool.exe");
  EXPECT_EQ(fromWinePath, bin + "\\tool.exe");
}

TEST_F(WineProbeTest, OpenURLRunsRundll32WithTheURLHandler) {
  install("rundll32.exe");
  // The space and the ampersand show that the address arrives as one argument, not split or cut.
  const std::string url = "http://127.0.0.1:4321/#token=a&b=c d";
  EXPECT_EQ(probe({"openurl", hex(url)})["status"], "ok");
  EXPECT_EQ(fakes_.calls("rundll32.exe"), (Calls{{"url.dll,FileProtocolHandler", url}}));

  fakes_.scenario("rundll32.exe", "exit 1\n");
  EXPECT_EQ(probe({"openurl", hex(url)})["error"], "exit status 1");
}

TEST_F(WineProbeTest, SecurityIdentifierAndExecutionState) {
  EXPECT_TRUE(probe({"sid"})["sid"].starts_with("S-1-5-"));
  EXPECT_TRUE(probe({"awake"}).contains("done"));
}

// A new file that will hold a secret is closed to everyone but the user and the system from the
// moment it exists, with no icacls.exe run after it: its access list is read while the file is
// still open, before anything else touched it.
TEST_F(WineProbeTest, AUniqueFileIsOwnerOnlyFromItsCreation) {
  std::string sid = probe({"sid"})["sid"];
  ASSERT_TRUE(sid.starts_with("S-1-5-"));
  test::TempDir folder;
  // The probe sorts the entries as text, so S-1-5-18 comes before a user identifier such as
  // S-1-5-21-...; the exact match also rules out further entries.
  auto seen = probe({"newfile", hex(test::windowsPath(folder.path()))});
  // Made without a list, a file gets Wine's default one, which lets everyone (S-1-1-0) read.
  EXPECT_EQ(seen["dacl"], "S-1-5-18:1f01ff," + sid + ":1f01ff") << seen["error"];
  // The probe closes and removes its file after reading the list, so nothing may be left behind.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace zarmo

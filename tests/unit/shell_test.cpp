// The native shell helpers: PowerShell runs against a fake powershell.exe first on PATH, owner-only
// access, the running-client check against real processes, and the lexical path cleaning of both
// platforms.
#include "integration/shell.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "os/path_clean.h"
#include "os/powershell.h"
#include "support/fakes.h"
#include "support/named_process.h"
#include "support/temp_dir.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScriptPrefix =
    "$ErrorActionPreference='Stop'; "
    "try { [Console]::OutputEncoding=[Text.UTF8Encoding]::new() } catch {}; ";

TEST(PowerShell, RunsTheScriptHiddenBehindTheFixedPrefix) {
  test::FakePrograms fakes;
  fakes.install("powershell.exe");
  fakes.activate();
  const std::string script = "Get-Process | Where-Object { $_.Name -eq 'a b' }; \"x\\\"";
  ASSERT_TRUE(os::powershell(script).status);
  auto calls = fakes.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(kScriptPrefix.size(), 102u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                 std::string(kScriptPrefix) + script}));
}

// Both streams land in one buffer in arrival order; only white space at the ends is trimmed, so a
// detection compares the whole output with its word.
TEST(PowerShell, CapturesBothStreamsTrimmed) {
  struct Case {
    const char* scenario;
    const char* output;
  };
  const std::vector<Case> cases = {
      {"stdout installed", "installed"},
      {"stdout-n \\t installed \\r\\n\\n", "installed"},
      {"stdout Installed", "Installed"},
      {"stderr WARNING: slow\nstdout installed", "WARNING: slow\ninstalled"},
      {"stdout installed\nstderr-n  oops ", "installed\n oops"},
      {"stdout \\xe5\\xbc\\xa0\\xe4\\xb8\\x89\\xe3\\x80\\x80", "张三"},  // ideographic space
      {"exit 0", ""},
  };
  test::FakePrograms fakes;
  fakes.install("powershell.exe");
  fakes.activate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    fakes.scenario("powershell.exe", c.scenario);
    os::PowerShellResult run = os::powershell("x");
    EXPECT_TRUE(run.status);
    EXPECT_EQ(run.output, c.output);
  }
}

TEST(PowerShell, AFailingRunReturnsItsOwnErrorWithTheOutput) {
  test::FakePrograms fakes;
  fakes.install("powershell.exe");
  fakes.activate();
  fakes.scenario("powershell.exe", "stdout installed\nstderr Access denied\nexit 3");
  os::PowerShellResult failed = os::powershell("x");
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message, "exit status 3");
  EXPECT_EQ(failed.output, "installed\nAccess denied");
}

TEST(ProtectPath, SetsOwnerOnlyBits) {
  test::TempDir dir;
  fs::path file = dir.write("f", "x");
  fs::permissions(file, fs::perms::all);
  fs::permissions(dir.path(), fs::perms::all);
  ASSERT_TRUE(protectPath(file, false));
  ASSERT_TRUE(protectPath(dir.path(), true));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(protectPath(dir.path() / "missing", false).error().message,
            "无法限制配置文件的访问权限，已停止写入");
}

TEST(EnsureClientsClosed, RefusesWhileAClientRunsInAnyLetterCase) {
  struct Case {
    const char* name;
    bool refused;
    const char* found;  // the client's name as the refusal reports it
  };
  const std::vector<Case> cases = {
      {"CC Switch", true, "CC Switch"}, {"cc-switch", true, "CC Switch"},
      {"chatgpt", true, "ChatGPT"},     {"CODEX.EXE", true, "Codex"},
      {"ChatGPT-helper", false, ""},    {"mycodex", false, ""},
  };
  ASSERT_TRUE(ensureClientsClosed()) << "a client runs on this machine already";
  {
    // Another user's client cannot hold this user's Codex home.
    test::TempDir dir;
    test::NamedProcess othersCodex(dir.path(), "codex", /*otherUser=*/true);
    EXPECT_TRUE(ensureClientsClosed());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::NamedProcess process(dir.path(), c.name);
    // The advice fits what waits: here, where no install items exist, a write is tried again.
    for (auto [purpose, advice] : {std::pair{ClosedFor::write, "再重试配置"}, std::pair{ClosedFor::restore, "再恢复配置"}}) {
      std::vector<std::string> found;
      Status status = ensureClientsClosed(purpose, found);
      EXPECT_EQ(found, c.refused ? std::vector<std::string>{c.found} : std::vector<std::string>{});
      if (c.refused) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message,
                  std::string("请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，") + advice);
      } else {
        EXPECT_TRUE(status);
      }
    }
  }
}

// Reads a single-quoted string as PowerShell's tokenizer does: any of the five quote characters
// ends it unless the next character is one of them too, and such a pair stands for the first.
std::optional<std::string> readPowerShellLiteral(std::string_view text) {
  const std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  auto quoteAt = [&](std::string_view at) -> std::size_t {
    for (std::string_view quote : quotes) {
      if (at.starts_with(quote)) return quote.size();
    }
    return 0;
  };
  std::size_t opening = quoteAt(text);
  if (opening == 0) return std::nullopt;
  text.remove_prefix(opening);
  std::string value;
  while (!text.empty()) {
    std::size_t quote = quoteAt(text);
    if (quote == 0) {
      value += text.front();
      text.remove_prefix(1);
      continue;
    }
    std::size_t next = quoteAt(text.substr(quote));
    if (next == 0) return text.size() == quote ? std::optional(value) : std::nullopt;  // the end
    value += text.substr(0, quote);
    text.remove_prefix(quote + next);
  }
  return std::nullopt;  // never closed
}

TEST(PowerShellQuoted, EveryQuoteCharacterIsDoubledAndTheTextReadsBackWhole) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\codex.exe", "'C:\\Program Files\\codex.exe'"},
      {"C:\\Users\\O'Brien\\codex.cmd", "'C:\\Users\\O''Brien\\codex.cmd'"},
      {"C:\\Users\\O\u2019Brien\\codex.cmd", "'C:\\Users\\O\u2019\u2019Brien\\codex.cmd'"},
      {"\u2018a\u201Ab\u201B", "'\u2018\u2018a\u201A\u201Ab\u201B\u201B'"},
      {"x\u2019; calc.exe; \u2019", "'x\u2019\u2019; calc.exe; \u2019\u2019'"},
      {"$env:PATH `n \"张三\"", "'$env:PATH `n \"张三\"'"},
      {"\u201C\u201D", "'\u201C\u201D'"},  // double quotes do not end a single-quoted string
  };
  for (const Case& c : cases) {
    std::string quoted = os::powerShellQuoted(c.text);
    EXPECT_EQ(quoted, c.quoted) << c.text;
    EXPECT_EQ(readPowerShellLiteral(quoted), c.text) << quoted;
  }
}

TEST(CleanPath, BothPlatformRules) {
  struct Case {
    const char* path;
    bool windows;
    const char* clean;
  };
  const std::vector<Case> cases = {
      {"C:/Users/张三/.codex/", true, "C:\\Users\\张三\\.codex"},
      {"C:\\Users\\\\a\\.\\b\\..\\c", true, "C:\\Users\\a\\c"},
      {"C:\\..\\x", true, "C:\\x"},
      {"C:\\", true, "C:\\"},
      {"\\\\server\\share\\a\\..", true, "\\\\server\\share\\"},
      {"c:\\Users", true, "c:\\Users"},  // letter case is kept
      {"/home/u//.codex/./", false, "/home/u/.codex"},
      {"/home/u/../../..", false, "/"},
      {"a/../../b", false, "../b"},
      {"", false, "."},
      {"C:\\x\\", false, "C:\\x\\"},  // backslashes are ordinary characters on POSIX
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::cleanPathWithRule(c.path, c.windows), c.clean) << c.path;
  }
}

}  // namespace
}  // namespace zarmo

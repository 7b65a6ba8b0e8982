// Files planted where the program reads (a FIFO, an endless device, a config.toml nested tens of
// thousands of levels deep) through the built program: each install or restore ends at once with
// its message, nothing is written, the busy mark is given back and quit still works.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/program_harness.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Each test starts the built program on a fresh Codex home, plants something unreadable or far too
// deep where the program will look, and then talks to it over its HTTP routes. The config cases go
// through an install job that is polled until it stops; the manifest case goes through a single
// restore request. Both finish by asking the program to quit, which shows that the refused
// operation left nothing running that would hold it back.
constexpr const char* kUnreadable = "无法读取现有 config.toml";
constexpr const char* kUnparsable = "现有 config.toml 无法解析，已停止写入；请先修复原配置";

// Builds the deep nestings below: repeat("a.", 3) gives "a.a.a.", so a caller adds a final "a" to
// finish the key.
std::string repeat(std::string_view part, std::size_t count) {
  std::string out;
  out.reserve(part.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

class Installer {
 public:
  Installer() {
    fs::create_directories(home);
    ProgramOptions options;
    options.args = {"-no-browser"};
    options.env = {{"CODEX_HOME", home.string()}};
    options.ownProcessTable = true;
    program = std::make_unique<Program>(std::move(options));
    EXPECT_TRUE(program->ready()) << program->stderrText();
  }

  // Runs the config step and returns the finished job, or null when it is still running after
  // the deadline.
  json install() {
    json body = {{"providerName", "Acme"}, {"baseURL", "https://api.acme.test/v1"},
                 {"model", "acme-large"},  {"key", "sk-acme-0123456789"},
                 {"reasoning", "high"},    {"configure", true}};
    HTTPReply started = program->api("POST", "/api/install", body.dump());
    EXPECT_EQ(started.status, 200) << started.body;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The limit turns a job stuck on a blocking read into a failed check instead of a test that
    // hangs.
    while (std::chrono::steady_clock::now() < end) {
      json job = json::parse(program->api("GET", "/api/state").body)["job"];
      if (!job["running"].get<bool>()) return job;
      std::this_thread::sleep_for(30ms);
    }
    // Becomes a JSON null, which the caller tests with is_null() before it reads any field.
    return nullptr;
  }

  // The placeholder makes a missing step fail the comparison with a readable text.
  static std::string configDetail(const json& job) {
    for (const json& step : job["steps"]) {
      if (step["id"] == "config") return step["detail"].get<std::string>();
    }
    return "<no config step>";
  }

  void quits() {
    EXPECT_EQ(program->api("POST", "/api/quit", "{}").status, 200);
    EXPECT_EQ(program->waitExit(), 0);
  }

  // The order of these members matters: home is built from dir and config from home, and
  // destruction runs backwards, so program goes before the folder it works in.
  TempDir dir;
  fs::path home = dir.path() / "codex";
  fs::path config = home / "config.toml";
  std::unique_ptr<Program> program;
};

TEST(HostileFiles, AConfigThatCannotBeReadOrIsTooDeepEndsTheStepAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* detail;
  };
  // The returned function keeps its own copy of content, since it runs long after the argument
  // here is gone.
  auto text = [](std::string content) {
    return [content](const fs::path& config) {
      std::FILE* file = std::fopen(config.c_str(), "wb");
      std::fwrite(content.data(), 1, content.size(), file);
      std::fclose(file);
    };
  };
  // With this count a dotted key has 50001 parts, and the inline tables open 50000 braces.
  const std::size_t deep = 50000;
  // The oversized file is one valid TOML comment of 16777219 bytes, three more than 16 MiB, so its
  // size alone must cause the refusal.
  const Case cases[] = {
      {"FIFO", [](const fs::path& config) { ::mkfifo(config.c_str(), 0600); }, kUnreadable},
      {"link to an endless device",
       [](const fs::path& config) { fs::create_symlink("/dev/zero", config); }, kUnreadable},
      {"larger than 16 MiB", text("# " + std::string(16 << 20, 'x') + "\n"), kUnreadable},
      {"deep table header", text("[" + repeat("a.", deep) + "a]\n"), kUnparsable},
      {"deep array-of-tables header", text("[[" + repeat("a.", deep) + "a]]\n"), kUnparsable},
      {"deep dotted key", text(repeat("a.", deep) + "a = 1\n"), kUnparsable},
      {"deep inline tables", text("a = " + repeat("{b=", deep) + "1" + repeat("}", deep) + "\n"),
       kUnparsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program and home for each case; the file is planted once the program is ready, so the
    // install meets it and not the start.
    Installer installer;
    c.plant(installer.config);
    json job = installer.install();
    ASSERT_FALSE(job.is_null()) << "the install job still runs";
    EXPECT_EQ(job["state"], "attention");
    EXPECT_EQ(Installer::configDetail(job), c.detail);
    // No backup path and no backup folder: the step stopped before it saved or changed anything.
    EXPECT_EQ(job["backup"], "");
    EXPECT_FALSE(fs::exists(installer.home / "zarmo-installer-backups"));
    installer.quits();
  }
}

TEST(HostileFiles, AFIFOAsTheNewestManifestIsUnreadableAndQuitStillWorks) {
  Installer installer;
  const fs::path newest = installer.home / "zarmo-installer-backups" / "20990101T000000.000000000Z";
  fs::create_directories(newest);
  ::chmod(newest.parent_path().c_str(), 0700);
  // Opening a FIFO for a plain read waits until some writer appears, and none does here.
  ASSERT_EQ(::mkfifo((newest / "manifest.json").c_str(), 0600), 0);

  HTTPReply reply = installer.program->api("POST", "/api/restore", "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", reply.body), "备份清单无法读取");
  installer.quits();
}

}  // namespace
}  // namespace zarmo::test

// writeConfig followed by restoreLatest on config files of 1, 4 and 10 MiB (or the sizes in MiB
// given as arguments). Each run is a child
// process of its own, so that the peak resident memory of one size does not hide that of the next.
// Prints per size the best of three runs: the time of each step, the time per MiB of both (which
// stays about flat when the cost grows linearly), the time one toml++ parse of the same text takes
// per MiB, and the peak resident memory of the run.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/toml.h"
#include "connection/backup.h"
#include "connection/config_writer.h"
#include "job/request.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 3;

// A valid config.toml of about `bytes` bytes: many small provider tables.
std::string configOfSize(std::size_t bytes) {
  std::string text = "model = 'old'\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "[model_providers.p" + std::to_string(i) + "]\nname = 'provider " + std::to_string(i) +
            "'\nbase_url = 'https://example.com/v1'\n";
  }
  return text;
}

// Writes the file and flushes it to disk, so that the run does not pay for the parent's writes.
bool plant(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident memory of this process so far, in KiB (VmHWM).
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Figures {
  double write = 0;
  double restore = 0;
  double parse = 0;  // one toml::parse of the original text, read after the peak was taken
  long peak = 0;
  bool ok = false;
};

// One run in this process: the folder holds a config.toml written by the parent.
Figures runOnce(const fs::path& home) {
  zarmo::Request request;
  request.providerName = "Pellumo";
  request.baseURL = "https://api.example.com/v1";
  request.model = "gpt-5";
  request.key = "sk-bench";
  request.reasoning = "high";

  Figures figures;
  auto start = std::chrono::steady_clock::now();
  zarmo::ConfigWriteResult written = zarmo::writeConfig(home.string(), request);
  figures.write = secondsSince(start);
  start = std::chrono::steady_clock::now();
  zarmo::RestoreOutcome restored = zarmo::restoreLatest(home.string());
  figures.restore = secondsSince(start);
  figures.peak = peakKiB();
  if (!written.status || !restored.status) {
    std::fprintf(stderr, "failed: %s\n",
                 (!written.status ? written.status.error() : restored.status.error()).message.c_str());
    return figures;
  }

  std::ostringstream text;
  text << std::ifstream(home / "config.toml", std::ios::binary).rdbuf();
  std::string bytes = std::move(text).str();
  start = std::chrono::steady_clock::now();
  toml::table parsed = toml::parse(bytes);
  figures.parse = secondsSince(start);
  figures.ok = !parsed.empty();
  return figures;
}

// Runs once in a child process and hands the figures back through a pipe.
Figures runInChild(const fs::path& home) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Figures figures = runOnce(home);
    (void)!::write(fds[1], &figures, sizeof figures);
    ::_exit(figures.ok ? 0 : 1);
  }
  ::close(fds[1]);
  Figures figures;
  if (child < 0 || ::read(fds[0], &figures, sizeof figures) != sizeof figures) figures = {};
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1, 4, 10};
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  std::printf("%8s %10s %11s %13s %13s %12s\n", "size MiB", "write ms", "restore ms",
              "total ms/MiB", "parse ms/MiB", "peak MiB");
  for (std::size_t mib : sizes) {
    fs::path home = fs::temp_directory_path() / ("zarmo-bench-" + std::to_string(mib));
    Figures best;
    for (int run = 0; run < kRuns; ++run) {
      fs::remove_all(home);
      fs::create_directories(home);
      if (!plant(home / "config.toml", configOfSize(mib << 20))) return 1;
      Figures figures = runInChild(home);
      if (!figures.ok) return 1;
      if (run == 0 || figures.write + figures.restore < best.write + best.restore) {
        best.write = figures.write;
        best.restore = figures.restore;
      }
      best.parse = run == 0 ? figures.parse : std::min(best.parse, figures.parse);
      best.peak = std::max(best.peak, figures.peak);
    }
    fs::remove_all(home);
    auto size = static_cast<double>(mib);
    std::printf("%8zu %10.1f %11.1f %13.1f %13.1f %12.1f\n", mib, best.write * 1e3,
                best.restore * 1e3, (best.write + best.restore) * 1e3 / size,
                best.parse * 1e3 / size, static_cast<double>(best.peak) / 1024);
  }
  return 0;
}

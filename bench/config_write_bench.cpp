// writeConfig followed by restoreLatest on config files of 1 KiB, 1 MiB and 10 MiB. Prints the
// time of each and the time per MiB, which stays about flat when the cost grows linearly.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "connection/backup.h"
#include "connection/config_writer.h"
#include "job/request.h"

namespace {

namespace fs = std::filesystem;

// A valid config.toml of about `bytes` bytes: many small provider tables.
std::string configOfSize(std::size_t bytes) {
  std::string text = "model = 'old'\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "[model_providers.p" + std::to_string(i) + "]\nname = 'provider " + std::to_string(i) +
            "'\nbase_url = 'https://example.com/v1'\n";
  }
  return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  zarmo::Request request;
  request.providerName = "Pellumo";
  request.baseURL = "https://api.example.com/v1";
  request.model = "gpt-5";
  request.key = "sk-bench";
  request.reasoning = "high";

  std::printf("%10s %12s %12s %14s\n", "size", "write s", "restore s", "total s/MiB");
  for (std::size_t size : {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{10} << 20}) {
    fs::path home = fs::temp_directory_path() / ("zarmo-bench-" + std::to_string(size));
    fs::remove_all(home);
    fs::create_directories(home);
    std::ofstream(home / "config.toml", std::ios::binary) << configOfSize(size);

    auto start = std::chrono::steady_clock::now();
    zarmo::ConfigWriteResult written = zarmo::writeConfig(home.string(), request);
    double writeTime = secondsSince(start);
    start = std::chrono::steady_clock::now();
    zarmo::RestoreOutcome restored = zarmo::restoreLatest(home.string());
    double restoreTime = secondsSince(start);
    fs::remove_all(home);
    if (!written.status || !restored.status) {
      std::fprintf(stderr, "failed: %s\n",
                   (!written.status ? written.status.error() : restored.status.error()).message.c_str());
      return 1;
    }
    std::printf("%10zu %12.4f %12.4f %14.4f\n", size, writeTime, restoreTime,
                (writeTime + restoreTime) / (static_cast<double>(size) / (1 << 20)));
  }
  return 0;
}

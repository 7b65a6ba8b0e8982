// downloadFile of a 150 MiB file from a local server, side by side with `curl -o FILE` followed by
// `sha256sum FILE` against the same server. Prints both times, their ratio and this process's
// peak resident memory, which stays small because the body is streamed and hashed in one pass.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "integration/download.h"
#include "os/sha256.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

constexpr std::uint64_t kSize = 150ull * 1024 * 1024;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  using namespace zarmo;
  std::string body(1 << 20, '\0');
  os::SHA256 hasher;
  for (std::uint64_t offset = 0; offset < kSize; offset += body.size()) {
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = test::patternByte(offset + i);
    hasher.update(body);
  }
  const std::string expected = hasher.finishHex();
  body.clear();
  body.shrink_to_fit();

  test::TempDir dir;
  test::TestServer server([](const test::ReceivedRequest&) {
    return test::CannedReply{.generatedBytes = kSize};
  });
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  const std::string url = server.url("/setup.msi");
  double before = peakMiB();

  auto start = std::chrono::steady_clock::now();
  Status status = downloadFile(Context(), url, dir.path() / "ours.msi", expected, kSize);
  double ours = secondsSince(start);
  if (!status) {
    std::fprintf(stderr, "downloadFile failed: %s\n", status.error().message.c_str());
    return 1;
  }
  double peak = peakMiB();

  std::string file = (dir.path() / "curl.msi").string();
  std::string command = "curl -s -o '" + file + "' '" + url + "' && sha256sum '" + file + "' >/dev/null";
  start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl + sha256sum failed\n");
    return 1;
  }
  double tools = secondsSince(start);

  std::printf("150 MiB download and SHA-256 check from 127.0.0.1\n");
  std::printf("  downloadFile            %6.3f s  (%.0f MiB/s)\n", ours, 150 / ours);
  std::printf("  curl -o + sha256sum     %6.3f s  (%.0f MiB/s)\n", tools, 150 / tools);
  std::printf("  ratio ours / tools      %6.2f\n", ours / tools);
  std::printf("  peak resident memory    %6.1f MiB (%.1f MiB before the download)\n", peak, before);
  return 0;
}

// The connection check's peak memory against the worst events a provider can send: each case runs
// in a child process of its own, where a server in that process answers every Responses request
// with the case's stream and three checks run at once. Prints the child's peak resident memory
// (getrusage's ru_maxrss) per case, the server's copies of the stream included; the goal is at
// most 64 MiB.
//
//   json_bomb_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "connection/connection_check.h"
#include "support/test_server.h"

namespace {

constexpr std::size_t kJustUnderLimit = zarmo::kCheckStreamLimit - 4096;

std::string event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// "[0,0,...]" (or the text around it) filling `bytes`.
std::string zeros(std::string_view before, std::string_view after, std::size_t bytes) {
  std::string text(before);
  text += "[0";
  while (text.size() + after.size() + 3 < bytes) text += ",0";
  text += ']';
  text += after;
  return text;
}

const std::string kCompleted =
    event("response.completed", R"({"type":"response.completed","response":{"id":"r"}})");

struct Case {
  const char* name;
  int status;
  std::string body;
  bool tools;
};

std::vector<Case> cases() {
  std::string deep(kJustUnderLimit / 2, '[');
  deep += std::string(kJustUnderLimit / 2, ']');
  // Just under the tree's limit of values, so the tool stage reads it.
  std::string item = R"({"type":"response.output_item.done","item":{"type":"message","content":)";
  std::size_t room = zarmo::json::kMaxValues - 8;
  item += "[0";
  for (std::size_t i = 1; i < room; ++i) item += ",0";
  item += "]}}";
  return {
      {"one event of [0,0,...]", 200, event("message", zeros("", "", kJustUnderLimit)), false},
      {"response.failed padded with [0,0,...]", 200,
       event("response.failed",
             zeros(R"({"type":"response.failed","response":{"error":{"message":"x"}},"pad":)", "}",
                   kJustUnderLimit)),
       false},
      {"an event nested half a million deep", 200, event("message", deep), false},
      {"a refusal body of [0,0,...]", 400, zeros("", "", zarmo::kCheckErrorLimit), false},
      {"tool answers of 50,000 values each", 200,
       event("response.output_item.done", item) + event("response.output_item.done", item) + kCompleted, true},
  };
}

// The peak resident memory of this process so far, in KiB.
long peakKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Three checks at once against the case; the child's exit status is 0 when all came back.
int runCase(const Case& c) {
  using namespace zarmo;
  test::TestServer server([&c](const test::ReceivedRequest&) {
    return test::CannedReply{.status = c.status, .headers = {{"Content-Type", "text/event-stream"}}, .body = c.body};
  });
  Connection connection{.providerName = "Bench", .baseURL = server.url("/v1"), .model = "gpt-5.5",
                        .key = "sk-bench", .reasoning = "medium"};
  std::vector<std::thread> checks;
  std::vector<std::string> verdicts(3);
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    checks.emplace_back([&, i] {
      verdicts[i] = std::string(verdictWord(checkConnection(Context(), connection, {.tools = c.tools}).verdict));
    });
  }
  for (auto& check : checks) check.join();
  std::printf("%-40s %8.1f MiB   verdicts %s %s %s\n", c.name, peakKiB() / 1024.0, verdicts[0].c_str(),
              verdicts[1].c_str(), verdicts[2].c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  std::printf("three checks at once; peak resident memory of the process (goal: at most 64 MiB)\n");
  int failures = 0;
  for (const Case& c : cases()) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) _exit(runCase(c));
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "%s: the run failed\n", c.name);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

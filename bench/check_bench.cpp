// What the connection check adds over the provider's own time to response.completed, on loopback:
// a server in this process answers every Responses request with a short finished turn; the bench
// times checkConnection (without its tool stage) and, interleaved, the bare exchange of the same
// request through the same HTTP client read to its end. Prints the medians over the rounds and
// their difference; the goal is at most 5 ms.
//
//   check_bench [ROUNDS]     (default 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "connection/connection_check.h"
#include "os/http_client.h"
#include "os/os.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarmo;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: check_bench [ROUNDS]\n");
    return 2;
  }
  const std::string turn =
      event("response.created", R"({"type":"response.created","response":{"id":"r"}})") +
      event("response.output_item.done",
            R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]}})") +
      event("response.completed", R"({"type":"response.completed","response":{"id":"r","usage":{"total_tokens":2}}})");
  test::TestServer server([&turn](const test::ReceivedRequest&) {
    return test::CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = turn};
  });
  Connection connection{.providerName = "Bench", .baseURL = server.url("/v1"), .model = "gpt-5.5",
                        .key = "sk-bench", .reasoning = "medium"};

  // The bare exchange: the same request Codex's shape gives, sent and read to its end.
  CodexRequest codex = codexRequest(connection, clientIdentity(CodexClient::desktop), std::string(128, 'x'));
  os::HTTPClientRequest bare{.method = "POST", .url = server.url("/v1/responses"), .headers = codex.headers,
                             .body = json::encodeCompact(codex.body), .acceptCompressed = true};
  std::vector<double> provider, check;
  std::vector<char> buffer(16 * 1024);
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto reply = os::sendHTTPRequest(Context(), bare);
    if (!reply) {
      std::fprintf(stderr, "exchange failed: %s\n", reply.error().message.c_str());
      return 1;
    }
    while (true) {
      auto count = reply->body->read(buffer);
      if (!count || *count == 0) break;
    }
    provider.push_back(millisecondsSince(start));

    start = Clock::now();
    CheckOutcome outcome = checkConnection(Context(), connection, {.tools = false});
    check.push_back(millisecondsSince(start));
    if (outcome.verdict != Verdict::ok) {
      std::fprintf(stderr, "check failed: %s\n", outcome.message.c_str());
      return 1;
    }
  }
  double bareMedian = median(provider);
  double checkMedian = median(check);
  std::printf("rounds %d\nprovider's own exchange  median %.3f ms\ncheck                    median %.3f ms\n"
              "added by the check       %.3f ms (goal: at most 5 ms)\n",
              rounds, bareMedian, checkMedian, checkMedian - bareMedian);
  return 0;
}

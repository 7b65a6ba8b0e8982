// What the connection check adds over the provider's own time to response.completed, on loopback,
// per request it sends: a server in this process answers every Responses request with a short
// finished turn that calls both of Codex's kinds of tool; the bench times the whole checkConnection
// (the turn and its tool probes) and, interleaved, the bare exchange of the turn's request through
// the same HTTP client read to its end. Prints the medians over the rounds and what the check adds
// per request over as many bare exchanges; the goal is at most 2 ms.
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
      event("response.output_item.done",
            R"({"type":"response.output_item.done","item":{"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"ok"}})") +
      event("response.output_item.done",
            R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c2","name":"exec_command","arguments":"{}"}})") +
      event("response.completed",
            R"({"type":"response.completed","response":{"id":"r","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})");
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
  std::size_t requests = 0;  // what the checks sent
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

    std::size_t before = server.requests().size();
    start = Clock::now();
    CheckOutcome outcome = checkConnection(Context(), connection);
    check.push_back(millisecondsSince(start));
    requests += server.requests().size() - before;
    if (outcome.verdict != Verdict::ok || !outcome.tools || !outcome.tools->ok) {
      std::fprintf(stderr, "check failed: %s\n", outcome.message.c_str());
      return 1;
    }
  }
  double perCheck = static_cast<double>(requests) / rounds;
  double bareMedian = median(provider);
  double checkMedian = median(check);
  std::printf("rounds %d, %.1f requests per check\nprovider's own exchange  median %.3f ms\n"
              "check                    median %.3f ms\nadded per request        %.3f ms (goal: at most 2 ms)\n",
              rounds, perCheck, bareMedian, checkMedian, (checkMedian - perCheck * bareMedian) / perCheck);
  return 0;
}

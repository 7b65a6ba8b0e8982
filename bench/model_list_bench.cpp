// Parsing, deduplicating and sorting a model list reply of 2 MiB (the largest accepted).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "connection/model_list.h"

int main() {
  std::mt19937 random(7);
  std::string body = R"({"object":"list","data":[)";
  std::size_t entries = 0;
  while (true) {
    std::string entry = R"({"id":"model-)" + std::to_string(random() % 50000) +
                        R"(","object":"model","created":1700000000,"owned_by":"provider"},)";
    if (body.size() + entry.size() + 2 > zarmo::kModelListLimit) break;
    body += entry;
    ++entries;
  }
  body.back() = ']';
  body += '}';

  constexpr int kRuns = 20;
  std::size_t ids = 0;
  auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < kRuns; ++run) {
    auto parsed = zarmo::parseModelList(body);
    if (!parsed) {
      std::fprintf(stderr, "parse failed: %s\n", parsed.error().message.c_str());
      return 1;
    }
    ids = parsed->ids.size();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("model list of %zu bytes, %zu entries, %zu distinct IDs\n", body.size(), entries, ids);
  std::printf("  parse + dedupe + sort   %.2f ms per list (%d runs)\n", seconds * 1000 / kRuns, kRuns);
  return 0;
}

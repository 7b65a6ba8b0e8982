// The install job's records. The job lives in App::job and is read and written only under App::mu;
// its `running` flag is the program's single busy mark, taken and given back through JobGuard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarmo {

struct Step {
  std::string id;
  std::string name;
  std::string state;
  std::string detail;
};

struct Job {
  bool running = false;
  std::string state = "idle";
  std::vector<Step> steps;
  std::string backup;
};

// The three steps in run order, each "pending" with an empty detail.
std::vector<Step> pendingSteps();

nlohmann::ordered_json toJSON(const Step& step);
nlohmann::ordered_json toJSON(const Job& job);

}  // namespace zarmo

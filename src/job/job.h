// The install job's records. The job lives in App::job and is read and written only under App::mu;
// its Running flag is the program's single busy mark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarmo {

struct Step {
  std::string ID;
  std::string Name;
  std::string State;
  std::string Detail;
};

struct Job {
  bool Running = false;
  std::string State = "idle";
  std::vector<Step> Steps;
  std::string Backup;
};

// The three steps in run order, each "pending" with an empty detail.
std::vector<Step> pendingSteps();

nlohmann::ordered_json toJson(const Step& step);
nlohmann::ordered_json toJson(const Job& job);

}  // namespace zarmo

#include "job/job.h"

namespace zarmo {

std::vector<Step> pendingSteps() {
  return {
      {"chatgpt", "安装 ChatGPT", "pending", ""},
      {"ccswitch", "安装 CC Switch", "pending", ""},
      {"config", "备份并写入连接", "pending", ""},
  };
}

nlohmann::ordered_json toJson(const Step& step) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = step.ID;
  out["name"] = step.Name;
  out["state"] = step.State;
  out["detail"] = step.Detail;
  return out;
}

nlohmann::ordered_json toJson(const Job& job) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const Step& step : job.Steps) steps.push_back(toJson(step));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = job.Running;
  out["state"] = job.State;
  out["steps"] = std::move(steps);
  out["backup"] = job.Backup;
  return out;
}

}  // namespace zarmo

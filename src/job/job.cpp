/*
 * Builds the first step list of a job and turns the record into JSON, whose fields keep the order
 * of assignment. No lock is taken here, so a caller passing the shared record must hold its mutex.
 */
#include "job/job.h"

namespace zarmo {

std::vector<Step> pendingSteps() {
  // The runner finds steps by these IDs: one that differs from its plan would stay "pending",
  // because step() ignores unknown IDs.
  return {
      {"chatgpt", "安装 ChatGPT", "pending", ""},
      {"ccswitch", "安装 CC Switch", "pending", ""},
      {"config", "备份并写入连接", "pending", ""},
  };
}

nlohmann::ordered_json toJSON(const Step& step) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = step.id;
  out["name"] = step.name;
  out["state"] = step.state;
  out["detail"] = step.detail;
  return out;
}

nlohmann::ordered_json toJSON(const Job& job) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const Step& step : job.steps) steps.push_back(toJSON(step));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = job.running;
  out["state"] = job.state;
  out["steps"] = std::move(steps);
  out["backup"] = job.backup;
  return out;
}

}  // namespace zarmo

// GET /api/backups: the backup history, newest first. Reads only, so it needs no busy mark.
#include "app/reply.h"
#include "app/routes.h"
#include "connection/backup_history.h"

namespace zarmo {
namespace {

// An absent set of values becomes JSON null, so the page can tell it from a set whose fields are
// empty. ordered_json keeps insertion order, so these assignments fix the key order in the reply.
nlohmann::ordered_json valuesJSON(const std::optional<ManagedValues>& values) {
  if (!values) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["baseURL"] = values->baseURL;
  out["effort"] = values->effort;
  out["model"] = values->model;
  out["name"] = values->name;
  out["provider"] = values->provider;
  return out;
}

}  // namespace

void routeBackups(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  auto records = listBackups(app.configDir);
  if (!records) return apiError(response, records.error().message, 400);
  // Made an array up front: a default-constructed value is null, so an empty history would
  // otherwise answer null instead of [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BackupRecord& record : *records) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["after"] = valuesJSON(record.after);
    item["before"] = valuesJSON(record.before);
    // Three outcomes: true, false, or null when the record does not say.
    item["existed"] = record.existed ? nlohmann::ordered_json(*record.existed) : nullptr;
    item["folder"] = record.folder;
    item["name"] = record.name;
    // error() may be read only when `restorable` holds no value, so a restorable record gets an
    // empty refusal.
    item["refusal"] = record.restorable ? std::string() : record.restorable.error().message;
    item["restorable"] = record.restorable.has_value();
    item["state"] = record.state;
    item["time"] = record.time;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["backups"] = std::move(list);
  writeJSON(response, reply);
}

}  // namespace zarmo

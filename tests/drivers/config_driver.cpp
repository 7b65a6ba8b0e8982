// A small program around the config writer for tests that must run it as its own process: fault
// injection with strace, and the Windows build under Wine. The Codex home folder comes from
// CODEX_HOME (read through the OS layer, so non-ASCII paths work on Windows).
//
//   config_driver write     writeConfig with a fixed connection
//   config_driver restore   restoreLatest
//   config_driver restore-backup NAME   restoreChosen with the backup folder's name
//   config_driver restore-original      restoreOriginal; the second line is the oldest restored
//
// Prints "ok" or the error text on the first line and the backup folder on the second; exits 0 on
// success, 1 on an error, 2 on misuse.
#include <cstdio>
#include <string>
#include <string_view>

#include "connection/backup.h"
#include "connection/config_writer.h"
#include "job/request.h"
#include "os/os.h"

int main(int argc, char** argv) {
  auto home = zarmo::os::environmentVariable("CODEX_HOME");
  if (argc < 2 || argc > 3 || !home || home->empty()) {
    std::fputs("usage: CODEX_HOME=folder config_driver write|restore|restore-original\n"
               "       CODEX_HOME=folder config_driver restore-backup NAME\n", stderr);
    return 2;
  }
  std::string_view command = argv[1];
  zarmo::Status status;
  std::string backup;
  if (command == "write") {
    zarmo::Request request;
    request.providerName = "Pellumo";
    request.baseURL = "https://api.example.com/v1";
    request.model = "gpt-5";
    request.key = "sk-test";
    request.reasoning = "high";
    request.configure = true;
    zarmo::ConfigWriteResult result = zarmo::writeConfig(*home, request);
    status = result.status;
    backup = result.backup;
  } else if (command == "restore") {
    zarmo::RestoreOutcome result = zarmo::restoreLatest(*home);
    status = result.status;
    backup = result.folder;
  } else if (command == "restore-backup" && argc == 3) {
    zarmo::RestoreOutcome result = zarmo::restoreChosen(*home, argv[2]);
    status = result.status;
    backup = result.folder;
  } else if (command == "restore-original") {
    zarmo::WalkBackOutcome result = zarmo::restoreOriginal(*home);
    status = result.status;
    backup = result.restored.empty() ? "" : result.restored.back();
  } else {
    return 2;
  }
  std::string out = (status ? std::string("ok") : status.error().message) + "\n" + backup + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status ? 0 : 1;
}

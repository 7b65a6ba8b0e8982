// A console program that drives the real Windows OS layer under Wine and prints what it saw, one
// "key=value" line each, for tests/wine/os_probe_test.cpp to check. Texts that may hold any byte
// (arguments in, output and values out) travel as lower-case hex of their UTF-8.
//
//   os_probe run NAME TIMEOUT_MS CAPTURE(0|1) [HEX_ARG...]
//       -> status=ok|error  error=HEX  exit=N|none  output=HEX
//          [sleeper=gone|alive, after a run that did not end by itself]
//   os_probe find NAME [HEX_PATH]   -> found=HEX|none   (HEX_PATH replaces PATH first)
//   os_probe env NAME               -> value=HEX|none
//   os_probe sid                    -> sid=TEXT|error=HEX
//   os_probe openurl HEX_URL        -> status=ok|error  error=HEX
//   os_probe awake                  -> done (the keep-awake state set and reset)
//   os_probe newfile HEX_FOLDER     -> dacl=SID:MASK,...|error=HEX
//                                      (the access list of a file from createUniqueFile, read
//                                      while the file is still open, before anything else ran)
//   os_probe dacl HEX_PATH          -> dacl=SID:MASK,...|unreadable (a file's access list now)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "os/os.h"
#include "os/windows/security.h"
#include "os/windows/wide.h"

namespace {

using namespace zarmo;

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

void print(const std::string& line) {
  std::string bytes = line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
            &written, nullptr);
}

void printStatus(const Status& status) {
  print(status ? "status=ok" : "status=error");
  print("error=" + (status ? std::string() : hexLower(status.error().message)));
}

// Whether the process the fake reported as "sleeper <pid>" has ended within a few seconds.
std::string sleeperState(const std::string& output) {
  auto at = output.find("sleeper ");
  DWORD pid = static_cast<DWORD>(std::stoul(output.substr(at + 8)));
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return "gone";
  bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended ? "gone" : "alive";
}

int run(const std::vector<std::string>& args) {
  os::ProgramRun run;
  run.program = args.at(1);
  run.deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(args.at(2)));
  run.captureOutput = args.at(3) == "1";
  for (std::size_t i = 4; i < args.size(); ++i) run.args.push_back(unhex(args[i]));
  auto result = os::runProgram(run);
  printStatus(result.status);
  print("exit=" + (result.exitCode ? std::to_string(*result.exitCode) : std::string("none")));
  print("output=" + hexLower(result.output));
  // After a deadline the fake's sleeping child must have gone with it.
  if (!result.exitCode && result.output.find("sleeper ") != std::string::npos) {
    print("sleeper=" + sleeperState(result.output));
  }
  return 0;
}

// "SID:MASK,..." for the entries of the file's access list, in sorted order. (Wine keeps a file's
// access in its Unix permission bits and shows it back as such a list, without the protection
// flag.)
std::string describeAccessList(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  std::vector<std::string> entries;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    GetAce(dacl, i, &raw);
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    char* sid = nullptr;
    ConvertSidToStringSidA(&ace->SidStart, &sid);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(ace->Mask));
    entries.push_back(std::string(sid ? sid : "?") + ":" + mask);
    if (sid != nullptr) LocalFree(sid);
  }
  LocalFree(descriptor);
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : ",") + entry;
  return text;
}

int probe(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (command == "run") return run(args);
  if (command == "find") {
    if (args.size() > 2) SetEnvironmentVariableW(L"PATH", os::toWide(unhex(args[2])).c_str());
    auto found = os::findProgram(args.at(1));
    print("found=" + (found ? hexLower(pathToUTF8(*found)) : std::string("none")));
    return 0;
  }
  if (command == "env") {
    auto value = os::environmentVariable(args.at(1));
    print("value=" + (value ? hexLower(*value) : std::string("none")));
    return 0;
  }
  if (command == "sid") {
    auto sid = os::currentUserSID();
    print(sid ? "sid=" + *sid : "error=" + hexLower(sid.error().message));
    return 0;
  }
  if (command == "openurl") {
    printStatus(os::openURL(unhex(args.at(1))));
    return 0;
  }
  if (command == "awake") {
    os::KeepAwake hold;
    hold.release();
    print("done");
    return 0;
  }
  if (command == "newfile") {
    auto file = os::createUniqueFile(pathFromUTF8(unhex(args.at(1))), ".zarmo-write-");
    if (!file) {
      print("error=" + hexLower(file.error().message));
      return 0;
    }
    std::filesystem::path path = (*file)->path();
    print("dacl=" + describeAccessList(path));
    (void)(*file)->close();
    (void)os::removeFile(path);
    return 0;
  }
  if (command == "dacl") {
    print("dacl=" + describeAccessList(pathFromUTF8(unhex(args.at(1)))));
    return 0;
  }
  print("unknown command");
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(os::fromWide(argv[i]));
  if (args.empty()) return 2;
  return probe(args);
}

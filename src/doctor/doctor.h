// The doctor: why the user's own Codex failed, from Codex's own records, read-only. It lints
// config.toml as Codex does at start and reads the newest session files for the last turns (at most
// kDoctorTurnLimit, newest first), each with its provider (and whether it is this program's), its
// model, its outcome and, for a failure, the connection check's verdict, message and a next step.
// It reads only what a verdict needs within fixed bounds and never shows prompts, replies, code,
// tool arguments, titles, working folders or paths: every text goes through one redactor that
// learned config.toml's secrets.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor/config_lint.h"
#include "doctor/session_reader.h"

namespace zarmo {

inline constexpr std::size_t kDoctorTurnLimit = 20;
// Session files opened at most, newest first, to find those turns.
inline constexpr std::size_t kDoctorFileReadLimit = 40;

struct DoctorTurn {
  std::string time;
  std::string provider;
  bool ours = false;            // this program's provider entry
  bool afterLastWrite = true;   // after this program's newest applied write (true when none)
  std::string model;
  TurnOutcome outcome = TurnOutcome::completed;
  std::string verdict{};        // the check's verdict word for a failure; empty otherwise
  std::string message{};
  std::string advice{};
};

struct DoctorReport {
  std::string home;                    // the Codex home as the report shows it
  bool configPresent = false;
  std::vector<ConfigProblem> problems{};
  std::vector<DoctorTurn> turns{};     // newest first
  bool homeExists = false;
  bool sessionsExist = false;
  std::vector<std::string> notes{};    // what could not be read, in the user's words
};

struct DoctorInput {
  std::string configDir;  // the Codex home, absolute, UTF-8
};

DoctorReport diagnose(const DoctorInput& input);

// Preview mode: made-up turns; nothing is read.
DoctorReport previewDoctor(const DoctorInput& input);

// {"home","config":{"ok","problems":[{"line","column","message","cli","desktop"}]},"turns":[{"time",
// "provider","ours","afterLastWrite","model","outcome","verdict","message","advice"}]}
nlohmann::ordered_json toJSON(const DoctorReport& report);

// The last turn with this program's provider, when it failed (or had its edit tool rewritten)
// after the program's last write; nullptr otherwise.
const DoctorTurn* lastFailureOfOurs(const DoctorReport& report);

}  // namespace zarmo

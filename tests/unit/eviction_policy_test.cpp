// The order in which connections make room at the cap, on standings alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/eviction_policy.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionStanding::Phase;
using Clock = ConnectionStanding::Clock;

const Clock::time_point kNow = Clock::time_point() + 1h;

// A connection accepted `age` ago, in `phase` for `inPhase`, its request begun `inRequest` ago.
ConnectionStanding standing(Phase phase, Clock::duration inPhase, bool trusted,
                            Clock::duration age = 10s,
                            std::optional<Clock::duration> inRequest = std::nullopt) {
  return {.phase = phase,
          .phaseSince = kNow - inPhase,
          .accepted = kNow - age,
          .requestStart = kNow - inRequest.value_or(inPhase),
          .trusted = trusted};
}

TEST(EvictionPolicy, ChoosesByStandingPhaseAndAgeAndSparesWorkAndGrace) {
  struct Case {
    std::string name;
    std::vector<ConnectionStanding> connections;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"none open", {}, std::nullopt},
      {"idle before reading before writing",
       {standing(Phase::writing, 9s, false), standing(Phase::reading, 9s, false),
        standing(Phase::idle, 2s, false)},
       2},
      {"reading before writing",
       {standing(Phase::writing, 9s, true), standing(Phase::reading, 5s, true)}, 1},
      {"longest in its phase first",
       {standing(Phase::idle, 2s, true), standing(Phase::idle, 7s, true),
        standing(Phase::idle, 3s, true)},
       1},
      {"without the token before any with it, whatever the phase",
       {standing(Phase::idle, 50s, true), standing(Phase::writing, 1s, false)}, 1},
      {"a working connection is never taken",
       {standing(Phase::working, 50s, false), standing(Phase::working, 50s, true)}, std::nullopt},
      {"a request within its grace is spared",
       {standing(Phase::reading, 500ms, true), standing(Phase::writing, 1s, true)}, 1},
      {"a reading connection past its grace is taken",
       {standing(Phase::reading, 1500ms, true), standing(Phase::writing, 9s, true)}, 0},
      {"with the token, each request has its grace",
       {standing(Phase::reading, 200ms, true, 60s)}, std::nullopt},
      {"without the token, one grace from acceptance: kept-alive requests do not renew it",
       {standing(Phase::reading, 200ms, false, 60s), standing(Phase::idle, 1s, true)}, 0},
      {"a newcomer without the token within its first second is spared",
       {standing(Phase::reading, 300ms, false, 400ms), standing(Phase::idle, 1s, true)}, 1},
      {"everyone spared: none is taken",
       {standing(Phase::reading, 100ms, false, 100ms), standing(Phase::working, 1s, true)},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseEviction(c.connections, kNow), c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace zarmo

// The order in which connections make room at the cap, on standings and what the newcomer has
// shown alone; and what a connection's bytes show.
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

struct Standing {
  Phase phase;
  Clock::duration inPhase;
  bool trusted = false;
  // How long ago its request began; by default when it entered its phase.
  std::optional<Clock::duration> inRequest = std::nullopt;
  bool arrived = false;
};

ConnectionStanding standing(const Standing& s) {
  return {.phase = s.phase,
          .phaseSince = kNow - s.inPhase,
          .requestStart = kNow - s.inRequest.value_or(s.inPhase),
          .trusted = s.trusted,
          .arrived = s.arrived};
}

TEST(EvictionPolicy, TakesOnlyWhatANewcomerHasOutprovenInOrderOfStandingPhaseAndAge) {
  struct Case {
    std::string name;
    Shown newcomer;
    std::vector<Standing> connections;
    std::optional<std::size_t> chosen;
  };
  const Standing partialHead{Phase::head, 3s};        // stalled, without the token
  const Standing freshHead{Phase::head, 100ms};       // just begun, without the token
  const Standing trickledBody{Phase::body, 100ms, false, 4s};
  const Standing pageIdle{Phase::idle, 50s, true};
  const std::vector<Case> cases = {
      {"none open", Shown::token, {}, std::nullopt},
      {"a newcomer that sent nothing takes nothing", Shown::nothing,
       {{Phase::idle, 9s}, {Phase::writing, 9s}}, std::nullopt},
      {"idle before head before body before writing", Shown::token,
       {{Phase::writing, 9s}, {Phase::body, 9s}, {Phase::head, 9s}, {Phase::idle, 2s}}, 3},
      {"head before body before writing", Shown::token,
       {{Phase::writing, 9s}, {Phase::body, 9s}, {Phase::head, 1s}}, 2},
      {"longest in its phase first", Shown::token,
       {{Phase::idle, 2s}, {Phase::idle, 7s}, {Phase::idle, 3s}}, 1},
      {"without the token before any with it, whatever the phase", Shown::token,
       {pageIdle, {Phase::writing, 1s}}, 1},
      {"the token takes one closing before any other", Shown::token,
       {{Phase::idle, 9s}, {Phase::closing, 100ms}}, 1},
      {"nothing without the token takes one closing", Shown::head, {{Phase::closing, 400ms}},
       std::nullopt},
      {"a working connection is never taken", Shown::token,
       {{Phase::working, 50s}, {Phase::working, 50s, true}}, std::nullopt},
      {"a request that has all arrived unread is never taken", Shown::token,
       {{Phase::head, 9s, false, std::nullopt, true}, {Phase::body, 9s, false, 9s, true},
        {Phase::idle, 9s, false, std::nullopt, true}},
       std::nullopt},
      // Partial heads and trickled bodies hold no place against a complete request.
      {"some bytes take an idle or writing connection", Shown::bytes,
       {partialHead, trickledBody, {Phase::writing, 1s}}, 2},
      {"some bytes take no head or body, however stalled", Shown::bytes,
       {partialHead, trickledBody}, std::nullopt},
      {"a complete head takes a head stalled past the head time", Shown::head,
       {freshHead, partialHead}, 1},
      {"a complete head spares a head just begun", Shown::head, {freshHead}, std::nullopt},
      {"a complete head takes a tokenless body of any age", Shown::head, {freshHead, trickledBody},
       1},
      {"the head time counts from acceptance, not from the last byte", Shown::head,
       {{Phase::head, 10ms, false, 400ms}}, 0},
      {"the token takes a head just begun, whatever its grace", Shown::token, {freshHead}, 0},
      {"only the token takes a trusted connection", Shown::head, {pageIdle}, std::nullopt},
      {"the token takes a trusted idle one", Shown::token, {pageIdle}, 0},
      {"a trusted request within its grace is spared", Shown::token,
       {{Phase::head, 500ms, true}, {Phase::body, 900ms, true}}, std::nullopt},
      {"a trusted request past its grace is taken", Shown::token,
       {{Phase::body, 100ms, true, 1500ms}, {Phase::writing, 9s, true}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<ConnectionStanding> connections;
    for (const Standing& s : c.connections) connections.push_back(standing(s));
    EXPECT_EQ(chooseEviction(connections, kNow, c.newcomer), c.chosen) << c.name;
  }
}

TEST(EvictionPolicy, BytesShowNothingPartOfAHeadAHeadOrTheToken) {
  const auto hasToken = [](const HeaderList& fields) {
    const std::string* token = findHeader(fields, "x-installer-token");
    return token && *token == "t0k";
  };
  struct Case {
    std::string bytes;
    Shown shown;
  };
  const Case cases[] = {
      {"", Shown::nothing},
      {"G", Shown::bytes},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Pad: 1\r\n", Shown::bytes},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Shown::head},
      {"POST /api/x HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nabc", Shown::head},
      {"GET /api/state HTTP/1.1\r\nX-Installer-Token: \t t0k \r\n\r\n", Shown::token},
      // Only the fields count, never the request line.
      {"ET /api/state HTTP/1.1\r\nHost: a\r\nx-installer-token:t0k\r\n\r\n", Shown::token},
      {"GET /api/state HTTP/1.1\r\nX-Installer-Token: t0kk\r\n\r\n", Shown::head},
      // A token in the body proves nothing.
      {"POST / HTTP/1.1\r\nHost: a\r\n\r\nX-Installer-Token: t0k\r\n\r\n", Shown::head},
      {"GET /api/state HTTP/1.1\r\nX-Installer-Token: t0k\r\n", Shown::bytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownBy(c.bytes, hasToken), c.shown) << c.bytes;
  }
  EXPECT_EQ(shownBy("GET / HTTP/1.1\r\nX-Installer-Token: t0k\r\n\r\n", {}), Shown::head);
}

// Whether a connection's bytes hold its whole request: what the doorstep must answer, not drop.
TEST(EvictionPolicy, ARequestIsInHandWithItsHeadAndAllOfItsStatedBody) {
  struct Case {
    std::string bytes;
    bool inHand;
  };
  const Case cases[] = {
      {"", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"POST /api/x HTTP/1.1\r\ncontent-length: 3\r\n\r\nab", false},
      {"POST /api/x HTTP/1.1\r\nContent-Length:  3 \r\n\r\nabc", true},
      {"POST /api/x HTTP/1.1\r\nContent-Length: 100000000\r\n\r\nabc", false},
      {"POST /api/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"POST /api/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"POST /api/x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false},
      {"POST /api/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(requestInHand(c.bytes), c.inHand) << c.bytes;
}

}  // namespace
}  // namespace zarmo

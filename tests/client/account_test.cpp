#include "client/account.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/state.h"
#include "client/store_test_support.h"

namespace kestrav {
namespace {

// The state of a station whose configured callsign is given; dir holds its store.
AppState state_with(const test::TempDir& dir, std::string callsign) {
  ClientConfig config = default_client_config();
  config.callsign = std::move(callsign);
  Result<DbPool> pool = test::run_async([&] { return open_store(dir / "kestrav-client.db"); });
  EXPECT_TRUE(pool.ok());
  Result<AppState> state =
      test::run_async([&] { return build_app_state(dir / "kestrav-client.json", config, *pool); });
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

TEST(CurrentActor, NamesTheSignedInUserOrTheConfiguredCallsign) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> callsign;
    std::string display_name;
    UserRole role;
    Actor expected;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", false, {}, "", UserRole::supervisor, {"ALPHA", false}},
      {"user's callsign", true, "VIGIE", "Vigie", UserRole::unit, {"VIGIE", false}},
      {"empty callsign gives the display name", true, "", "Vigie", UserRole::osc, {"Vigie", false}},
      {"no callsign gives the display name", true, {}, "Vigie", UserRole::unit, {"Vigie", false}},
      {"a blank callsign is used untrimmed", true, " ", "Vigie", UserRole::unit, {" ", false}},
      {"nothing to name", true, {}, "", UserRole::unit, {"", false}},
      {"supervisor", true, "CHEF", "Chef", UserRole::supervisor, {"CHEF", true}},
  };
  test::TempDir dir;
  AppState state = state_with(dir, "ALPHA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.account_state->write([&](AccountState& account) {
      account.user.reset();
      if (!c.signed_in) return;
      UserProfile user;
      user.callsign = c.callsign;
      user.display_name = c.display_name;
      user.role = c.role;
      account.user = user;
    });
    EXPECT_EQ(current_actor(state), c.expected);
  }
}

TEST(CurrentActor, EmptyConfiguredCallsignBeforeLogin) {
  test::TempDir dir;
  EXPECT_EQ(current_actor(state_with(dir, "")), (Actor{"", false}));
}

TEST(JsonError, WritesOneEscapedErrorMember) {
  HttpResponse response = json_error(403, "x \"y\"\n");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(response.body, R"({"error":"x \"y\"\n"})");
}

}  // namespace
}  // namespace kestrav

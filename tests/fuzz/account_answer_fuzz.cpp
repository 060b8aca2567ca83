// The account's exchanges with the COP server, read and written as the station does: the first
// byte of an input chooses what the rest is.
//   0  the login answer: read, and its profile written and read again to the same profile;
//   1  the chat-channel list: read, written and read again to the same list;
//   2  the profile answered after an avatar upload: read, and the sorted text the page gets must
//      read again to the same profile;
//   3  the page's avatar upload body: parsed and rewritten with its keys sorted, as it is sent to
//      the server; the rewriting parses again and rewrites to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "client/relay/account_routes.h"
#include "fuzz_support.h"
#include "records/user.h"

namespace {

using kestrav::fuzz::require;

void profile_round_trip(const kestrav::UserProfile& profile) {
  const std::string written = kestrav::user_profile_to_json(profile);
  auto again = kestrav::read_user_profile(written);
  require(again.ok(), "a written profile reads back");
  require(*again == profile, "a profile read back is the same profile");
}

void login_answer(std::string_view text) {
  auto login = kestrav::read_login_response(text);
  if (login.ok()) profile_round_trip(login->user);
}

void chat_channels(std::string_view text) {
  auto channels = kestrav::read_chat_channels(text);
  if (!channels.ok()) return;
  std::string written;
  kestrav::write_chat_channels(*channels, written);
  auto again = kestrav::read_chat_channels(written);
  require(again.ok(), "a written channel list reads back");
  require(*again == *channels, "a channel list read back is the same list");
}

void uploaded_profile(std::string_view text) {
  auto profile = kestrav::read_user_profile(text);
  if (!profile.ok()) return;
  profile_round_trip(*profile);
  auto answered = kestrav::read_user_profile(kestrav::sorted_profile_json(*profile));
  require(answered.ok(), "the sorted profile reads back");
  require(*answered == *profile, "the sorted profile is the same profile");
}

void upload_body(std::string_view text) {
  auto document = kestrav::json::parse_value(text);
  if (!document.ok()) return;
  const std::string sorted = kestrav::sorted_json(*document);
  auto again = kestrav::json::parse_value(sorted);
  require(again.ok(), "a sorted body parses");
  require(kestrav::sorted_json(*again) == sorted, "a sorted body sorts to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrav::fuzz::install_silent_logger();
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      login_answer(text);
      break;
    case 1:
      chat_channels(text);
      break;
    case 2:
      uploaded_profile(text);
      break;
    default:
      upload_body(text);
      break;
  }
  return 0;
}

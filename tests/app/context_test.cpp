// The application context: the version reader and the icon compiled into the program.
#include "app/context.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace kestrav {
namespace {

TEST(SemanticVersion, ReadsMajorMinorPatch) {
  struct Case {
    const char* text;
    SemanticVersion expected;
  };
  const std::array<Case, 3> cases{{
      {"1.7.2", {1, 7, 2}},
      {"0.0.0", {0, 0, 0}},
      {"10.20.4294967295", {10, 20, 4294967295u}},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semantic_version(c.text);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, c.expected);
    EXPECT_EQ(version->text(), c.text);
  }
}

TEST(SemanticVersion, RefusesOtherForms) {
  const std::array<const char*, 9> refused{
      "", "1.7", "1.7.2.0", "1.07.2", "v1.7.2", "1.7.2-rc1", "1..2", "1.7.-2", "1.7.4294967296"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semantic_version(text).has_value());
  }
}

TEST(AppContext, CarriesTheStationIdentityAndGrantsNoCommand) {
  const AppContext context = generated_context();
  EXPECT_EQ(context.identifier, "fr.brumel.kestrav");
  EXPECT_EQ(context.version.text(), "1.7.2");
  EXPECT_TRUE(context.access_list.allowed_commands.empty());
  EXPECT_TRUE(context.access_list.command_scopes.empty());
  EXPECT_TRUE(context.access_list.global_scopes.empty());
  // The one page compiled in: 272 bytes of UTF-8 with the start-up text.
  ASSERT_EQ(context.assets.size(), 1u);
  const std::string& page = context.assets.at("/index.html");
  EXPECT_EQ(page.size(), 272u);
  EXPECT_NE(page.find("<title>Kestrav</title>"), std::string::npos);
  EXPECT_NE(page.find("Démarrage du poste de bord…"), std::string::npos);
}

// The icon drawing decodes: a dark square with a transparent margin around it.
TEST(AppContext, WindowIconIsTheDrawingDecoded) {
  const std::optional<WindowIcon> icon = load_window_icon();
  ASSERT_TRUE(icon.has_value());
  ASSERT_EQ(icon->width, kWindowIconSize);
  ASSERT_EQ(icon->height, kWindowIconSize);
  ASSERT_EQ(icon->rgba.size(), static_cast<std::size_t>(kWindowIconSize * kWindowIconSize * 4));
  auto pixel = [&](int x, int y) {
    return &icon->rgba[static_cast<std::size_t>((y * icon->width + x) * 4)];
  };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corner should be transparent";
  // Just inside the square, away from the scope: #181F27, opaque.
  const unsigned char* inside = pixel(4, kWindowIconSize / 2 + 9);
  EXPECT_EQ(inside[3], 255);
  EXPECT_NEAR(inside[0], 0x18, 2);
  EXPECT_NEAR(inside[1], 0x1F, 2);
  EXPECT_NEAR(inside[2], 0x27, 2);
}

}  // namespace
}  // namespace kestrav

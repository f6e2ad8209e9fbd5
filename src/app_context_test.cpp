/*
 * Checks the built-in context: its fixed fields, the decoded icon pixels, the updater settings,
 * and the refusal of unparsable texts. It also checks the thread runner's outcomes and, in a death
 * test, the exit of a failed build. Each test uses the default ContextSource unless it overrides a
 * field.
 */
#include "src/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace launcher {
namespace {

TEST(AppContext, BuildsTheApplicationsFixedDescription) {
  auto context = build_app_context();
  ASSERT_TRUE(context) << context.error().text;
  EXPECT_EQ(context->product_name, "Launcher");
  // This comes from the default source's version text, so it follows the version the build was
  // given.
  EXPECT_EQ(context->version_text(), "1.0.12");
  EXPECT_EQ(context->identifier, "br.com.morvax.launcher");
  ASSERT_EQ(context->windows.size(), 1u);
  const auto& window = context->main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Launcher");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(960, 640));
  EXPECT_EQ(window.title_bar_style, TitleBarStyle::overlay);
  EXPECT_TRUE(window.hidden_title);
  EXPECT_EQ(window.window_buttons, (LogicalPoint{18, 22}));
  EXPECT_EQ(window.background, (Rgba{48, 48, 46, 255}));
  EXPECT_EQ(context->capabilities, std::vector<std::string>{"default"});
  EXPECT_EQ(context->bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(context->bundle_icons.back(), "icons/Launcher.icon");
  EXPECT_EQ(context->package.name, "Launcher");
  EXPECT_EQ(context->package.package_name, "launcher-desktop");
  EXPECT_EQ(context->package.version, context->version);
  EXPECT_EQ(context->window_icon.size(), kWindowIconBytes);
}

// The pixels come from icons/32x32.png: a rounded square of the window
// colour with a light mark, clear at the corners.
TEST(AppContext, WindowIconIsTheIconFileDecodedTopToBottom) {
  auto context = build_app_context();
  ASSERT_TRUE(context);
  auto pixel = [&](std::size_t x, std::size_t y) {
    // Pixels are four bytes each, stored row by row. For example, pixel(28, 4) starts at byte (4 *
    // 32 + 28) * 4 = 624.
    const auto* p = &context->window_icon[(y * kWindowIconSide + x) * 4];
    return Rgba{p[0], p[1], p[2], p[3]};
  };
  // Opposite corners are fully transparent.
  EXPECT_EQ(pixel(0, 0).alpha, 0);
  EXPECT_EQ(pixel(31, 31).alpha, 0);
  EXPECT_EQ(pixel(28, 4), (Rgba{48, 48, 46, 255}));
  EXPECT_EQ(pixel(10, 8), (Rgba{236, 236, 230, 255}));
  EXPECT_EQ(pixel(20, 23), (Rgba{236, 236, 230, 255}));
  EXPECT_EQ(pixel(20, 8), (Rgba{48, 48, 46, 255}));
}

TEST(AppContext, UpdaterSettingsFollowTheBuildsChannel) {
  auto empty = build_app_context();
  ASSERT_TRUE(empty);
  // With the default empty channel, the endpoint list is empty and the pubkey is an empty string.
  EXPECT_EQ(
      empty->plugins.dump(),
      R"({"updater":{"endpoints":[],"pubkey":"","requireSignedVersion":true,"allowDowngrades":false}})");

  ContextSource source;
  source.update_channel = {"https://atualizacoes.example.test/latest.json", "a2V5"};
  auto configured = build_app_context(source);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->plugins["updater"]["endpoints"],
            json::Value::array({source.update_channel.endpoint}));
  // The public key text is passed through unchanged.
  EXPECT_EQ(configured->plugins["updater"]["pubkey"], "a2V5");
}

TEST(AppContext, UnparsableTextsFailTheBuild) {
  struct Case {
    std::string_view version;
    std::string_view address;
  };
  // "1.0" lacks a part, "v1.0.12" has a prefix and "01.0.12" a leading zero. In the last two cases
  // the version is valid, so it is the address parse that fails.
  for (const auto& c : {Case{"1.0", "http://127.0.0.1:1420/"}, Case{"v1.0.12", "http://127.0.0.1:1420/"},
                        Case{"01.0.12", "http://127.0.0.1:1420/"}, Case{"1.0.12", "not an address"},
                        Case{"1.0.12", "ftp://127.0.0.1/"}}) {
    SCOPED_TRACE(std::string(c.version) + " " + std::string(c.address));
    ContextSource source;
    source.version = c.version;
    source.development_address = c.address;
    EXPECT_FALSE(build_app_context(source));
    // The threaded path gives build_failed with no context for the same inputs.
    auto outcome = build_context_on_thread(source);
    EXPECT_EQ(outcome.kind, ContextOutcome::Kind::build_failed);
    EXPECT_FALSE(outcome.context);
  }
}

TEST(AppContext, IsBuiltOnItsOwnThread) {
  auto outcome = build_context_on_thread();
  ASSERT_EQ(outcome.kind, ContextOutcome::Kind::built) << outcome.error;
  ASSERT_TRUE(outcome.context);
  EXPECT_EQ(outcome.context->version_text(), "1.0.12");
  // The constant's length is checked, so the name the thread is given is the one the system keeps.
  EXPECT_EQ(kContextThreadName.size(), 15u) << "Linux keeps 15 bytes of a thread name";
}

TEST(AppContext, AStackTheSystemRefusesIsTheThreadFailure) {
  // A SIZE_MAX stack is refused, so no thread starts and the outcome is thread_failed.
  auto outcome = build_context_on_thread({}, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(outcome.kind, ContextOutcome::Kind::thread_failed);
}

TEST(AppContextDeathTest, AFailedBuildEndsTheProcessWith101) {
  ContextSource source;
  source.version = "1.0";
  // Runs in a child process; both the exit status and the line written to standard error are
  // matched.
  EXPECT_EXIT(application_context_or_exit(source), ::testing::ExitedWithCode(kContextFailedStatus),
              "the generated application context failed during creation");
}

}  // namespace
}  // namespace launcher

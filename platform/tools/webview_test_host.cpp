// The window of the window tests: the fixture front end behind the real host,
// with a small command table in place of the application's router.
//   webview_test_host [--automation] [--relaunch-once]
// Prints "ready" once setup has run, "second instance" when another copy
// hands over, and "close requested" when the window's close is refused.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/security_policy.hpp"
#include "platform/tools/fixture_assets.hpp"
#include "platform/webview_host.hpp"

namespace {

using launcher::CommandReply;

class FixtureCommands final : public launcher::CommandDispatcher {
 public:
  launcher::AppHandle* handle = nullptr;

  void dispatch(std::string_view name, const launcher::json::Value& args, Reply reply) override {
    ++dispatched_;
    // How many commands reached this table, this one included.
    if (name == "calls") return reply(value(dispatched_));
    if (name == "echo") return reply(value(args));
    if (name == "fail") {
      return reply({CommandReply::Kind::error, R"({"code":"FIXTURE_FAILURE","message":"Falha de teste."})"});
    }
    if (name == "emit") {
      auto sent = handle->emit(args.value("event", ""), args.contains("payload") ? args["payload"] : nullptr);
      if (!sent) return reply({CommandReply::Kind::rejection, sent.error().text});
      return reply(value(nullptr));
    }
    if (name == "later") {
      // Answered from another thread, as the router's tasks are.
      std::thread([reply, args] { reply(value(args)); }).detach();
      return;
    }
    // Kept unanswered until "release", which answers every one held from
    // several threads at once, each with its own arguments, then itself.
    if (name == "hold") {
      held_.emplace_back(args, std::move(reply));
      return;
    }
    if (name == "held") return reply(value(static_cast<long>(held_.size())));
    if (name == "release") {
      auto held = std::make_shared<std::vector<std::pair<launcher::json::Value, Reply>>>(std::move(held_));
      held_.clear();
      std::vector<std::thread> answering;
      for (std::size_t first = 0; first < kAnsweringThreads; ++first) {
        answering.emplace_back([held, first] {
          for (std::size_t at = first; at < held->size(); at += kAnsweringThreads)
            (*held)[at].second(value((*held)[at].first));
        });
      }
      std::thread([answering = std::move(answering), reply, count = held->size()]() mutable {
        for (auto& thread : answering) thread.join();
        reply(value(static_cast<long>(count)));
      }).detach();
      return;
    }
    if (name == "screenshot") {
      // The whole screen as the X server shows it, window decorations and all.
      const std::string path = args.value("path", "");
      GdkWindow* root = gdk_get_default_root_window();
      GdkPixbuf* shot =
          gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      const bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
      if (shot != nullptr) g_object_unref(shot);
      return reply(value(saved));
    }
    if (name == "pid") return reply(value(static_cast<long>(getpid())));
    if (name == "relaunch") {
      reply(value(nullptr));
      return handle->relaunch();
    }
    reply({CommandReply::Kind::rejection, "unknown command"});
  }

 private:
  static constexpr std::size_t kAnsweringThreads = 4;

  // Commands arrive on the main thread only.
  long dispatched_ = 0;
  std::vector<std::pair<launcher::json::Value, Reply>> held_;

  static CommandReply value(const launcher::json::Value& v) {
    auto text = launcher::json::write(v);
    if (!text) return {CommandReply::Kind::rejection, "not JSON"};
    return {CommandReply::Kind::value, *text};
  }
};

std::vector<std::uint8_t> fixture_icon() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool edge = x < 3 || y < 3 || x > 28 || y > 28;
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(edge ? 0xf4 : 0x30),
                               static_cast<std::uint8_t>(edge ? 0xa2 : 0x30),
                               static_cast<std::uint8_t>(edge ? 0x3c : 0x2e), 0xff});
    }
  }
  return rgba;
}

}  // namespace

// GTK, fontconfig and WebKit keep caches for the life of the process; the leak
// check would report them all and scan WebKit's huge address reservations
// for minutes on the way out.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  bool automation = false;
  bool relaunch_once = false;
  for (const auto& argument : arguments) {
    if (argument == "--automation") automation = true;
    if (argument == "--relaunch-once") relaunch_once = true;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  launcher::platform::WebviewHostConfig config;
  config.assets = &launcher::fixture_assets::asset_table();
  config.policy = std::string(launcher::kReleasePolicy);
  config.data_directory = launcher::platform::application_data_directory(config.application_id);
  config.icon_rgba = fixture_icon();
  config.automation = automation;
  config.picker_answer = [] { return std::vector<std::string>{"/fixture/escolhido.bin"}; };
  const auto data_directory = config.data_directory;

  launcher::platform::WebviewHost host(std::move(config), arguments);
  FixtureCommands commands;
  commands.handle = &host.handle();

  launcher::WindowHostHooks hooks;
  hooks.dispatcher = &commands;
  hooks.setup = [&](launcher::AppHandle& handle) -> launcher::Result<void> {
    if (relaunch_once) {
      std::filesystem::create_directories(data_directory);
      const auto marker = data_directory / "relaunched";
      if (!std::filesystem::exists(marker)) {
        std::ofstream(marker) << "1";
        std::printf("relaunching %ld\n", static_cast<long>(getpid()));
        handle.relaunch();
        return {};
      }
    }
    std::printf("ready %ld\n", static_cast<long>(getpid()));
    return {};
  };
  hooks.close_requested = [&] {
    std::printf("close requested\n");
    host.handle().exit(0);
  };
  hooks.second_instance = [&] {
    std::printf("second instance\n");
    (void)host.handle().restore_and_focus(launcher::kMainWindow);
  };
  return host.run(std::move(hooks));
}

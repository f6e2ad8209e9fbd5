/*
 * Builds the application's fixed description and runs that build on a dedicated thread.
 * build_app_context first parses the version and the development address and checks every grant's
 * window pattern, failing on the first bad one. It then fills in the constant fields, the updater
 * settings and the window icon. build_context_on_thread runs it on a pthread with a chosen stack
 * size, turning a thrown std::exception into a build failure. application_context_or_exit turns
 * each failing outcome into a message on standard error and an exit status.
 */
#include "src/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "host/security_policy.hpp"
#include "src/window_icon.hpp"
#include "support/url.hpp"

namespace launcher {
namespace {

// A grant's window pattern: a label, where "*" stands for any run of
// characters. Anything else would match windows nobody meant to grant.
bool valid_window_pattern(std::string_view pattern) {
  // An empty pattern would match no intended window, so it is refused.
  if (pattern.empty()) return false;
  for (char c : pattern) {
    // Only ASCII letters, digits, '-', '_' and '*' are allowed. For example, "main" and
    // "settings-*" pass, while "main window" fails on the space.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_' && c != '*') return false;
  }
  return true;
}

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.title = "Launcher";
  window.page = "index.html";
  window.width = 1440;
  window.height = 900;
  window.min_width = 960;
  window.min_height = 640;
  window.title_bar_style = TitleBarStyle::overlay;
  window.hidden_title = true;
  window.window_buttons = {18, 22};
  window.background = {48, 48, 46, 255};
  return window;
}

}  // namespace

json::Value updater_settings(const UpdateChannelSettings& channel) {
  json::Value endpoints = json::Value::array();
  // An empty endpoint gives an empty list rather than a list holding an empty string.
  if (!channel.endpoint.empty()) endpoints.push_back(channel.endpoint);
  json::Value settings = json::Value::object();
  settings["endpoints"] = std::move(endpoints);
  settings["pubkey"] = channel.public_key;
  settings["requireSignedVersion"] = true;
  settings["allowDowngrades"] = false;
  return settings;
}

tl::expected<AppContext, ContextError> build_app_context(const ContextSource& source) {
  auto version = semver::parse(source.version);
  if (!version) return tl::make_unexpected(ContextError{"invalid version: " + version.error().text});
  if (!url::parse(source.development_address))
    return tl::make_unexpected(ContextError{"invalid development address"});
  // Every grant is checked on each build; one bad pattern fails the whole context.
  for (const auto& grant : kOperationGrants) {
    if (!valid_window_pattern(grant.window_pattern))
      return tl::make_unexpected(ContextError{"invalid window pattern in the permissions"});
  }

  AppContext context;
  context.product_name = "Launcher";
  context.version = *version;
  context.identifier = "br.com.morvax.launcher";
  context.frontend_dist = "../dist";
  context.development_address = std::string(source.development_address);
  context.windows.push_back(main_window_config());
  context.content_security_policy = std::string(kReleasePolicy);
  context.development_security_policy = std::string(kDevelopmentPolicy);
  context.capabilities = {"default"};
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico",    "icons/Launcher.icon"};
  context.plugins = json::Value::object();
  context.plugins["updater"] = updater_settings(source.update_channel);
  // The package record reuses the parsed version; its authors and description are left empty.
  context.package = PackageRecord{"Launcher", *version, "", "", "launcher-desktop"};
  const auto icon = window_icon_rgba();
  // The icon bytes are copied into the context's own vector, which the tests expect to be
  // kWindowIconBytes long.
  context.window_icon.assign(icon.begin(), icon.end());
  return context;
}

namespace {

struct ThreadJob {
  const ContextSource* source;
  // Starts as a failure and stays one unless the thread function stores a result.
  tl::expected<AppContext, ContextError> result = tl::make_unexpected(ContextError{"not run"});
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  // The catch keeps a std::exception from leaving the thread function and reports its message as
  // the build error.
  try {
    job->result = build_app_context(*job->source);
  } catch (const std::exception& error) {
    job->result = tl::make_unexpected(ContextError{error.what()});
  }
  return nullptr;
}

}  // namespace

ContextOutcome build_context_on_thread(const ContextSource& source, std::size_t stack_bytes) {
  ContextOutcome outcome;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    outcome.kind = ContextOutcome::Kind::thread_failed;
    return outcome;
  }
  // The job lives in this frame; the join below keeps it alive for the whole run of the thread.
  ThreadJob job{&source};
  pthread_t thread;
  // Short-circuits, so no thread is created when the stack size is refused. SIZE_MAX, for example,
  // gives thread_failed.
  bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                 pthread_create(&thread, &attributes, run_context_job, &job) == 0;
  // Destroying the attributes after pthread_create does not affect the thread already started.
  pthread_attr_destroy(&attributes);
  if (!started) {
    outcome.kind = ContextOutcome::Kind::thread_failed;
    return outcome;
  }
  // The name only helps whoever looks at the process; failing to set it is
  // no reason to stop.
  pthread_setname_np(thread, std::string(kContextThreadName).c_str());
  // The result is read only after the join, once the thread has finished writing it.
  pthread_join(thread, nullptr);
  if (!job.result) {
    outcome.kind = ContextOutcome::Kind::build_failed;
    outcome.error = std::move(job.result.error().text);
    return outcome;
  }
  outcome.context = std::move(*job.result);
  return outcome;
}

AppContext application_context_or_exit(const ContextSource& source) {
  auto outcome = build_context_on_thread(source);
  switch (outcome.kind) {
    case ContextOutcome::Kind::built:
      return std::move(*outcome.context);
    case ContextOutcome::Kind::thread_failed:
      // Each failing kind flushes standard error before exiting: status 1 for the thread failure,
      // kContextFailedStatus for a failed build.
      std::fprintf(stderr, "%s\n", std::string(kContextThreadFailed).c_str());
      std::fflush(stderr);
      std::exit(1);
    case ContextOutcome::Kind::build_failed:
      std::fprintf(stderr, "%s: %s\n", std::string(kContextBuildFailed).c_str(), outcome.error.c_str());
      std::fflush(stderr);
      std::exit(kContextFailedStatus);
  }
  // Reached only if kind holds a value outside the three the switch handles.
  std::abort();
}

}  // namespace launcher

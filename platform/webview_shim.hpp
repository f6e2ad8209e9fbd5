// The script the host puts into the page's top frame before any script of
// the page runs: the page's one way to the native side, as
// `window.__launcherHost`. Answers come back as envelopes, so a failed
// command rejects with its error object and the page keeps `code`.
//
// WebKit offers the message handler to every frame and does not tell the
// host which frame posted, so every message carries the host's sender key,
// known only inside this script's closure in the top frame: a nested
// document of another origin cannot reach it, and what it posts is refused.
#pragma once

#include <string>
#include <string_view>

namespace launcher::platform {

// The script message handler the shim posts to.
inline constexpr std::string_view kBridgeHandler = "launcher";
// Called by the host with `event` and `payload` (JSON text) as arguments.
inline constexpr std::string_view kEventDispatch =
    "const deliver = window.__launcherHostEvents; if (deliver) deliver(event, JSON.parse(payload));";

// Stands for the sender key in kShimScript.
inline constexpr std::string_view kSenderKeyMark = "@SENDER_KEY@";

inline constexpr std::string_view kShimScript = R"JS((() => {
  if (window.top !== window || window.__launcherHost) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.launcher;
  if (!channel) return;
  const sender = "@SENDER_KEY@";
  const bound = channel.postMessage.bind(channel);
  const post = (message) => bound({ ...message, sender });
  const settle = (message) =>
    post(message).then(
      (answer) => {
        if (answer && answer.ok === true) return answer.value;
        if (answer && answer.ok === false && "error" in answer) return Promise.reject(answer.error);
        return Promise.reject(answer && typeof answer.rejection === "string" ? answer.rejection : "bridge failure");
      },
      (failure) => Promise.reject(String((failure && failure.message) || failure)));
  const operation = (key, args) => settle({ kind: "operation", key, args: args === undefined ? null : args });
  const listeners = new Map();
  let nextId = 1;
  const host = {
    desktop: true,
    invoke(command, args) {
      return settle({ kind: "invoke", name: String(command), args: args === undefined ? null : args });
    },
    listen(event, handler) {
      const name = String(event);
      return operation("event.listen", { event: name }).then(() => {
        const id = nextId++;
        listeners.set(id, { event: name, handler });
        return id;
      });
    },
    unlisten(id) {
      const entry = listeners.get(id);
      listeners.delete(id);
      const still = entry && [...listeners.values()].some((other) => other.event === entry.event);
      return operation("event.unlisten", { event: entry ? entry.event : "", keep: Boolean(still) }).then(() => undefined);
    },
    isFullscreen: () => operation("window.is_fullscreen"),
    setFullscreen: (fullscreen) => operation("window.set_fullscreen", { fullscreen: Boolean(fullscreen) }).then(() => undefined),
    setTheme: (theme) => operation("window.set_theme", { theme: theme === undefined ? null : theme }).then(() => undefined),
    startDragging: () => operation("window.start_dragging").then(() => undefined),
    pickFile: (options) => operation("dialog.open", options === undefined ? {} : options),
  };
  const deliver = (event, payload) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try { entry.handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
    }
  };
  Object.defineProperty(window, "__launcherHost", { value: Object.freeze(host), enumerable: false });
  Object.defineProperty(window, "__launcherHostEvents", { value: deliver, enumerable: false });
})();)JS";

// The shim carrying `sender_key` (letters and digits only).
inline std::string shim_script(std::string_view sender_key) {
  std::string script(kShimScript);
  script.replace(script.find(kSenderKeyMark), kSenderKeyMark.size(), sender_key);
  return script;
}

}  // namespace launcher::platform

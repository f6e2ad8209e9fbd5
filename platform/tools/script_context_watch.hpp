// What the window tests' host notes about WebKit's shared script context
// (script_context_watch.cpp, linked into that host only): one line per event
// in the file named by kScriptContextLogVariable, when it is set.
//
// WebKit's own code holds the context while script values pass through the
// window's process and drops it after some idle seconds; a reply's value is
// read back in the context WebKit holds when the reply is sent, which must be
// the one that made it.
#pragma once

#include <string_view>

namespace launcher::platform {

inline constexpr std::string_view kScriptContextLogVariable = "LAUNCHER_TEST_SCRIPT_CONTEXT_LOG";

// WebKit dropped its shared context, idle for long enough.
inline constexpr std::string_view kSharedContextDropped = "shared context dropped";
// The name of WebKit's main-loop timer that drops it (WebKitGTK 2.50).
inline constexpr std::string_view kSharedContextTimer = "SharedJSContextWK::Timer";
// A reply's value was made in the context WebKit read it in.
inline constexpr std::string_view kReplyInItsContext = "reply in its context";
// A reply's value came from another context than the one WebKit read it in.
inline constexpr std::string_view kReplyFromAnotherContext = "reply from another context";
// WebKit took no context of its own to read a reply's value in: the watch no
// longer knows how this WebKit reads replies.
inline constexpr std::string_view kReplyUnchecked = "reply not checked";

}  // namespace launcher::platform

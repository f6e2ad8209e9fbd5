// Where the window's page hands its command invocations: the host passes the
// name, the argument object and a reply that it turns into the page's answer.
// The application's command router sits behind it; tests put a small table
// of their own there.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace launcher {

// One answer to one invocation.
struct CommandReply {
  enum class Kind {
    value,      // `body` is the result as compact JSON text
    error,      // `body` is the error as {"code","message"} JSON text (a
                // plugin command's error: that plugin's own JSON value)
    rejection,  // `body` is a plain text: the invocation itself was refused
  };
  Kind kind;
  std::string body;

  friend bool operator==(const CommandReply&, const CommandReply&) = default;
};

class CommandDispatcher {
 public:
  // Called at most once, from any thread; the host moves the answer to its
  // main thread itself.
  using Reply = std::function<void(CommandReply)>;

  virtual ~CommandDispatcher() = default;

  // Called on the host's main thread. `args` is the invocation's argument
  // object, null when it carried none. Must not wait for slow work: a body
  // that takes time answers later through `reply`.
  virtual void dispatch(std::string_view name, const json::Value& args, Reply reply) = 0;

 protected:
  CommandDispatcher() = default;
  CommandDispatcher(const CommandDispatcher&) = default;
  CommandDispatcher& operator=(const CommandDispatcher&) = default;
};

}  // namespace launcher

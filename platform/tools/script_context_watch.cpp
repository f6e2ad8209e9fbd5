// Linked into the window tests' host only: stands between WebKit and the
// script engine's context calls, and between the host and WebKit's reply
// call, to note what script_context_watch.hpp describes. Each call goes on
// to the library's own.
#include "platform/tools/script_context_watch.hpp"

#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace {

using launcher::platform::kReplyFromAnotherContext;
using launcher::platform::kReplyInItsContext;
using launcher::platform::kReplyUnchecked;
using launcher::platform::kScriptContextLogVariable;
using launcher::platform::kSharedContextDropped;
using launcher::platform::kSharedContextTimer;

using CreateCall = JSGlobalContextRef (*)(JSClassRef);
using RetainCall = JSGlobalContextRef (*)(JSGlobalContextRef);
using ReleaseCall = void (*)(JSGlobalContextRef);
using ReturnValueCall = void (*)(WebKitScriptMessageReply*, JSCValue*);

template <class Call>
Call library_call(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

RetainCall real_retain() {
  static const auto call = library_call<RetainCall>("JSGlobalContextRetain");
  return call;
}

ReleaseCall real_release() {
  static const auto call = library_call<ReleaseCall>("JSGlobalContextRelease");
  return call;
}

// The global property a reply's value leaves in the context that made it.
constexpr const char* kMarkProperty = "__replyMark";

struct Watch {
  std::mutex mutex;
  // The contexts WebKit made.
  std::set<JSGlobalContextRef> made;
  double last_mark = 0;
};

// Never destroyed: WebKit's calls go on until the process ends.
Watch& watch() {
  static Watch* const held = new Watch;
  return *held;
}

bool made_by_webkit(JSGlobalContextRef context) {
  std::lock_guard lock(watch().mutex);
  return watch().made.count(context) != 0;
}

// While this thread sends a reply: the first context WebKit takes for it,
// with a reference of the watch's own.
thread_local JSGlobalContextRef* reply_context = nullptr;

bool called_by_webkit(const void* return_address) {
  static const void* const webkit = [] {
    Dl_info info{};
    void* symbol = dlsym(RTLD_DEFAULT, "webkit_web_view_new");
    return symbol != nullptr && dladdr(symbol, &info) != 0 ? info.dli_fbase : nullptr;
  }();
  Dl_info info{};
  return webkit != nullptr && dladdr(return_address, &info) != 0 && info.dli_fbase == webkit;
}

// WebKit drops its shared context from the main loop, in the timer it names
// after that context.
bool in_shared_context_timer() {
  GSource* source = g_main_current_source();
  const char* name = source != nullptr ? g_source_get_name(source) : nullptr;
  return name != nullptr && std::string_view(name) == kSharedContextTimer;
}

void note(std::string_view line) {
  const char* path = std::getenv(std::string(kScriptContextLogVariable).c_str());
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::string(line) + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void taken_by_webkit(JSGlobalContextRef context) {
  if (reply_context == nullptr || *reply_context != nullptr) return;
  *reply_context = real_retain()(context);
}

}  // namespace

extern "C" JSGlobalContextRef JSGlobalContextCreate(JSClassRef global_class) {
  static const auto real = library_call<CreateCall>("JSGlobalContextCreate");
  JSGlobalContextRef context = real(global_class);
  if (context != nullptr && called_by_webkit(__builtin_return_address(0))) {
    {
      std::lock_guard lock(watch().mutex);
      watch().made.insert(context);
    }
    taken_by_webkit(context);
  }
  return context;
}

extern "C" JSGlobalContextRef JSGlobalContextRetain(JSGlobalContextRef context) {
  if (context != nullptr && called_by_webkit(__builtin_return_address(0)) && made_by_webkit(context))
    taken_by_webkit(context);
  return real_retain()(context);
}

extern "C" void JSGlobalContextRelease(JSGlobalContextRef context) {
  bool dropped = false;
  if (context != nullptr && in_shared_context_timer()) {
    std::lock_guard lock(watch().mutex);
    dropped = watch().made.erase(context) != 0;
  }
  real_release()(context);
  if (dropped) note(kSharedContextDropped);
}

// Marks the value's own context, lets WebKit send the reply, and looks for
// the mark in the context WebKit took to read the value.
extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  static const auto real = library_call<ReturnValueCall>("webkit_script_message_reply_return_value");
  double mark = 0;
  {
    std::lock_guard lock(watch().mutex);
    mark = ++watch().last_mark;
  }
  JSCContext* made_in = jsc_value_get_context(value);
  JSCValue* global = jsc_context_get_global_object(made_in);
  JSCValue* number = jsc_value_new_number(made_in, mark);
  jsc_value_object_set_property(global, kMarkProperty, number);
  g_object_unref(number);
  g_object_unref(global);

  JSGlobalContextRef read_in = nullptr;
  reply_context = &read_in;
  real(reply, value);
  reply_context = nullptr;
  if (read_in == nullptr) return note(kReplyUnchecked);

  JSStringRef name = JSStringCreateWithUTF8CString(kMarkProperty);
  const JSValueRef found = JSObjectGetProperty(read_in, JSContextGetGlobalObject(read_in), name, nullptr);
  JSStringRelease(name);
  const bool same = JSValueIsNumber(read_in, found) && JSValueToNumber(read_in, found, nullptr) == mark;
  real_release()(read_in);
  note(same ? kReplyInItsContext : kReplyFromAnotherContext);
}

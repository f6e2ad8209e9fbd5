/*
 * Runs the application's window on GTK 3 and WebKitGTK. On first activation State builds a web
 * context that serves the embedded assets under the application scheme, a view held to the
 * application's own addresses, and a bridge that answers the page's script messages. The AppHandle
 * calls only post tasks to a queue drained on the main thread by an idle source; scheme requests
 * and messages that arrive before setup succeeds wait in deferred. Answers are sent in the script
 * context lent by a throwaway evaluation. run owns the loop, then tears everything down and may
 * exec the program again.
 */
#include "platform/webview_host.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/security_policy.hpp"
#include "platform/webview_shim.hpp"
#include "platform/window_icon.hpp"
#include "records/data_layout.hpp"

namespace launcher::platform {
namespace {

// Nothing may unwind through GTK's or WebKit's frames.
template <class Body>
void guarded(const char* where, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    // Only the place is reported; the exception itself goes no further, so the GTK or WebKit
    // caller returns normally.
    std::fprintf(stderr, "Webview host: %s failed\n", where);
  }
}

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};

// Value and error bodies are JSON text already and are pasted in as they are: a value body 42
// gives {"ok":true,"value":42}. A rejection body is plain text, so it is set as a JSON string and
// written, with a fixed envelope if writing fails.
std::string envelope_for(const CommandReply& reply) {
  switch (reply.kind) {
    case CommandReply::Kind::value:
      return R"({"ok":true,"value":)" + reply.body + "}";
    case CommandReply::Kind::error:
      return R"({"ok":false,"error":)" + reply.body + "}";
    case CommandReply::Kind::rejection:
      break;
  }
  json::Value rejection = json::Value::object();
  rejection["ok"] = false;
  rejection["rejection"] = reply.body;
  auto text = json::write(rejection);
  return text ? *text : R"({"ok":false,"rejection":"bridge failure"})";
}

CommandReply rejection(std::string_view text) {
  return {CommandReply::Kind::rejection, std::string(text)};
}

// A value that cannot be written becomes a rejection instead of a broken envelope.
CommandReply value_reply(const json::Value& value) {
  auto text = json::write(value);
  if (!text) return rejection("the answer is not valid JSON");
  return {CommandReply::Kind::value, std::move(*text)};
}

// 128 bits from the kernel's generator as hexadecimal; empty when it fails,
// and then no message is ever answered.
std::string random_sender_key() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  // Two lower-case digits per byte, high half first: a byte 0xa7 gives a7, so a full key is 32
  // characters.
  for (const unsigned char byte : bytes) {
    key += kDigits[byte >> 4];
    key += kDigits[byte & 0xf];
  }
  return key;
}

// Fixed words only: what the line names must never carry an address.
const char* termination_text(WebKitWebProcessTerminationReason reason) {
  // Any reason not listed falls through to the plain word ended.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended by the host";
  }
  return "ended";
}

// What the window shows in place of a page whose process keeps dying.
constexpr const char* kStoppedMessage = "A tela do Launcher parou de responder.";
constexpr const char* kRetryLabel = "Tentar novamente";

// Style of one widget only: nothing else in the window takes it.
void style_widget(GtkWidget* widget, const char* css) {
  // The style context keeps its own reference to the provider, so the local one is dropped at
  // once.
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Empty when the link cannot be read, which run treats as having no program to relaunch.
std::string executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace

// GLib's user data directory with the application id as its last part.
std::filesystem::path application_data_directory(std::string_view application_id) {
  return std::filesystem::path(g_get_user_data_dir()) / std::string(application_id);
}

// Matches only addresses that begin with the origin and a slash, so the bare origin, or a longer
// host that merely starts with it, is not an application address.
bool is_application_address(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

// The host's whole state and the AppHandle given out. Its AppHandle calls may come from any thread
// and touch only the task queue under tasks_mutex; every other member belongs to the main thread.
struct WebviewHost::State final : AppHandle {
  WebviewHostConfig config;
  std::vector<std::string> arguments;
  std::string executable;
  WindowHostHooks hooks;
  // What the shim adds to every message (platform/webview_shim.hpp).
  std::string sender_key = random_sender_key();

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  // Holds the view, and the notice shown in its place once the page's
  // process keeps dying.
  GtkWidget* pages = nullptr;
  GtkWidget* retry_button = nullptr;
  bool notice_shown = false;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool activated = false;
  bool ready = false;
  bool fullscreen = false;
  bool fullscreen_requested = false;
  int exit_status = 0;
  bool relaunch_requested = false;
  bool setup_failed = false;
  // Events the page listens for, with how many listen calls each had; deliver_event only looks at
  // whether the name is present.
  std::map<std::string, int> listened;
  // Values of the system's appearance, captured before any change.
  gboolean system_prefer_dark = FALSE;
  std::string system_theme_name;
  // Work that arrived before setup had finished, in arrival order.
  std::vector<std::function<void()>> deferred;
  // When the page was last loaded again after its process died (or the user
  // asked to try again); main thread only.
  std::optional<std::chrono::steady_clock::time_point> last_recovery;

  // Tasks for the main thread; closed once the loop has ended.
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  // False until activation has built the context, and again once the loop has ended; post refuses
  // tasks while it is false.
  bool accepting = false;
  // True while an idle source for the queue is attached, so a burst of posts schedules a single
  // drain.
  bool drain_scheduled = false;

  // The page's messages still waiting for their answer, by number, each
  // holding one reference to its reply; main thread only.
  std::map<std::uint64_t, WebKitScriptMessageReply*> owed_replies;
  // Numbers start at 1 and only grow, so an answer for a message already sent or let go can never
  // reach a newer one.
  std::uint64_t last_reply = 0;
  // Answers given but not yet sent, in the order they were given.
  std::vector<std::pair<std::uint64_t, std::string>> ready_answers;
  // The evaluation asked for to carry them, while it runs.
  struct ContextRequest {
    // Set to null by release_replies when the run ends before the evaluation does, so its callback
    // sends nothing.
    State* state;
  };
  // At most one evaluation is in flight; answers given meanwhile wait in ready_answers.
  ContextRequest* context_request = nullptr;

  // --- AppHandle ---------------------------------------------------------

  HostResult emit(std::string_view event, const json::Value& payload) override {
    // Fails at once when the payload cannot be written as JSON or the loop has ended; otherwise
    // delivery happens later on the main thread, where it is dropped if no page listens.
    auto text = json::write(payload);
    if (!text) return tl::make_unexpected(HostError{"the payload is not valid JSON"});
    return post([this, name = std::string(event), body = std::move(*text)] { deliver_event(name, body); });
  }

  // Posted even from the main thread, so the exit hook and the window's destruction run outside
  // the caller's own handler; after the loop has ended the request is dropped.
  void exit(int status) override {
    (void)post([this, status] { request_exit(status); });
  }

  void show_failure_dialog(std::string title, std::string message, std::function<void()> dismissed) override {
    (void)post([this, title = std::move(title), message = std::move(message),
                dismissed = std::move(dismissed)] { open_dialog(title, message, dismissed); });
  }

  // Labels other than the main window succeed without doing anything; the window may be gone by
  // the time the task runs, hence the check inside it.
  HostResult restore_and_focus(std::string_view label) override {
    if (label != kMainWindow) return {};
    return post([this] {
      if (window == nullptr) return;
      gtk_window_deiconify(GTK_WINDOW(window));
      gtk_window_present(GTK_WINDOW(window));
    });
  }

  // Only sets the flag and asks to exit; the exec itself happens in run once the loop and its
  // objects are gone.
  void relaunch() override {
    (void)post([this] {
      relaunch_requested = true;
      request_exit(0);
    });
  }

  HostResult run_on_main_thread(std::function<void()> task) override { return post(std::move(task)); }

  // --- main-thread queue -------------------------------------------------

  // Always runs `task` later, also when called on the main thread: a reply
  // must never run inside the handler that is still answering.
  HostResult post(std::function<void()> task) {
    {
      std::lock_guard lock(tasks_mutex);
      // Refused before activation and after close_queue, so no task is kept for a loop that would
      // not run it.
      if (!accepting) return tl::make_unexpected(HostError{"the event loop has ended"});
      tasks.push_back(std::move(task));
      // A drain is already attached and will take this task in its batch: three posts before it
      // runs give one source and a batch of three.
      if (drain_scheduled) return {};
      drain_scheduled = true;
    }
    GSource* source = g_idle_source_new();
    // Default priority instead of the idle source's own, so the queue runs at the priority of
    // ordinary events, not after redraws and other idle work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &State::drain_tasks, this, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return {};
  }

  // Takes the whole queue under the lock and runs it outside, clearing drain_scheduled first, so a
  // task that posts again schedules a fresh drain for the next batch. Each task is guarded, so one
  // that throws does not stop the rest.
  static gboolean drain_tasks(gpointer data) {
    auto* self = static_cast<State*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->tasks_mutex);
      batch.swap(self->tasks);
      self->drain_scheduled = false;
    }
    for (auto& task : batch) guarded("a main-thread task", task);
    return G_SOURCE_REMOVE;
  }

  // The dropped tasks are destroyed when this returns, after the lock is released, so whatever
  // their captures do on destruction runs outside it.
  void close_queue() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(tasks_mutex);
      accepting = false;
      dropped.swap(tasks);
    }
  }

  // --- exit ----------------------------------------------------------------

  void request_exit(int status) {
    // The exit hook may refuse, and then nothing changes; otherwise the status is kept for run to
    // return and the window goes before the application quits.
    const bool allowed = hooks.exit_requested ? hooks.exit_requested() : true;
    if (!allowed) return;
    exit_status = status;
    if (window != nullptr) gtk_widget_destroy(window);
    g_application_quit(G_APPLICATION(app));
  }

  // Stays attached after each signal, so a refused exit can be asked for again by another signal.
  static gboolean on_signal(gpointer data) {
    guarded("the signal handler", [&] { static_cast<State*>(data)->request_exit(0); });
    return G_SOURCE_CONTINUE;
  }

  static void on_quit_action(GSimpleAction*, GVariant*, gpointer data) {
    guarded("the quit key", [&] { static_cast<State*>(data)->request_exit(0); });
  }

  // TRUE stops GTK from destroying the window: closing only tells the close hook, which decides
  // whether to call exit.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("the close request", [&] {
      auto* self = static_cast<State*>(data);
      if (self->hooks.close_requested) self->hooks.close_requested();
    });
    return TRUE;
  }

  // --- window ----------------------------------------------------------------

  static void on_activate(GApplication*, gpointer data) {
    guarded("the activation", [&] { static_cast<State*>(data)->activate(); });
  }

  // GApplication activates again when another copy of the program starts while this one holds the
  // name; that second activation only reaches the hook or raises the window. The first builds the
  // context, opens the queue, shows the page unless under automation, and runs setup before
  // anything deferred is served.
  void activate() {
    if (activated) {
      if (hooks.second_instance) {
        hooks.second_instance();
      } else {
        (void)restore_and_focus(kMainWindow);
      }
      return;
    }
    activated = true;
    capture_system_theme();
    build_context();
    {
      // Opened only once the context exists; posts made before this point fail.
      std::lock_guard lock(tasks_mutex);
      accepting = true;
    }
    // Under automation the driver asks for the view once its session runs,
    // and opens the page itself: a web process started before the session,
    // or a load the driver did not start, is one it never reaches.
    if (config.automation) {
      // Until the driver asks for the window, nothing else keeps the
      // application running.
      g_application_hold(G_APPLICATION(app));
    } else {
      build_window();
      load_entry_page();
      gtk_widget_show_all(window);
    }
    // Setup runs with ready still false, so scheme requests and bridge messages that arrive
    // meanwhile go to deferred instead of being answered before it.
    if (hooks.setup) {
      auto outcome = hooks.setup(*this);
      if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().display().c_str());
        setup_failed = true;
        exit_status = 1;
        // Nothing will serve what waited for setup; the references it held go now.
        deferred.clear();
        if (window != nullptr) gtk_widget_destroy(window);
        g_application_quit(G_APPLICATION(app));
        return;
      }
    }
    // ready is set first, so the deferred work, run in arrival order, answers as it would after
    // setup, and nothing new joins the list while it runs.
    ready = true;
    auto waiting = std::move(deferred);
    deferred.clear();
    for (auto& work : waiting) guarded("deferred work", work);
  }

  void load_entry_page() { webkit_web_view_load_uri(view, std::string(kEntryAddress).c_str()); }

  // Website data and cache live under the data directory's webview folder. The application scheme
  // is served by answer_scheme and registered as secure and CORS-enabled, so its pages count as a
  // secure origin and may fetch from it.
  void build_context() {
    const auto storage = config.data_directory / kWebviewFolder;
    std::unique_ptr<WebKitWebsiteDataManager, GObjectDeleter<WebKitWebsiteDataManager>> manager(
        webkit_website_data_manager_new("base-data-directory", storage.c_str(), "base-cache-directory",
                                        (storage / "cache").c_str(), nullptr));
    context = webkit_web_context_new_with_website_data_manager(manager.get());
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                           &State::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
#ifdef LAUNCHER_TEST_HOOKS
    // Automation is allowed only when the test hooks are compiled in and the config asks for it.
    if (config.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&State::on_automation_started), this);
    }
#endif
  }

  void build_window() {
    // The shim carries sender_key into the top frame before any page script runs; messages posted
    // to the bridge handler arrive in on_message, which answers them later.
    content = webkit_user_content_manager_new();
    WebKitUserScript* shim =
        webkit_user_script_new(shim_script(sender_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shim);
    webkit_user_script_unref(shim);
    const std::string handler(kBridgeHandler);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&State::on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

    // Developer tools, scripted window opening and swipe navigation are all off for the page.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, "settings", settings, "is-controlled-by-automation",
                                        config.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    // 48, 48 and 46 are the 30, 30 and 2E of the window's CSS background, so view and window show
    // one colour before the page paints.
    const GdkRGBA background{48.0 / 255, 48.0 / 255, 46.0 / 255, 1.0};
    webkit_web_view_set_background_color(view, &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&State::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&State::on_create), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&State::on_permission_request), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&State::on_web_process_terminated), this);

    // Its close is routed through on_delete, and its destruction clears the pointers the rest of
    // the host checks.
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #30302E; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    set_icon();
    g_signal_connect(window, "delete-event", G_CALLBACK(&State::on_delete), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&State::on_window_state), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&State::on_destroy), this);
    // The stack starts on the page, its first child; show_notice and show_page switch between the
    // two by name.
    pages = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(pages), GTK_WIDGET(view), "page");
    gtk_stack_add_named(GTK_STACK(pages), build_notice(), "notice");
    gtk_container_add(GTK_CONTAINER(window), pages);
  }

  // A native widget, so it needs no web process of its own and stays outside
  // the page's policy.
  GtkWidget* build_notice() {
    // Text and button are centred; the button is what show_notice focuses, so the keyboard reaches
    // it at once.
    GtkWidget* notice = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
    GtkWidget* message = gtk_label_new(kStoppedMessage);
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
    style_widget(message, "label { color: #EDEDEB; font-size: 16px; }");
    retry_button = gtk_button_new_with_label(kRetryLabel);
    gtk_widget_set_halign(retry_button, GTK_ALIGN_CENTER);
    g_signal_connect(retry_button, "clicked", G_CALLBACK(&State::on_retry), this);
    gtk_box_pack_start(GTK_BOX(notice), message, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(notice), retry_button, FALSE, FALSE, 0);
    return notice;
  }

  // Each image is side by side pixels of RGBA, four bytes each, so its row stride is side times 4:
  // a 32-pixel image is 4096 bytes with rows of 128. Empty images are skipped, and when none is
  // left no icon list is set.
  void set_icon() {
    GList* icons = nullptr;
    for (const IconImage& image : window_icon_images(config.icon_rgba)) {
      if (image.rgba.empty()) continue;
      GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
      icons = g_list_append(icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.side,
                                                             image.side, image.side * 4));
      g_bytes_unref(bytes);
    }
    if (icons == nullptr) return;
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    // The window holds its own references to the pixbufs, so the list and the ones it holds are
    // freed here.
    g_list_free_full(icons, g_object_unref);
  }

  // Clears every widget pointer once the window goes, so later tasks and callbacks find null and
  // stop: show_notice, showing_application, deliver_event and request_script_context all check.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->window = nullptr;
    self->pages = nullptr;
    self->retry_button = nullptr;
    self->view = nullptr;
  }

  // Tracks the window manager's full-screen flag; FALSE lets other handlers see the event too.
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<State*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

#ifdef LAUNCHER_TEST_HOOKS
  // The first view the driver asks for builds and shows the window and ends the hold activate
  // took; later requests get the same view.
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (self->view == nullptr) {
      self->build_window();
      gtk_widget_show_all(self->window);
      g_application_release(G_APPLICATION(self->app));
    }
    return self->view;
  }

  // The session's requests for a view are answered by on_automation_create_view.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "launcher");
    webkit_application_info_set_version(info, 1, 0, 12);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&State::on_automation_create_view), data);
  }
#endif

  // --- the page's navigation -------------------------------------------------

  // The page may only ever show the application's own documents: every
  // navigation elsewhere and every new window is refused, so no foreign
  // document is ever in a position to post to the bridge.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // New windows are refused outright; navigations are checked by address below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // An address that cannot be read is refused as well as one outside the application origin.
      if (uri == nullptr || !is_application_address(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // FALSE leaves every other decision, and allowed navigations, to WebKit's default handling.
    return FALSE;
  }

  // Returning no view tells WebKit no new window was made.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }

  // Every permission the page asks for is denied.
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // --- the page's web process ----------------------------------------------

  // A web process that ends takes the page with it and leaves the view blank
  // for good; the page is loaded again, and reads its state back from the
  // managers as at start-up, while their work runs on. A process that dies
  // again soon after would only die in a loop, so the window then offers to
  // try again instead. An end the host asked for is no crash.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    guarded("the end of the page's process", [&] { static_cast<State*>(data)->web_process_ended(reason); });
  }

  // A crash within crash_window of the last recovery shows the notice instead of loading again.
  // With a crash_window of 10 s, for example, crashes at 0 s and 4 s give one reload and then the
  // notice, while a crash at 15 s after a reload at 0 s reloads again. An end asked for through
  // the API reloads without touching last_recovery.
  void web_process_ended(WebKitWebProcessTerminationReason reason) {
    const auto now = std::chrono::steady_clock::now();
    const bool crash = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    const bool again = crash && last_recovery && now - *last_recovery < config.crash_window;
    std::fprintf(stderr, "Webview host: the page's web process %s%s\n", termination_text(reason),
                 again ? " again soon after the page was loaded again; the window offers to try again"
                       : "; loading the page again");
    if (again) return show_notice();
    if (crash) last_recovery = now;
    show_page();
    load_entry_page();
  }

  // Sets last_recovery to the click, so a page that dies again within crash_window brings the
  // notice straight back.
  static void on_retry(GtkButton*, gpointer data) {
    guarded("the retry button", [&] {
      auto* self = static_cast<State*>(data);
      self->last_recovery = std::chrono::steady_clock::now();
      self->show_page();
      self->load_entry_page();
    });
  }

  // Does nothing once the window is gone; notice_shown makes showing_application refuse messages
  // and events while the notice is up.
  void show_notice() {
    if (pages == nullptr) return;
    notice_shown = true;
    gtk_stack_set_visible_child_name(GTK_STACK(pages), "notice");
    gtk_widget_grab_focus(retry_button);
  }

  void show_page() {
    if (pages == nullptr) return;
    notice_shown = false;
    gtk_stack_set_visible_child_name(GTK_STACK(pages), "page");
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  // While the notice stands in for it, the view keeps the dead page's
  // address but has no page to reach.
  bool showing_application() const {
    if (view == nullptr || notice_shown) return false;
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_application_address(uri);
  }

  // --- the application scheme --------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<State*>(data);
    guarded("an asset request", [&] {
      if (self->ready) return self->answer_scheme(request);
      // WebKit's own reference ends with this call: the deferred work keeps
      // one of its own, released with that work whether it ran (setup done)
      // or was dropped (setup failed).
      std::shared_ptr<WebKitURISchemeRequest> held(
          static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
          GObjectDeleter<WebKitURISchemeRequest>());
      self->deferred.push_back([self, held] { self->answer_scheme(held.get()); });
    });
  }

  // Serves only requests from this host's view for addresses under the application origin, passing
  // the part after the origin to serve_asset: the origin followed by /app.js is looked up as
  // /app.js. Anything else, or an asset the table lacks, ends in a not-found error.
  void answer_scheme(WebKitURISchemeRequest* request) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> served;
    if (config.assets != nullptr && webkit_uri_scheme_request_get_web_view(request) == view &&
        is_application_address(uri)) {
      served = serve_asset(*config.assets, std::string_view(uri).substr(kAppOrigin.size()), config.policy);
    }
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const gsize size = served->bytes.size();
    GBytes* bytes = g_bytes_new(served->bytes.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    const std::string type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The served policy goes out as a Content-Security-Policy header only when it is not empty;
    // the content type is set both on the response and as a header.
    if (!served->policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // --- the bridge -----------------------------------------------------------

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    // Numbers the message and keeps a reference to its reply before anything else, so every
    // message has an entry in owed_replies until it is sent or released at the end of the run.
    auto* self = static_cast<State*>(data);
    const std::uint64_t id = ++self->last_reply;
    self->owed_replies.emplace(id, webkit_script_message_reply_ref(reply));
    // answer may be called on any thread; the envelope is built where it is called. A second
    // answer for the same number is skipped, as send_answers finds the number no longer owed.
    auto answer = [self, id](CommandReply outcome) {
      // Answers go back on the main thread only; once the loop has gone the
      // page is gone with it, and the end of the run lets go of the reply.
      (void)self->post([self, id, envelope = envelope_for(outcome)] { self->give_answer(id, envelope); });
    };
    // The message is turned back into JSON text with no indentation; a message that cannot be
    // gives an empty body.
    char* text = jsc_value_to_json(message, 0);
    std::string body = text != nullptr ? text : "";
    g_free(text);
    guarded("a bridge message", [&] {
      if (!self->ready) {
        self->deferred.push_back([self, body, answer] { self->handle_message(body, answer); });
      } else {
        self->handle_message(body, answer);
      }
    });
    // TRUE tells WebKit the reply will be given later, through the reference taken above.
    return TRUE;
  }

  // WebKit reads a reply's value in the shared script context it holds at
  // the moment the reply is sent, whichever context made the value; it drops
  // that context once no script value has passed through it for some
  // seconds, and makes a new one, with an engine of its own, when the next
  // comes. A value from any other context (the message's, once dropped, or
  // one the host would keep) is then read by one engine from another's heap.
  // So each answer is made in the context of a script result WebKit has just
  // handed over, in the same dispatch of the main loop, where it cannot have
  // been dropped in between.
  void give_answer(std::uint64_t id, std::string envelope) {
    // A number no longer owed, already answered or released at the end of the run, is ignored.
    if (owed_replies.find(id) == owed_replies.end()) return;
    ready_answers.emplace_back(id, std::move(envelope));
    request_script_context();
  }

  void request_script_context() {
    // Nothing to do while an evaluation is in flight, with no answers waiting, or once the view is
    // gone; in the last case the replies stay owed until release_replies.
    if (context_request != nullptr || ready_answers.empty() || view == nullptr) return;
    context_request = new ContextRequest{this};
    // Evaluates null only for its result: the value comes in the context WebKit holds at that
    // moment, and the answers are made in it during the same dispatch.
    webkit_web_view_evaluate_javascript(view, "null", -1, nullptr, nullptr, nullptr,
                                        &State::on_script_context, context_request);
  }

  static void on_script_context(GObject* source, GAsyncResult* result, gpointer data) {
    // The request is freed here whatever the outcome; a failed evaluation still sends, with no
    // context, so the waiting replies are let go.
    std::unique_ptr<ContextRequest> request(static_cast<ContextRequest*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) g_error_free(error);
    // state is null when release_replies ran first; then nothing is sent.
    if (request->state != nullptr) {
      guarded("a bridge answer", [&] {
        // Cleared first, so the next give_answer starts a new evaluation for answers that come
        // after this batch.
        request->state->context_request = nullptr;
        request->state->send_answers(value != nullptr ? jsc_value_get_context(value) : nullptr);
      });
    }
    if (value != nullptr) g_object_unref(value);
  }

  // Without a context (the page or its process has gone) each reply is let
  // go unanswered, and WebKit answers it with undefined in its own context.
  void send_answers(JSCContext* context) {
    // Every answer waiting now goes out in this one context, in the order given; later ones wait
    // for the next evaluation.
    auto batch = std::move(ready_answers);
    ready_answers.clear();
    for (auto& [id, envelope] : batch) {
      const auto found = owed_replies.find(id);
      if (found == owed_replies.end()) continue;
      WebKitScriptMessageReply* reply = found->second;
      // The entry goes before the value is returned, so no reply is returned twice; the reference
      // is dropped whether or not a value was made.
      owed_replies.erase(found);
      // Without a context, or when the envelope does not read back as JSON, the reply is let go
      // unanswered.
      JSCValue* value = context != nullptr ? jsc_value_new_from_json(context, envelope.c_str()) : nullptr;
      if (value != nullptr) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      }
      webkit_script_message_reply_unref(reply);
    }
  }

  // At the end of the run, on the main thread while WebKit is still there.
  void release_replies() {
    // Detaches a running evaluation without freeing it: its callback still owns the request and
    // frees it when it finishes.
    if (context_request != nullptr) context_request->state = nullptr;
    context_request = nullptr;
    ready_answers.clear();
    for (auto& [id, reply] : owed_replies) webkit_script_message_reply_unref(reply);
    owed_replies.clear();
  }

  void handle_message(const std::string& text, const std::function<void(CommandReply)>& answer) {
    // Checks run in this order: the page must be the application's and not behind the notice, the
    // text within kMaxMessageBytes, a JSON object, and carrying the sender key the shim was given.
    // Each failure is answered with a rejection.
    if (!showing_application()) return answer(rejection("the sender is not the application"));
    if (text.size() > kMaxMessageBytes) return answer(rejection("the message is too large"));
    auto message = json::parse_strict(text);
    if (!message || !message->is_object()) return answer(rejection("malformed message"));
    const auto sender = message->find("sender");
    if (sender_key.empty() || sender == message->end() || *sender != sender_key)
      return answer(rejection("the sender is not the application"));
    const auto kind = message->find("kind");
    const auto args = message->find("args");
    // A missing args reads as null, so a command called with none gets null arguments.
    const json::Value arguments = args == message->end() ? json::Value(nullptr) : *args;
    if (kind == message->end() || !kind->is_string()) return answer(rejection("malformed message"));
    // An invoke such as {"sender":...,"kind":"invoke","name":"echo","args":{"x":1}} goes to the
    // dispatcher with name echo and args {"x":1}; args must be an object or null.
    if (*kind == "invoke") {
      const auto name = message->find("name");
      if (name == message->end() || !name->is_string()) return answer(rejection("malformed message"));
      if (!arguments.is_null() && !arguments.is_object()) return answer(rejection("malformed message"));
      if (hooks.dispatcher == nullptr) return answer(rejection("no command handler"));
      return hooks.dispatcher->dispatch(name->get<std::string>(), arguments, answer);
    }
    if (*kind == "operation") {
      const auto key = message->find("key");
      if (key == message->end() || !key->is_string()) return answer(rejection("malformed message"));
      // permit_operation maps the key, for the main window, to a WindowOperation; a key it refuses
      // is answered with kOperationRefused.
      const auto operation = permit_operation(key->get<std::string>(), kMainWindow, true);
      if (!operation) return answer(rejection(kOperationRefused));
      return run_operation(*operation, arguments, answer);
    }
    answer(rejection("malformed message"));
  }

  // --- events ---------------------------------------------------------------

  void deliver_event(const std::string& event, const std::string& payload) {
    // Dropped when the view is gone, the notice is up, the page is not the application's, or no
    // listen call named this event.
    if (view == nullptr || !showing_application() || listened.find(event) == listened.end()) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    // The payload goes as a string of JSON text, not a parsed value, for kEventDispatch to read;
    // the call's result is not waited for.
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    const std::string body(kEventDispatch);
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&arguments), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  // --- window operations -------------------------------------------------------

  void run_operation(WindowOperation operation, const json::Value& args,
                     const std::function<void(CommandReply)>& answer) {
    const auto text_arg = [&](const char* key) -> std::optional<std::string> {
      if (!args.is_object()) return std::nullopt;
      const auto found = args.find(key);
      if (found == args.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    switch (operation) {
      case WindowOperation::listen: {
        const auto event = text_arg("event");
        if (!event) return answer(rejection("malformed message"));
        // Each listen adds one, but unlisten without keep removes the event whatever its count, so
        // two listens are undone by one unlisten.
        ++listened[*event];
        return answer(value_reply(nullptr));
      }
      case WindowOperation::unlisten: {
        const auto event = text_arg("event");
        const bool keep = args.is_object() && args.value("keep", false);
        // With keep true, or with no event named, nothing changes and the answer is still null.
        if (event && !keep) listened.erase(*event);
        return answer(value_reply(nullptr));
      }
      case WindowOperation::is_fullscreen:
        return answer(value_reply(is_fullscreen()));
      case WindowOperation::set_fullscreen: {
        const bool wanted = args.is_object() && args.value("fullscreen", false);
        // Remembered for is_fullscreen, which falls back on it when the window manager cannot
        // report full screen.
        fullscreen_requested = wanted;
        if (wanted) {
          gtk_window_fullscreen(GTK_WINDOW(window));
        } else {
          gtk_window_unfullscreen(GTK_WINDOW(window));
        }
        return answer(value_reply(nullptr));
      }
      case WindowOperation::set_theme: {
        // A missing or null theme returns to the captured system values; only the words dark and
        // light choose one, anything else is malformed.
        const auto found = args.is_object() ? args.find("theme") : args.end();
        if (found == args.end() || found->is_null()) {
          apply_theme(std::nullopt);
        } else if (*found == "dark" || *found == "light") {
          apply_theme(*found == "dark");
        } else {
          return answer(rejection("malformed message"));
        }
        return answer(value_reply(nullptr));
      }
      case WindowOperation::start_dragging:
        start_dragging();
        return answer(value_reply(nullptr));
      case WindowOperation::pick_file:
        return pick_file(args, answer);
    }
  }

  // The window manager reports the state; without one that knows full
  // screen (a bare X server) the request is all there is to go by.
  bool is_fullscreen() const {
#ifdef GDK_WINDOWING_X11
    GdkScreen* screen = window != nullptr ? gtk_widget_get_screen(window) : nullptr;
    if (screen != nullptr && GDK_IS_X11_SCREEN(screen) &&
        !gdk_x11_screen_supports_net_wm_hint(screen,
                                             gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"))) {
      return fullscreen_requested;
    }
#endif
    return fullscreen;
  }

  void capture_system_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &system_prefer_dark, "gtk-theme-name", &name,
                 nullptr);
    system_theme_name = name != nullptr ? name : "";
    g_free(name);
  }

  // GTK 3 has no theme per window: the application's settings stand in for
  // it, and WebKit's prefers-color-scheme follows them.
  void apply_theme(std::optional<bool> dark) {
    GtkSettings* settings = gtk_settings_get_default();
    // Starts from the values captured at activation each time, so one choice never builds on the
    // last.
    std::string name = system_theme_name;
    gboolean prefer_dark = system_prefer_dark;
    if (dark) {
      prefer_dark = *dark ? TRUE : FALSE;
      constexpr std::string_view kDarkSuffix = "-dark";
      // Light drops a trailing -dark from the theme name, so Adwaita-dark becomes Adwaita; the
      // name must be longer than the suffix, and dark keeps the name as captured.
      if (!*dark && name.size() > kDarkSuffix.size() &&
          std::string_view(name).substr(name.size() - kDarkSuffix.size()) == kDarkSuffix) {
        name.resize(name.size() - kDarkSuffix.size());
      }
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
    // An empty captured name is not written, leaving GTK's theme as it is.
    if (!name.empty()) g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
  }

  void start_dragging() {
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0;
    int y = 0;
    // The move starts from the pointer's current screen position with the primary button, at the
    // time of the event being handled.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
  }

  // No paths answer null; a single selection answers the first path as a string; multiple answers
  // an array, so two chosen files give a two-element array.
  static json::Value picked(const std::vector<std::string>& paths, bool multiple) {
    if (paths.empty()) return nullptr;
    if (!multiple) return paths.front();
    json::Value list = json::Value::array();
    for (const auto& path : paths) list.push_back(path);
    return list;
  }

  void pick_file(const json::Value& args, const std::function<void(CommandReply)>& answer) {
    const bool multiple = args.is_object() && args.value("multiple", false);
#ifdef LAUNCHER_TEST_HOOKS
    // Test builds can answer from config.picker_answer without opening a chooser; an empty
    // optional from it answers null.
    if (config.picker_answer) {
      auto paths = config.picker_answer();
      return answer(value_reply(paths ? picked(*paths, multiple) : json::Value(nullptr)));
    }
#endif
    std::string title = "Selecionar arquivo";
    if (args.is_object() && args.contains("title") && args["title"].is_string()) title = args["title"];
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // Each filter needs a string name; its string extensions become patterns, so png matches
    // *.png, and other entries are skipped.
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
      for (const auto& entry : args["filters"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry["name"].get<std::string>().c_str());
        if (entry.contains("extensions") && entry["extensions"].is_array()) {
          for (const auto& extension : entry["extensions"]) {
            if (extension.is_string())
              gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
      }
    }
    struct Pending {
      std::function<void(CommandReply)> answer;
      bool multiple;
    };
    // The answer and the mode live on the heap until the chooser responds; the response handler
    // owns them and also drops the chooser.
    auto* pending = new Pending{answer, multiple};
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                       // Only an accepted response reads the chosen files; every other response
                       // leaves the list empty and so answers null.
                       std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
                       guarded("the file picker", [&] {
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                           for (GSList* item = files; item != nullptr; item = item->next) {
                             paths.emplace_back(static_cast<char*>(item->data));
                             g_free(item->data);
                           }
                           g_slist_free(files);
                         }
                         owned->answer(value_reply(picked(paths, owned->multiple)));
                       });
                       g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // --- failure dialog ---------------------------------------------------------

  void open_dialog(const std::string& title, const std::string& message,
                   const std::function<void()>& dismissed) {
    GtkWidget* dialog = gtk_message_dialog_new(window != nullptr ? GTK_WINDOW(window) : nullptr,
                                               GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    // The copy is freed by the destroy notify when the handler is disconnected, which happens with
    // the dialog.
    auto* callback = new std::function<void()>(dismissed);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* widget, int, gpointer data) {
          auto* done = static_cast<std::function<void()>*>(data);
          gtk_widget_destroy(GTK_WIDGET(widget));
          // Cleared after one run, so a later response cannot call it again.
          if (*done) guarded("the dialog's callback", *done);
          *done = nullptr;
        }),
        callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  }

  // --- relaunch -----------------------------------------------------------------

  [[noreturn]] void exec_again() {
    // The same arguments the host was started with, in order, ending with the null execv needs.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Nothing of this process may leak into the next one.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // execv returns only on failure; the process then ends with status 1 without running exit
    // handlers.
    execv(executable.c_str(), argv.data());
    std::fprintf(stderr, "Relaunch failed: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
};

// The executable's path is read once here, for a later relaunch.
WebviewHost::WebviewHost(WebviewHostConfig config, std::vector<std::string> arguments)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->arguments = std::move(arguments);
  state_->executable = executable_path();
}

WebviewHost::~WebviewHost() = default;

AppHandle& WebviewHost::handle() {
  return *state_;
}

// Runs the GTK application until it quits, then tears down in a fixed order: signal sources, the
// task queue, owed replies while WebKit is still alive, the window, the content manager and
// context, and last the application. Only the copy that was activated returns its exit status or
// relaunches; a copy that handed over to a running one returns GApplication's status.
int WebviewHost::run(WindowHostHooks hooks) {
  State& state = *state_;
  state.hooks = std::move(hooks);
  // The application id makes GApplication single-instance: a second copy activates the first and
  // returns from g_application_run.
  state.app = gtk_application_new(state.config.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(state.app, "activate", G_CALLBACK(&State::on_activate), &state);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(&State::on_quit_action), &state);
  g_action_map_add_action(G_ACTION_MAP(state.app), G_ACTION(quit));
  g_object_unref(quit);
  const char* quit_keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(state.app, "app.quit", quit_keys);
  // Termination, interrupt and hang-up all ask for an orderly exit through on_signal.
  std::vector<guint> signal_sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    signal_sources.push_back(g_unix_signal_add(signal, &State::on_signal, &state));

  // The host's own arguments stay out of GApplication's option parsing.
  char* program[] = {state.arguments.empty() ? const_cast<char*>("launcher") : state.arguments[0].data(),
                     nullptr};
  const int run_status = g_application_run(G_APPLICATION(state.app), 1, program);

  for (guint source : signal_sources) g_source_remove(source);
  // Closing the queue first means no late answer or event can post work for a loop that no longer
  // runs.
  state.close_queue();
  // Replies are let go here, before the content manager and context go.
  state.release_replies();
  // A copy that never activated only handed its start to the running copy.
  const bool primary = state.activated;
  if (state.window != nullptr) gtk_widget_destroy(state.window);
  if (state.content != nullptr) g_object_unref(state.content);
  if (state.context != nullptr) g_object_unref(state.context);
  state.content = nullptr;
  state.context = nullptr;
  GDBusConnection* bus = nullptr;
  // The bus connection is kept past the application's release, so it can be closed before an exec.
  if (g_application_get_is_registered(G_APPLICATION(state.app))) {
    bus = g_application_get_dbus_connection(G_APPLICATION(state.app));
    if (bus != nullptr) g_object_ref(bus);
  }
  // Gives up the application's name on the bus.
  g_object_unref(state.app);
  state.app = nullptr;
  // Relaunch needs a primary copy, a relaunch request, a setup that succeeded and a known
  // executable path.
  const bool relaunch =
      primary && state.relaunch_requested && !state.setup_failed && !state.executable.empty();
  if (bus != nullptr) {
    // The next copy must find the name free, and must not inherit this
    // connection: closing it is the only way to make sure of both.
    if (relaunch) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // A copy that handed over returns GApplication's own status, never exit_status.
  if (!primary) return run_status;
  if (relaunch) state.exec_again();
  return state.exit_status;
}

}  // namespace launcher::platform

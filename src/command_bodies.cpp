// The body of every row of the command table, in the table's order; the
// names are checked against the table when this compiles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/command_table.hpp"
#include "src/access.hpp"
#include "src/app_state.hpp"
#include "src/catalog_commands.hpp"
#include "src/command_router.hpp"
#include "src/download_commands.hpp"
#include "src/download_list.hpp"
#include "src/emulator_commands.hpp"
#include "src/game_state.hpp"
#include "src/session_commands.hpp"
#include "src/update_commands.hpp"

namespace launcher {
namespace {

// One row of kBindings: the name checked against kCommandTable, the body, and a step run at
// dispatch; at_dispatch defaults to null, and only the two emulator package rows set it.
struct Binding {
  std::string_view name;
  CommandBody body;
  DispatchStep at_dispatch = nullptr;
};

// Forwards the error unchanged, or converts the value with its own to_json; T must provide
// to_json.
template <class T>
Result<json::Value> as_json(Result<T>&& result) {
  if (!result) return fail(std::move(result).error());
  return result->to_json();
}

// Builds the array in the vector's order; an empty vector gives an empty array, as
// catalog_consoles shows on a never-synchronised library.
template <class T>
Result<json::Value> list_as_json(Result<std::vector<T>>&& result) {
  if (!result) return fail(std::move(result).error());
  json::Value out = json::Value::array();
  for (const T& item : *result) out.push_back(item.to_json());
  return out;
}

// Commands with no value answer JSON null on success.
Result<json::Value> null_unless_failed(Result<void>&& result) {
  if (!result) return fail(std::move(result).error());
  return json::Value(nullptr);
}

// The number of items affected, for download_clear and download_remove.
Result<json::Value> count_as_json(Result<std::size_t>&& result) {
  if (!result) return fail(std::move(result).error());
  return json::Value(*result);
}

Result<json::Value> session_as_json(Result<Session>&& result) {
  if (!result) return fail(std::move(result).error());
  return session_to_json(*result);
}

// system_file_import returns a plain name, wrapped here as a JSON string.
Result<json::Value> run_system_file_import(CommandCall& call) {
  auto name =
      system_file_import(call.app, call.inside_gate(), call.args.text("profileId"), call.args.text("source"));
  if (!name) return fail(std::move(name).error());
  return json::Value(std::move(*name));
}

Result<json::Value> registration_as_json(Result<EmulatorRegistration>&& result) {
  if (!result) return fail(std::move(result).error());
  return registration_to_json(*result);
}

// core is read as optional text; the other arguments are required text.
Result<json::Value> run_emulator_register(CommandCall& call) {
  return registration_as_json(emulator_register(call.app, call.inside_gate(), call.args.text("profileId"),
                                                call.args.text("binary"), call.args.optional_text("core"),
                                                call.args.text("version")));
}

// The preparation also gets call.dispatched; AppState's package_cancels describes a preparation
// that notes the cancel count at dispatch and ends canceled once that count has moved.
Result<json::Value> run_emulator_package_prepare(CommandCall& call) {
  return registration_as_json(emulator_package_prepare(call.app, call.inside_gate(), call.dispatched,
                                                       call.args.text("profileId"),
                                                       call.args.package_sources("sources")));
}

// Bound as this row's dispatch step, so it runs when the router dispatches the call, not when the
// body gets a thread.
std::uint64_t at_emulator_package_prepare(AppState& app) {
  return emulator_package_prepare_dispatched(app);
}

// The cancel took effect when it was dispatched.
Result<json::Value> run_emulator_package_cancel(CommandCall&) {
  return json::Value(nullptr);
}

// The returned 0 is never read: the cancel body ignores its call.
std::uint64_t at_emulator_package_cancel(AppState& app) {
  emulator_package_cancel(app);
  return 0;
}

Result<json::Value> run_emulator_configure(CommandCall& call) {
  return session_as_json(
      emulator_configure(call.app, call.inside_gate(), call.handle(), call.args.text("profileId")));
}

Result<json::Value> run_session_stop(CommandCall& call) {
  return null_unless_failed(session_stop(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_game_launch(CommandCall& call) {
  return session_as_json(game_launch(call.app, call.inside_gate(), call.handle(), call.args.text("id")));
}

// emulator_profiles and game_prepare pass call.stop instead of a gate slot.
Result<json::Value> run_emulator_profiles(CommandCall& call) {
  return list_as_json(emulator_profiles(call.app, call.stop));
}

Result<json::Value> run_game_prepare(CommandCall& call) {
  return as_json(game_prepare(call.app, call.args.text("id"), call.stop));
}

Result<json::Value> run_game_state(CommandCall& call) {
  return as_json(game_state(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_game_uninstall(CommandCall& call) {
  return null_unless_failed(
      game_uninstall(call.app, call.inside_gate(), call.handle(), call.args.text("id")));
}

Result<json::Value> run_download_concurrency_set(CommandCall& call) {
  return null_unless_failed(download_concurrency_set(call.app, call.inside_gate(), call.args.byte("value")));
}

Result<json::Value> run_download_prioritize(CommandCall& call) {
  return null_unless_failed(download_prioritize(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_download_move(CommandCall& call) {
  return null_unless_failed(
      download_move(call.app, call.inside_gate(), call.args.text("id"), call.args.index("index")));
}

Result<json::Value> run_download_clear(CommandCall& call) {
  return count_as_json(download_clear(call.app, call.inside_gate(), call.args.statuses("statuses")));
}

Result<json::Value> run_download_remove(CommandCall& call) {
  return count_as_json(download_remove(call.app, call.inside_gate(), call.args.texts("ids")));
}

Result<json::Value> run_download_cancel(CommandCall& call) {
  return null_unless_failed(download_cancel(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_download_refresh(CommandCall& call) {
  return as_json(download_refresh(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_download_resume(CommandCall& call) {
  return null_unless_failed(download_resume(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_download_pause(CommandCall& call) {
  return null_unless_failed(download_pause(call.app, call.inside_gate(), call.args.text("id")));
}

Result<json::Value> run_download_enqueue(CommandCall& call) {
  return as_json(download_enqueue(call.app, call.inside_gate(), call.args.text("id")));
}

// No inside_gate() here, as with the catalog queries and update_state.
Result<json::Value> run_download_list(CommandCall& call) {
  return as_json(download_list(call.app));
}

Result<json::Value> run_favorite_set(CommandCall& call) {
  return null_unless_failed(
      favorite_set(call.app, call.inside_gate(), call.args.text("id"), call.args.boolean("favorite")));
}

Result<json::Value> run_catalog_consoles(CommandCall& call) {
  return list_as_json(catalog_consoles(call.app));
}

Result<json::Value> run_catalog_game(CommandCall& call) {
  return as_json(catalog_game(call.app, call.args.text("id")));
}

Result<json::Value> run_catalog_query(CommandCall& call) {
  return as_json(catalog_query(call.app, call.args.catalog_query("query")));
}

Result<json::Value> run_catalog_sync(CommandCall& call) {
  return as_json(catalog_sync(call.app, call.inside_gate()));
}

Result<json::Value> run_catalog_state(CommandCall& call) {
  return as_json(catalog_state(call.app));
}

Result<json::Value> run_access_disconnect(CommandCall& call) {
  return as_json(access_disconnect(call.app, call.inside_gate()));
}

Result<json::Value> run_access_connect(CommandCall& call) {
  return as_json(access_connect(call.app, call.inside_gate(), call.args.text("token")));
}

Result<json::Value> run_access_state(CommandCall& call) {
  return as_json(access_state(call.app, call.inside_gate()));
}

// update_state and update_cancel hand over a state directly, with no Result to unwrap, unlike
// update_check and update_download.
Result<json::Value> run_update_state(CommandCall& call) {
  return update_state_to_json(update_state(call.app));
}

Result<json::Value> run_update_install(CommandCall& call) {
  // On failure TRY returns the error and the page gets it as usual; withhold_answer is reached
  // only when the installation succeeded.
  TRY(update_install(call.app, call.handle()));
  // The application is relaunching: the page hears nothing.
  call.withhold_answer();
  return json::Value(nullptr);
}

Result<json::Value> run_update_cancel(CommandCall& call) {
  return update_state_to_json(update_cancel(call.app));
}

Result<json::Value> update_as_json(Result<UpdateState>&& result) {
  if (!result) return fail(std::move(result).error());
  return update_state_to_json(*result);
}

Result<json::Value> run_update_download(CommandCall& call) {
  return update_as_json(update_download(call.app, call.inside_gate()));
}

Result<json::Value> run_update_check(CommandCall& call) {
  return update_as_json(update_check(call.app, call.inside_gate()));
}

// The reply is null on every path; a state without request_shutdown whose flag is not closed does
// nothing else.
Result<json::Value> run_app_close(CommandCall& call) {
  if (call.app.request_shutdown) {
    call.app.request_shutdown();
  } else if (call.app.closing.load(std::memory_order_acquire) == kAppClosed) {
    // A state that no setup completed has no shutdown of its own: a close
    // only ends a process whose drain (an update installation's) has
    // already finished.
    call.handle().exit(0);
  }
  return json::Value(nullptr);
}

// Extra rows do not compile; a missing row leaves an empty name at the end, which
// bound_in_table_order rejects, as it does any row out of order.
constexpr std::array<Binding, kCommandCount> kBindings = {{
    {"system_file_import", &run_system_file_import},
    {"emulator_register", &run_emulator_register},
    {"emulator_package_cancel", &run_emulator_package_cancel, &at_emulator_package_cancel},
    {"emulator_package_prepare", &run_emulator_package_prepare, &at_emulator_package_prepare},
    {"emulator_configure", &run_emulator_configure},
    {"emulator_profiles", &run_emulator_profiles},
    {"session_stop", &run_session_stop},
    {"game_launch", &run_game_launch},
    {"game_uninstall", &run_game_uninstall},
    {"game_prepare", &run_game_prepare},
    {"game_state", &run_game_state},
    {"download_concurrency_set", &run_download_concurrency_set},
    {"download_prioritize", &run_download_prioritize},
    {"download_move", &run_download_move},
    {"download_clear", &run_download_clear},
    {"download_remove", &run_download_remove},
    {"download_cancel", &run_download_cancel},
    {"download_refresh", &run_download_refresh},
    {"download_resume", &run_download_resume},
    {"download_pause", &run_download_pause},
    {"download_enqueue", &run_download_enqueue},
    {"download_list", &run_download_list},
    {"favorite_set", &run_favorite_set},
    {"catalog_consoles", &run_catalog_consoles},
    {"catalog_game", &run_catalog_game},
    {"catalog_query", &run_catalog_query},
    {"catalog_sync", &run_catalog_sync},
    {"catalog_state", &run_catalog_state},
    {"access_disconnect", &run_access_disconnect},
    {"access_connect", &run_access_connect},
    {"access_state", &run_access_state},
    {"update_state", &run_update_state},
    {"update_install", &run_update_install},
    {"update_cancel", &run_update_cancel},
    {"update_download", &run_update_download},
    {"update_check", &run_update_check},
    {"app_close", &run_app_close},
}};

// Evaluated at compile time; string_view compares names by content.
constexpr bool bound_in_table_order() {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kBindings[i].name != kCommandTable[i].name) return false;
  return true;
}
static_assert(bound_in_table_order(), "every row of the command table needs its body, in the table's order");

}  // namespace

// at throws std::out_of_range for an index at or past kCommandCount instead of reading past the
// array.
CommandBody command_body(std::size_t row_index) {
  return kBindings.at(row_index).body;
}

// Null for every row without a dispatch step.
DispatchStep command_dispatch_step(std::size_t row_index) {
  return kBindings.at(row_index).at_dispatch;
}

}  // namespace launcher

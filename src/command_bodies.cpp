// The body of every row of the command table, in the table's order; the
// names are checked against the table when this compiles. A row whose
// subsystem is not built yet is bound to pending_command.
#include <array>
#include <cstddef>
#include <string_view>

#include "host/command_table.hpp"
#include "src/access.hpp"
#include "src/app_state.hpp"
#include "src/catalog_commands.hpp"
#include "src/command_router.hpp"
#include "src/download_list.hpp"
#include "src/emulator_commands.hpp"
#include "src/pending_features.hpp"
#include "src/update_commands.hpp"

namespace launcher {
namespace {

struct Binding {
  std::string_view name;
  CommandBody body;
};

template <class T>
Result<json::Value> as_json(Result<T>&& result) {
  if (!result) return fail(std::move(result).error());
  return result->to_json();
}

template <class T>
Result<json::Value> list_as_json(Result<std::vector<T>>&& result) {
  if (!result) return fail(std::move(result).error());
  json::Value out = json::Value::array();
  for (const T& item : *result) out.push_back(item.to_json());
  return out;
}

Result<json::Value> null_unless_failed(Result<void>&& result) {
  if (!result) return fail(std::move(result).error());
  return json::Value(nullptr);
}

Result<json::Value> run_emulator_package_cancel(CommandCall& call) {
  emulator_package_cancel(call.app);
  return json::Value(nullptr);
}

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

Result<json::Value> run_update_state(CommandCall& call) {
  return update_state(call.app).to_json();
}

Result<json::Value> run_update_install(CommandCall& call) {
  TRY(update_install(call.app, call.handle()));
  // The application is relaunching: the page hears nothing.
  call.withhold_answer();
  return json::Value(nullptr);
}

Result<json::Value> run_update_cancel(CommandCall& call) {
  return update_cancel(call.app).to_json();
}

Result<json::Value> run_update_download(CommandCall& call) {
  return as_json(update_download(call.app, call.inside_gate()));
}

Result<json::Value> run_update_check(CommandCall& call) {
  return as_json(update_check(call.app, call.inside_gate()));
}

Result<json::Value> run_app_close(CommandCall& call) {
  request_shutdown(call.app, call.handle());
  return json::Value(nullptr);
}

constexpr std::array<Binding, kCommandCount> kBindings = {{
    {"system_file_import", &pending_command},
    {"emulator_register", &pending_command},
    {"emulator_package_cancel", &run_emulator_package_cancel},
    {"emulator_package_prepare", &pending_command},
    {"emulator_configure", &pending_command},
    {"emulator_profiles", &pending_command},
    {"session_stop", &pending_command},
    {"game_launch", &pending_command},
    {"game_uninstall", &pending_command},
    {"game_prepare", &pending_command},
    {"game_state", &pending_command},
    {"download_concurrency_set", &pending_command},
    {"download_prioritize", &pending_command},
    {"download_move", &pending_command},
    {"download_clear", &pending_command},
    {"download_remove", &pending_command},
    {"download_cancel", &pending_command},
    {"download_refresh", &pending_command},
    {"download_resume", &pending_command},
    {"download_pause", &pending_command},
    {"download_enqueue", &pending_command},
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

constexpr bool bound_in_table_order() {
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (kBindings[i].name != kCommandTable[i].name || kBindings[i].body == nullptr) return false;
  return true;
}
static_assert(bound_in_table_order(), "every row of the command table needs its body, in the table's order");

}  // namespace

CommandBody command_body(std::size_t row_index) {
  return kBindings.at(row_index).body;
}

}  // namespace launcher

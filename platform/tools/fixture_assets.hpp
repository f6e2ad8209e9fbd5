// The fixture front end of the window tests (testing/fixtures/webview/dist),
// embedded by the build exactly as the application's own front end is.
#pragma once

#include "host/web_assets.hpp"

namespace launcher::fixture_assets {
const AssetTable& asset_table();
}

// The front end's build (ui/dist), embedded by the build step that compresses
// it; the desktop executable serves it under the application scheme.
#pragma once

#include "host/web_assets.hpp"

namespace launcher::ui_assets {
const AssetTable& asset_table();
}

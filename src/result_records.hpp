// Every record a command answers with, as the router's bodies write it: one
// value of each, built with every optional part absent, through the same
// writer the body uses. The front end's contract test reads them from the
// command table export and holds the client's result types to them: a key the
// page reads must be written, and written with a kind its type allows (null
// included).
#pragma once

#include "support/json.hpp"

namespace launcher {

// {"UpdateState": {...}, "Session": {...}, ...}: the records named as results
// in the command table, and the records nested in them by name.
json::Value result_record_samples();

}  // namespace launcher

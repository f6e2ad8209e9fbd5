// One catalog synchronisation into a library file, alone in its process, so
// the benchmark that starts it reads the whole cost of a synchronisation from
// the process's own figures (wall time, peak resident memory).
//   catalog_sync_child <catalog server address> <library file>
#include <cstdio>

#include "catalog/api.hpp"
#include "catalog/sync.hpp"
#include "store/store.hpp"

int main(int argc, char** argv) {
  using namespace launcher;
  if (argc != 3) return 2;
  auto store = CatalogStore::open(argv[2]);
  auto api = CatalogApi::create(argv[1], std::nullopt);
  if (!store || !api) return 1;
  auto result = sync_catalog_for(*store, *api, HostTarget::unsupported);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  return result->changed ? 0 : 1;
}

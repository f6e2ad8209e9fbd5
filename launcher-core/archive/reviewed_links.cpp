#include "archive/reviewed_links.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "records/install_model.hpp"
#include "records/managed_paths.hpp"
#include "support/unicode.hpp"

namespace launcher {
namespace {

// Reads at most `limit` bytes of an entry.
IoResult<std::string> read_prefix(ByteReader& reader, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    auto got = reader.read(std::as_writable_bytes(std::span(text.data() + filled, limit - filled)));
    if (!got) return tl::make_unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  text.resize(filled);
  return text;
}

// Whether `path` is `root` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

Result<void> create_reviewed_link(ArchiveExtractor& extractor, const std::string& path,
                                  const std::string& target) {
  TRY(validate_installation_path(path));
  TRY(validate_installation_path(target));
  TRY(check_control(extractor.control()));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return create_link(extractor.root_directory(), path, target);
  const ManagedDirectory parent =
      TRY(managed_directory(extractor.root_directory(), std::string_view(path).substr(0, slash)));
  return create_link(parent, std::string_view(path).substr(slash + 1), target);
}

// Where a link leads, resolved from the extractor's own root descriptor: every
// link on the way is followed, so the answer is the object the link names.
Result<std::filesystem::path> resolve_below(const ManagedDirectory& root, const std::string& path) {
#ifdef O_PATH
  constexpr int kLookOnly = O_PATH;
#else
  constexpr int kLookOnly = O_RDONLY | O_NONBLOCK;
#endif
  auto resolved = fs::open_at(root.get(), path, kLookOnly);
  if (!resolved) return fail(errors::filesystem());
  auto where = fs::path_of(resolved->get());
  if (!where) return fail(errors::filesystem());
  return std::move(*where);
}

}  // namespace

// A link entry's stored target must be exactly the reviewed one. Nothing is
// written for it: the link itself is made once every file exists.
Result<void> check_link_entry(ByteReader& data, const std::string& name, const ReviewedLinks& links) {
  auto text = read_prefix(data, kMaxLinkTargetBytes + 1);
  if (!text || !unicode::is_valid_utf8(*text)) return fail(invalid_archive());
  const auto reviewed = links.find(name);
  if (reviewed == links.end() || reviewed->second != *text) return fail(invalid_archive());
  return validate_installation_path(*text);
}

bool same_keys(const ReviewedLinks& links, const std::set<std::string>& found) {
  return links.size() == found.size() &&
         std::equal(links.begin(), links.end(), found.begin(),
                    [](const auto& link, const std::string& name) { return link.first == name; });
}

Result<void> materialize_reviewed_links(ArchiveExtractor& extractor, const ReviewedLinks& links) {
  for (const auto& [path, target] : links) TRY(create_reviewed_link(extractor, path, target));
  auto root = fs::path_of(extractor.root_directory().get());
  if (!root) return fail(errors::filesystem());
  for (const auto& [path, target] : links) {
    const std::filesystem::path resolved = TRY(resolve_below(extractor.root_directory(), path));
    if (!is_within(*root, resolved)) return fail(invalid_archive());
  }
  return {};
}

}  // namespace launcher

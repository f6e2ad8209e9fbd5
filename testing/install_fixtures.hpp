// A data directory with a library database, and the ways to leave in it what
// the downloader and the installer leave: queued jobs, finished partial files
// with their stored progress, installation folders with their receipts and
// recorded installations. The installer's tests start from these states.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "install/layout.hpp"
#include "records/install_model.hpp"
#include "records/installation.hpp"
#include "store/store.hpp"
#include "testing/tree_snapshot.hpp"

namespace launcher::testing {

// One artifact of a test job: the package's bytes and how its manifest
// names it.
struct PackageSpec {
  std::string file_name;
  ArtifactFormat format = ArtifactFormat::raw;
  std::string bytes;
};

// A file below `content`: its path and bytes.
using ContentFile = std::pair<std::string, std::string>;

class InstallBed {
 public:
  // The catalog holds game(1) and game(2) of the snes console and game(3) of
  // the 3ds console. The database is library.sqlite in the data directory.
  explicit InstallBed(std::filesystem::path data_dir);

  static std::string game(int n);

  const CatalogStore& store() const { return *store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path at(std::string_view relative) const { return data_dir_ / relative; }

  // A manifest for `game_id`'s console whose artifacts are `packages` (ids
  // "a1", "a2", …), sizes and digests stated, with a generous byte budget.
  InstallManifest manifest(const std::string& game_id, const std::vector<PackageSpec>& packages,
                           const std::string& entrypoint, char revision = 'b') const;

  std::string queue(const InstallManifest& manifest) const;
  // Queues the manifest, writes each package as its partial file and stores
  // its progress as a finished transfer does; the job is left verifying.
  std::string verified_job(const InstallManifest& manifest, const std::vector<PackageSpec>& packages) const;

  // Sets the status in the job's row directly, for states the queue reaches
  // by ways not under test ("error" gets an error value).
  void force_status(const std::string& job_id, DownloadStatus status) const;
  DownloadStatus status(const std::string& job_id) const;
  // Drops the job's rows, as clearing finished downloads does.
  void forget_job(const std::string& job_id) const;

  // An installation folder for `job_id` laid out at `where` (relative to the
  // data directory), with its receipt: the files given, every folder above
  // them and `empty_folders`. The receipt's relativePath is the folder's
  // promoted place whatever `where` is.
  Receipt lay_out(const std::string& where, const std::string& job_id, const InstallManifest& manifest,
                  const std::vector<ContentFile>& files,
                  const std::vector<std::string>& empty_folders = {}) const;
  // Writes `receipt` as the receipt.json of the folder at `where`.
  void write_receipt(const std::string& where, const Receipt& receipt) const;
  // Records `installation` in its game's row, as a commit does.
  void record(const Installation& installation) const;
  std::optional<Installation> recorded(const std::string& game_id) const;

  // Runs one statement on the library database.
  void sql(const std::string& statement) const;

 private:
  std::filesystem::path data_dir_;
  std::optional<CatalogStore> store_;
};

}  // namespace launcher::testing

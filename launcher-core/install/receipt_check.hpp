// An installation folder is trusted only while it is exactly what its receipt
// says: the receipt agrees with the job's stored manifest, the tree under
// `content` holds exactly the listed files and folders, nothing else sits
// beside `content` and `receipt.json`, and every file has its listed size (the
// light check) or also its listed digest (the full check). remove_owned is the
// only way the installer deletes an installation folder, and only after the
// full check passed, so a folder the user changed is always left alone.
#pragma once

#include <optional>
#include <string_view>

#include "install/layout.hpp"
#include "records/install_model.hpp"
#include "records/installation.hpp"
#include "records/managed_paths.hpp"
#include "records/transfer_control.hpp"
#include "support/error.hpp"

namespace launcher {

class CatalogStore;

inline constexpr std::size_t kMaxInstalledFiles = 15'000;

// Checks the installation folder `folder` (holding `content` and
// receipt.json, wherever it lies) against `receipt`. With `metadata_only`
// files are checked by type and size; without it every file is hashed, the
// control looked at between chunks. INSTALLATION_CHANGED for any mismatch;
// nothing is changed on disk.
//
// The receipt is held against the manifest stored with its download job.
// Once that job has left the queue (finished downloads cleared), the
// manifest of the game's recorded installation stands in for it: `recorded`
// when the caller already holds it, otherwise read from the store. With
// neither, the store's DOWNLOAD_NOT_FOUND is the answer.
Result<void> verify_receipt_to(const CatalogStore& store, const ManagedDirectory& folder,
                               const Receipt& receipt, const ControlReceiver& control, bool metadata_only,
                               const Installation* recorded = nullptr);

// verify_receipt_to against the manifest the caller has already read from
// the store for the receipt's job (or its recorded installation): nothing of
// the store is read, so every failure is the folder's own.
Result<void> verify_receipt_against(const InstallManifest& manifest, const ManagedDirectory& folder,
                                    const Receipt& receipt, const ControlReceiver& control,
                                    bool metadata_only);

// Whether the entry point's extension (ASCII letters lower-cased) is one the
// console's emulator profile accepts. No extension, one that is not UTF-8,
// and a console without a profile are never accepted.
bool accepted_entrypoint(const InstallManifest& manifest);

// Checks the installation folder at `relative` below the data directory in
// full and removes it. With `expected`, the receipt's installation must equal
// it in every field first. Nothing is removed when a check fails. A checked
// folder is first renamed into trash/ under kSetAsidePrefix and a random
// name, both folders flushed, and only then deleted, so an interrupted
// removal leaves nothing at a place that is checked again.
Result<void> remove_owned(const CatalogStore& store, const ManagedDirectory& data_root,
                          std::string_view relative, const Installation* expected);
// remove_owned, the folder checked against the manifest the caller has
// already read from the store for its job; nothing of the store is read.
Result<void> remove_owned(const ManagedDirectory& data_root, std::string_view relative,
                          const InstallManifest& manifest);

// remove_owned for a folder that neither a job of the queue nor the game's
// recorded installation claims any more: with nothing stored to hold the
// receipt against, the folder must be exactly what its own receipt says,
// every file hashed, before it goes.
Result<void> remove_unclaimed(const ManagedDirectory& data_root, std::string_view relative);

}  // namespace launcher

// A credential store kept in memory, for tests of the code above the vault.
// The real vault is tested on its own against a real Secret Service.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/credential_store.hpp"

namespace launcher::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  // Runs at the start of every operation: an error it returns (or throws)
  // ends the operation before anything is read or changed.
  using Hook = std::function<Result<void>()>;

  void set_hook(Hook hook) {
    std::lock_guard hold(mutex_);
    hook_ = std::move(hook);
  }

  Result<std::optional<std::string>> read(std::string_view account) override {
    TRY(enter());
    std::lock_guard hold(mutex_);
    auto found = tokens_.find(std::string(account));
    if (found == tokens_.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }

  Result<void> write(std::string_view account, std::string_view token) override {
    TRY(enter());
    std::lock_guard hold(mutex_);
    tokens_[std::string(account)] = std::string(token);
    return {};
  }

  Result<void> remove(std::string_view account) override {
    TRY(enter());
    std::lock_guard hold(mutex_);
    tokens_.erase(std::string(account));
    return {};
  }

  // What is saved, past the hook.
  std::optional<std::string> saved(std::string_view account) const {
    std::lock_guard hold(mutex_);
    auto found = tokens_.find(std::string(account));
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
  }

  int calls() const {
    std::lock_guard hold(mutex_);
    return calls_;
  }

 private:
  Result<void> enter() {
    Hook hook;
    {
      std::lock_guard hold(mutex_);
      ++calls_;
      hook = hook_;
    }
    if (hook) return hook();
    return {};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> tokens_;
  Hook hook_;
  int calls_ = 0;
};

}  // namespace launcher::testing

// The stores that hold no secrets of their own: the "no vault" placeholder, the
// store that keeps nothing, and the chain.
#include "platform/credentials/credentials.h"

namespace platform::credentials {
namespace {

class NoVaultStore final : public Store {
 public:
  StoreKind kind() const override { return StoreKind::kNoVault; }
  std::optional<std::string> get_secret(std::string_view, std::string_view) override { fail(); }
  void set_secret(std::string_view, std::string_view, std::string_view) override { fail(); }
  void delete_secret(std::string_view, std::string_view) override { fail(); }

 private:
  [[noreturn]] static void fail() { throw VaultError("no credential vault is available"); }
};

class NothingStore final : public Store {
 public:
  StoreKind kind() const override { return StoreKind::kNothing; }
  std::optional<std::string> get_secret(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void set_secret(std::string_view, std::string_view, std::string_view) override {}
  void delete_secret(std::string_view, std::string_view) override {
    throw NotFound("no such entry");
  }
};

class ChainStore final : public Store {
 public:
  explicit ChainStore(std::vector<std::shared_ptr<Store>> members) : members_(std::move(members)) {}

  StoreKind kind() const override { return StoreKind::kChain; }
  std::vector<std::shared_ptr<Store>> chain_members() const override { return members_; }

  std::optional<std::string> get_secret(std::string_view service, std::string_view user) override {
    for (const auto& m : members_) {
      try {
        if (auto secret = m->get_secret(service, user)) return secret;
      } catch (const VaultError&) {
      }
    }
    return std::nullopt;
  }

  void set_secret(std::string_view service, std::string_view user, std::string_view secret) override {
    for (const auto& m : members_) {
      try {
        m->set_secret(service, user, secret);
        return;
      } catch (const VaultError&) {
      }
    }
    throw VaultError("no store of the chain took the secret");
  }

  void delete_secret(std::string_view service, std::string_view user) override {
    for (const auto& m : members_) {
      try {
        m->delete_secret(service, user);
        return;
      } catch (const VaultError&) {
      }
    }
    throw NotFound("no store of the chain held the entry");
  }

 private:
  std::vector<std::shared_ptr<Store>> members_;
};

}  // namespace

std::shared_ptr<Store> make_no_vault_store() { return std::make_shared<NoVaultStore>(); }
std::shared_ptr<Store> make_nothing_store() { return std::make_shared<NothingStore>(); }
std::shared_ptr<Store> make_chain(std::vector<std::shared_ptr<Store>> members) {
  return std::make_shared<ChainStore>(std::move(members));
}

}  // namespace platform::credentials

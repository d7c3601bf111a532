// A credential facility that always offers the one store it was given, so that
// a test decides which vault the code under test finds (an in-memory Credential
// Manager, a store that stops answering, a chain's member). A test double:
// tests and fuzzers link it, the program never does.
//
// Thread-safety: as the store it offers; the facility itself keeps no state
// beyond it.
#pragma once

#include <memory>
#include <utility>

#include "platform/credentials/credentials.h"

namespace platform::credentials {

class FixedFacility final : public Facility {
 public:
  explicit FixedFacility(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::shared_ptr<Store> current_store() override { return store_; }

 private:
  const std::shared_ptr<Store> store_;
};

}  // namespace platform::credentials

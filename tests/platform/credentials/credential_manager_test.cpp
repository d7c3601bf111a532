// The Windows Credential Manager road of the session vault, on the in-memory
// Credential Manager, and the choice of an acceptable store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/json_text.h"
#include "core/records/session_store.h"
#include "testing/platform/credentials/fixed_facility.h"
#include "testing/platform/credentials/wincred_memory.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace ss = core::session_store;
namespace wc = platform::credentials::wincred;
using platform::credentials::Facility;
using platform::credentials::FixedFacility;
using platform::credentials::Store;
using platform::credentials::StoreKind;
using ss::Json;

// A zero byte in a blob has to come in through this list form. A string literal passed to the
// overload below becomes a string_view that ends at its first zero, so UTF-16 text would be cut
// after one character.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Text that no stored value can print as: a JSON string would carry its quotes. The line form
// escapes non-ASCII characters and puts a space after each colon, so expected values are spelled
// that way.
std::string text(const std::optional<Json>& v) { return v ? core::json_text::to_line(*v) : "nothing"; }

// Sessions are saved and loaded through the process-wide facility, while the tests look at and
// plant raw records in manager_, the same object behind the store. This shows both what a caller
// gets and what was really written.
class CredentialManagerVault : public ::testing::Test {
 protected:
  void SetUp() override {
    ss::use_facility(std::make_shared<FixedFacility>(wc::make_credential_manager_store(manager_)));
    fs::create_directories(home_.data_dir());
  }
  // The facility is global state. Without this reset the next test would inherit a store that
  // still holds this test's records.
  void TearDown() override { ss::use_facility(nullptr); }

  const std::u16string service_ = wc::to_utf16(ss::SERVICE);
  // Initialized from service_, so it must stay declared after it. The form is user name, "@",
  // service name.
  const std::u16string compat_ = u"session@" + service_;

  // Any status but success becomes nullopt, so an unavailable manager looks the same here as an
  // absent record.
  std::optional<wc::Credential> record(const std::u16string& target) {
    wc::Credential c;
    if (manager_->read(target, wc::WIN_CRED_TYPE_GENERIC, 0, c) != wc::WIN_ERROR_SUCCESS) return std::nullopt;
    return c;
  }
  std::string secret_of(const std::u16string& target) {
    const auto r = record(target);
    return r ? wc::decode_blob(r->CredentialBlob) : "(none)";
  }
  // Plants a record behind the session store's back, as another program would; a second put on the
  // same target replaces the first. A failed ASSERT_EQ leaves only this helper, and the calling
  // test runs on.
  void put(const std::u16string& target, const std::u16string& user, std::vector<std::uint8_t> blob) {
    wc::Credential c;
    c.TargetName = target;
    c.UserName = user;
    c.CredentialBlob = std::move(blob);
    c.Persist = wc::WIN_CRED_PERSIST_ENTERPRISE;
    ASSERT_EQ(manager_->write(c, 0), wc::WIN_ERROR_SUCCESS);
  }

  korvo_test::TempHome home_;
  std::shared_ptr<wc::MemoryCredentialManager> manager_ = std::make_shared<wc::MemoryCredentialManager>();
};

TEST_F(CredentialManagerVault, RecordFormOfASavedSession) {
  ss::save_session(Json{{"name", "caf\xC3\xA9"}});
  const std::vector<wc::Credential> all = manager_->records();
  // A first save has nothing to move aside, so no compatibility record appears.
  ASSERT_EQ(all.size(), 1u);
  const wc::Credential& c = all[0];
  EXPECT_EQ(c.Flags, 0u);
  EXPECT_EQ(c.Type, 1u);
  EXPECT_EQ(c.TargetName, service_);
  EXPECT_EQ(c.Comment, wc::WIN_COMMENT);
  EXPECT_EQ(c.Persist, 3u);
  EXPECT_EQ(c.UserName, u"session");
  EXPECT_TRUE(c.TargetAlias.empty());
  EXPECT_NE(c.LastWritten, 0u);
  // {"name": "caf\u00e9"} in UTF-16 little-endian, no mark, no terminating zero.
  const std::string secret = R"({"name": "caf\u00e9"})";
  std::vector<std::uint8_t> expected;
  // The JSON line is pure ASCII because é is escaped, so each character is its own byte followed
  // by a zero: 21 characters give 42 bytes.
  for (char ch : secret) expected.insert(expected.end(), {static_cast<std::uint8_t>(ch), 0});
  EXPECT_EQ(c.CredentialBlob, expected);
  EXPECT_EQ(c.CredentialBlob.size(), 2 * secret.size());
  EXPECT_EQ(text(ss::load_session()), R"({"name": "caf\u00e9"})");
}

TEST_F(CredentialManagerVault, SecondSaveMovesTheFirstToTheCompatibilityRecord) {
  ss::save_session(Json{{"n", 1}});
  // The record already under the service name is copied to "session@" plus the service name before
  // the new one takes its place. A load then prefers the main record.
  ss::save_session(Json{{"n", 2}});
  EXPECT_EQ(secret_of(service_), R"({"n": 2})");
  EXPECT_EQ(secret_of(compat_), R"({"n": 1})");
  EXPECT_EQ(record(compat_)->UserName, u"session");
  EXPECT_EQ(text(ss::load_session()), R"({"n": 2})");

  ss::clear_session();
  EXPECT_THAT(manager_->records(), ::testing::IsEmpty());
  EXPECT_EQ(text(ss::load_session()), "nothing");
  // Clearing an empty vault must pass without an exception.
  ss::clear_session();
}

TEST_F(CredentialManagerVault, CompatibilityRecordAloneIsRead) {
  put(compat_, u"session", wc::encode_blob(R"({"from": "compat"})"));
  EXPECT_EQ(text(ss::load_session()), R"({"from": "compat"})");
}

TEST_F(CredentialManagerVault, ForeignRecordUnderTheServiceName) {
  // The target name matches but the user name does not, so a load has to check both and then go on
  // to the compatibility record.
  put(service_, u"someone", wc::encode_blob(R"({"foreign": true})"));
  EXPECT_EQ(text(ss::load_session()), "nothing") << "another user name's record is not ours";
  put(compat_, u"session", wc::encode_blob(R"({"ours": 1})"));
  EXPECT_EQ(text(ss::load_session()), R"({"ours": 1})");

  // The moved record's target is built from its own user name, so the foreign one goes to
  // "someone@" plus the service name and does not overwrite ours under "session@".
  ss::save_session(Json{{"ours", 2}});
  EXPECT_EQ(secret_of(u"someone@" + service_), R"({"foreign": true})");
  EXPECT_EQ(record(u"someone@" + service_)->UserName, u"someone");
  EXPECT_EQ(secret_of(service_), R"({"ours": 2})");
  EXPECT_EQ(record(service_)->UserName, u"session");

  ss::clear_session();
  EXPECT_EQ(record(service_), std::nullopt);
  EXPECT_EQ(record(compat_), std::nullopt);
  EXPECT_EQ(secret_of(u"someone@" + service_), R"({"foreign": true})") << "the moved foreign record stays";
}

TEST_F(CredentialManagerVault, BlobsWrittenByOtherTools) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    const char* loaded;
  };
  const Case cases[] = {
      {"UTF-16LE", bytes({'{', 0, '}', 0}), "{}"},
      {"UTF-16LE with mark", bytes({0xFF, 0xFE, '{', 0, '}', 0}), "{}"},
      {"UTF-16BE with mark", bytes({0xFE, 0xFF, 0, '{', 0, '}'}), "{}"},
      {"UTF-8, odd size", bytes(R"({"a": 12})"), R"({"a": 12})"},
      // 22 D8 A8 22: as UTF-16LE a high surrogate without its low half.
      {"UTF-8 that is no UTF-16", bytes("{\"\xD8\xA8\": 1}"), R"({"\u0628": 1})"},
      {"UTF-16LE surrogate pair", bytes({'{', 0, '"', 0, 0x3D, 0xD8, 0x00, 0xDE, '"', 0, ':', 0, '1', 0, '}', 0}),
       R"({"\ud83d\ude00": 1})"},
      {"neither UTF-16 nor UTF-8", bytes({0x00, 0xD8, 0xFF}), "nothing"},
      {"UTF-16 text that is not JSON", bytes({'x', 0}), "nothing"},
  };
  // Each put replaces the main record and no compatibility record exists, so a failed decode
  // cannot be hidden by a fallback.
  for (const Case& c : cases) {
    put(service_, u"session", c.blob);
    EXPECT_EQ(text(ss::load_session()), c.loaded) << c.name;
  }

  // A record that cannot be decoded ends a save before anything is written.
  put(service_, u"session", bytes({0x00, 0xD8, 0xFF}));
  ss::save_session(Json{{"new", 1}});
  EXPECT_EQ(record(service_)->CredentialBlob, bytes({0x00, 0xD8, 0xFF}));
  EXPECT_EQ(record(compat_), std::nullopt);
}

TEST_F(CredentialManagerVault, SessionsLargerThanTheBlobLimitAreNotStored) {
  // {"t": "..."} of exactly 1280 characters is 2560 bytes of blob: the limit.
  const auto session_of_length = [](std::size_t length) { return Json{{"t", std::string(length - 9, 'x')}}; };
  ASSERT_EQ(core::json_text::to_line(session_of_length(1280)).size(), 1280u);

  ss::save_session(session_of_length(1280));
  EXPECT_EQ(record(service_)->CredentialBlob.size(), wc::WIN_MAX_CREDENTIAL_BLOB_SIZE);
  EXPECT_EQ(ss::load_session()->at("t").get_ref<const std::string&>().size(), 1271u);

  // One character more: the Credential Manager refuses the write; the save is
  // dropped quietly and the earlier session is what a load finds.
  ss::save_session(Json{{"small", 1}});
  // The move comes before the refused write, so the small session ends up in both records: copied
  // to the compatibility target, and still in the main one because 2562 bytes were rejected.
  ss::save_session(session_of_length(1281));
  EXPECT_EQ(text(ss::load_session()), R"({"small": 1})");
  EXPECT_EQ(secret_of(compat_), R"({"small": 1})");

  wc::Credential oversized;
  oversized.TargetName = u"x";
  oversized.Persist = wc::WIN_CRED_PERSIST_ENTERPRISE;
  oversized.CredentialBlob.resize(wc::WIN_MAX_CREDENTIAL_BLOB_SIZE + 1);
  EXPECT_EQ(manager_->write(oversized, 0), wc::WIN_RPC_BAD_STUB_DATA);
}

TEST_F(CredentialManagerVault, UnavailableCredentialManagerIsQuiet) {
  ss::save_session(Json{{"kept", 1}});
  // From here the manager answers with this error until it is set back to 0; its records stay in
  // place.
  manager_->set_unavailable(wc::WIN_ERROR_NO_SUCH_LOGON_SESSION);
  const fs::path legacy = home_.data_dir() / "session.json";
  const std::function<void()> operations[] = {
      [] { EXPECT_EQ(text(ss::load_session()), "nothing"); },
      [] { ss::save_session(Json{{"new", 1}}); },
      [] { ss::clear_session(); },
  };
  for (const auto& operation : operations) {
    // Written anew for each operation, since each must delete the plain file even when the vault
    // fails. The load also must not return its content.
    std::ofstream(legacy) << R"({"legacy": 1})";
    operation();
    EXPECT_FALSE(fs::exists(legacy));
  }
  manager_->set_unavailable(0);
  // Shows that the failed save and the failed clear changed nothing in the vault.
  EXPECT_EQ(text(ss::load_session()), R"({"kept": 1})");
}

TEST_F(CredentialManagerVault, LegacyFileMigratesIntoTheMainRecord) {
  std::ofstream(home_.data_dir() / "session.json") << R"({"a":"\u00e9"})";
  EXPECT_EQ(text(ss::load_session()), R"({"a": "\u00e9"})");
  // The load itself did the migration, and stored the text as re-serialized, with a space after
  // the colon that the file lacked.
  EXPECT_EQ(record(service_)->CredentialBlob, wc::encode_blob(R"({"a": "\u00e9"})"));
  EXPECT_FALSE(fs::exists(home_.data_dir() / "session.json"));
}

// A store that answers only its kind and keeps what it is given.
class KindStore final : public Store {
 public:
  explicit KindStore(StoreKind kind) : kind_(kind) {}
  StoreKind kind() const override { return kind_; }
  // Service and user names are ignored: there is one slot, which is why the test below can read it
  // with empty names.
  std::optional<std::string> get_secret(std::string_view, std::string_view) override { return secret_; }
  void set_secret(std::string_view, std::string_view, std::string_view secret) override {
    secret_ = std::string(secret);
  }
  void delete_secret(std::string_view, std::string_view) override { secret_.reset(); }

 private:
  StoreKind kind_;
  std::optional<std::string> secret_;
};

TEST(SecureBackend, OnlyAcceptableKindsAreChosenAndChainsAreLookedInto) {
  namespace pc = platform::credentials;
  const auto store = [](StoreKind k) { return std::make_shared<KindStore>(k); };
  for (StoreKind k : ss::internal::SECURE_BACKENDS) {
    const auto s = store(k);
    // The same object must come back, not a wrapper around it.
    EXPECT_EQ(ss::internal::choose_secure(s), s);
  }
  for (StoreKind k : {StoreKind::kNothing, StoreKind::kNoVault, StoreKind::kOther})
    EXPECT_EQ(ss::internal::choose_secure(store(k)), nullptr);
  EXPECT_EQ(ss::internal::choose_secure(pc::make_no_vault_store()), nullptr);
  EXPECT_EQ(ss::internal::choose_secure(pc::make_nothing_store()), nullptr);
  EXPECT_EQ(ss::internal::choose_secure(nullptr), nullptr);
  EXPECT_EQ(ss::internal::choose_secure(pc::make_chain({})), nullptr);
  // A chain is judged by its members, so one with no acceptable member counts as no store.
  EXPECT_EQ(ss::internal::choose_secure(pc::make_chain({pc::make_nothing_store(), store(StoreKind::kOther)})),
            nullptr);

  const auto keychain = store(StoreKind::kMacKeychain);
  const auto kwallet = store(StoreKind::kKWallet);
  const auto chain = pc::make_chain({pc::make_nothing_store(), pc::make_no_vault_store(), keychain, kwallet});
  // The first two members are passed over, and the keychain is taken ahead of the wallet behind
  // it.
  EXPECT_EQ(ss::internal::choose_secure(chain), keychain);

  // The session goes to the chosen member itself, not through the chain (whose
  // first member would swallow it).
  korvo_test::TempHome home;
  ss::use_facility(std::make_shared<FixedFacility>(chain));
  ss::save_session(Json{{"via", "member"}});
  EXPECT_EQ(keychain->get_secret("", ""), R"({"via": "member"})");
  EXPECT_EQ(text(ss::load_session()), R"({"via": "member"})");

  // Asking for the store may itself throw. The session functions must turn that into "no store"
  // and an empty load, not let it reach the caller.
  class BrokenFacility final : public Facility {
   public:
    std::shared_ptr<Store> current_store() override { throw pc::VaultError("cannot ask"); }
  };
  ss::use_facility(std::make_shared<BrokenFacility>());
  EXPECT_EQ(ss::internal::_secure_backend(), nullptr);
  EXPECT_EQ(text(ss::load_session()), "nothing");
  // This test has no fixture to reset the global facility, so it does so itself.
  ss::use_facility(nullptr);
}

}  // namespace

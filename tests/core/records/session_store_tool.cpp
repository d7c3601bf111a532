// Runs session vault operations in a process of its own, so that a test can give it
// a different session bus (libsecret and GDBus keep their connection for the life
// of a process). Each argument is one operation, run in order:
//   store        prints "none" or the kind number of the store that would be used
//   load         prints the loaded session in one-line form, or "nothing"
//   save:<json>  saves the session
//   clear        clears the session
//   await:<path> waits until a file exists at <path> (the test's signal to go on)
//   time         from here on, prints "took <milliseconds>" after each operation
//   pending-at-exit  (first operation only) leaves a save queued behind a vault
//                call that has not answered when main returns, answers it once
//                exit() has destroyed the program's statics, and prints what
//                reached the store then (see leave_save_pending)
// Exits 0 when every operation returned, 1 when one threw.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json_text.h"
#include "core/records/session_store.h"
#include "testing/platform/credentials/fixed_facility.h"
#include "support/wait.h"

namespace {

namespace ss = core::session_store;
using namespace std::chrono_literals;

// A store whose calls wait until its gate opens, as a vault that has stopped
// answering; it notes the secret written. Never destroyed, so that it still
// answers while the process ends.
class HeldStore final : public platform::credentials::Store {
 public:
  platform::credentials::StoreKind kind() const override {
    return platform::credentials::StoreKind::kSecretServiceLibsecret;
  }
  std::optional<std::string> get_secret(std::string_view, std::string_view) override {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return open_; });
    return std::nullopt;
  }
  void set_secret(std::string_view, std::string_view, std::string_view secret) override {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return open_; });
    written_ = secret;
    changed_.notify_all();
  }
  void delete_secret(std::string_view, std::string_view) override {}

  void open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // The secret written, once one is (or nothing after `wait`).
  std::optional<std::string> written(std::chrono::seconds wait) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, wait, [&] { return written_.has_value(); });
    return written_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  std::optional<std::string> written_;
};

std::shared_ptr<HeldStore>* g_held = nullptr;  // never destroyed

// Runs after main has returned, once exit() has destroyed every static made after
// it was registered: the vault answers now, and the save queued behind the
// unanswered call must still reach the store it was asked for.
void answer_at_exit() {
  (*g_held)->open();
  const std::optional<std::string> written = (*g_held)->written(10s);
  std::printf("%s\n", written ? ("the pending save reached its store: " + *written).c_str()
                               : "the pending save never reached its store");
  std::fflush(stdout);
}

// Before any static of the vault is made: registers answer_at_exit, makes the
// system facility (a static that exit() destroys before answer_at_exit runs),
// then leaves a read unanswered at a held store and a save queued behind it, and
// goes back to the system facility, as main would return.
void leave_save_pending() {
  std::atexit(answer_at_exit);
  ss::internal::_secure_backend();
  g_held = new std::shared_ptr<HeldStore>(std::make_shared<HeldStore>());
  ss::use_facility(std::make_shared<platform::credentials::FixedFacility>(*g_held));
  const std::optional<ss::Json> session = ss::load_session();
  std::cout << (session ? core::json_text::to_line(*session) : "nothing") << std::endl;
  ss::save_session(ss::Json{{"pending", true}});
  ss::use_facility(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  bool timed = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string op = argv[i];
      const auto start = Clock::now();
      if (op == "pending-at-exit" && i == 1) {
        leave_save_pending();
      } else if (op == "store") {
        const auto store = ss::internal::_secure_backend();
        std::cout << (store ? std::to_string(static_cast<int>(store->kind())) : "none") << std::endl;
      } else if (op == "load") {
        const auto session = ss::load_session();
        std::cout << (session ? core::json_text::to_line(*session) : "nothing") << std::endl;
      } else if (op.rfind("save:", 0) == 0) {
        ss::save_session(core::json_text::parse(op.substr(5)));
      } else if (op == "clear") {
        ss::clear_session();
      } else if (op.rfind("await:", 0) == 0) {
        const std::string file = op.substr(6);
        if (!korvo_test::wait_until([&] { return std::filesystem::exists(file); }, std::chrono::seconds(120))) {
          std::cerr << "await: " << file << " never appeared" << std::endl;
          return 2;
        }
        continue;
      } else if (op == "time") {
        timed = true;
        continue;
      } else {
        std::cerr << "unknown operation " << op << "\n";
        return 2;
      }
      if (timed)
        std::cout << "took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                  << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Runs session vault operations in a process of its own, so that a test can give it
// a different session bus (libsecret and GDBus keep their connection for the life
// of a process). Each argument is one operation, run in order:
//   store        prints "none" or the kind number of the store that would be used
//   load         prints the loaded session in one-line form, or "nothing"
//   save:<json>  saves the session
//   clear        clears the session
//   await:<path> waits until a file exists at <path> (the test's signal to go on)
//   time         from here on, prints "took <milliseconds>" after each operation
// Exits 0 when every operation returned, 1 when one threw.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/json_text.h"
#include "core/records/session_store.h"

int main(int argc, char** argv) {
  namespace ss = core::session_store;
  using Clock = std::chrono::steady_clock;
  bool timed = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string op = argv[i];
      const auto start = Clock::now();
      if (op == "store") {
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
        while (!std::filesystem::exists(op.substr(6))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

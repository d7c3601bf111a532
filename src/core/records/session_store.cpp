#include "core/records/session_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/shell/diag_log.h"
#include "core/shell/paths.h"
#include "core/shell/fileio.h"
#include "core/records/record_files.h"

#ifndef KORVO_VAULT_SERVICE
#error "KORVO_VAULT_SERVICE must name the credential vault's service (a build setting)"
#endif

namespace core::session_store {

const std::string_view SERVICE = KORVO_VAULT_SERVICE;

namespace {

using platform::credentials::Facility;
using platform::credentials::Store;
using platform::credentials::StoreKind;
using Clock = std::chrono::steady_clock;

std::atomic<std::shared_ptr<platform::credentials::Facility>> g_facility{nullptr};

// The facility in force now; none when it cannot be had (then no store is either).
// Asked on the caller's thread: the vault's thread only uses the copy its job
// holds (see VaultWorker).
std::shared_ptr<Facility> facility() noexcept {
  try {
    if (auto f = g_facility.load()) return f;
    return platform::credentials::system_facility();
  } catch (...) {
    return nullptr;
  }
}

// `_secure_backend` with the facility given: its acceptable store, or none.
std::shared_ptr<Store> secure_backend_of(const std::shared_ptr<Facility>& from) noexcept {
  try {
    return from ? internal::choose_secure(from->current_store()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

bool acceptable(const std::shared_ptr<Store>& store) {
  return store && std::find(internal::SECURE_BACKENDS.begin(), internal::SECURE_BACKENDS.end(), store->kind()) !=
                      internal::SECURE_BACKENDS.end();
}

// Whether something is at `path` with links followed: a dangling link or any
// error counts as nothing there.
bool file_present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

bool is_link(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ignored));
}

// Whether a vault call only reads (and is worth nothing once its caller has
// gone on without it) or changes the entry.
enum class Access { kRead, kWrite };

// The vault's own thread. A vault call can block with no time-out of its own
// (a session bus that takes the connection but never answers its handshake), so
// every call runs here while its caller waits at most until its deadline.
//
// Calls run one at a time, in the order they were asked for, so that the vault
// always ends with the page's latest request: a write whose caller went on
// without it is still carried out when the vault answers (a sign-out after a
// save that hung must not let that save land afterwards), unless a later write
// replaces it before it starts; a read whose caller went on is skipped. A call
// that never returns holds this thread for good: later calls then wait their
// own deadline and go on without the vault, and the process ends without
// waiting for the thread (it and its queue are never destroyed).
//
// So the thread can still be at work while the process ends, after exit() has
// destroyed the program's static objects: a job owns everything it uses (the
// facility its caller chose, the texts it writes), and the thread touches
// nothing of the process but its own never-destroyed state.
class VaultWorker {
 public:
  // Runs `work` on the vault's thread; true when it ran to its end before
  // `deadline`. Throws std::system_error when the thread cannot be started.
  bool run(Access access, std::function<void()> work, Clock::time_point deadline) {
    auto job = std::make_shared<Job>(Job{access, std::move(work)});
    std::unique_lock<std::mutex> hold(lock_);
    if (!started_) {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    }
    if (access == Access::kWrite)
      for (const auto& queued : queue_)
        if (queued->access == Access::kWrite) queued->replaced = true;
    queue_.push_back(job);
    changed_.notify_all();
    if (changed_.wait_until(hold, deadline, [&] { return job->finished; })) return job->ran;
    job->abandoned = true;
    return false;
  }

 private:
  struct Job {
    Access access;
    std::function<void()> work;
    bool abandoned = false;  // its caller went on without it
    bool replaced = false;   // a later write came before it started
    bool finished = false;   // ran, or was skipped
    bool ran = false;
  };

  void serve() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
        if (job->replaced || (job->abandoned && job->access == Access::kRead)) {
          job->finished = true;
          changed_.notify_all();
          continue;
        }
      }
      job->work();
      std::lock_guard<std::mutex> hold(lock_);
      job->ran = job->finished = true;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool started_ = false;
};

VaultWorker& vault_worker() {
  static VaultWorker& worker = *new VaultWorker;
  return worker;
}

// What `work` answers when the vault's thread runs it to its end before
// `deadline`; none otherwise. `work` must not throw.
template <typename Result>
std::optional<Result> in_time(Access access, std::function<Result()> work, Clock::time_point deadline) {
  auto result = std::make_shared<std::optional<Result>>();
  try {
    if (vault_worker().run(access, [work = std::move(work), result] { *result = work(); }, deadline))
      return std::move(*result);
  } catch (const std::system_error&) {
    // No thread for the vault: as if it did not answer.
  }
  return std::nullopt;
}

void log_no_answer(std::string_view operation) {
  core::diag_log::write_tagged(
      LOG_TAG, "credential vault did not answer within " + std::to_string(VAULT_ANSWER_WAIT.count()) + " s; " +
                   std::string(operation) + " went on without it");
}

// Writes `secret` as the entry's secret into `store`, or, when none is given,
// into the store of `from` that is acceptable when the write runs. True when it
// was written, false when there is no such store or it refused; none when the
// vault did not answer in time.
std::optional<bool> write_secret(std::shared_ptr<Store> store, std::shared_ptr<Facility> from, std::string secret,
                                 Clock::time_point deadline) {
  return in_time<bool>(
      Access::kWrite,
      [store = std::move(store), from = std::move(from), secret = std::move(secret)] {
        try {
          const std::shared_ptr<Store> target = store ? store : secure_backend_of(from);
          if (!target) return false;
          target->set_secret(SERVICE, ACCOUNT, secret);
          return true;
        } catch (...) {
          return false;
        }
      },
      deadline);
}

// Moves the legacy file's session into `store`; the caller deletes the file.
std::optional<Json> migrate_legacy(const std::shared_ptr<Store>& store, const std::filesystem::path& legacy,
                                   Clock::time_point deadline) {
  try {
    if (is_link(legacy)) return std::nullopt;  // never read a link's target
    // Links are refused again at the open, should one appear in between.
    const std::string text =
        core::fileio::read_all(legacy, core::fileio::Links::kRefuse);
    std::optional<Json> session = internal::_decode(text);
    if (!session) return std::nullopt;
    const std::optional<bool> written =
        write_secret(store, nullptr, core::record_files::to_line(*session), deadline);
    if (!written) log_no_answer("load_session");
    if (!written.value_or(false)) return std::nullopt;
    return session;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

namespace internal {

std::shared_ptr<Store> choose_secure(const std::shared_ptr<Store>& current) {
  if (!current) return nullptr;
  if (current->kind() == StoreKind::kChain) {
    for (const auto& member : current->chain_members())
      if (acceptable(member)) return member;
    return nullptr;
  }
  return acceptable(current) ? current : nullptr;
}

std::shared_ptr<Store> _secure_backend() { return secure_backend_of(facility()); }

std::optional<Json> _decode(std::string_view raw) {
  try {
    Json value = core::record_files::parse(raw);
    if (value.is_object()) return value;
  } catch (const core::json_text::ParseError&) {
  }
  return std::nullopt;
}

std::filesystem::path _legacy_path() { return core::paths::data_dir() / "session.json"; }

void _delete_legacy() {
  const std::filesystem::path legacy = _legacy_path();
  try {
    core::record_files::remove_file(legacy);
  } catch (const std::system_error&) {
    // Tried again by the next operation.
  }
}

}  // namespace internal

void use_facility(std::shared_ptr<platform::credentials::Facility> f) { g_facility.store(std::move(f)); }

std::optional<Json> load_session() {
  const auto deadline = Clock::now() + VAULT_ANSWER_WAIT;
  const std::filesystem::path legacy = internal::_legacy_path();
  struct Read {
    std::shared_ptr<Store> store;  // none: no acceptable store
    bool failed = false;
    std::optional<std::string> secret;
  };
  const std::optional<Read> read = in_time<Read>(
      Access::kRead,
      [from = facility()] {
        Read r;
        r.store = secure_backend_of(from);
        if (!r.store) return r;
        try {
          r.secret = r.store->get_secret(SERVICE, ACCOUNT);
        } catch (...) {
          r.failed = true;
        }
        return r;
      },
      deadline);
  if (!read) log_no_answer("load_session");
  if (!read || !read->store || read->failed) {
    internal::_delete_legacy();
    return std::nullopt;
  }
  if (read->secret) {
    internal::_delete_legacy();
    return internal::_decode(*read->secret);
  }
  if (!file_present(legacy)) return std::nullopt;

  std::optional<Json> session = migrate_legacy(read->store, legacy, deadline);
  internal::_delete_legacy();
  return session;
}

void save_session(const Json& session) {
  const auto deadline = Clock::now() + VAULT_ANSWER_WAIT;
  internal::_legacy_path();  // a data folder that cannot be located fails the call before anything is done
  try {
    if (!write_secret(nullptr, facility(), core::record_files::to_line(session), deadline))
      log_no_answer("save_session");
  } catch (...) {
  }
  internal::_delete_legacy();
}

void clear_session() {
  const auto deadline = Clock::now() + VAULT_ANSWER_WAIT;
  internal::_legacy_path();
  const std::optional<bool> answered = in_time<bool>(
      Access::kWrite,
      [from = facility()] {
        try {
          if (const std::shared_ptr<Store> store = secure_backend_of(from))
            store->delete_secret(SERVICE, ACCOUNT);
        } catch (...) {
          // Nothing to delete is no failure either.
        }
        return true;
      },
      deadline);
  if (!answered) log_no_answer("clear_session");
  internal::_delete_legacy();
}

}  // namespace core::session_store

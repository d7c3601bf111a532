/*
 * Builds the table of methods that page script may call and forwards each call to the module that
 * does the work. A call enters through the wrapper made in the constructor, which turns the
 * positional JSON arguments into C++ values and runs the member function of the same name; its
 * result, or null, goes back to the page. Calls succeed only once set-up has run, although the
 * object may be built earlier. The one piece of state kept here is the cancel flag, which
 * start_upload_batch clears, cancel_upload sets and upload_file_bytes hands to the transfer.
 */
#include "core/bridge/api.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/records/deletion_pending.h"
#include "core/shell/device.h"
#include "core/records/event_log.h"
#include "core/records/history.h"
#include "base/json_text.h"
#include "core/bridge/network_log.h"
#include "core/records/session_store.h"
#include "core/bridge/setup.h"
#include "core/storage/drives.h"
#include "core/storage/footage.h"
#include "core/storage/s3_upload.h"
#include "platform/system/system.h"

namespace core::api {
namespace {

namespace drives = core::storage::drives;
namespace footage = core::storage::footage;
namespace s3 = core::storage::s3_upload;
using Args = platform::webview::BridgeObject::Args;
using Param = platform::webview::BridgeObject::Param;

// The pause between the two samples of get_network_speed, and its reciprocal.
constexpr std::chrono::milliseconds SPEED_SAMPLE_PAUSE{500};
// Must change together with the pause: with the samples half a second apart, a difference of 1,000
// bytes means 2,000 bytes per second.
constexpr std::int64_t SPEED_SAMPLE_FACTOR = 2;

// Being [[noreturn]], it lets `text` and `number` convert right after the check without an else
// branch. The message describes the value by its type only, so the contents of a path or a
// presigned URL do not end up in the error.
[[noreturn]] void wrong_type(std::string_view method, std::string_view param, const char* wanted,
                             const Json& value) {
  throw std::invalid_argument(std::string(method) + "() argument " + std::string(param) + " must be " + wanted +
                              ", not " + core::json_text::type_name(value));
}

// A text parameter: a JSON string, its bytes as they arrived.
std::string text(const Args& args, std::size_t i, std::string_view method, std::string_view param) {
  // `i` is the position in the parameter list registered for the method in the constructor, so
  // reordering such a list means changing these indexes as well.
  if (!args[i].is_string()) wrong_type(method, param, "text", args[i]);
  return args[i].get<std::string>();
}

// The type is checked before converting, so the JSON string "60" is refused rather than parsed
// into a number.
double number(const Args& args, std::size_t i, std::string_view method, std::string_view param) {
  if (!core::json_text::is_number(args[i])) wrong_type(method, param, "a number", args[i]);
  return core::json_text::to_double(args[i]);
}

}  // namespace

namespace internal {

// The caller supplies `pause`, but the rate calculation assumes that it lasts half a second: a
// pause of any other length gives wrong rates. An exception thrown by `pause` is caught here too
// and answers zeros.
Json network_speed(const platform::system::System& sys, const std::function<void()>& pause) {
  try {
    const platform::system::NetTotals first = sys.network_totals();
    pause();
    const platform::system::NetTotals second = sys.network_totals();
    // Two's-complement differences: a counter that shrank gives a negative rate.
    const auto rate = [](std::uint64_t before, std::uint64_t after) {
      // The subtraction is unsigned and wraps, and the cast brings the sign back: from 1,000 to
      // 400 the difference is 2^64 - 600, which becomes -600 and then -1,200 bytes per second.
      return static_cast<std::int64_t>(after - before) * SPEED_SAMPLE_FACTOR;
    };
    Json sample = Json::object();
    sample["upload"] = rate(first.bytes_sent, second.bytes_sent);
    sample["download"] = rate(first.bytes_received, second.bytes_received);
    return sample;
  } catch (...) {
    // The page cannot tell this answer from an idle network, because a good sample without traffic
    // holds the same two zeros.
    return Json{{"upload", 0}, {"download", 0}};
  }
}

std::string diag_text(const Json& msg) {
  // Text has to be handled first: serialising it as JSON would put quotes around it and escape
  // characters inside it.
  if (msg.is_string()) return msg.get<std::string>();
  return core::json_text::to_line(msg, core::json_text::InvalidUtf8::kByteEscapes);
}

}  // namespace internal

// The wrappers capture a plain `this`. The table that holds them belongs to this same object, so a
// shared pointer in them would keep the object alive for ever; shared_from_this would also throw
// here, since no shared_ptr owns the object during construction.
Api::Api() {
  // Every entry checks that start-up has set the modules up, then converts the
  // page's arguments and forwards. Defaults are the page-side ones of each method.
  const auto add = [this](std::string name, std::vector<Param> params, Callable call) {
    // `name` is copied into the wrapper instead of moved, because it is used twice in this call
    // and C++ does not fix the order in which arguments are evaluated.
    add_method(name, std::move(params), [name, call = std::move(call)](const Args& args) {
      // Checked on every call and not once at construction, so the object can exist before
      // start-up has finished. Since it runs before the arguments are converted, an early call
      // with a wrong argument reports the missing set-up, not the argument.
      core::setup::require_modules(name + "()");
      return call(args);
    });
  };
  // Adapts a method without a result to the table, whose entries must return Json; a
  // default-constructed Json is null.
  const auto nothing = [](auto&& run) {
    return [run = std::forward<decltype(run)>(run)](const Args& args) {
      run(args);
      return Json();
    };
  };

  add("get_upload_history", {}, [this](const Args&) { return get_upload_history(); });
  add("clear_upload_history", {}, nothing([this](const Args&) { clear_upload_history(); }));
  add("record_upload", {{"record", {}}}, nothing([this](const Args& a) { record_upload(a[0]); }));
  add("record_event", {{"event", {}}}, nothing([this](const Args& a) { record_event(a[0]); }));
  add("get_session", {}, [this](const Args&) { return get_session(); });
  add("save_session", {{"session", {}}}, nothing([this](const Args& a) { save_session(a[0]); }));
  add("clear_session", {}, nothing([this](const Args&) { clear_session(); }));
  add("get_deletion_pending", {}, [this](const Args&) { return get_deletion_pending(); });
  add("set_deletion_pending", {{"username", {}}}, nothing([this](const Args& a) { set_deletion_pending(a[0]); }));
  add("clear_deletion_pending", {}, nothing([this](const Args&) { clear_deletion_pending(); }));

  add("get_drives", {}, [this](const Args&) { return get_drives(); });
  add("list_files", {{"path", {}}},
      [this](const Args& a) { return list_files(text(a, 0, "list_files", "path")); });
  add("list_all_files", {{"path", {}}},
      [this](const Args& a) { return list_all_files(text(a, 0, "list_all_files", "path")); });
  add("is_drive_readable", {{"path", {}}},
      [this](const Args& a) { return Json(is_drive_readable(text(a, 0, "is_drive_readable", "path"))); });
  add("check_tesla_structure", {{"path", {}}},
      [this](const Args& a) { return check_tesla_structure(text(a, 0, "check_tesla_structure", "path")); });
  add("scan_footage", {{"path", {}}},
      [this](const Args& a) { return scan_footage(text(a, 0, "scan_footage", "path")); });
  // Both arguments go on as raw JSON, with no check here. The explicit Json(nullptr) is a real
  // default, so a page that omits `thresholds` passes null, whereas `{}` marks a parameter without
  // a default.
  add("prepare_upload_set", {{"minutes", {}}, {"thresholds", Json(nullptr)}},
      [this](const Args& a) { return prepare_upload_set(a[0], a[1]); });

  add("get_network_speed", {}, [this](const Args&) { return get_network_speed(); });
  add("get_device_mac", {}, [this](const Args&) { return Json(get_device_mac()); });
  add("get_cpu_core_count", {}, [this](const Args&) { return Json(get_cpu_core_count()); });

  add("start_upload_batch", {}, nothing([this](const Args&) { start_upload_batch(); }));
  add("cancel_upload", {}, nothing([this](const Args&) { cancel_upload(); }));
  // The default of 60 stands here for page calls and again in the class declaration for C++
  // callers, so both must change together. If several arguments have the wrong type, which one is
  // reported is not fixed, because C++ leaves their evaluation order open.
  add("upload_file_bytes", {{"path", {}}, {"presigned_url", {}}, {"cpu_limit", Json(60)}}, [this](const Args& a) {
    return upload_file_bytes(text(a, 0, "upload_file_bytes", "path"),
                             text(a, 1, "upload_file_bytes", "presigned_url"),
                             number(a, 2, "upload_file_bytes", "cpu_limit"));
  });

  // The timeout does not go through `number`: the JSON value is handed on as it came, and
  // TimeoutSeconds and the sign-in module settle what it may be.
  add("open_google_signin", {{"url", {}}, {"timeout", Json(180)}}, [this](const Args& a) {
    return open_google_signin(text(a, 0, "open_google_signin", "url"), a[1]);
  });
  add("open_apple_signin", {{"url", {}}, {"timeout", Json(180)}}, [this](const Args& a) {
    return open_apple_signin(text(a, 0, "open_apple_signin", "url"), a[1]);
  });
  add("wait_for_reset_password_callback", {{"timeout", Json(600)}},
      [this](const Args& a) { return wait_for_reset_password_callback(a[0]); });

  add("log_diag", {{"msg", {}}}, nothing([this](const Args& a) { log_diag(a[0]); }));
  add("log_backend_call", {{"entry", {}}}, nothing([this](const Args& a) { log_backend_call(a[0]); }));
  add("get_network_log", {}, [this](const Args&) { return get_network_log(); });
  add("clear_network_log", {}, nothing([this](const Args&) { clear_network_log(); }));
  add("open_network_log_window", {}, nothing([this](const Args&) { open_network_log_window(); }));
}

Json Api::get_upload_history() { return core::history::load_history(); }
void Api::clear_upload_history() { core::history::clear_history(); }
void Api::record_upload(const Json& record) { core::history::record_upload(record); }
void Api::record_event(const Json& event) { core::event_log::record(event); }
Json Api::get_session() { return core::session_store::load_session().value_or(Json(nullptr)); }
void Api::save_session(const Json& session) { core::session_store::save_session(session); }
void Api::clear_session() { core::session_store::clear_session(); }
Json Api::get_deletion_pending() { return core::deletion_pending::get_deletion_pending(); }
void Api::set_deletion_pending(const Json& username) { core::deletion_pending::set_deletion_pending(username); }
void Api::clear_deletion_pending() { core::deletion_pending::clear_deletion_pending(); }

Json Api::get_drives() { return drives::get_drives(); }
// Because the roots are detected on each call, a path from an earlier listing is no longer covered
// once its drive has been unplugged.
Json Api::list_files(std::string_view path) { return drives::list_files(path, drives::external_roots()); }
Json Api::list_all_files(std::string_view path) { return drives::list_all_files(path, drives::external_roots()); }
bool Api::is_drive_readable(std::string_view path) {
  return drives::is_drive_readable(path, drives::external_roots());
}
Json Api::check_tesla_structure(std::string_view path) {
  return drives::check_tesla_structure(path, drives::external_roots());
}
Json Api::scan_footage(std::string_view path) { return footage::scan_footage(path, drives::external_roots()); }
Json Api::prepare_upload_set(const Json& minutes, const Json& thresholds) {
  // The staging folder is left to its default: the one fixed at set-up.
  return footage::prepare_upload_set(minutes, drives::external_roots(), std::nullopt, thresholds);
}

Json Api::get_network_speed() {
  return internal::network_speed(platform::system::host(), [] { std::this_thread::sleep_for(SPEED_SAMPLE_PAUSE); });
}
std::string Api::get_device_mac() { return core::device::device_mac(); }
int Api::get_cpu_core_count() { return platform::system::cpu_core_count(); }

// Call this before the first upload of a batch, not during one: all uploads share the flag, so
// clearing it also withdraws a cancel that a running upload has not yet noticed.
void Api::start_upload_batch() { _cancel_upload.clear(); }
void Api::cancel_upload() { _cancel_upload.set(); }
Json Api::upload_file_bytes(std::string_view path, const std::string& presigned_url, double cpu_limit) {
  drives::Roots roots = drives::external_roots();
  // prepare_upload_set writes its results to the staging folder, which need not lie on an external
  // drive; without this root those files could not be uploaded.
  roots.push_back(footage::STAGING_DIR());
  return s3::upload_file(path, presigned_url, _cancel_upload, cpu_limit, roots);
}

Json Api::open_google_signin(const std::string& url, oauth_bridge::TimeoutSeconds timeout) {
  return oauth_bridge::open_google_signin(url, timeout);
}
Json Api::open_apple_signin(const std::string& url, oauth_bridge::TimeoutSeconds timeout) {
  return oauth_bridge::open_apple_signin(url, timeout);
}
Json Api::wait_for_reset_password_callback(oauth_bridge::TimeoutSeconds timeout) {
  return oauth_bridge::wait_for_reset_password_callback(timeout);
}

void Api::log_diag(const Json& msg) { oauth_bridge::_log("[frontend] " + internal::diag_text(msg)); }
void Api::log_backend_call(const Json& entry) { core::network_log::record(entry); }
Json Api::get_network_log() { return core::network_log::get_log(); }
void Api::clear_network_log() { core::network_log::clear(); }
// Passes a shared owner instead of `this`, so the object outlives the main window's hold on it for
// as long as the log window needs it.
void Api::open_network_log_window() { core::network_log::open_window(shared_from_this()); }

}  // namespace core::api

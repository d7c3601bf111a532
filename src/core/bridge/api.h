// The script bridge: the one object whose methods the page calls, and the page's
// only way into this process.
//
// The page does its backend work itself; it comes here for what needs the local
// machine: drives and their files, footage scans, upload sets, uploads, network
// and processor facts, the MAC address, its local records (upload history, event
// log, pending-deletion flag, session), its own diagnostic lines, the network log
// and its window, and the browser sign-in and password-reset waits. Every method
// forwards to one operation of another module, works on the cancel flag, or (one
// method) takes its own network-speed sample. Nothing is cached between calls.
//
// How the C++ form maps to the page. The page reaches exactly the 31 public
// methods below, under their own names, with positional arguments and the
// defaults shown (window.dovrel.api.<name>(...), see platform/webview/webview.h).
// C++ has no reflection, so the constructor lists them in the web-view host's
// method table: Api is a platform::webview::BridgeObject, its only base class,
// which holds that table and no data of the Api's own. Its one member is the
// cancel flag. Through the table:
//   - the page's JSON values arrive unchanged; a text parameter (a path, a URL)
//     must be a JSON string and a number parameter a JSON number, anything else
//     fails the call with std::invalid_argument naming the method and parameter;
//   - a method that returns nothing answers the page with null;
//   - every exception reaches the page as a failed call {message, name, stack};
//   - every call fails with core::setup::ModulesNotSetUp until start-up has run
//     core::setup::set_up_modules().
//
// Allowed roots. Every method that takes a path detects the drives afresh
// (core::storage::drives::external_roots) and hands their mount points to the
// storage operation, which resolves and checks the path; upload_file_bytes adds
// the staging folder as the last root. When the detection fails, the call fails.
//
// Thread-safety: every method may run on any number of bridge threads at once
// (the main window's and the network-log window's). The Api takes no lock: the
// cancel flag is safe from any thread, and the record stores, the network log
// and the callback slots keep their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/event.h"
#include "core/signin/oauth_bridge.h"
#include "platform/system/system.h"
#include "platform/webview/webview.h"

namespace core::api {

using Json = platform::webview::Json;

class Api : public platform::webview::BridgeObject, public std::enable_shared_from_this<Api> {
 public:
  // The cancel flag starts clear. Fills the method table; the object is then
  // handed to the main window as its bridge object.
  Api();

  // ---- Records and session
  // 1. The stored upload history (core::history::load_history).
  Json get_upload_history();
  // 2. Deletes the history file.
  void clear_upload_history();
  // 3. Appends `record` unchanged to the history.
  void record_upload(const Json& record);
  // 4. Appends `event` as one line of the event log (a non-object writes nothing).
  void record_event(const Json& event);
  // 5. The stored session object, or null.
  Json get_session();
  // 6. Stores `session` in the credential vault.
  void save_session(const Json& session);
  // 7. Removes the session.
  void clear_session();
  // 8. {"username": ...} or null.
  Json get_deletion_pending();
  // 9. Stores the flag holding `username`, unchecked.
  void set_deletion_pending(const Json& username);
  // 10. Deletes the flag.
  void clear_deletion_pending();

  // ---- Drives and footage (paths checked against the drives' roots)
  // 11. DriveRecords of the external drives mounted now.
  Json get_drives();
  // 12. FileItems of one folder.
  Json list_files(std::string_view path);
  // 13. FileItems of every regular file below the folder.
  Json list_all_files(std::string_view path);
  // 14. Whether the folder is admitted and can be listed.
  bool is_drive_readable(std::string_view path);
  // 15. StructureCheckResult of the folder.
  Json check_tesla_structure(std::string_view path);
  // 16. ScanResult of the drive's first RecentClips folder.
  Json scan_footage(std::string_view path);
  // 17. UploadSetResult for the page's minutes, written to the staging folder;
  // `thresholds` null (the default), an empty object or a missing key takes the
  // storage default. Throws when a staging file cannot be written.
  Json prepare_upload_set(const Json& minutes, const Json& thresholds = nullptr);

  // ---- Machine facts
  // 18. {"upload": <bytes per second>, "download": <bytes per second>} over a
  // 0.5 s pause (see internal::network_speed); {0, 0} on any error. Blocks 0.5 s.
  Json get_network_speed();
  // 19. This machine's MAC address ("" when there is none).
  std::string get_device_mac();
  // 20. Physical cores, else logical processors, else 4.
  int get_cpu_core_count();

  // ---- Uploads
  // 21. Clears the cancel flag before a batch.
  void start_upload_batch();
  // 22. Sets the cancel flag: uploads under way stop at their next check and later
  // ones answer "cancelled" until start_upload_batch.
  void cancel_upload();
  // 23. UploadResult of one PUT of `path` (on a drive or in the staging folder) to
  // `presigned_url`, waiting while the processor load exceeds `cpu_limit` percent.
  Json upload_file_bytes(std::string_view path, const std::string& presigned_url, double cpu_limit = 60);

  // ---- Sign-in (each blocks only its own thread)
  // 24. Opens Google sign-in in the browser and waits up to `timeout` seconds.
  Json open_google_signin(const std::string& url, oauth_bridge::TimeoutSeconds timeout = 180);
  // 25. The same for Apple.
  Json open_apple_signin(const std::string& url, oauth_bridge::TimeoutSeconds timeout = 180);
  // 26. Waits up to `timeout` seconds for a password-reset link (0 looks once).
  Json wait_for_reset_password_callback(oauth_bridge::TimeoutSeconds timeout = 600);

  // ---- Diagnostics and the network log
  // 27. Writes "[frontend] " and `msg` through the sign-in callbacks' tagged
  // writer (redacted, "[oauth_bridge] " first). A `msg` that is not text is
  // written as its one-line JSON text, as the record files write JSON: 5, true,
  // null, {"a": 1}, ["x"]. Never fails because of the file.
  void log_diag(const Json& msg);
  // 28. Records `entry` in the network log. Throws std::invalid_argument when it
  // is not a JSON object.
  void log_backend_call(const Json& entry);
  // 29. The network log, oldest first.
  Json get_network_log();
  // 30. Empties the network log.
  void clear_network_log();
  // 31. Shows the network-log window, or opens it with this very object as its
  // bridge object, so both pages share the methods and the cancel flag. The
  // object must be owned by a std::shared_ptr (std::bad_weak_ptr otherwise).
  void open_network_log_window();

  // The upload cancel flag: cleared by start_upload_batch, set by cancel_upload,
  // read by every upload this object starts. Its name keeps it from page script.
  core::Event _cancel_upload;
};

namespace internal {

// The sample of get_network_speed on `sys`: reads the totals, calls `pause`
// (0.5 s), reads again, and answers the differences times 2, unclamped (a total
// that shrank gives a negative value). Any error answers {0, 0} at once: a
// failed first reading never pauses.
Json network_speed(const platform::system::System& sys, const std::function<void()>& pause);

// The text log_diag hands on for `msg`.
std::string diag_text(const Json& msg);

}  // namespace internal
}  // namespace core::api

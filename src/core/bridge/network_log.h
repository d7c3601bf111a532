// The network log: an in-memory record of the backend calls the page made, and
// the window that shows it.
//
// The page makes every backend call itself and reports each one afterwards
// (Api::log_backend_call). A second window has a script context of its own, so
// this process is the only place where the main page and the log window can
// share the record. Nothing is written to disk: the log ends with the process.
//
// An entry is the page's JSON object with `loggedAt` (seconds since the Unix
// epoch, a floating-point number with the system clock's fractions) set at
// recording. The window shows `method`, `url`, `status`, `durationMs` and
// `error`; nothing is required or checked. The newest MAX_ENTRIES are kept,
// oldest first.
//
// The window (internal::WINDOW_HTML, one self-contained page) shows the entries
// newest first and fetches them through the bridge (get_network_log) as soon as
// the bridge is ready and every 700 ms afterwards; its "Clear" button calls
// clear_network_log. See internal::WINDOW_HTML for every rule of the page.
//
// Thread-safety: `record`, `get_log` and `clear` may run on any number of
// threads at once; each holds the list's mutex for its whole run and takes no
// other lock while holding it. `open_window` calls are serialised by a lock of
// their own, so two calls at the same moment make one window; the remembered
// window has a small lock of its own, which the closed handler takes too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/webview/webview.h"

namespace core::network_log {

using Json = nlohmann::ordered_json;

// Stores a copy of `entry` with `loggedAt` set to now as the newest entry: the
// entry's members in their order, `loggedAt` in the place of an own `loggedAt`
// member or else last, stamped while the list is locked so that the stamps run
// in list order. Keeps only the newest internal::MAX_ENTRIES. The caller's
// object is not changed. Throws std::invalid_argument, storing nothing, when
// `entry` is not a JSON object, and core::json_text::UnwritableValue (an
// invalid_argument), storing nothing, when it is nested too deeply to be written
// inside the list that `get_log` returns (more than json_text::MAX_DEPTH - 1
// levels).
void record(const Json& entry);

// A copy of the entries, oldest first. Never fails.
Json get_log();

// Empties the log. Never fails.
void clear();

// Shows the log window when one is open, else opens a new one ("KORVO Desktop —
// Network Log", 760 x 440, the host's other defaults) on internal::WINDOW_HTML
// with `js_api` as its bridge object, remembers it and forgets it again when it
// closes. A remembered window that cannot be shown (gone, or never shown within
// the host's wait) is forgotten and replaced. Errors of the host while creating
// the window reach the caller, and no window is remembered then. May block up to
// the host's wait (20 s) while a remembered window is being shown.
void open_window(std::shared_ptr<platform::webview::BridgeObject> js_api);

// The closed handler of every window that open_window creates: forgets the
// remembered window when it is the one that closed (`closed_window_id`, its
// Window::id()). A window that closed long ago never forgets a newer one.
void _on_closed(std::uint64_t closed_window_id);

namespace internal {

// The number of newest entries kept.
inline constexpr std::size_t MAX_ENTRIES = 300;

// The window's title and size.
inline constexpr std::string_view WINDOW_TITLE = "KORVO Desktop \u2014 Network Log";
inline constexpr int WINDOW_WIDTH = 760;
inline constexpr int WINDOW_HEIGHT = 440;

// The complete page of the log window: markup, style sheet and script in one
// document that loads nothing else.
//
// Look: dark (background #0D1117, text #E6EDF3, borders #30363D and #21262D, the
// system's sans-serif font at 12 px, line height 1.4). A header bar stays at the
// top: the heading "Backend calls" (13 px, bold) and a small "Clear" button at
// its right. Below it a table over the full width whose header row stays in view
// under the bar; columns "Time", "Method", "Status", "ms", "URL", shown in
// capitals, small and grey (#8B949E).
//
// Rows, newest first; every value goes into its cell as plain text (markup in a
// URL shows as written):
//   Time    loggedAt as the local time of day (the engine's locale, 24-hour
//           clock), "." and the milliseconds as three digits;
//   Method  method, bold (empty when missing or empty);
//   Status  "ERR: " and the error in red (#F85149) when `error` is present and
//           not empty; else status as text (empty when missing or null), green
//           (#3FB950) from 200 to 299, red otherwise;
//   ms      durationMs rounded to a whole number, halves up (empty when missing
//           or null);
//   URL     url (empty when missing), wrapping at any character; the other
//           cells stay on one line.
// An empty log shows "No backend calls logged yet." in grey, centred under the
// header row; before the first answer the table is empty and the message hidden.
//
// Behaviour: when the host's bridge is ready (window.dovrel.ready, or the
// "dovrelready" event) the page fetches the log and redraws the whole table, then
// again every 700 ms; a failed fetch is ignored, and an answer older than one
// already drawn is dropped. "Clear" calls clear_network_log once the bridge is
// ready, without waiting for the answer; the next fetch shows the result.
extern const std::string_view WINDOW_HTML;

}  // namespace internal
}  // namespace core::network_log

/*
 * Keeps a bounded list of call records in memory and manages the one window that displays it.
 * `record` stores a stamped copy of each entry, and `get_log` takes a snapshot of pointers under
 * the lock and builds the JSON after releasing it. The window never gets a notification: its page
 * polls `get_log` through the bridge and redraws. Window handling has its own two locks, so a slow
 * window operation does not hold up recording.
 */
#include "core/bridge/network_log.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace core::network_log {
namespace {

namespace webview = platform::webview;

// Entries are never changed once stored, so a copy of the list shares them and
// get_log copies only pointers under the lock.
using Entry = std::shared_ptr<const Json>;

// Oldest at the front. Once the list is full, each new entry adds at the back and removes at the
// front, which a deque does without shifting the rest.
std::deque<Entry> _entries;
// Guards the list only; the stored entries are const and may be read without it.
std::mutex _lock;

// The window now open, or none; `_window_lock` guards only the pointer and is held
// for no more than a read or a write of it.
std::shared_ptr<webview::Window> _window;
// Where both window locks are needed, `_open_lock` is taken first; keep that order to avoid a
// deadlock. Do not hold this one while showing or creating a window, since the closed handler
// needs it.
std::mutex _window_lock;
// Serialises open_window, so that two calls at the same moment cannot each find
// no window and each create one.
std::mutex _open_lock;

// The page turns this into a time of day, so it must come from the system clock; a steady clock
// has no calendar meaning. The double keeps the fraction: 1,500 ms gives 1.5.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Returns an owning copy, so the window object stays valid for the caller even if the closed
// handler forgets it a moment later.
std::shared_ptr<webview::Window> remembered() {
  std::lock_guard lock(_window_lock);
  return _window;
}

void remember(std::shared_ptr<webview::Window> window) {
  std::lock_guard lock(_window_lock);
  _window = std::move(window);
}

}  // namespace

// Checking and copying happen before the lock is taken, so a refused entry leaves the log
// untouched and a large one does not delay other threads.
void record(const Json& entry) {
  if (!entry.is_object()) {
    throw std::invalid_argument(std::string("a network-log entry must be a JSON object, not ") +
                                core::json_text::type_name(entry));
  }
  // get_log hands the entries out inside a list: an entry must be writable one
  // level down, or every later read of the log would fail until it is pushed out.
  core::json_text::check_depth(entry, 1);
  // Still mutable at this point, because the stamp is written later; only this function can reach
  // the copy until it is stored.
  auto stamped = std::make_shared<Json>(entry);
  // Creating the member may allocate, so it is done outside the lock and only the number is
  // assigned inside. The reference stays valid because no further member is added.
  Json& logged_at = (*stamped)["loggedAt"];  // an own loggedAt keeps its place
  std::lock_guard lock(_lock);
  // Stamped under the lock, so that the times run in the order of the list.
  logged_at = now_seconds();
  // The pointer becomes a pointer to const here, which ends all changes to the entry. With 300
  // entries stored, this makes 301 and the loop below drops the oldest one.
  _entries.push_back(std::move(stamped));
  while (_entries.size() > internal::MAX_ENTRIES) _entries.pop_front();
}

Json get_log() {
  std::vector<Entry> copy;
  {
    std::lock_guard lock(_lock);
    copy.assign(_entries.begin(), _entries.end());
  }
  // Starts as an array, so an empty log answers [] and not null; the page ignores any answer that
  // is not an array.
  Json log = Json::array();
  // The full copying runs without the lock. The pointers in `copy` keep an entry alive even when
  // `clear` or `record` drops it from the list meanwhile.
  for (const Entry& entry : copy) log.push_back(*entry);
  return log;
}

// A `get_log` that has already taken its snapshot still returns the old entries, so the window may
// draw them once more before a later fetch shows the empty list.
void clear() {
  std::lock_guard lock(_lock);
  _entries.clear();
}

// `js_api` is used only when a window is created; one that is already open keeps the bridge object
// it was given then.
void open_window(std::shared_ptr<webview::BridgeObject> js_api) {
  std::lock_guard serialised(_open_lock);
  if (std::shared_ptr<webview::Window> window = remembered()) {
    try {
      window->show();
      return;
    } catch (const std::exception&) {
      // Gone, or never shown in time: a new window takes its place.
      std::lock_guard lock(_window_lock);
      // The closed handler may have cleared the pointer while `show` was waiting, so it is
      // compared before the reset. No other call can have stored a newer window, because
      // `_open_lock` is still held.
      if (_window == window) _window.reset();
    }
  }
  webview::WindowOptions options;
  options.title = std::string(internal::WINDOW_TITLE);
  options.html = std::string(internal::WINDOW_HTML);
  options.bridge = std::move(js_api);
  options.width = internal::WINDOW_WIDTH;
  options.height = internal::WINDOW_HEIGHT;
  options.min_width = 0;
  options.min_height = 0;
  std::shared_ptr<webview::Window> window = webview::create_window(std::move(options));
  // Remembered before the handler is attached: in the other order, a close arriving between the
  // two steps would find nothing to forget, and the closed window would then be stored as the open
  // one.
  remember(window);
  // Captures the id and not the window, since a handler that owned its own window could keep it
  // alive for ever.
  window->on_closed([id = window->id()] { _on_closed(id); });
}

// Comparing and forgetting share one hold of the lock, so the window cannot be replaced in
// between. The pointer may already be empty, for instance after a failed `show`.
void _on_closed(std::uint64_t closed_window_id) {
  std::lock_guard lock(_window_lock);
  if (_window && _window->id() == closed_window_id) _window.reset();
}

}  // namespace core::network_log

namespace core::network_log::internal {

// The raw string ends at the first `)HTML"`, so the page must not contain that sequence. Fetches
// are numbered to keep late answers out: if fetch 5 is drawn first, `shown` is 5 and the answer to
// fetch 4 is dropped. Only a numeric status can be green, so the string "200" shows in red. A
// falsy `error`, such as 0 or "", counts as no error. The `started` guard keeps a repeated ready
// event from setting a second timer.
const std::string_view WINDOW_HTML = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>KORVO Desktop &#8212; Network Log</title>
<style>
  html, body { margin: 0; padding: 0; }
  body {
    background: #0D1117; color: #E6EDF3;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    font-size: 12px; line-height: 1.4;
  }
  #bar {
    position: sticky; top: 0; z-index: 2; box-sizing: border-box; height: 34px;
    display: flex; align-items: center; gap: 8px; padding: 0 10px;
    background: #0D1117; border-bottom: 1px solid #30363D;
  }
  #bar h1 { flex: 1; margin: 0; font-size: 13px; font-weight: bold; }
  #clear {
    font: inherit; font-size: 11px; color: #E6EDF3; background: #21262D;
    border: 1px solid #30363D; border-radius: 4px; padding: 1px 10px; cursor: pointer;
  }
  #clear:hover { border-color: #8B949E; }
  table { width: 100%; border-collapse: collapse; }
  th {
    position: sticky; top: 34px; z-index: 1; background: #0D1117;
    color: #8B949E; font-size: 10px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.04em;
    text-align: left; white-space: nowrap; padding: 4px 8px; border-bottom: 1px solid #30363D;
  }
  td { padding: 3px 8px; border-bottom: 1px solid #21262D; white-space: nowrap; vertical-align: top; }
  td.method { font-weight: bold; }
  td.ms { text-align: right; }
  th.url, td.url { width: 100%; }
  td.url { white-space: normal; word-break: break-all; overflow-wrap: anywhere; }
  .ok { color: #3FB950; }
  .bad { color: #F85149; }
  #empty { color: #8B949E; text-align: center; padding: 24px 8px; }
  #empty[hidden] { display: none; }
</style>
</head>
<body>
<div id="bar"><h1>Backend calls</h1><button id="clear" type="button">Clear</button></div>
<table>
  <thead><tr><th>Time</th><th>Method</th><th>Status</th><th>ms</th><th class="url">URL</th></tr></thead>
  <tbody id="rows"></tbody>
</table>
<div id="empty" hidden>No backend calls logged yet.</div>
<script>
(function () {
  'use strict';
  var rows = document.getElementById('rows');
  var empty = document.getElementById('empty');
  var sent = 0;   // fetches started
  var shown = 0;  // the latest fetch whose answer is on screen

  function missing(value) { return value === undefined || value === null; }

  // Local time of day with a 24-hour clock in the engine's locale, then the
  // milliseconds (a Date holds whole milliseconds: the fraction below is dropped).
  function timeText(loggedAt) {
    if (typeof loggedAt !== 'number' || !isFinite(loggedAt)) return '';
    var when = new Date(loggedAt * 1000);
    var time = when.toLocaleTimeString(undefined,
        {hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'});
    return time + '.' + String(when.getMilliseconds()).padStart(3, '0');
  }

  function statusCell(entry) {
    if (entry.error) return {text: 'ERR: ' + String(entry.error), good: false};
    var status = entry.status;
    return {
      text: missing(status) ? '' : String(status),
      good: typeof status === 'number' && status >= 200 && status < 300
    };
  }

  // Math.round rounds halves up (12.5 to 13, -12.5 to -12).
  function msText(duration) {
    if (missing(duration)) return '';
    var rounded = Math.round(Number(duration));
    return isFinite(rounded) ? String(rounded) : '';
  }

  function cell(row, className, text) {
    var td = document.createElement('td');
    td.className = className;
    td.textContent = text;  // plain text: markup in a value is never markup here
    row.appendChild(td);
    return td;
  }

  function rowOf(entry) {
    var row = document.createElement('tr');
    var status = statusCell(entry);
    cell(row, 'time', timeText(entry.loggedAt));
    cell(row, 'method', entry.method ? String(entry.method) : '');
    cell(row, 'status ' + (status.good ? 'ok' : 'bad'), status.text);
    cell(row, 'ms', msText(entry.durationMs));
    cell(row, 'url', missing(entry.url) ? '' : String(entry.url));
    return row;
  }

  function draw(entries) {
    var fragment = document.createDocumentFragment();
    for (var i = entries.length - 1; i >= 0; i--) {
      var entry = entries[i];
      fragment.appendChild(rowOf(entry !== null && typeof entry === 'object' ? entry : {}));
    }
    rows.replaceChildren(fragment);
    empty.hidden = entries.length !== 0;
  }

  function refresh() {
    var fetch = ++sent;
    var answer;
    try {
      answer = window.dovrel.api.get_network_log();
    } catch (e) {
      return;  // no bridge: the next tick tries again
    }
    answer.then(function (entries) {
      if (fetch < shown || !Array.isArray(entries)) return;
      shown = fetch;
      draw(entries);
    }, function () {});
  }

  document.getElementById('clear').addEventListener('click', function () {
    if (!window.dovrel || !window.dovrel.ready) return;
    window.dovrel.api.clear_network_log().catch(function () {});
  });

  var started = false;
  function start() {
    if (started) return;
    started = true;
    refresh();
    setInterval(refresh, 700);
  }
  if (window.dovrel && window.dovrel.ready) {
    start();
  } else {
    window.addEventListener('dovrelready', start);
  }
})();
</script>
</body>
</html>
)HTML";

}  // namespace core::network_log::internal

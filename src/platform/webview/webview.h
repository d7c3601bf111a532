// The web-view host: native windows that show the program's own pages in an
// embedded web engine, a script bridge from page script to C++ objects, and the
// GUI loop that drives them.
//
// One engine (window list, waits, bridge dispatch, loopback page server) serves
// one back end per operating system; users only ever see this header.
//
// Threads
//   - The GUI thread is the thread that calls start(). Every native window, web
//     view and toolkit call lives on it; it never blocks on page calls.
//   - Any other thread may create windows, list them and ask for show, restore,
//     destroy and evaluate_script: the work is carried out on the GUI thread and
//     the caller waits (see each call for its wait and its errors). Called on the
//     GUI thread itself these never wait: they act at once or fail at once.
//   - Every page call into a bridge object runs on a new thread of its own;
//     calls run concurrently and in no guaranteed order.
//   - Window event handlers (loaded, closed) run on a new thread per event, so a
//     handler may call back into the host (evaluate_script, show, ...).
//
// Page side (script injected into every page of a window with a bridge object)
//   window.dovrel.api.<method>(arg1, arg2, ...)   -> Promise
//     resolves with the method's JSON result (null when it returns nothing);
//     rejects with a plain object { message, name, stack } when the method throws,
//     its result cannot be sent as JSON (a number that is not finite, nesting
//     deeper than 1000 levels), or the arguments do not fit the method.
//     Trailing arguments left out (or passed as undefined) take their defaults.
//     A name the object does not have, or one beginning with "_", is logged by
//     the host and the promise never settles.
//     Objects keep the order of their keys both ways: an argument reaches the
//     method with its keys in the page's order, a result reaches the page in the
//     order the method built it (JavaScript itself puts keys that are array
//     indices, such as "2", first and in numeric order).
//     Text that is not UTF-8 (a file name on a drive can be any bytes) travels
//     losslessly: each byte 0x80..0xFF of a string in a result or error object
//     that is not part of well-formed UTF-8 reaches the page as the lone
//     surrogate U+DC80..U+DCFF that carries it ("a\xFF" as "a\uDCFF"), and each
//     such lone surrogate in a string of an argument reaches the method as that
//     byte again, so a name the page got from a listing can be handed back as a
//     path. Any other lone surrogate in an argument (U+D800 alone, U+DC00, ...)
//     fails the call with BridgeArgumentError. Sharp edge: U+DC80..U+DCFF that a
//     page puts together itself and that spell well-formed UTF-8
//     ("\uDCC3\uDCA9") arrive as that character ("\u00E9"): the mapping is exact
//     for texts the program produced.
//     An argument nested deeper than the JSON writers take (1000 levels) fails
//     the call with BridgeArgumentError before the method sees it.
//   window.dovrel.call(name, ...args)             -> same as above, by name.
//   window.dovrel.ready                            -> true once the bridge is ready
//   window "dovrelready" event                     -> fired once per page load when
//                                                     the bridge has become ready.
//
// Frames: only the top frame of a window's page gets window.dovrel. The engine's
// message channel under it hears every frame of the page, so the bridge script
// puts a random key of this launch ahead of each message, and the host drops every
// message without it (the first of a window is logged): a frame of another origin,
// such as a sandboxed srcdoc frame, never reaches the bridge object.
//
// Navigation: a window only ever shows the program's own pages (its loopback page
// server, or its inline page). Any other navigation, and every request to open a
// new window, is refused and logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::webview {

// The JSON values that cross the bridge: arguments, defaults, results and error
// objects. Objects keep their keys in the order they were built or received.
using Json = nlohmann::ordered_json;

// How long show, restore and destroy wait for a window to have been shown, and
// evaluate_script for its page's bridge to be ready, unless the caller passes
// another limit.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT{std::chrono::seconds(20)};

// Every failure of a host operation: a wait that ran out, a window that is gone,
// a GUI loop that cannot start.
class WebviewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The error a bridge call fails with when its arguments do not fit the method
// (too many, too few, not a list, a string that is no text).
class BridgeArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An object whose public methods page script may call.
//
// C++ has no reflection, so an object lists its methods: a name, the parameter
// list (names; trailing ones may carry a default) and a callable that takes the
// positional arguments (defaults already filled in) and returns a JSON value or
// throws. The host applies every rule of a call (names beginning with "_" are
// unreachable, argument count, defaults, error objects) in one place.
//
// Sharp edge: build results as Json. A nlohmann::json converts to it without a
// word, but its keys have already been sorted by then.
//
// Thread-safety: add methods before the object is handed to a window; after that
// the table is only read, from any thread. The callables themselves run on a new
// thread per call, concurrently: they must be safe to run at the same time.
// One object may serve several windows.
class BridgeObject {
 public:
  using Args = std::vector<Json>;
  using Callable = std::function<Json(const Args& args)>;

  struct Param {
    std::string name;
    std::optional<Json> default_value;  // none: the argument is required
  };

  struct Method {
    std::vector<Param> params;
    Callable call;
  };

  BridgeObject() = default;
  virtual ~BridgeObject() = default;
  BridgeObject(const BridgeObject&) = delete;
  BridgeObject& operator=(const BridgeObject&) = delete;

  // Adds a method. Throws std::invalid_argument for an empty name, a name given
  // twice, an empty callable, or a required parameter after one with a default.
  // A name beginning with "_" may be added but page script can never reach it.
  void add_method(std::string name, std::vector<Param> params, Callable call);

  // The method page script may call under `name`; null for an unknown name or
  // one beginning with "_".
  const Method* find_method(std::string_view name) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// What a window is made with.
struct WindowOptions {
  std::string title;
  // The page: exactly one of these. `url` names a local page file (a path or a
  // file:// URL); its folder is served by a loopback HTTP server of the host and
  // the window opens the file through it (a missing file: the server's "not
  // found" page). `html` is an inline page.
  std::string url;
  std::string html;
  int width = 800;
  int height = 600;
  int min_width = 200;
  int min_height = 100;
  bool frameless = false;
  // "#rrggbb" or "#rrggbbaa"; shown before the page has loaded.
  std::string background_color = "#FFFFFF";
  bool hidden = false;
  std::shared_ptr<BridgeObject> bridge;  // or none
};

// A native window with one web view. Created by create_window(); the host keeps
// it in its list until it has closed. A caller may keep the object after that:
// every operation then fails with WebviewError ("window is gone").
//
// Thread-safety: every member may be called from any thread.
class Window {
 public:
  using Handler = std::function<void()>;
  using Wait = std::chrono::milliseconds;

  virtual ~Window() = default;

  const std::string& title() const { return title_; }
  std::uint64_t id() const { return id_; }

  // Makes the window visible and brings it to the front. Waits up to `wait` for
  // the window to have been shown (opened by the GUI loop, hidden or not), then
  // for the GUI thread to do it. Throws WebviewError when the wait runs out or
  // the window is gone.
  virtual void show(Wait wait = DEFAULT_WAIT) = 0;

  // Returns a minimised (iconified) window to its normal state. Waits and fails
  // like show().
  virtual void restore(Wait wait = DEFAULT_WAIT) = 0;

  // Closes the window (its `closed` handlers run); the GUI loop goes on while
  // another window is open. Waits and fails like show().
  virtual void destroy(Wait wait = DEFAULT_WAIT) = 0;

  // Runs `script` in the window's page; its result is not used. Waits up to
  // `wait` for the page's bridge to be ready, then for the GUI thread to hand the
  // script to the page. Throws WebviewError when the wait runs out or the window
  // is gone.
  virtual void evaluate_script(std::string script, Wait wait = DEFAULT_WAIT) = 0;

  // The URL of the page the window shows now (empty before the first load).
  virtual std::string url() const = 0;

  // True until the window has closed.
  virtual bool is_open() const = 0;

  // Handlers for every completed page load (the bridge is in place by then) and
  // for the window having closed (once). Each call runs on a new thread.
  virtual void on_loaded(Handler handler) = 0;
  virtual void on_closed(Handler handler) = 0;

 protected:
  Window(std::uint64_t id, std::string title) : id_(id), title_(std::move(title)) {}

 private:
  std::uint64_t id_;
  std::string title_;
};

// Creates a window and returns it at once. Before start(), the window opens when
// start() runs (the first one created opens first, the others right after it has
// been shown). While the GUI loop runs it is created on the GUI thread shortly
// after this returns. Throws std::invalid_argument when the options name no page
// or two pages, a page that is not a local file, or a bad colour; WebviewError
// when the page's folder cannot be served.
// Thread-safety: any thread.
std::shared_ptr<Window> create_window(WindowOptions options);

// The open windows (created and not yet closed), in order of creation.
// Thread-safety: any thread.
std::vector<std::shared_ptr<Window>> windows();

struct StartOptions {
  // Window icon file; none or a missing file: the toolkit's default icon.
  std::optional<std::filesystem::path> icon;
  // Developer tools available (never opened by themselves) and host logging at
  // debug level.
  bool debug = false;
  // Runs on a thread of its own, started just before the first window opens.
  std::function<void()> on_start;
};

// Runs the GUI loop on behalf of the calling thread (which becomes the GUI
// thread) until the last open window has closed. Every window uses one private
// profile that leaves nothing behind when the process ends. Throws WebviewError
// when no window is open, when the display cannot be opened, or when the loop is
// already running; may be called again after it has returned, from the same
// thread.
void start(StartOptions options = {});

}  // namespace platform::webview

#include "platform/webview/engine.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <openssl/rand.h>

#include "platform/webview/backend.h"
#include "platform/webview/bridge_call.h"
#include "platform/webview/logger.h"
#include "platform/webview/page_server.h"

namespace platform::webview {
namespace internal {
namespace {

namespace fs = std::filesystem;

struct Host {
  std::mutex mu;
  std::vector<std::shared_ptr<WindowImpl>> open;     // creation order
  std::vector<std::shared_ptr<WindowImpl>> pending;  // waiting for start()
  bool running = false;
  std::uint64_t next_id = 1;
};

Host& host() {
  static Host* h = new Host();  // lives as long as the process (detached threads use it)
  return *h;
}

// How long the GUI thread watches for the answer of a call it has just handed to
// a call thread (WindowImpl::page_message()).
constexpr std::chrono::microseconds ANSWER_WATCH{250};

// The threads that run the page's calls. A call never waits for another: it
// goes to a thread that has nothing to do, or to a new one when all are busy.
// A thread that has had nothing to do for a while ends; starting a thread costs
// more than a small call itself, so a busy page reuses them. A thread that has
// just finished a call stays awake a moment before it sleeps: a page makes its
// calls one after another, and waking a sleeping thread costs about as much
// again as a small call.
class CallThreads {
 public:
  // Throws std::system_error when every thread is busy and no new one can start.
  void run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    if (idle_ >= jobs_.size()) {
      if (awake_ < jobs_.size()) wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      jobs_.pop_back();
      queued_.store(jobs_.size(), std::memory_order_release);
      throw;
    }
  }

 private:
  static constexpr std::chrono::seconds IDLE_LIFE{10};
  static constexpr std::chrono::microseconds AWAKE_AFTER_A_CALL{400};

  void work() {
    std::unique_lock lock(mu_);
    bool after_a_call = false;
    for (;;) {
      ++idle_;
      if (after_a_call && jobs_.empty()) {
        // Counted as idle and awake: run() leaves the sleeping threads be.
        ++awake_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + AWAKE_AFTER_A_CALL;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
        lock.lock();
        --awake_;
      }
      const bool got = wake_.wait_for(lock, IDLE_LIFE, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      job();  // never throws: a call's failures become its answer
      job = nullptr;
      after_a_call = true;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the threads that stay awake
  std::size_t idle_ = 0;                // threads without a job, awake or asleep
  std::size_t awake_ = 0;               // of them, those that stay awake a moment
};

CallThreads& call_threads() {
  static CallThreads* threads = new CallThreads();  // lives as long as the process (its threads use it)
  return *threads;
}

void log_error(const std::string& message, const std::exception_ptr& error) {
  LogRecord record;
  record.level = LogLevel::kError;
  record.message = message;
  record.exc_text = log_report(error);
  host_logger().log(record);
}

// Runs `work` on a new thread; an error it throws is logged as `what`.
void run_detached(std::function<void()> work, std::string what) {
  std::thread([work = std::move(work), what = std::move(what)] {
    try {
      work();
    } catch (...) {
      log_error(what + " failed", std::current_exception());
    }
  }).detach();
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool valid_colour(const std::string& colour) {
  if (colour.size() != 7 && colour.size() != 9) return false;
  if (colour[0] != '#') return false;
  return std::all_of(colour.begin() + 1, colour.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The URL a window with the page `url` opens: the local file through the page
// server of its folder, or one of the host's own loopback pages as given.
std::string start_url_of(const std::string& url) {
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) {
    if (!allowed_navigation(url)) {
      throw std::invalid_argument("a window only shows the program's own pages, not " + url);
    }
    return url;
  }
  fs::path file = url.rfind("file://", 0) == 0 ? fs::path(url.substr(7)) : fs::path(url);
  // A page file that is missing is no error here: the window opens on its address
  // and the page server answers "not found" until the file is there.
  std::error_code ec;
  fs::path page = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec || page.filename().empty()) throw std::invalid_argument("not a page file: " + url);
  return serve_folder(page.parent_path()) + "/" + percent_encode(page.filename().string());
}

}  // namespace

// One call's answer on its way from its call thread to the GUI thread. `state`
// hands it over: the call thread turns kWatched into kReady once the text is
// written, and the GUI thread sends it; the GUI thread turns kWatched into kPosted
// when it stops watching, and the call thread then posts the answer to it.
struct PendingAnswer {
  enum State : int { kWatched, kReady, kPosted };
  std::atomic<int> state{kWatched};
  std::chrono::steady_clock::time_point started;
  std::unique_ptr<PageReply> reply;  // GUI thread only
  std::string text;                  // written by the call thread before the hand-over
  bool quick = false;                // answered within the watch
};

WindowImpl::WindowImpl(std::uint64_t id, WindowOptions options, std::string start_url)
    : Window(id, options.title), options_(std::move(options)), start_url_(std::move(start_url)) {}

void WindowImpl::wait_for(bool (*ready)(Stage, bool), Wait wait, const char* what) {
  std::unique_lock lock(mu_);
  if (backend().on_gui_thread()) wait = Wait::zero();  // the GUI thread never blocks
  changed_.wait_for(lock, wait, [&] { return stage_ == Stage::kClosed || ready(stage_, bridge_ready_); });
  if (stage_ == Stage::kClosed) throw WebviewError("window is gone: " + title());
  if (!ready(stage_, bridge_ready_)) {
    throw WebviewError(std::string(what) + ": window " + nlohmann::json(title()).dump() +
                       " not ready after " + std::to_string(wait.count()) + " ms");
  }
}

void WindowImpl::run_native(std::function<void(NativeWindow&)> op, Wait wait, const char* what) {
  std::shared_ptr<WindowImpl> self = shared_from_this();
  run_on_gui_thread(
      [self, op = std::move(op), what] {
        if (!self->native_) throw WebviewError(std::string(what) + ": window is gone: " + self->title());
        op(*self->native_);
      },
      wait);
}

namespace {
bool has_been_shown(WindowImpl::Stage stage, bool) { return stage == WindowImpl::Stage::kShown; }
bool bridge_is_ready(WindowImpl::Stage stage, bool ready) {
  return stage == WindowImpl::Stage::kShown && ready;
}
}  // namespace

void WindowImpl::show(Wait wait) {
  wait_for(has_been_shown, wait, "show");
  run_native([](NativeWindow& n) { backend().show(n); }, wait, "show");
}

void WindowImpl::restore(Wait wait) {
  wait_for(has_been_shown, wait, "restore");
  run_native([](NativeWindow& n) { backend().restore(n); }, wait, "restore");
}

void WindowImpl::destroy(Wait wait) {
  wait_for(has_been_shown, wait, "destroy");
  run_native([](NativeWindow& n) { backend().destroy(n); }, wait, "destroy");
}

void WindowImpl::evaluate_script(std::string script, Wait wait) {
  wait_for(bridge_is_ready, wait, "evaluate script");
  run_native([script = std::move(script)](NativeWindow& n) { backend().evaluate(n, script); }, wait,
             "evaluate script");
}

std::string WindowImpl::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

bool WindowImpl::is_open() const {
  std::lock_guard lock(mu_);
  return stage_ != Stage::kClosed;
}

void WindowImpl::on_loaded(Handler handler) {
  std::lock_guard lock(mu_);
  loaded_handlers_.push_back(std::move(handler));
}

void WindowImpl::on_closed(Handler handler) {
  std::lock_guard lock(mu_);
  closed_handlers_.push_back(std::move(handler));
}

void WindowImpl::fire(const std::vector<Handler>& handlers, const char* event) {
  if (handlers.empty()) return;
  run_detached(
      [handlers] {
        for (const Handler& handler : handlers) handler();
      },
      std::string(event) + " handler of window " + nlohmann::json(title()).dump());
}

void WindowImpl::opened(std::unique_ptr<NativeWindow> native) {
  native_ = std::move(native);
  std::lock_guard lock(mu_);
  stage_ = Stage::kShown;
  changed_.notify_all();
}

void WindowImpl::page_started() {
  std::lock_guard lock(mu_);
  bridge_ready_ = false;
}

void WindowImpl::page_url(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

void WindowImpl::page_finished() {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mu_);
    handlers = loaded_handlers_;
  }
  fire(handlers, "loaded");
}

void WindowImpl::bridge_ready() {
  std::lock_guard lock(mu_);
  bridge_ready_ = true;
  changed_.notify_all();
}

void WindowImpl::page_message(std::string_view text, std::unique_ptr<PageReply> reply) {
  if (!carries_page_key(text)) {
    // Another frame of the page (the channel hears every frame; only the top
    // frame has the bridge script and its key). Logged once per window, so that a
    // frame posting in a loop cannot flood the log.
    if (!foreign_message_logged_) {
      foreign_message_logged_ = true;
      host_logger().log(LogLevel::kWarning, "dropped a message from a frame other than the page of window " +
                                                nlohmann::json(title()).dump() +
                                                " (later ones of this window are dropped without a word)");
    }
    return;
  }
  text.remove_prefix(page_key().size());
  std::optional<ParsedCall> call = parse_call(text);
  if (!call) {
    if (is_ready_message(text)) {
      bridge_ready();
    } else {
      host_logger().log(LogLevel::kWarning, "page sent a message that is not a bridge call");
    }
    return;
  }
  const BridgeObject::Method* method =
      options_.bridge ? options_.bridge->find_method(call->method) : nullptr;
  if (!method) {
    // Never answered: the page's promise stays pending for the life of the page.
    host_logger().log(LogLevel::kError,
                      "page called a bridge method that does not exist: " + name_text(call->method));
    return;
  }
  // The GUI thread watches a moment for the answer of a method whose calls are
  // quick: it then sends it back at once, without a second trip through the GUI
  // loop (waking a sleeping loop costs more than a small call itself). A method
  // whose call outlasted the watch is not watched again until one of its calls is
  // answered within it, so that a page's slow calls never hold the GUI thread.
  auto pending = std::make_shared<PendingAnswer>();
  pending->reply = std::move(reply);
  pending->started = std::chrono::steady_clock::now();
  const bool watch = !slow_methods_.contains(method);
  if (!watch) pending->state.store(PendingAnswer::kPosted, std::memory_order_relaxed);
  std::weak_ptr<WindowImpl> self = weak_from_this();
  try {
    call_threads().run([self, bridge = options_.bridge, method, pending, call = std::move(*call)]() mutable {
      // The value is freed when this job ends, once its answer is handed over.
      Json value;
      pending->text = run_call(*method, std::move(call), value);
      pending->quick = std::chrono::steady_clock::now() - pending->started <= ANSWER_WATCH;
      int watched = PendingAnswer::kWatched;
      if (pending->state.compare_exchange_strong(watched, PendingAnswer::kReady, std::memory_order_acq_rel)) return;
      backend().post([self, method, pending] {
        auto window = self.lock();
        if (!window) {
          pending->reply.reset();  // ended here, on the GUI thread
          return;
        }
        if (pending->quick) window->slow_methods_.erase(method);
        window->send_answer(*pending);
      });
    });
  } catch (const std::system_error&) {
    pending->text = R"({"ok": false, "error": {"message": "cannot start a thread for the call", )"
                    R"("name": "std::system_error", "stack": ""}})";
    send_answer(*pending);
    return;
  }
  if (!watch) return;
  const auto until = pending->started + ANSWER_WATCH;
  while (pending->state.load(std::memory_order_acquire) == PendingAnswer::kWatched &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();  // on a busy machine the call's thread may need this core
  }
  int watched = PendingAnswer::kWatched;
  if (pending->state.compare_exchange_strong(watched, PendingAnswer::kPosted, std::memory_order_acq_rel)) {
    slow_methods_.insert(method);  // the call thread posts the answer when it is done
    return;
  }
  send_answer(*pending);
}

void WindowImpl::send_answer(PendingAnswer& pending) {
  // The reply is the GUI thread's: it is taken out here, so that it never ends
  // on the call's thread. An answer meant for a page the window no longer shows
  // settles nothing: that page and its promise are gone.
  std::unique_ptr<PageReply> reply = std::move(pending.reply);
  if (reply && native_) reply->send(std::move(pending.text));
}

void WindowImpl::closed() {
  native_.reset();
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mu_);
    stage_ = Stage::kClosed;
    bridge_ready_ = false;
    changed_.notify_all();
    handlers = closed_handlers_;
  }
  fire(handlers, "closed");
  window_closed(shared_from_this());
}

void run_on_gui_thread(std::function<void()> task, Window::Wait wait) {
  if (backend().on_gui_thread()) {
    task();
    return;
  }
  struct Call {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    std::exception_ptr error;
  };
  auto state = std::make_shared<Call>();
  backend().post([state, task = std::move(task)] {
    {
      std::lock_guard lock(state->mu);
      if (state->abandoned) return;
    }
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mu);
    state->error = error;
    state->done = true;
    state->done_cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (!state->done_cv.wait_for(lock, wait, [&] { return state->done; })) {
    state->abandoned = true;
    throw WebviewError("the GUI thread did not answer within " + std::to_string(wait.count()) +
                       " ms (is the GUI loop running?)");
  }
  if (state->error) std::rethrow_exception(state->error);
}

bool window_visible(Window& window) {
  auto& impl = static_cast<WindowImpl&>(window);
  bool visible = false;
  run_on_gui_thread([&] { visible = impl.native() && backend().visible(*impl.native()); });
  return visible;
}

void* native_web_view(Window& window) {
  auto& impl = static_cast<WindowImpl&>(window);
  return impl.native() ? backend().web_view_handle(*impl.native()) : nullptr;
}

Screenshot take_screenshot(Window& window, const std::filesystem::path& png) {
  auto& impl = static_cast<WindowImpl&>(window);
  Screenshot shot;
  run_on_gui_thread([&] {
    if (!impl.native()) throw WebviewError("screenshot: window is gone: " + impl.title());
    shot = backend().screenshot(*impl.native(), png);
  });
  return shot;
}

bool allowed_navigation(const std::string& url) {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  for (const std::string& origin : served_origins()) {
    if (url == origin || url.rfind(origin + "/", 0) == 0) return true;
  }
  return false;
}

void window_closed(const std::shared_ptr<WindowImpl>& window) {
  Host& h = host();
  std::lock_guard lock(h.mu);
  std::erase(h.open, window);
  if (h.open.empty() && h.running) backend().quit_loop();
}

const std::string& page_key() {
  static const std::string key = [] {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw WebviewError("no random bytes for the bridge's key");
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
      text += hex[b >> 4];
      text += hex[b & 15];
    }
    return text;
  }();
  return key;
}

bool carries_page_key(std::string_view text) {
  const std::string& key = page_key();
  if (text.size() < key.size()) return false;
  // Every byte is compared, so the time taken tells nothing of how much matched.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(text[i] ^ key[i]);
  return differ == 0;
}

std::string page_bridge_script(const std::string& channel) {
  return R"JS((function () {
  'use strict';
  // The host's module in the web process reads large answers from memory the
  // host shares with it; no script of the page ever sees the function.
  var read = window.__dovrel_answer;
  delete window.__dovrel_answer;
  if (window.dovrel) return;
  var channel = window.webkit.messageHandlers[)JS" +
         nlohmann::json(channel).dump() + R"JS(];
  var key = ')JS" + page_key() + R"JS(';
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify, parse = JSON.parse, then = Promise.prototype.then;
  var next = 0;
  // The host answers a call through the promise its post gives: with the
  // answer's JSON text, {"ok": true, "value": ...} or {"ok": false, "error": ...},
  // or with the position of that text in the shared memory, where the module
  // parses it. Anything else (a message the host does not answer) leaves the
  // call pending.
  function settle(text, resolve, reject) {
    var answer;
    if (typeof text === 'number') {
      answer = typeof read === 'function' ? read(text) : undefined;
      if (typeof answer !== 'object' || answer === null) {
        reject({message: 'the answer could not be read', name: 'Error', stack: ''});
        return;
      }
    } else if (typeof text === 'string') {
      try {
        answer = parse(text);
      } catch (e) {
        reject({message: String(e && e.message), name: String(e && e.name), stack: String(e && e.stack)});
        return;
      }
    } else {
      return;
    }
    if (answer.ok) resolve(answer.value);
    else reject(answer.error);
  }
  function call(name) {
    var args = Array.prototype.slice.call(arguments, 1);
    while (args.length && args[args.length - 1] === undefined) args.pop();
    var request;
    try {
      request = stringify({call: next++, method: String(name), args: args});
    } catch (e) {
      return Promise.reject({message: String(e && e.message), name: String(e && e.name),
                             stack: String(e && e.stack)});
    }
    return new Promise(function (resolve, reject) {
      then.call(post(key + request), function (text) { settle(text, resolve, reject); }, function () {});
    });
  }
  var api = new Proxy({}, {
    get: function (target, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return function () {
        return call.apply(null, [name].concat(Array.prototype.slice.call(arguments)));
      };
    }
  });
  var bridge = {api: api, call: call, ready: false};
  Object.defineProperty(window, 'dovrel', {value: bridge, writable: false, configurable: false});
  function ready() {
    bridge.ready = true;
    then.call(post(key + stringify({ready: true})), null, function () {});
    window.dispatchEvent(new Event('dovrelready'));
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, {once: true});
  } else {
    ready();
  }
})();
)JS";
}

}  // namespace internal

std::shared_ptr<Window> create_window(WindowOptions options) {
  using namespace internal;
  if (options.url.empty() == options.html.empty()) {
    throw std::invalid_argument("a window needs exactly one page: a URL or an inline page");
  }
  if (!valid_colour(options.background_color)) {
    throw std::invalid_argument("background colour is not #rrggbb: " + options.background_color);
  }
  if (options.width <= 0 || options.height <= 0 || options.min_width < 0 || options.min_height < 0) {
    throw std::invalid_argument("window sizes must be positive");
  }
  std::string start_url = options.url.empty() ? std::string() : start_url_of(options.url);

  Host& h = host();
  std::lock_guard lock(h.mu);
  auto window = std::make_shared<WindowImpl>(h.next_id++, std::move(options), std::move(start_url));
  h.open.push_back(window);
  if (h.running) {
    backend().post([window] {
      try {
        backend().open(window);
      } catch (...) {
        log_error("opening window " + nlohmann::json(window->title()).dump(), std::current_exception());
      }
    });
  } else {
    h.pending.push_back(window);
  }
  return window;
}

std::vector<std::shared_ptr<Window>> windows() {
  internal::Host& h = internal::host();
  std::lock_guard lock(h.mu);
  return {h.open.begin(), h.open.end()};
}

void start(StartOptions options) {
  using namespace internal;
  Host& h = host();
  std::vector<std::shared_ptr<WindowImpl>> pending;
  {
    std::lock_guard lock(h.mu);
    if (h.running) throw WebviewError("the GUI loop is already running");
    if (h.pending.empty()) throw WebviewError("no window to open");
    backend().init(options);
    if (options.debug) host_logger().set_level(LogLevel::kDebug);
    h.running = true;
    pending.swap(h.pending);
  }
  if (options.on_start) run_detached(options.on_start, "start function");
  // The first window opens at once, the others once it has been shown.
  auto open = [](const std::shared_ptr<WindowImpl>& window) {
    try {
      backend().open(window);
    } catch (...) {
      log_error("opening window " + nlohmann::json(window->title()).dump(), std::current_exception());
      window->closed();
    }
  };
  open(pending.front());
  backend().post([open, rest = std::vector(pending.begin() + 1, pending.end())] {
    for (const auto& window : rest) open(window);
  });
  bool any_open;
  {
    std::lock_guard lock(h.mu);
    any_open = !h.open.empty();
  }
  if (any_open) backend().run_loop();
  std::lock_guard lock(h.mu);
  h.running = false;
}

}  // namespace platform::webview

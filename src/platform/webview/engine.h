// The shared engine of the web-view host: the window list, the waits of window
// operations, the page-call dispatch and the GUI loop's life. The operating
// system's back end (backend.h) does only the native work, always on the GUI thread.
//
// Internal to the host library; tests may use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace platform::webview::internal {

// What a back end keeps for one open window (GUI thread only).
struct NativeWindow {
  virtual ~NativeWindow() = default;
};

// The way back to the page for one message it posted (GUI thread only): send(),
// called once at most, settles the promise the page's post gave. One dropped
// unsent leaves the page's bridge call pending.
class PageReply {
 public:
  virtual ~PageReply() = default;
  virtual void send(std::string answer) = 0;
};

struct PendingAnswer;  // a call's answer on its way to the page (engine.cpp)

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(std::uint64_t id, WindowOptions options, std::string start_url);

  // Window
  void show(Wait wait) override;
  void restore(Wait wait) override;
  void destroy(Wait wait) override;
  void evaluate_script(std::string script, Wait wait) override;
  std::string url() const override;
  bool is_open() const override;
  void on_loaded(Handler handler) override;
  void on_closed(Handler handler) override;

  const WindowOptions& options() const { return options_; }
  // The URL the window opens first (empty for an inline page).
  const std::string& start_url() const { return start_url_; }

  // Called by the back end on the GUI thread.
  void opened(std::unique_ptr<NativeWindow> native);
  void page_started();
  void page_url(std::string url);
  void page_finished();
  void bridge_ready();
  // A message posted to the window's channel, as posted (page_key() first when
  // it comes from the page's bridge script), and the way back to the page's
  // post. A call's answer text (run_call()) goes back through `reply`.
  void page_message(std::string_view text, std::unique_ptr<PageReply> reply);
  void closed();
  NativeWindow* native() const { return native_.get(); }

  enum class Stage { kPending, kShown, kClosed };

 private:
  // Waits until `ready(stage_, bridge_ready_)` holds or the window is closed;
  // throws WebviewError naming `what` when the wait runs out or it is gone.
  void wait_for(bool (*ready)(Stage, bool), Wait wait, const char* what);
  // Runs `op` on the GUI thread against the native window and waits for it.
  void run_native(std::function<void(NativeWindow&)> op, Wait wait, const char* what);
  void fire(const std::vector<Handler>& handlers, const char* event);
  // GUI thread: sends the call's answer to the page, when the window still shows one.
  void send_answer(PendingAnswer& pending);

  const WindowOptions options_;
  const std::string start_url_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Stage stage_ = Stage::kPending;
  bool bridge_ready_ = false;
  std::string url_;
  std::vector<Handler> loaded_handlers_;
  std::vector<Handler> closed_handlers_;

  // GUI thread only.
  std::unique_ptr<NativeWindow> native_;
  bool foreign_message_logged_ = false;
  // Methods whose last call was not answered while the GUI thread watched for it
  // (see page_message()).
  std::set<const BridgeObject::Method*> slow_methods_;
};

// The key of this launch (random, made at first use): the bridge script, which
// only the top frame of a window's page gets, puts it ahead of every message it
// posts, and the host drops any message without it. Other frames of the page can
// post to the same channel but cannot read the key. Never logged. Any thread.
const std::string& page_key();

// Whether `text` begins with page_key(). Any thread.
bool carries_page_key(std::string_view text);

// Runs `task` on the GUI thread and waits up to `wait` for it to finish; runs it
// at once when called on the GUI thread. Rethrows what `task` throws; throws
// WebviewError when the GUI thread does not run it in time.
void run_on_gui_thread(std::function<void()> task, Window::Wait wait = DEFAULT_WAIT);

// Whether the window is on screen now (false once it is gone). Any thread.
bool window_visible(Window& window);

// The back end's own web view object of an open window (WebKitWebView* on
// Linux), for measurements against the bare engine; null once it is gone.
// GUI thread only.
void* native_web_view(Window& window);

// A picture of the window as the display shows it: pixels as 0xRRGGBB, row by row.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Takes a screenshot of the window and, when `png` is not empty, saves it there.
// Any thread; throws WebviewError when the window is gone or not on screen.
Screenshot take_screenshot(Window& window, const std::filesystem::path& png = {});

}  // namespace platform::webview::internal

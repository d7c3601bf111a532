// The interface each operating system's back end implements for the engine.
// Exactly one back end is linked into the program (webview_gtk.cpp on Linux).
//
// Every member but post() and on_gui_thread() is called on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/webview/engine.h"

namespace platform::webview::internal {

class Backend {
 public:
  virtual ~Backend() = default;

  // Prepares the toolkit on the calling thread, which becomes the GUI thread.
  // Throws WebviewError when that is impossible (no display).
  virtual void init(const StartOptions& options) = 0;
  // Runs the GUI loop until quit() is called.
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;

  // Queues `task` to run on the GUI thread. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // True on the GUI thread while it is set up. Any thread.
  virtual bool on_gui_thread() const = 0;

  // Creates the native window and web view for `window`, starts loading its page,
  // shows it unless it is hidden, and calls window->opened().
  virtual void open(const std::shared_ptr<WindowImpl>& window) = 0;

  virtual void show(NativeWindow& native) = 0;
  virtual void restore(NativeWindow& native) = 0;
  virtual void destroy(NativeWindow& native) = 0;
  virtual void evaluate(NativeWindow& native, const std::string& script) = 0;
  virtual bool visible(NativeWindow& native) = 0;
  // The toolkit's own web view object (WebKitWebView* here).
  virtual void* web_view_handle(NativeWindow& native) = 0;
  virtual Screenshot screenshot(NativeWindow& native, const std::filesystem::path& png) = 0;
};

// The back end of this operating system.
Backend& backend();

// The script every page of a window gets at document start: the page-side bridge.
// `channel` is the name under which the page posts its messages; each message is
// page_key() followed by the request's JSON text.
std::string page_bridge_script(const std::string& channel);

// True when a window may navigate to `url`: one of the host's own loopback pages,
// or about:blank / about:srcdoc.
bool allowed_navigation(const std::string& url);

// Called by the back end on the GUI thread when a window has closed: drops it from
// the list and ends the loop after the last one.
void window_closed(const std::shared_ptr<WindowImpl>& window);

}  // namespace platform::webview::internal

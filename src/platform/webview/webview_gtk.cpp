// The Linux back end of the web-view host: GTK 3 windows with WebKitGTK 4.1 views.
//
// Every function here runs on the GUI thread except post() and on_gui_thread().
// Page calls arrive through one script message channel per web view (a user
// content manager of its own, since the channel's signal does not say which view
// sent a message); each message's reply carries the call's answer text back to
// the promise of the page's post. A large answer goes through the window's answer
// ring instead, when the page's web process has the host's module (page_module.cpp).
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/process/process.h"
#include "platform/webview/answer_ring.h"
#include "platform/webview/backend.h"
#include "platform/webview/logger.h"

namespace platform::webview::internal {
namespace {

constexpr const char* CHANNEL = "dovrel";

// The folder of the host's module for the web processes, beside the executable.
constexpr const char* PAGE_MODULE_FOLDER = "page-module";

// Each window's page gets a ring of this size when its process asks for one. Its
// pages are only backed by memory once an answer has used them; the host starts
// again at its beginning whenever the page has read every answer.
constexpr std::size_t RING_CAPACITY = std::size_t(16) << 20;

// Answers of at least this size go through the ring: below it, copying them in
// the reply costs less than the page's extra call to read them.
constexpr std::size_t RING_THRESHOLD = 4096;

struct GtkNative final : NativeWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The ring that the page's process has mapped, and the one offered to it.
  std::shared_ptr<AnswerRing> ring;
  std::shared_ptr<AnswerRing> offered;
  std::uint64_t offered_number = 0;  // counts the offers to this window's pages
};

GtkNative& gtk_native(NativeWindow& native) { return static_cast<GtkNative&>(native); }

using WeakWindow = std::weak_ptr<WindowImpl>;

template <typename Callback>
void connect(gpointer object, const char* signal, Callback callback, const std::shared_ptr<WindowImpl>& window) {
  g_signal_connect_data(object, signal, G_CALLBACK(callback), new WeakWindow(window),
                        [](gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); },
                        GConnectFlags(0));
}

std::shared_ptr<WindowImpl> window_of(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

std::string title_of(const WindowImpl& window) { return nlohmann::json(window.title()).dump(); }

GdkRGBA parse_colour(const std::string& colour) {  // "#rrggbb" or "#rrggbbaa", checked by the engine
  auto byte = [&](std::size_t at) { return std::stoi(colour.substr(at, 2), nullptr, 16) / 255.0; };
  return GdkRGBA{byte(1), byte(3), byte(5), colour.size() == 9 ? byte(7) : 1.0};
}

LogLevel mapped_level(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return LogLevel::kCritical;
  if (level & G_LOG_LEVEL_CRITICAL) return LogLevel::kError;
  if (level & G_LOG_LEVEL_WARNING) return LogLevel::kWarning;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::kInfo;
  return LogLevel::kDebug;
}

// GLib's, GTK's and WebKit's own messages go to the host's logger with their level.
GLogWriterOutput write_toolkit_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  LogLevel mapped = mapped_level(level);
  if (!host_logger().enabled_for(mapped)) return G_LOG_WRITER_HANDLED;
  std::string domain, message;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& f = fields[i];
    if (!f.value) continue;
    std::string value = f.length < 0 ? std::string(static_cast<const char*>(f.value))
                                     : std::string(static_cast<const char*>(f.value), f.length);
    if (std::strcmp(f.key, "GLIB_DOMAIN") == 0) domain = value;
    if (std::strcmp(f.key, "MESSAGE") == 0) message = value;
  }
  host_logger().log(mapped, domain.empty() ? message : domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

// The reply to one page message. Unsent when it ends, the engine answers the
// page's post with undefined, which the bridge script takes for no answer.
class GtkPageReply final : public PageReply {
 public:
  GtkPageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<AnswerRing> ring)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        ring_(std::move(ring)) {}
  GtkPageReply(const GtkPageReply&) = delete;
  GtkPageReply& operator=(const GtkPageReply&) = delete;
  ~GtkPageReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void send(std::string answer) override {
    if (ring_ && answer.size() >= RING_THRESHOLD) {
      // The ring belongs to the process that posted the message: the page reads
      // the answer at the position its post is answered with.
      if (std::optional<std::uint64_t> at = ring_->put(answer)) {
        JSCValue* value = jsc_value_new_number(context_, double(*at));
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        return;
      }
    }
    // Answers are ASCII JSON. The engine reads the bytes where they are, for as
    // long as it holds them.
    auto* text = new std::string(std::move(answer));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, text);
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<AnswerRing> ring_;  // null: answers go in the reply
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
  auto window = window_of(data);
  if (!window) return TRUE;
  // A message that is no text cannot carry the bridge's key: the engine drops it
  // as it drops every message from another frame.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("");
  NativeWindow* native = window->native();
  window->page_message(text, std::make_unique<GtkPageReply>(reply, jsc_value_get_context(value),
                                                            native ? gtk_native(*native).ring : nullptr));
  g_free(text);
  return TRUE;
}

// The host's module in the page's web process asks for the window's answer ring
// when the process makes the window's page, and says when it has mapped it. Until
// then, and for good when the process has no module, answers go in the replies.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto window = window_of(data);
  NativeWindow* native = window ? window->native() : nullptr;
  if (!native) return FALSE;
  GtkNative& n = gtk_native(*native);
  const std::string name = webkit_user_message_get_name(message);
  if (name == "dovrel.answers") {
    // A new page in a process of its own (the first, or one after a crash): its
    // messages are answered in the replies until it has mapped its own ring.
    n.ring.reset();
    n.offered.reset();
    GUnixFDList* files = g_unix_fd_list_new();
    GError* error = nullptr;
    try {
      n.offered = AnswerRing::create(RING_CAPACITY);
      if (g_unix_fd_list_append(files, n.offered->fd(), &error) < 0) throw std::runtime_error(error->message);
    } catch (const std::exception& e) {
      host_logger().log(LogLevel::kWarning, "no answer ring for window " + title_of(*window) + ": " + e.what());
      if (error) g_error_free(error);
      g_object_unref(files);
      n.offered.reset();
      return FALSE;  // the engine answers the module with an error: it goes without
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list("dovrel.answers", g_variant_new_uint64(++n.offered_number),
                                                       files));
    g_object_unref(files);
    return TRUE;
  }
  if (name == "dovrel.answers.mapped") {
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (n.offered && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_UINT64) &&
        g_variant_get_uint64(parameters) == n.offered_number) {
      n.ring = std::move(n.offered);
      host_logger().log(LogLevel::kDebug,
                        "the page of window " + title_of(*window) + " reads large answers from shared memory");
    }
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto window = window_of(data);
  if (!window) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED: window->page_started(); break;
    case WEBKIT_LOAD_COMMITTED: window->page_url(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""); break;
    case WEBKIT_LOAD_FINISHED: window->page_finished(); break;
    default: break;
  }
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto window = window_of(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (window) window->page_url(uri ? uri : "");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed_navigation(target)) return FALSE;
  auto window = window_of(data);
  host_logger().log(LogLevel::kWarning,
                    std::string(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "refused a new window for "
                                                                                      : "refused to navigate to ") +
                        nlohmann::json(target).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                        (window ? " in window " + title_of(*window) : std::string()));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // A refused navigation is reported where it is refused.
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    return FALSE;
  }
  auto window = window_of(data);
  host_logger().log(LogLevel::kWarning,
                    "page failed to load: " +
                        nlohmann::json(uri ? uri : "").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                        ": " + (error ? error->message : "unknown error") +
                        (window ? " in window " + title_of(*window) : std::string()));
  return FALSE;
}

gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto window = window_of(data);
  host_logger().log(LogLevel::kError,
                    std::string("the page's web process ended (") +
                        (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed") +
                        ")" + (window ? " in window " + title_of(*window) : std::string()));
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  if (auto window = window_of(data)) window->closed();
}

class GtkBackend final : public Backend {
 public:
  void init(const StartOptions& options) override {
    std::call_once(log_writer_once_, [] { g_log_set_writer_func(write_toolkit_log, nullptr, nullptr); });
    std::thread::id self = std::this_thread::get_id();
    std::thread::id gui = gui_thread_.load();
    if (gui != std::thread::id() && gui != self) {
      throw WebviewError("the GUI loop must always run on the thread that first ran it");
    }
    if (gui == std::thread::id()) {
      if (!gtk_init_check(nullptr, nullptr)) throw WebviewError("cannot open the display");
      // One private profile for every window: nothing is kept after the process ends.
      context_ = webkit_web_context_new_ephemeral();
      webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
      const std::filesystem::path program = platform::process::executable_path();
      if (!program.empty()) {
        webkit_web_context_set_web_extensions_directory(context_,
                                                        (program.parent_path() / PAGE_MODULE_FOLDER).c_str());
      }
      gui_thread_ = self;
    }
    debug_ = options.debug;
    if (options.icon) {
      GError* error = nullptr;
      if (!gtk_window_set_default_icon_from_file(options.icon->c_str(), &error)) {
        host_logger().log(LogLevel::kWarning, std::string("window icon not loaded: ") + error->message);
        g_error_free(error);
      }
    }
  }

  void run_loop() override { gtk_main(); }

  void quit_loop() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post(std::function<void()> task) override {
    // Ahead of drawing and the engine's own timers: a page waits on these.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool on_gui_thread() const override { return gui_thread_.load() == std::this_thread::get_id(); }

  void open(const std::shared_ptr<WindowImpl>& window) override {
    const WindowOptions& o = window->options();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        page_bridge_script(CHANNEL).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string signal = "script-message-with-reply-received::";
    signal += CHANNEL;
    connect(content, signal.c_str(), on_page_message, window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, CHANNEL, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, debug_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    GdkRGBA background = parse_colour(o.background_color);
    webkit_web_view_set_background_color(view, &background);
    connect(view, "load-changed", on_load_changed, window);
    connect(view, "notify::uri", on_uri_changed, window);
    connect(view, "decide-policy", on_decide_policy, window);
    connect(view, "load-failed", on_load_failed, window);
    connect(view, "web-process-terminated", on_web_process_terminated, window);
    connect(view, "user-message-received", on_user_message, window);

    GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(top), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(top), o.width, o.height);
    GdkGeometry hints{};
    hints.min_width = o.min_width;
    hints.min_height = o.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(top), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(top), !o.frameless);
    gtk_container_add(GTK_CONTAINER(top), GTK_WIDGET(view));
    connect(top, "destroy", on_destroy, window);

    if (!window->start_url().empty()) {
      webkit_web_view_load_uri(view, window->start_url().c_str());
    } else {
      webkit_web_view_load_html(view, o.html.c_str(), nullptr);
    }
    gtk_widget_show(GTK_WIDGET(view));
    if (!o.hidden) {
      gtk_widget_show_all(top);
      gtk_window_present(GTK_WINDOW(top));
    }
    auto native = std::make_unique<GtkNative>();
    native->window = top;
    native->view = view;
    window->opened(std::move(native));
  }

  void show(NativeWindow& native) override {
    gtk_widget_show_all(gtk_native(native).window);
    gtk_window_present(GTK_WINDOW(gtk_native(native).window));
  }

  void restore(NativeWindow& native) override { gtk_window_deiconify(GTK_WINDOW(gtk_native(native).window)); }

  void destroy(NativeWindow& native) override { gtk_widget_destroy(gtk_native(native).window); }

  void evaluate(NativeWindow& native, const std::string& script) override {
    webkit_web_view_evaluate_javascript(gtk_native(native).view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  bool visible(NativeWindow& native) override {
    return gtk_widget_get_visible(gtk_native(native).window) != FALSE;
  }

  void* web_view_handle(NativeWindow& native) override { return gtk_native(native).view; }

  Screenshot screenshot(NativeWindow& native, const std::filesystem::path& png) override {
    GtkWidget* top = gtk_native(native).window;
    GdkWindow* surface = gtk_widget_get_window(top);
    if (!surface || !gtk_widget_get_visible(top)) throw WebviewError("screenshot: window is not on screen");
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                    gdk_window_get_height(surface));
    if (!picture) throw WebviewError("screenshot: the display gave no picture");
    Screenshot shot;
    shot.width = gdk_pixbuf_get_width(picture);
    shot.height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const guchar* bytes = gdk_pixbuf_read_pixels(picture);
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const guchar* p = bytes + y * stride + x * channels;
        shot.pixels.push_back(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
      }
    }
    GError* error = nullptr;
    bool saved = png.empty() || gdk_pixbuf_save(picture, png.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    if (!saved) {
      std::string why = error->message;
      g_error_free(error);
      throw WebviewError("screenshot not saved: " + why);
    }
    return shot;
  }

 private:
  std::once_flag log_writer_once_;
  std::atomic<std::thread::id> gui_thread_{};
  WebKitWebContext* context_ = nullptr;
  bool debug_ = false;
};

}  // namespace

Backend& backend() {
  static GtkBackend* instance = new GtkBackend();  // lives as long as the process
  return *instance;
}

}  // namespace platform::webview::internal

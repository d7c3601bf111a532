// The host's module in the web processes of its windows (WebKitGTK loads every
// module in the folder the host names). It lets the page's bridge script read
// large answers from the window's answer ring (answer_ring.h) rather than receive
// them copied through the engine's messages:
//
// - When the process makes a page, the module asks the window's host for its
//   ring ("dovrel.answers"); the reply carries the ring's memory file. Once it is
//   mapped, the module tells the host ("dovrel.answers.mapped" with the ring's
//   number), and the host then answers large calls through it.
// - The top frame of each document gets the function __dovrel_answer(position),
//   which the bridge script takes away at document start, before any script of
//   the page runs. It returns the answer parsed from its JSON text, or undefined
//   when no unread answer is there or its text is no JSON.
//
// A process without this module still gets every answer, copied in the replies.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "platform/webview/answer_ring.h"

namespace {

using platform::webview::internal::AnswerRing;

constexpr const char* RING_KEY = "dovrel-answer-ring";

WebKitWebExtension* the_extension = nullptr;

void on_ring(GObject* source, GAsyncResult* result, gpointer) {
  auto* page = WEBKIT_WEB_PAGE(source);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, nullptr);
  if (!reply) return;  // a host that does not answer this way: answers come in the replies
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  GUnixFDList* files = webkit_user_message_get_fd_list(reply);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_UINT64) && files &&
      g_unix_fd_list_get_length(files) == 1) {
    const guint64 number = g_variant_get_uint64(parameters);
    int fd = g_unix_fd_list_get(files, 0, nullptr);
    if (fd >= 0) {
      try {
        g_object_set_data_full(G_OBJECT(page), RING_KEY, AnswerRing::map(fd).release(),
                               [](gpointer ring) { delete static_cast<AnswerRing*>(ring); });
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new("dovrel.answers.mapped", g_variant_new_uint64(number)), nullptr,
            nullptr, nullptr);
      } catch (const std::exception& e) {
        g_warning("the window's answer ring cannot be used: %s", e.what());
      }
    }
  }
  g_object_unref(reply);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new("dovrel.answers", nullptr), nullptr, on_ring,
                                       nullptr);
}

JSCValue* read_answer(double position, gpointer page_id) {
  JSCContext* context = jsc_context_get_current();
  WebKitWebPage* page =
      the_extension ? webkit_web_extension_get_page(the_extension, GPOINTER_TO_SIZE(page_id)) : nullptr;
  auto* ring = page ? static_cast<AnswerRing*>(g_object_get_data(G_OBJECT(page), RING_KEY)) : nullptr;
  JSCValue* answer = nullptr;
  if (ring && position >= 0 && position < double(AnswerRing::LAST_POSITION) &&
      position == double(std::uint64_t(position))) {
    ring->take(std::uint64_t(position), [&](std::string_view text) {
      // Parsed where it lies (the ring ends each text with a zero byte): the
      // engine makes one passing copy of it, and the page no string of it at all.
      answer = jsc_value_new_from_json(context, text.data());
    });
  }
  if (!answer) {
    // A text that is no JSON leaves its error with the context; the page's
    // script is told only that the answer could not be read.
    jsc_context_clear_exception(context);
    answer = jsc_value_new_undefined(context);
  }
  return answer;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* read = jsc_value_new_function(context, "__dovrel_answer", G_CALLBACK(read_answer),
                                          GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, JSC_TYPE_VALUE, 1,
                                          G_TYPE_DOUBLE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, "__dovrel_answer", JSC_VALUE_PROPERTY_CONFIGURABLE, read);
  g_object_unref(global);
  g_object_unref(read);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  the_extension = extension;
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}

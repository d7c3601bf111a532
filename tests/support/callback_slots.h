// Test access to the sign-in callback slots: empty them all, or look at one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "core/signin/oauth_bridge.h"

namespace korvo_test {

enum class CallbackKind { Apple, Google, ResetPassword };

struct SlotState {
  bool event_set = false;
  std::optional<std::string> url;
};

inline auto callback_slot(CallbackKind kind) {
  namespace ob = core::oauth_bridge;
  switch (kind) {
    case CallbackKind::Apple:
      return std::tie(ob::_apple_callback_event, ob::_apple_callback_url, ob::_apple_callback_lock);
    case CallbackKind::Google:
      return std::tie(ob::_google_callback_event, ob::_google_callback_url, ob::_google_callback_lock);
    case CallbackKind::ResetPassword:
      break;
  }
  return std::tie(ob::_reset_password_callback_event, ob::_reset_password_callback_url,
                  ob::_reset_password_callback_lock);
}

inline SlotState slot_state(CallbackKind kind) {
  auto [event, url, lock] = callback_slot(kind);
  std::lock_guard<std::mutex> hold(lock);
  return {event.is_set(), url};
}

inline void empty_all_slots() {
  for (CallbackKind kind : {CallbackKind::Apple, CallbackKind::Google, CallbackKind::ResetPassword}) {
    auto [event, url, lock] = callback_slot(kind);
    event.clear();
    std::lock_guard<std::mutex> hold(lock);
    url.reset();
  }
}

inline bool any_slot_set() {
  for (CallbackKind kind : {CallbackKind::Apple, CallbackKind::Google, CallbackKind::ResetPassword})
    if (slot_state(kind).event_set) return true;
  return false;
}

}  // namespace korvo_test

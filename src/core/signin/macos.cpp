// The macOS road for callback URLs: get-URL Apple Events in the running instance,
// and the short wait of a duplicate launch that caught one and forwards it.
#include <algorithm>
#include <iterator>
#include <memory>

#include "core/signin/oauth_bridge.h"
#include "core/signin/internal.h"
#include "base/quote.h"

namespace core::oauth_bridge {

std::shared_ptr<internal::AppleURLHandler>& _apple_event_handler = *new std::shared_ptr<internal::AppleURLHandler>;

void internal::AppleURLHandler::handle_event(const platform::apple_events::EventDescriptor& event,
                                    platform::apple_events::EventDescriptor& /*reply*/) {
  try {
    const std::string url = event.string_param(platform::apple_events::DIRECT_OBJECT_KEYWORD);
    if (!url.empty()) _dispatch_callback_url(url);
  } catch (const std::exception& error) {
    _log("URL scheme handler error: " + _describe_error(error));
  } catch (...) {
    _log("URL scheme handler error: unknown()");
  }
}

void register_url_scheme_handler() {
  platform::apple_events::System& system = platform::apple_events::current_system();
  _apple_event_handler = std::make_shared<internal::AppleURLHandler>();
  system.set_event_handler(_apple_event_handler, platform::apple_events::GET_URL_EVENT,
                           platform::apple_events::GET_URL_EVENT);
  _log("registered macOS Apple Event handler for signinwithapple:// and korvo://app-open");
}

void wait_briefly_for_stray_callback_and_forward(double timeout) {
  using internal::Slot;
  platform::apple_events::System& system = platform::apple_events::current_system();
  if (system.os() != platform::OsFamily::kMacOS) return;
  system.start_shared_application();
  register_url_scheme_handler();

  constexpr auto SLICE = std::chrono::milliseconds(100);
  const Slot slots[] = {internal::apple_slot(), internal::reset_password_slot(), internal::google_slot()};
  const auto deadline = system.now() + internal::to_duration(timeout);
  const auto any_set = [&] {
    return std::any_of(std::begin(slots), std::end(slots), [](const Slot& s) { return s.event.is_set(); });
  };
  while (!any_set() && !(system.now() > deadline)) system.run_loop_once(system.now() + SLICE);

  for (const Slot& slot : slots) {
    if (!slot.event.is_set()) continue;
    const std::optional<internal::Delivery> delivery = internal::read_delivery(slot);
    if (!delivery || delivery->url.empty()) continue;
    _log(std::string(slot.stray_text) + quote::quoted(delivery->shown));
    // Forwarded as the event brought it: the running instance normalises it
    // the same way, and only this form still tells a secret value's end.
    forward_callback_url(delivery->as_received);
  }
}

}  // namespace core::oauth_bridge

#include "support/fake_apple_events.h"

#include <vector>

namespace korvo_test {
namespace {

namespace ae = platform::apple_events;

class Descriptor final : public ae::EventDescriptor {
 public:
  explicit Descriptor(std::optional<std::string> direct_object) : direct_object_(std::move(direct_object)) {}
  std::string string_param(std::uint32_t keyword) const override {
    if (keyword != ae::DIRECT_OBJECT_KEYWORD || !direct_object_)
      throw ae::MissingParameterError("the event has no such parameter");
    return *direct_object_;
  }

 private:
  std::optional<std::string> direct_object_;
};

}  // namespace

void FakeAppleEvents::start_shared_application() {
  std::lock_guard<std::mutex> hold(mu_);
  application_started_ = true;
}

void FakeAppleEvents::set_event_handler(std::shared_ptr<ae::EventHandler> handler, std::uint32_t event_class,
                                        std::uint32_t event_id) {
  std::lock_guard<std::mutex> hold(mu_);
  handlers_[{event_class, event_id}] = std::move(handler);
  ++handlers_installed_;
}

void FakeAppleEvents::post_get_url(std::optional<std::string> url) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    queue_.push_back({{ae::GET_URL_EVENT, ae::GET_URL_EVENT}, std::move(url)});
  }
  cv_.notify_all();
}

bool FakeAppleEvents::deliver_get_url_now(std::optional<std::string> url) {
  const Event event{{ae::GET_URL_EVENT, ae::GET_URL_EVENT}, std::move(url)};
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!handlers_.contains(event.key)) return false;
  }
  handle(event);
  return true;
}

void FakeAppleEvents::handle(const Event& event) {
  std::shared_ptr<ae::EventHandler> handler;
  {
    std::lock_guard<std::mutex> hold(mu_);
    const auto it = handlers_.find(event.key);
    if (it == handlers_.end()) return;
    handler = it->second;
  }
  Descriptor descriptor(event.direct_object);
  Descriptor reply(std::nullopt);
  handler->handle_event(descriptor, reply);
}

void FakeAppleEvents::run_loop_once(ae::Clock::time_point until) {
  std::vector<Event> batch;
  {
    std::unique_lock<std::mutex> hold(mu_);
    ++slices_;
    const auto ready = [&] { return application_started_ && !queue_.empty(); };
    cv_.wait_until(hold, until, ready);
    if (!ready()) return;
    batch.assign(queue_.begin(), queue_.end());
    queue_.clear();
  }
  for (const Event& event : batch) handle(event);
}

bool FakeAppleEvents::application_started() const {
  std::lock_guard<std::mutex> hold(mu_);
  return application_started_;
}

int FakeAppleEvents::slices() const {
  std::lock_guard<std::mutex> hold(mu_);
  return slices_;
}

int FakeAppleEvents::handlers_installed() const {
  std::lock_guard<std::mutex> hold(mu_);
  return handlers_installed_;
}

}  // namespace korvo_test

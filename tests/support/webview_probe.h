// Helpers for tests that open real web-view windows: a bridge object that page
// script reports outcomes to, a capture of the host's log, and a runner that
// drives the GUI loop from a scenario thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/logger.h"
#include "platform/webview/webview.h"

namespace korvo_test {

// Outcomes that page script reports under a label, through a method
// report(label, outcome) added to a bridge object, and the test's waits for them.
class ProbeReports {
 public:
  // Adds report(label, outcome) to `bridge` (before it is handed to a window);
  // the reports must outlive every call of it.
  void add_report_method(platform::webview::BridgeObject& bridge);

  // The outcome reported under `label`, waiting up to `wait`; none when it did
  // not come. The limits are generous: they cost nothing when the event comes,
  // and a loaded machine may take many seconds.
  std::optional<platform::webview::Json> wait_for(const std::string& label,
                                         std::chrono::milliseconds wait = std::chrono::seconds(30));
  bool has(const std::string& label);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, platform::webview::Json> reports_;
};

// A bridge object with report(label, outcome); page script (usually a probe()
// that the test evaluates) reports the outcome of a call and the test waits for it.
class ProbeBridge : public platform::webview::BridgeObject, public ProbeReports {
 public:
  ProbeBridge() { add_report_method(*this); }
};

// Script that runs `expression` (a promise or a value) in the page and reports
// {ok: true, value} or {ok: false, error} under `label` through report().
std::string probe(const std::string& label, const std::string& expression);

// Keeps every record the host logs while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<platform::webview::LogRecord> records();
  // The first record of `level` whose message contains `text`, waiting up to `wait`
  // (as generous as the reports' wait).
  std::optional<platform::webview::LogRecord> wait_for(
      platform::webview::LogLevel level, const std::string& text,
      std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
};

// Runs the GUI loop on this thread with `scenario` on the start thread; when the
// scenario ends (also by a failed assertion) every window still open is destroyed,
// so the loop always ends.
void run_gui(std::function<void()> scenario, platform::webview::StartOptions options = {});

}  // namespace korvo_test

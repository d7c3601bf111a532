// Real windows under the test display: the host's whole contract, its
// concurrency and its failure paths. Each TEST runs in a process of its own.
#include "platform/webview/webview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <httplib.h>

#include "base/json_text.h"
#include "platform/webview/content_types.h"
#include "platform/webview/engine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/wait.h"
#include "support/webview_probe.h"

namespace {

namespace webview = platform::webview;
using namespace std::chrono_literals;
using korvo_test::probe;
using webview::Json;

std::string fixture_page() { return (korvo_test::data_dir() / "platform/webview/fixture/index.html").string(); }

// The test's bridge object: a few methods with defaults, errors, a blocking call
// and a call that only returns once `n` calls run at the same time.
class TestApi : public korvo_test::ProbeBridge {
 public:
  TestApi() {
    add_method("greet", {{"name", {}}, {"greeting", Json("Hello")}}, [](const Args& a) {
      return Json(a[1].get<std::string>() + ", " + a[0].get<std::string>());
    });
    add_method("noop", {}, [](const Args&) { return Json(); });
    add_method("repeat", {{"unit", {}}, {"count", {}}}, [](const Args& a) {
      std::string text;
      for (int i = a[1].get<int>(); i > 0; --i) text += a[0].get<std::string>();
      return Json(text);
    });
    add_method("pause", {{"us", {}}}, [](const Args& a) {  // a call that takes `us` microseconds
      std::this_thread::sleep_for(std::chrono::microseconds(a[0].get<int>()));
      return a[0];
    });
    add_method("fail", {{"text", {}}}, [](const Args& a) -> Json {
      try {
        throw std::logic_error("inner cause");
      } catch (...) {
        std::throw_with_nested(std::runtime_error(a[0].get<std::string>()));
      }
    });
    add_method("not_finite", {}, [](const Args&) { return Json(std::nan("")); });
    add_method("echo", {{"value", {}}}, [this](const Args& a) {
      std::lock_guard lock(mu_);
      received_.push_back(a[0]);
      return a[0];
    });
    add_method("built", {}, [](const Args&) {
      return Json{{"z", 1}, {"a", {{"y", 1}, {"b", Json::array({Json{{"d", 1}, {"c", 2}}})}}}};
    });
    add_method("stray_bytes", {}, [](const Args&) { return Json{{"name", "a\xFF b\xC3"}, {"\xFE\xFF", 1}}; });
    add_method("_secret", {}, [](const Args&) { return Json("reached"); });
    add_method("block", {}, [this](const Args&) {
      std::unique_lock lock(mu_);
      bool released = cv_.wait_for(lock, 20s, [&] { return released_; });
      return Json(released ? "released" : "timed out");
    });
    add_method("gather", {{"n", {}}}, [this](const Args& a) {
      const int n = a[0].get<int>();
      std::unique_lock lock(mu_);
      ++gathered_;
      threads_.insert(std::this_thread::get_id());
      cv_.notify_all();
      return Json(cv_.wait_for(lock, 15s, [&] { return gathered_ >= n; }));
    });
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t distinct_threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  // The arguments echo() was given, in the order the calls ran.
  std::vector<Json> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int gathered_ = 0;
  std::set<std::thread::id> threads_;
  std::vector<Json> received_;
};

webview::WindowOptions fixture_window(std::shared_ptr<webview::BridgeObject> bridge, bool hidden = false) {
  webview::WindowOptions o;
  o.title = "fixture";
  o.url = fixture_page();
  o.width = 640;
  o.height = 480;
  o.background_color = "#1a1a1a";
  o.hidden = hidden;
  o.bridge = std::move(bridge);
  return o;
}

// A test with the fixture page in one window on the test's bridge object, and
// the host's log kept. open() creates the window (for handlers that must be in
// place before the loop starts); run() opens it if need be and runs the GUI
// loop with the scenario (every window is destroyed after it).
class FixturePage : public ::testing::Test {
 protected:
  webview::Window& open() {
    if (!window) window = webview::create_window(fixture_window(api));
    return *window;
  }
  void run(std::function<void()> scenario, webview::StartOptions options = {}) {
    open();
    korvo_test::run_gui(std::move(scenario), std::move(options));
  }

  std::shared_ptr<TestApi> api = std::make_shared<TestApi>();
  korvo_test::LogCapture log;
  std::shared_ptr<webview::Window> window;
};

class WebviewBridge : public FixturePage {};
class WebviewWindows : public FixturePage {};
class WebviewLog : public FixturePage {};
class WebviewProfile : public FixturePage {};

TEST_F(WebviewBridge, ResultsDefaultsArityAndErrorObjects) {
  run([&] {
    window->evaluate_script(probe("default", "dovrel.api.greet('Ann')"));
    window->evaluate_script(probe("given", "dovrel.api.greet('Ann', 'Hi')"));
    window->evaluate_script(probe("undefined", "dovrel.api.greet('Ann', undefined)"));
    window->evaluate_script(probe("by_name", "dovrel.call('greet', 'Bo')"));
    window->evaluate_script(probe("nothing", "dovrel.api.noop()"));
    window->evaluate_script(probe("too_few", "dovrel.api.greet()"));
    window->evaluate_script(probe("too_many", "dovrel.api.greet('a', 'b', 'c')"));
    window->evaluate_script(probe("fail", "dovrel.api.fail('it broke')"));
    window->evaluate_script(probe("not_finite", "dovrel.api.not_finite()"));

    EXPECT_EQ(api->wait_for("default"), Json({{"ok", true}, {"value", "Hello, Ann"}}));
    EXPECT_EQ(api->wait_for("given"), Json({{"ok", true}, {"value", "Hi, Ann"}}));
    EXPECT_EQ(api->wait_for("undefined"), Json({{"ok", true}, {"value", "Hello, Ann"}}));
    EXPECT_EQ(api->wait_for("by_name"), Json({{"ok", true}, {"value", "Hello, Bo"}}));
    EXPECT_EQ(api->wait_for("nothing"), Json({{"ok", true}, {"value", nullptr}}));

    for (const char* label : {"too_few", "too_many"}) {
      auto outcome = api->wait_for(label);
      ASSERT_TRUE(outcome) << label;
      EXPECT_EQ((*outcome)["ok"], false) << label;
      EXPECT_EQ((*outcome)["error"]["name"], "platform::webview::BridgeArgumentError") << label;
    }
    auto failed = api->wait_for("fail");
    ASSERT_TRUE(failed);
    const Json& error = (*failed)["error"];
    EXPECT_EQ(error.size(), 3u);
    EXPECT_EQ(error["message"], "it broke");
    EXPECT_NE(error["name"].get<std::string>().find("runtime_error"), std::string::npos) << error;
    EXPECT_NE(error["stack"].get<std::string>().find("it broke"), std::string::npos) << error;
    EXPECT_NE(error["stack"].get<std::string>().find("std::logic_error: inner cause"), std::string::npos)
        << error;
    auto not_finite = api->wait_for("not_finite");
    ASSERT_TRUE(not_finite);
    EXPECT_EQ((*not_finite)["ok"], false);
    EXPECT_EQ((*not_finite)["error"]["name"], "core::json_text::UnwritableValue");
  });
  // The report of a failed call goes to the host's log.
  auto record = log.wait_for(webview::LogLevel::kError, "\"fail\"", 0ms);
  ASSERT_TRUE(record);
  EXPECT_NE(record->exc_text.find("caused by:\nstd::logic_error: inner cause"), std::string::npos);
}

// The page's objects reach the method with their keys as the page wrote them,
// and the method's objects reach the page as it built them, nested ones included.
TEST_F(WebviewBridge, ObjectsKeepTheirKeyOrderBothWays) {
  run([&] {
    window->evaluate_script(probe("echo", R"JS(
        dovrel.api.echo({zeta: 1, alpha: {y: [3, {b: 1, a: 2}], x: null}, mid: '\u00e9', k: []})
            .then(r => JSON.stringify(r)))JS"));
    window->evaluate_script(probe("built", R"JS(
        dovrel.api.built().then(r =>
            [Object.keys(r), Object.keys(r.a), Object.keys(r.a.b[0])].map(k => k.join()).join('|')))JS"));
    EXPECT_EQ(api->wait_for("echo"),
              Json({{"ok", true}, {"value", R"({"zeta":1,"alpha":{"y":[3,{"b":1,"a":2}],"x":null},"mid":"é","k":[]})"}}));
    ASSERT_EQ(api->received().size(), 1u);
    EXPECT_EQ(core::json_text::to_line(api->received()[0]),
              R"({"zeta": 1, "alpha": {"y": [3, {"b": 1, "a": 2}], "x": null}, "mid": "\u00e9", "k": []})");
    EXPECT_EQ(api->wait_for("built"), Json({{"ok", true}, {"value", "z,a|y,b|d,c"}}));
  });
}

// Answers reach the page as script text: characters that mean something there
// (a template's "`" and "${", backslashes, quotes, line separators) arrive as
// they were, in values and in keys.
TEST_F(WebviewBridge, TextThatMeansSomethingInScriptArrivesUnchanged) {
  run([&] {
    window->evaluate_script(probe("same", R"JS((async () => {
        const texts = ['`', '${1 + 1}', '$', '\\`', '\\', '"\'', '\u2028\u2029', '</script>', '`${`${x}`}`', ''];
        const value = {list: texts, ['`${k}`']: texts.join('')};
        const back = await dovrel.api.echo(value);
        return JSON.stringify(back) === JSON.stringify(value);
      })())JS"));
    EXPECT_EQ(api->wait_for("same"), Json({{"ok", true}, {"value", true}}));
  });
}

// A file name can be any bytes: the page sees each stray byte as a lone
// surrogate, and hands the same bytes back through an argument.
TEST_F(WebviewBridge, BytesThatAreNotUtf8TravelAsLoneSurrogatesAndBack) {
  run([&] {
    window->evaluate_script(probe("codes", R"JS(dovrel.api.stray_bytes().then(r => {
        const codes = s => Array.from(s, c => c.charCodeAt(0));
        return {name: codes(r.name), key: codes(Object.keys(r)[1])};
      }))JS"));
    EXPECT_EQ(api->wait_for("codes"),
              Json({{"ok", true},
                    {"value", {{"name", {0x61, 0xDCFF, 0x20, 0x62, 0xDCC3}}, {"key", {0xDCFE, 0xDCFF}}}}}));

    window->evaluate_script(probe("back", R"JS(
        dovrel.api.stray_bytes().then(r => dovrel.api.echo(r.name).then(e => e === r.name)))JS"));
    EXPECT_EQ(api->wait_for("back"), Json({{"ok", true}, {"value", true}}));
    ASSERT_EQ(api->received().size(), 1u);
    EXPECT_EQ(api->received()[0], "a\xFF b\xC3");

    // An error's message carries them the same way.
    window->evaluate_script(probe("error", "dovrel.api.fail('x\\udcff').catch(e => e.message.charCodeAt(1))"));
    EXPECT_EQ(api->wait_for("error"), Json({{"ok", true}, {"value", 0xDCFF}}));

    // The sharp edge: escapes a page puts together that spell UTF-8 come back as
    // the character.
    window->evaluate_script(probe("edge", "dovrel.api.echo('\\udcc3\\udca9')"));
    EXPECT_EQ(api->wait_for("edge"), Json({{"ok", true}, {"value", "\u00e9"}}));
  });
}

TEST_F(WebviewBridge, LoneSurrogateInAnArgumentFailsTheCallWithAnErrorObject) {
  struct Case {
    const char* label;
    const char* call;
    const char* surrogate;  // as the report names it
  };
  const Case cases[] = {
      {"high", "dovrel.api.greet('\\ud800')", "\\ud800"},
      {"low below the byte range", "dovrel.api.greet('a\\udc7f')", "\\udc7f"},
      {"first low", "dovrel.api.greet('\\udc00')", "\\udc00"},
      {"high at the end", "dovrel.api.greet('Ann', 'Hi\\udbff')", "\\udbff"},
      {"high before another high", "dovrel.api.echo(['\\ud83d\\ud83d\\ude00'])", "\\ud83d"},
      {"nested", "dovrel.api.echo({k: [{v: '\\udfff'}]})", "\\udfff"},
      {"in a key", "dovrel.api.echo({['\\ud800']: 1})", "\\ud800"},
  };
  run([&] {
    for (const Case& c : cases) window->evaluate_script(probe(c.label, c.call));
    for (const Case& c : cases) {
      auto outcome = api->wait_for(c.label);
      ASSERT_TRUE(outcome) << c.label;
      EXPECT_EQ((*outcome)["ok"], false) << c.label;
      const Json& error = (*outcome)["error"];
      ASSERT_TRUE(error.is_object()) << c.label << ": " << outcome->dump();
      std::vector<std::string> keys;
      for (const auto& [key, value] : error.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"message", "name", "stack"})) << c.label;
      EXPECT_EQ(error["name"], "platform::webview::BridgeArgumentError") << c.label;
      EXPECT_THAT(error["message"].get<std::string>(),
                  testing::EndsWith(std::string("() arguments hold a lone surrogate, ") + c.surrogate + ", which is no text"))
          << c.label;
      EXPECT_THAT(error["stack"].get<std::string>(),
                  testing::StartsWith("platform::webview::BridgeArgumentError: " + error["message"].get<std::string>()))
          << c.label;
    }
    EXPECT_TRUE(api->received().empty()) << "a refused call never reaches its method";
    window->evaluate_script(probe("after", "dovrel.api.greet('still here')"));
    EXPECT_EQ(api->wait_for("after"), Json({{"ok", true}, {"value", "Hello, still here"}}));
  });
  auto record = log.wait_for(webview::LogLevel::kError, "bridge call \"greet\" failed", 0ms);
  ASSERT_TRUE(record);
  EXPECT_THAT(record->exc_text, testing::HasSubstr("greet() arguments hold a lone surrogate"));
}

// A page may send any nesting. Copying, comparing or converting a value recurses
// once per level, so an argument nested a hundred thousand deep (a 200 KB
// message) would overflow the call's stack: the host refuses arguments nested
// deeper than the JSON writers take, before anything recurses over them, and
// goes on with the next call.
TEST_F(WebviewBridge, ArgumentNestedDeeperThanTheWritersTakeFailsItsCallAndTheHostGoesOn) {
  struct Case {
    const char* label;
    const char* call;       // nest(n) is [[...[0]...]] n deep, nest_object(n) {a: {a: ... 0}}
    const char* refused;    // the message's end; none: answered, with the value's depth
  };
  // The page's JSON.stringify itself gives up somewhere below 50,000 levels.
  const Case cases[] = {
      {"array 5,000 deep", "dovrel.api.echo(nest(5000))", "echo() argument 1 is nested more than 1000 levels deep"},
      {"object 5,000 deep, second argument", "dovrel.api.greet('Ann', nest_object(5000))",
       "greet() argument 2 is nested more than 1000 levels deep"},
      {"one level more than the writers take", "dovrel.api.echo(nest(1001))",
       "echo() argument 1 is nested more than 1000 levels deep"},
      {"as deep as the writers take", "dovrel.api.echo(nest(1000)).then(depth)", nullptr},
  };
  // The log's refusals, in order: a call's is logged before its answer goes out.
  const auto refusals = [&] {
    std::vector<webview::LogRecord> found;
    for (const auto& record : log.records()) {
      if (record.exc_text.find("is nested more than 1000 levels deep") != std::string::npos) found.push_back(record);
    }
    return found;
  };
  run([&] {
    window->evaluate_script(R"JS(
        window.nest = n => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };
        window.nest_object = n => { let v = 0; for (let i = 0; i < n; i++) v = {a: v}; return v; };
        window.depth = v => { let d = 0; for (; Array.isArray(v); v = v[0]) d++; return d; };)JS");
    for (const Case& c : cases) window->evaluate_script(probe(c.label, c.call));
    for (const Case& c : cases) {
      auto outcome = api->wait_for(c.label, 30s);
      ASSERT_TRUE(outcome) << c.label;
      if (!c.refused) {
        EXPECT_EQ(*outcome, Json({{"ok", true}, {"value", 1000}})) << c.label;
        continue;
      }
      EXPECT_EQ((*outcome)["ok"], false) << c.label;
      const Json& error = (*outcome)["error"];
      EXPECT_EQ(error["name"], "platform::webview::BridgeArgumentError") << c.label;
      EXPECT_THAT(error["message"].get<std::string>(), testing::EndsWith(c.refused)) << c.label;
    }
    // A message of 200 KB that nests 100,000 levels, written as text and posted
    // with the launch's key as the bridge script would (the page's own
    // JSON.stringify cannot nest that deep): its answer goes back to a post that
    // nothing waits on, and the log shows the error.
    window->evaluate_script("window.webkit.messageHandlers.dovrel.postMessage(" +
                            Json(webview::internal::page_key()).dump() +
                            " + '{\"call\": 7, \"method\": \"echo\", \"args\": [' + '['.repeat(100000) + "
                            "']'.repeat(100000) + ']}')");
    // Its refusal is the fourth, after the three calls' above.
    ASSERT_TRUE(korvo_test::wait_until([&] { return refusals().size() >= 4; }, 30s));
    const webview::LogRecord record = refusals()[3];
    EXPECT_EQ(record.message, "bridge call \"echo\" failed");
    EXPECT_THAT(record.exc_text, testing::HasSubstr("echo() argument 1 is nested more than 1000 levels deep"));
    // Only the call that fits reached its method; the next call is answered.
    window->evaluate_script(probe("after", "dovrel.api.greet('still here')"));
    EXPECT_EQ(api->wait_for("after"), Json({{"ok", true}, {"value", "Hello, still here"}}));
    EXPECT_EQ(api->received().size(), 1u);
  });
  EXPECT_EQ(refusals().size(), 4u);
}

TEST_F(WebviewBridge, PrivateAndUnknownNamesAreLoggedAndNeverAnswered) {
  run([&] {
    // The page notes each call that settles, either way.
    window->evaluate_script(R"JS(
        window.settled = [];
        for (const [label, call] of [['private', () => dovrel.api._secret()],
                                     ['unknown', () => dovrel.api.no_such_method(1)],
                                     ['unknown_bytes', () => dovrel.call('greet\udcff')]]) {
          call().then(() => settled.push(label), () => settled.push(label));
        })JS");
    EXPECT_TRUE(log.wait_for(webview::LogLevel::kError, "\"_secret\""));
    EXPECT_TRUE(log.wait_for(webview::LogLevel::kError, "\"no_such_method\""));
    EXPECT_TRUE(log.wait_for(webview::LogLevel::kError, "does not exist: \"greet\\udcff\""));
    // A later call is answered while the three stay pending: the host handles
    // the page's messages in order, so an answer to them would have reached the
    // page before this one.
    window->evaluate_script(probe("after", "dovrel.api.noop().then(() => settled)"));
    EXPECT_EQ(api->wait_for("after"), Json({{"ok", true}, {"value", Json::array()}}));
  });
}

TEST_F(WebviewBridge, MessagesThatAreNotCallsAreLoggedAndTheHostGoesOn) {
  // Posted straight to the host's channel, past the page-side bridge, with the
  // launch's key ahead as the bridge script puts it.
  const std::string post = "window.webkit.messageHandlers.dovrel.postMessage(" +
                           Json(webview::internal::page_key()).dump() + " + ";
  run([&] {
    window->evaluate_script(probe("ready", "dovrel.api.noop()"));
    ASSERT_TRUE(api->wait_for("ready"));
    for (const char* message : {"'{\"ready\": 1}'", "'{\"ready\": \"yes\"}'", "'{\"ready\": null}'", "'[1, 2]'",
                                "'not json'", "'{\"call\": 1, \"method\": 5}'", "''",
                                // a call needs its number, an unsigned integer
                                "'{\"method\": \"noop\"}'", "'{\"call\": -1, \"method\": \"noop\"}'",
                                "'{\"call\": 1.5, \"method\": \"noop\"}'",
                                // looked at without being copied
                                "'{\"ready\": ' + '['.repeat(100000) + ']'.repeat(100000) + '}'"}) {
      window->evaluate_script(post + message + ")");
    }
    // A call whose arguments are no list is answered (to a post that nothing
    // waits on) with the error, which the log shows.
    window->evaluate_script(post + "'{\"call\": 1, \"method\": \"greet\", \"args\": {}}')");
    auto record = log.wait_for(webview::LogLevel::kError, "bridge call \"greet\" failed", 30s);
    ASSERT_TRUE(record);
    EXPECT_THAT(record->exc_text, testing::StartsWith("platform::webview::BridgeArgumentError: greet() takes its arguments as a list"));
    window->evaluate_script(probe("after", "dovrel.api.greet('still here')"));
    EXPECT_EQ(api->wait_for("after"), Json({{"ok", true}, {"value", "Hello, still here"}}));
  });
  int not_calls = 0;
  for (const auto& record : log.records()) not_calls += record.message == "page sent a message that is not a bridge call";
  EXPECT_EQ(not_calls, 11);
}

// The channel hears every frame of the page, but only the top frame gets the
// bridge script with the launch's key: what a sandboxed frame of another origin
// posts never reaches a method (the ready message included), and the host logs
// the first such message of the window only, never the key.
TEST_F(WebviewBridge, MessagesFromAnotherFrameNeverReachAMethodAndAreLoggedOnce) {
  const std::string frame_script = R"JS(
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dovrel;
      if (channel) {
        channel.postMessage('{"method": "echo", "args": ["from the frame"]}');
        channel.postMessage('0123456789abcdef0123456789abcdef{"method": "echo", "args": ["guessed key"]}');
        channel.postMessage('{"ready": true}');
        channel.postMessage({method: 'echo', args: ['not text']});
      }
      let parent_bridge;
      try { parent_bridge = typeof parent.dovrel.api; } catch (e) { parent_bridge = e.name; }
      parent.postMessage({channel: !!channel, own_bridge: typeof window.dovrel, parent_bridge}, '*');)JS";
  run([&] {
    window->evaluate_script(probe("ready", "dovrel.api.noop()"));
    ASSERT_TRUE(api->wait_for("ready"));
    // The frame's messages go out before it tells the page it is done, and the
    // page's report follows them on the same channel.
    window->evaluate_script(probe("frame", R"JS(new Promise(resolve => {
        window.addEventListener('message', e => resolve(e.data), {once: true});
        const frame = document.createElement('iframe');
        frame.sandbox = 'allow-scripts';
        frame.srcdoc = '<script>' + )JS" + Json(frame_script).dump() + R"JS( + '</scr' + 'ipt>';
        document.body.appendChild(frame);
      }))JS"));
    auto frame = api->wait_for("frame", 20s);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["value"], Json({{"channel", true}, {"own_bridge", "undefined"}, {"parent_bridge", "SecurityError"}}))
        << "the frame has the channel but neither the bridge nor a way to the page's";
    EXPECT_TRUE(api->received().empty());
    // The page itself goes on.
    window->evaluate_script(probe("after", "dovrel.api.echo('from the page')"));
    EXPECT_EQ(api->wait_for("after"), Json({{"ok", true}, {"value", "from the page"}}));
  });
  int dropped = 0;
  for (const auto& record : log.records()) {
    dropped += record.message.find("dropped a message from a frame other than the page") != std::string::npos;
    EXPECT_EQ(record.message.find(webview::internal::page_key()), std::string::npos) << record.message;
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(api->received(), std::vector<Json>{"from the page"});
}

TEST_F(WebviewBridge, FiftyCallsRunTogetherWhileAnotherBlocks) {
  run([&] {
    window->evaluate_script(probe("block", "dovrel.api.block()"));
    window->evaluate_script(probe("fifty",
        "Promise.all(Array.from({length: 50}, () => dovrel.api.gather(50)))"));
    // Every one of the fifty only returns once all fifty run at the same time.
    auto fifty = api->wait_for("fifty", 20s);
    ASSERT_TRUE(fifty);
    EXPECT_EQ((*fifty)["value"], Json(std::vector<bool>(50, true)));
    EXPECT_EQ(api->distinct_threads(), 50u);
    EXPECT_FALSE(api->has("block"));
    // The GUI thread is free: a window operation goes through at once.
    window->show(2s);
    api->release();
    EXPECT_EQ(api->wait_for("block"), Json({{"ok", true}, {"value", "released"}}));
  });
}

TEST_F(WebviewBridge, EachAnswerReachesItsCallWhetherItComesAtOnceOrLater) {
  // Calls that take from nothing to a few milliseconds: a small call's answer is
  // sent while the call's message is still being handled, a longer one's later,
  // and a method is watched again once its calls turn quick. One after another
  // and many at once, every call gets its own answer.
  run([&] {
    window->evaluate_script(probe("each", R"JS((async () => {
        const wrong = [];
        for (let i = 0; i < 300; i++) {
          const us = (i * 37) % 1500;
          if (await dovrel.api.pause(us) !== us) wrong.push(us);
        }
        const many = Array.from({length: 200}, (_, i) => (i * 53) % 1200);
        const answers = await Promise.all(many.map(us => dovrel.api.pause(us)));
        answers.forEach((us, i) => { if (us !== many[i]) wrong.push([i, us]); });
        return wrong;
      })())JS"));
    EXPECT_EQ(api->wait_for("each", 60s), Json({{"ok", true}, {"value", Json::array()}}));
  });
}

// Large answers go through the memory the host shares with the page's web
// process: whole and in their own calls, one after another and many at once
// (more than the shared memory holds: the rest come in the replies, as does an
// answer larger than all of it), again after the page reloads, and in a new web
// process. No script of the page can reach the function that reads them.
TEST_F(WebviewBridge, LargeAnswersComeWholeThroughTheSharedMemory) {
  std::atomic<int> loads{0};
  open().on_loaded([&] { ++loads; });
  webview::StartOptions options;
  options.debug = true;
  run(
      [&] {
        ASSERT_TRUE(log.wait_for(webview::LogLevel::kDebug, "reads large answers from shared memory"));
        const std::string check = R"JS((async () => {
            const unit = 'ab"\é </script>${x}`';
            const wrong = [];
            const same = (count, text) => {
              if (text !== unit.repeat(count)) wrong.push([count, typeof text, String(text).length]);
            };
            for (const count of [1, 200, 300, 1000, 60000, 200000]) same(count, await dovrel.api.repeat(unit, count));
            const many = Array.from({length: 24}, (_, i) => 30000 + i * 1000);
            (await Promise.all(many.map(c => dovrel.api.repeat(unit, c)))).forEach((t, i) => same(many[i], t));
            same(700000, await dovrel.api.repeat(unit, 700000));
            same(300, await dovrel.api.repeat(unit, 300));
            return {wrong, seen: typeof window.__dovrel_answer, own: Object.getOwnPropertyNames(window)
                .filter(n => n.indexOf('dovrel_') >= 0)};
          })())JS";
        window->evaluate_script(probe("before", check));
        EXPECT_EQ(api->wait_for("before", 60s),
                  Json({{"ok", true}, {"value", {{"wrong", Json::array()}, {"seen", "undefined"},
                                                 {"own", Json::array()}}}}));
        window->evaluate_script("location.reload()");
        ASSERT_TRUE(korvo_test::wait_until([&] { return loads == 2; }, webview::DEFAULT_WAIT));
        window->evaluate_script(probe("after", check));
        EXPECT_EQ(api->wait_for("after", 60s),
                  Json({{"ok", true}, {"value", {{"wrong", Json::array()}, {"seen", "undefined"},
                                                 {"own", Json::array()}}}}));

        // A page in a new web process (here after its first one ended) gets a ring of its own.
        const auto rings_mapped = [&] {
          int count = 0;
          for (const auto& record : log.records()) {
            count += record.message.find("reads large answers") != std::string::npos;
          }
          return count;
        };
        EXPECT_EQ(rings_mapped(), 1);
        webview::internal::run_on_gui_thread([&] {
          auto* view = WEBKIT_WEB_VIEW(webview::internal::native_web_view(*window));
          webkit_web_view_terminate_web_process(view);
          webkit_web_view_reload(view);
        });
        ASSERT_TRUE(korvo_test::wait_until([&] { return loads == 3 && rings_mapped() == 2; }, webview::DEFAULT_WAIT));
        window->evaluate_script(probe("new process", check));
        EXPECT_EQ(api->wait_for("new process", 60s),
                  Json({{"ok", true}, {"value", {{"wrong", Json::array()}, {"seen", "undefined"},
                                                 {"own", Json::array()}}}}));
      },
      options);
}

TEST_F(WebviewBridge, CallStillRunningWhenItsPageReloads) {
  std::atomic<int> loads{0};
  open().on_loaded([&] { ++loads; });
  run([&] {
    window->evaluate_script(probe("block", "dovrel.api.block()"));
    ASSERT_TRUE(korvo_test::wait_until([&] { return loads == 1; }, webview::DEFAULT_WAIT));
    window->evaluate_script("location.reload()");
    ASSERT_TRUE(korvo_test::wait_until([&] { return loads == 2; }, webview::DEFAULT_WAIT));
    // The old page's call still ends and is answered without harm; the new page works.
    api->release();
    window->evaluate_script(probe("after", "dovrel.api.greet('new page')"));
    EXPECT_EQ(api->wait_for("after"), Json({{"ok", true}, {"value", "Hello, new page"}}));
  });
}

TEST_F(WebviewWindows, TwoWindowsShareOneBridgeAndTheLoopEndsWithTheLast) {
  auto first = webview::create_window(fixture_window(api));
  webview::WindowOptions inline_page;
  inline_page.title = "second";
  inline_page.html = "<!doctype html><html><body><p>second</p></body></html>";
  inline_page.bridge = api;
  auto second = webview::create_window(inline_page);
  ASSERT_EQ(webview::windows().size(), 2u);
  EXPECT_EQ(webview::windows()[0], first);
  EXPECT_EQ(webview::windows()[1], second);

  std::atomic<bool> second_closed{false};
  second->on_closed([&] { second_closed = true; });
  webview::StartOptions options;
  options.on_start = [&] {
    first->evaluate_script(probe("one", "dovrel.api.greet('first')"));
    second->evaluate_script(probe("two", "dovrel.api.greet('second')"));
    EXPECT_EQ(api->wait_for("one"), Json({{"ok", true}, {"value", "Hello, first"}}));
    EXPECT_EQ(api->wait_for("two"), Json({{"ok", true}, {"value", "Hello, second"}}));
    first->destroy();
    // The loop goes on with the second window, which still answers.
    EXPECT_EQ(webview::windows(), std::vector<std::shared_ptr<webview::Window>>{second});
    second->evaluate_script(probe("still", "dovrel.api.noop()"));
    EXPECT_TRUE(api->wait_for("still"));
    EXPECT_THROW(first->show(), webview::WebviewError);
    second->destroy();
  };
  webview::start(options);  // returns because the last window closed
  EXPECT_TRUE(webview::windows().empty());
  EXPECT_FALSE(first->is_open());
  // The closed handler runs on a thread of its own, which may not have run yet.
  EXPECT_TRUE(korvo_test::wait_until([&] { return second_closed.load(); }, 10s));
}

TEST_F(WebviewWindows, OptionsReachTheNativeWindow) {
  webview::WindowOptions o = fixture_window(api);
  o.title = "Settings \u2014 check";
  o.frameless = true;
  o.width = 500;
  o.height = 400;
  o.min_width = 300;
  o.min_height = 250;
  o.background_color = "#102030";
  window = webview::create_window(o);
  webview::StartOptions options;
  options.icon = korvo_test::source_dir() / "packaging/icons/dovrel.png";
  // The window's size as the display last told it.
  const auto size = [&] {
    std::pair<int, int> got;
    webview::internal::run_on_gui_thread([&] {
      auto* view = static_cast<WebKitWebView*>(webview::internal::native_web_view(*window));
      gtk_window_get_size(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), &got.first, &got.second);
    });
    return got;
  };
  run(
      [&] {
        window->evaluate_script(probe("ready", "dovrel.api.noop()"));
        ASSERT_TRUE(api->wait_for("ready"));
        webview::internal::run_on_gui_thread([&] {
          auto* view = static_cast<WebKitWebView*>(webview::internal::native_web_view(*window));
          GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
          EXPECT_STREQ(gtk_window_get_title(top), "Settings \u2014 check");
          EXPECT_FALSE(gtk_window_get_decorated(top));
          int width = 0, height = 0;
          gtk_window_get_default_size(top, &width, &height);
          EXPECT_EQ(width, 500);
          EXPECT_EQ(height, 400);
          GdkRGBA background;
          webkit_web_view_get_background_color(view, &background);
          EXPECT_NEAR(background.red, 0x10 / 255.0, 1e-6);
          EXPECT_NEAR(background.green, 0x20 / 255.0, 1e-6);
          EXPECT_NEAR(background.blue, 0x30 / 255.0, 1e-6);
          // Developer tools only in debug mode.
          EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
          GList* icons = gtk_window_get_default_icon_list();
          EXPECT_NE(icons, nullptr);
          g_list_free(icons);
        });
        // Asked for a size below the minimum, the window takes the minimum.
        webview::internal::run_on_gui_thread([&] {
          auto* view = static_cast<WebKitWebView*>(webview::internal::native_web_view(*window));
          gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), 50, 50);
        });
        const std::pair<int, int> minimum{300, 250};
        EXPECT_TRUE(korvo_test::wait_until([&] { return size() == minimum; }, 10s))
            << "the window is " << size().first << "x" << size().second;
      },
      options);
}

TEST_F(WebviewWindows, HiddenWindowStaysHiddenUntilShown) {
  webview::Window& visible = open();
  auto hidden = webview::create_window(fixture_window(api, /*hidden=*/true));
  run([&] {
    // Its page loads and answers while hidden.
    hidden->evaluate_script(probe("hidden", "dovrel.api.noop()"));
    EXPECT_TRUE(api->wait_for("hidden"));
    EXPECT_TRUE(webview::internal::window_visible(visible));
    EXPECT_FALSE(webview::internal::window_visible(*hidden));
    hidden->show();
    EXPECT_TRUE(webview::internal::window_visible(*hidden));
    hidden->restore();
  });
}

TEST_F(WebviewWindows, LoadedAndClosedEventsOnTheirOwnThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int loads = 0;
  std::string loaded_url;
  std::atomic<int> closes{0};
  open().on_loaded([&] {
    // A handler may call back into the host.
    window->evaluate_script("void 0", 5s);
    std::lock_guard lock(mu);
    ++loads;
    loaded_url = window->url();
    cv.notify_all();
  });
  window->on_closed([&] { ++closes; });
  run([&] {
    std::unique_lock lock(mu);
    // The first load starts the web engine's own processes: wait for it as
    // long as the host waits for a window.
    ASSERT_TRUE(cv.wait_for(lock, webview::DEFAULT_WAIT, [&] { return loads == 1; }));
    EXPECT_EQ(loaded_url.rfind("http://127.0.0.1:", 0), 0u) << loaded_url;
    EXPECT_NE(loaded_url.find("/index.html"), std::string::npos) << loaded_url;
    lock.unlock();
    window->evaluate_script("location.reload()");
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return loads == 2; }));
  });
  // The closed handler runs on a thread of its own, which may not have run yet.
  EXPECT_TRUE(korvo_test::wait_until([&] { return closes > 0; }, 10s));
  EXPECT_EQ(closes, 1);
}

TEST_F(WebviewWindows, CreatedFromAnotherThreadWhileTheLoopRuns) {
  run([&] {
    std::shared_ptr<webview::Window> late;
    std::thread([&] {
      webview::WindowOptions o = fixture_window(api);
      o.title = "late";
      late = webview::create_window(o);
    }).join();
    late->evaluate_script(probe("late", "dovrel.api.greet('late')"));
    EXPECT_EQ(api->wait_for("late"), Json({{"ok", true}, {"value", "Hello, late"}}));
    ASSERT_EQ(webview::windows().size(), 2u);
    EXPECT_EQ(webview::windows()[1]->title(), "late");
  });
}

TEST_F(WebviewWindows, NavigationAwayFromOwnPagesIsRefused) {
  run([&] {
    window->evaluate_script(probe("ready", "dovrel.api.noop()"));
    ASSERT_TRUE(api->wait_for("ready"));
    const std::string home = window->url();
    window->evaluate_script("location.href = 'http://example.invalid/elsewhere'");
    EXPECT_TRUE(log.wait_for(webview::LogLevel::kWarning, "refused to navigate to \"http://example.invalid/elsewhere\""));
    window->evaluate_script(
        "const a = document.createElement('a'); a.href = 'http://example.invalid/popup';"
        "a.target = '_blank'; document.body.appendChild(a); a.click();");
    EXPECT_TRUE(log.wait_for(webview::LogLevel::kWarning, "refused a new window"));
    EXPECT_EQ(window->url(), home);
    EXPECT_EQ(webview::windows().size(), 1u);
  });
}

TEST_F(WebviewWindows, ModuleScriptAndStyleAreServedWithTheirTypes) {
  run([&] {
    window->evaluate_script(probe("module", "window.fixtureModuleRan === true"));
    EXPECT_EQ(api->wait_for("module"), Json({{"ok", true}, {"value", true}}));
    window->evaluate_script(probe("style",
        "new Promise(r => document.readyState === 'complete' ? r() : addEventListener('load', r))"
        ".then(() => getComputedStyle(document.getElementById('panel')).backgroundColor)"));
    EXPECT_EQ(api->wait_for("style"), Json({{"ok", true}, {"value", "rgb(46, 139, 87)"}}));
  });
}

TEST_F(WebviewLog, ToolkitMessagesReachTheHostLoggerWithTheirLevel) {
  run([&] {
    g_log("KorvoTest", G_LOG_LEVEL_WARNING, "toolkit warns %d", 1);
    g_log("KorvoTest", G_LOG_LEVEL_CRITICAL, "toolkit is critical");
    g_log("KorvoTest", G_LOG_LEVEL_MESSAGE, "toolkit says");
    g_log("KorvoTest", G_LOG_LEVEL_DEBUG, "toolkit debug");
  });
  EXPECT_TRUE(log.wait_for(webview::LogLevel::kWarning, "KorvoTest: toolkit warns 1", 0ms));
  EXPECT_TRUE(log.wait_for(webview::LogLevel::kError, "KorvoTest: toolkit is critical", 0ms));
  EXPECT_TRUE(log.wait_for(webview::LogLevel::kInfo, "KorvoTest: toolkit says", 0ms));
  // Below the logger's level (information) outside debug mode.
  EXPECT_FALSE(log.wait_for(webview::LogLevel::kDebug, "toolkit debug", 0ms));
}

TEST_F(WebviewProfile, PrivateProfileLeavesNothingBehind) {
  korvo_test::TempDir home;
  korvo_test::ScopedEnv env_home("HOME", home.path().string());
  korvo_test::ScopedEnv env_data("XDG_DATA_HOME", (home / "data").string());
  korvo_test::ScopedEnv env_cache("XDG_CACHE_HOME", (home / "cache").string());
  korvo_test::ScopedEnv env_config("XDG_CONFIG_HOME", (home / "config").string());
  run([&] {
    window->evaluate_script(probe("stored",
        "(localStorage.setItem('k', 'v'), document.cookie = 'c=1; max-age=3600',"
        " indexedDB.open('db').onsuccess = () => 0, caches.open('c').then(() => localStorage.getItem('k')))"));
    EXPECT_EQ(api->wait_for("stored"), Json({{"ok", true}, {"value", "v"}}));
  });
  // The graphics driver keeps a shader cache of its own (shared by every GL
  // program, holding no page data); nothing else may be there.
  std::vector<std::string> left;
  for (auto it = std::filesystem::recursive_directory_iterator(home.path());
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path() == home / "cache/mesa_shader_cache") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->path() != home / "cache") left.push_back(it->path().string());
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The waits fail with a clear error instead of hanging.
TEST(WebviewWaits, DefaultIsTwentySeconds) { EXPECT_EQ(webview::DEFAULT_WAIT, std::chrono::seconds(20)); }

TEST(WebviewWaits, WindowNeverShownFailsShowRestoreDestroyAndEvaluate) {
  // No GUI loop runs in this process: the window is never shown.
  auto window = webview::create_window(fixture_window(nullptr));
  for (auto op : {+[](webview::Window& w) { w.show(150ms); }, +[](webview::Window& w) { w.restore(150ms); },
                  +[](webview::Window& w) { w.destroy(150ms); },
                  +[](webview::Window& w) { w.evaluate_script("1", 150ms); }}) {
    auto began = std::chrono::steady_clock::now();
    std::thread caller([&] {
      try {
        op(*window);
        ADD_FAILURE() << "no error";
      } catch (const webview::WebviewError& e) {
        EXPECT_NE(std::string(e.what()).find("not ready after 150 ms"), std::string::npos) << e.what();
      }
    });
    caller.join();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  }
}

TEST(WebviewWaits, EvaluateFailsWhenThePageBridgeNeverGetsReady) {
  // A script in the page's head that never arrives: the page never gets to its
  // DOMContentLoaded, so its bridge never becomes ready.
  httplib::Server slow;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  slow.Get("/never.js", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    res.set_content("", "text/javascript");
  });
  slow.set_keep_alive_max_count(1);
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread server([&] { slow.listen_after_bind(); });

  webview::WindowOptions o;
  o.title = "stuck";
  o.html = "<!doctype html><script src='http://127.0.0.1:" + std::to_string(port) +
           "/never.js'></script><p>never</p>";
  auto stuck = webview::create_window(o);
  korvo_test::run_gui([&] {
    EXPECT_THROW(stuck->evaluate_script("1", 500ms), webview::WebviewError);
    stuck->show(1s);  // the window itself has been shown
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  slow.stop();
  server.join();
}

TEST(WebviewWaits, OperationsOnAClosedWindowFail) {
  auto api = std::make_shared<TestApi>();
  auto keeper = webview::create_window(fixture_window(api));
  auto closing = webview::create_window(fixture_window(api));
  korvo_test::run_gui([&] {
    closing->destroy();
    EXPECT_FALSE(closing->is_open());
    for (auto op : {+[](webview::Window& w) { w.show(); }, +[](webview::Window& w) { w.restore(); },
                    +[](webview::Window& w) { w.destroy(); },
                    +[](webview::Window& w) { w.evaluate_script("1"); }}) {
      try {
        op(*closing);
        ADD_FAILURE() << "no error";
      } catch (const webview::WebviewError& e) {
        EXPECT_NE(std::string(e.what()).find("window is gone"), std::string::npos) << e.what();
      }
    }
  });
}

TEST(WebviewStart, NeedsAWindowAndRefusesBadOptions) {
  EXPECT_THROW(webview::start(), webview::WebviewError);
  webview::WindowOptions none;
  EXPECT_THROW(webview::create_window(none), std::invalid_argument);
  webview::WindowOptions both = fixture_window(nullptr);
  both.html = "<p>x</p>";
  EXPECT_THROW(webview::create_window(both), std::invalid_argument);
  webview::WindowOptions remote = fixture_window(nullptr);
  remote.url = "https://example.invalid/";
  EXPECT_THROW(webview::create_window(remote), std::invalid_argument);
  webview::WindowOptions colour = fixture_window(nullptr);
  colour.background_color = "red";
  EXPECT_THROW(webview::create_window(colour), std::invalid_argument);
  EXPECT_TRUE(webview::windows().empty());
}

TEST(WebviewStart, StartFunctionRunsOnItsOwnThreadAndDebugKeepsToolsClosed) {
  auto api = std::make_shared<TestApi>();
  auto window = webview::create_window(fixture_window(api));
  std::thread::id gui = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  webview::StartOptions options;
  options.debug = true;
  options.icon = korvo_test::source_dir() / "packaging/icons/dovrel.png";
  options.on_start = [&] {
    other_thread = std::this_thread::get_id() != gui;
    window->evaluate_script(probe("ok", "dovrel.api.noop()"));
    EXPECT_TRUE(api->wait_for("ok"));
    // Developer tools are available but did not open by themselves.
    webview::internal::run_on_gui_thread([&] {
      auto* view = static_cast<WebKitWebView*>(webview::internal::native_web_view(*window));
      EXPECT_TRUE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)));
      EXPECT_EQ(webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view)), nullptr);
    });
    EXPECT_EQ(webview::windows().size(), 1u);
    window->destroy();
  };
  webview::start(options);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(webview::host_logger().level(), webview::LogLevel::kDebug);
}

}  // namespace

// The network-log window on a real display: opened from the main page through
// the bridge, its table checked in its DOM and photographed (the pictures land in
// the build tree: tests/bin/network_log_rows.png and network_log_empty.png),
// cleared with its own button, and opened once however often it is asked for.
// Each TEST runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <thread>

#include "core/bridge/network_log.h"
#include "platform/webview/engine.h"
#include "support/bridge_page.h"
#include "support/test_paths.h"
#include "support/wait.h"

namespace {

namespace nl = core::network_log;
namespace webview = platform::webview;
using korvo_test::BridgePage;
using webview::Json;
using namespace std::chrono_literals;

// Script that waits (up to 10 s) until `condition` holds in the page, then
// answers `result`.
std::string when(const std::string& condition, const std::string& result) {
  return "new Promise((resolve, reject) => { const start = Date.now(); (function tick() { if (" + condition +
         ") resolve((() => " + result + ")()); else if (Date.now() - start > 10000) reject(new Error(" +
         Json("timed out waiting for " + condition).dump() + ")); else setTimeout(tick, 30); })(); })";
}

// What the window's page shows: its texts, cells and the colours they are drawn in.
const char* const SNAPSHOT = R"JS(({
  title: document.title,
  heading: document.querySelector('h1').textContent,
  button: document.getElementById('clear').textContent,
  heads: [...document.querySelectorAll('th')].map(th => ({text: th.textContent, shown: th.innerText,
                                                           color: getComputedStyle(th).color})),
  rows: [...document.querySelectorAll('#rows tr')].map(tr => [...tr.cells].map(td => ({
    text: td.textContent, color: getComputedStyle(td).color, weight: getComputedStyle(td).fontWeight,
    wraps: getComputedStyle(td).whiteSpace !== 'nowrap', elements: td.children.length}))),
  empty: {shown: !document.getElementById('empty').hidden, text: document.getElementById('empty').textContent,
          align: getComputedStyle(document.getElementById('empty')).textAlign,
          color: getComputedStyle(document.getElementById('empty')).color},
  body: {background: getComputedStyle(document.body).backgroundColor, color: getComputedStyle(document.body).color,
         size: getComputedStyle(document.body).fontSize}
}))JS";

// Two animation frames: what the page last drew is on screen.
const char* const PAINTED = "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))";

bool near(std::uint32_t pixel, std::uint32_t colour) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((pixel >> shift) & 0xff) - static_cast<int>((colour >> shift) & 0xff)) > 12)
      return false;
  }
  return true;
}

std::size_t count(const webview::internal::Screenshot& shot, std::uint32_t colour) {
  return std::count_if(shot.pixels.begin(), shot.pixels.end(), [&](std::uint32_t p) { return near(p, colour); });
}

// The Time cell of an entry: local time of day, 24-hour clock, milliseconds.
std::string time_cell(double logged_at) {
  const double ms_total = std::trunc(logged_at * 1000);  // as a script Date takes it
  const std::time_t seconds = static_cast<std::time_t>(std::floor(ms_total / 1000));
  const int ms = static_cast<int>(ms_total - static_cast<double>(seconds) * 1000);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return text;
}

class NetworkLogWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    page_.set_up_modules();
    nl::clear();
  }

  // The snapshot once the window's table has `rows` rows.
  Json snapshot_with_rows(webview::Window& window, std::size_t rows) {
    return page_.value(when("document.querySelectorAll('#rows tr').length === " + std::to_string(rows), SNAPSHOT),
                       30s, &window);
  }

  // A picture of the window, saved in the build tree as `name`, once the display
  // shows what the page drew (`drawn`): the compositor may be a frame or more
  // behind the page, so the picture is taken again until it is, for up to 20 s.
  webview::internal::Screenshot photograph(webview::Window& window, const std::string& name,
                                           const std::function<bool(const webview::internal::Screenshot&)>& drawn) {
    page_.value(PAINTED, 30s, &window);
    webview::internal::Screenshot shot;
    korvo_test::wait_until(
        [&] {
          shot = webview::internal::take_screenshot(window, korvo_test::bin_dir() / name);
          return drawn(shot);
        },
        20s);
    return shot;
  }

  BridgePage page_;
};

TEST_F(NetworkLogWindow, ShowsTheCallsNewestFirstAndClears) {
  page_.run([&] {
    // Four calls as the page reports them, the oldest first.
    const Json reported = page_.value(R"JS(fixture.calls([
      ['log_backend_call', {method: 'GET', url: 'https://api.korvo.test/v1/session', status: 204, durationMs: 12.5}],
      ['log_backend_call', {method: 'POST', url: 'https://api.korvo.test/v1/uploads/missing', status: 404,
                            durationMs: 12.4}],
      ['log_backend_call', {method: 'PUT', url: 'https://storage.korvo.test/put?<b>bold</b>&x=1', status: 0,
                            durationMs: 30000, error: 'timeout'}],
      ['log_backend_call', {url: 'https://api.korvo.test/v1/no-answer'}]
    ]))JS");
    for (const Json& outcome : reported) EXPECT_EQ(outcome, Json({{"ok", true}, {"value", nullptr}}));
    const Json log = page_.value("dovrel.api.get_network_log()");
    ASSERT_EQ(log.size(), 4u);

    // Asked for twice at the same moment: one window.
    const Json opened = page_.value("fixture.together([['open_network_log_window'], ['open_network_log_window']])");
    EXPECT_EQ(opened, Json::array({{{"ok", true}, {"value", nullptr}}, {{"ok", true}, {"value", nullptr}}}));
    ASSERT_EQ(webview::windows().size(), 2u);
    const auto window = webview::windows().back();
    EXPECT_EQ(window->title(), nl::internal::WINDOW_TITLE);

    const Json shown = snapshot_with_rows(*window, 4);
    EXPECT_EQ(shown["title"], "KORVO Desktop \u2014 Network Log");
    EXPECT_EQ(shown["heading"], "Backend calls");
    EXPECT_EQ(shown["button"], "Clear");
    const char* const heads[][2] = {{"Time", "TIME"}, {"Method", "METHOD"}, {"Status", "STATUS"}, {"ms", "MS"},
                                    {"URL", "URL"}};
    ASSERT_EQ(shown["heads"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(shown["heads"][i]["text"], heads[i][0]);
      EXPECT_EQ(shown["heads"][i]["shown"], heads[i][1]);
      EXPECT_EQ(shown["heads"][i]["color"], "rgb(139, 148, 158)");
    }
    EXPECT_EQ(shown["body"],
              Json({{"background", "rgb(13, 17, 23)"}, {"color", "rgb(230, 237, 243)"}, {"size", "12px"}}));
    EXPECT_FALSE(shown["empty"]["shown"].get<bool>());

    // Newest first: row i shows entry 3 - i.
    const std::string green = "rgb(63, 185, 80)", red = "rgb(248, 81, 73)";
    struct Row {
      const char* method;
      const char* status;
      std::string status_color;
      const char* ms;
      const char* url;
    };
    const Row rows[] = {
        {"", "", red, "", "https://api.korvo.test/v1/no-answer"},
        {"PUT", "ERR: timeout", red, "30000", "https://storage.korvo.test/put?<b>bold</b>&x=1"},
        {"POST", "404", red, "12", "https://api.korvo.test/v1/uploads/missing"},
        {"GET", "204", green, "13", "https://api.korvo.test/v1/session"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
      const Json& cells = shown["rows"][i];
      ASSERT_EQ(cells.size(), 5u) << i;
      EXPECT_EQ(cells[0]["text"], time_cell(log[3 - i]["loggedAt"].get<double>())) << i;
      EXPECT_EQ(cells[1]["text"], rows[i].method) << i;
      EXPECT_EQ(cells[1]["weight"], "700") << i;
      EXPECT_EQ(cells[2]["text"], rows[i].status) << i;
      EXPECT_EQ(cells[2]["color"], rows[i].status_color) << i;
      EXPECT_EQ(cells[3]["text"], rows[i].ms) << i;
      EXPECT_EQ(cells[4]["text"], rows[i].url) << i;
      for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(cells[c]["elements"], 0) << "plain text only, row " << i << " cell " << c;
        EXPECT_EQ(cells[c]["wraps"], c == 4) << "only the URL wraps, row " << i << " cell " << c;
      }
    }

    const auto rows_picture = photograph(*window, "network_log_rows.png", [](const auto& shot) {
      return count(shot, 0x3FB950) > 20 && count(shot, 0xF85149) > 60;
    });
    EXPECT_EQ(rows_picture.width, nl::internal::WINDOW_WIDTH);
    EXPECT_EQ(rows_picture.height, nl::internal::WINDOW_HEIGHT);
    EXPECT_GT(count(rows_picture, 0x3FB950), 20u) << "green 204";
    EXPECT_GT(count(rows_picture, 0xF85149), 60u) << "red 404 and ERR: timeout";
    EXPECT_GT(count(rows_picture, 0x0D1117), rows_picture.pixels.size() / 2) << "dark page";

    // Asked for again while it is open: the same window.
    EXPECT_EQ(page_.value("dovrel.api.open_network_log_window()"), nullptr);
    EXPECT_EQ(webview::windows().size(), 2u);

    // Its own button clears the one log that both pages see.
    window->evaluate_script("document.getElementById('clear').click()");
    const Json cleared = page_.value(when("!document.getElementById('empty').hidden", SNAPSHOT), 30s, window.get());
    EXPECT_EQ(cleared["rows"], Json::array());
    EXPECT_EQ(cleared["empty"], Json({{"shown", true}, {"text", "No backend calls logged yet."}, {"align", "center"},
                                      {"color", "rgb(139, 148, 158)"}}));
    EXPECT_EQ(nl::get_log(), Json::array());
    EXPECT_EQ(page_.value("dovrel.api.get_network_log()"), Json::array());

    const auto empty_picture = photograph(*window, "network_log_empty.png", [](const auto& shot) {
      return count(shot, 0x3FB950) == 0 && count(shot, 0xF85149) == 0;
    });
    EXPECT_EQ(count(empty_picture, 0x3FB950), 0u);
    EXPECT_EQ(count(empty_picture, 0xF85149), 0u);
    EXPECT_GT(count(empty_picture, 0x8B949E), 50u) << "the grey message and column heads";
  });
}

// Many rows: the header bar stays at the top and the table's head right under
// it while the page scrolls; a call recorded from anywhere shows at the next fetch.
TEST_F(NetworkLogWindow, HeaderStaysInViewAndNewCallsAppear) {
  for (int i = 0; i < 80; ++i)
    nl::record(Json{{"method", "GET"}, {"url", "https://api.korvo.test/" + std::to_string(i)}, {"status", 200}});
  page_.run([&] {
    EXPECT_EQ(page_.value("dovrel.api.open_network_log_window()"), nullptr);
    const auto window = BridgePage::wait_for_window(nl::internal::WINDOW_TITLE);
    ASSERT_TRUE(window);
    snapshot_with_rows(*window, 80);
    const Json placed = page_.value(R"JS(new Promise(resolve => {
      window.scrollTo(0, 600);
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const bar = document.getElementById('bar').getBoundingClientRect();
        const head = document.querySelector('th').getBoundingClientRect();
        resolve({scrolled: window.scrollY, bar: bar.top, barBottom: bar.bottom, head: head.top});
      }));
    }))JS",
                                    30s, window.get());
    EXPECT_GT(placed["scrolled"].get<double>(), 500);
    EXPECT_EQ(placed["bar"], 0);
    EXPECT_NEAR(placed["head"].get<double>(), placed["barBottom"].get<double>(), 1.0);

    nl::record(Json{{"method", "DELETE"}, {"url", "https://api.korvo.test/late"}, {"status", 204}});
    const Json newest = page_.value(
        when("document.querySelectorAll('#rows tr').length === 81",
             "document.querySelector('#rows tr').cells[4].textContent"),
        30s, window.get());
    EXPECT_EQ(newest, "https://api.korvo.test/late");
  });
}

// Closed by the user, the window is opened anew at the next request; a closed
// window's late handler never makes the program forget the newer one.
TEST_F(NetworkLogWindow, ClosedWindowIsReplacedAndItsHandlerForgetsOnlyItself) {
  page_.run([&] {
    EXPECT_EQ(page_.value("dovrel.api.open_network_log_window()"), nullptr);
    const auto first = BridgePage::wait_for_window(nl::internal::WINDOW_TITLE);
    ASSERT_TRUE(first);
    first->destroy();
    ASSERT_TRUE(korvo_test::wait_until([] { return webview::windows().size() == 1; }, 10s));

    EXPECT_EQ(page_.value("dovrel.api.open_network_log_window()"), nullptr);
    const auto second = BridgePage::wait_for_window(nl::internal::WINDOW_TITLE);
    ASSERT_TRUE(second);
    EXPECT_NE(second->id(), first->id());

    nl::_on_closed(first->id());  // the first window's handler, however late
    EXPECT_EQ(page_.value("dovrel.api.open_network_log_window()"), nullptr);
    EXPECT_EQ(webview::windows().size(), 2u);
  });
}

// The page on its own, with a stand-in bridge: nothing is drawn before the first
// answer, the log is fetched every 700 ms, a failed fetch leaves the table as
// it is, and the button asks for clearing without waiting.
TEST(NetworkLogPage, FetchesEvery700MsAndKeepsItsTableWhenAFetchFails) {
  auto bridge = std::make_shared<korvo_test::ProbeBridge>();
  // Bridge threads may outlive the test's scope: they share this state with it.
  struct State {
    std::atomic<int> fetches{0}, clears{0};
    std::atomic<bool> answer{false}, fail{false};
  };
  auto state = std::make_shared<State>();
  bridge->add_method("get_network_log", {}, [state](const webview::BridgeObject::Args&) -> Json {
    ++state->fetches;
    korvo_test::wait_until([&] { return state->answer.load(); }, 60s);  // held until the test lets it go
    if (state->fail) throw std::runtime_error("window is closing");
    return Json::array({{{"method", "GET"}, {"url", "https://a.test/"}, {"status", 200}, {"loggedAt", 0.25}}});
  });
  bridge->add_method("clear_network_log", {}, [state](const webview::BridgeObject::Args&) -> Json {
    ++state->clears;
    std::this_thread::sleep_for(1s);  // the page does not wait for the answer
    return nullptr;
  });
  webview::WindowOptions options;
  options.title = "log page";
  options.html = std::string(nl::internal::WINDOW_HTML);
  options.bridge = bridge;
  options.width = nl::internal::WINDOW_WIDTH;
  options.height = nl::internal::WINDOW_HEIGHT;
  auto window = webview::create_window(options);
  korvo_test::run_gui([&] {
    const std::string shown = "({rows: document.querySelectorAll('#rows tr').length, "
                              "empty: !document.getElementById('empty').hidden})";
    window->evaluate_script(korvo_test::probe("before", shown));
    EXPECT_EQ(bridge->wait_for("before"), Json({{"ok", true}, {"value", {{"rows", 0}, {"empty", false}}}}));

    state->answer = true;
    window->evaluate_script(
        korvo_test::probe("drawn", when("document.querySelectorAll('#rows tr').length === 1", shown)));
    EXPECT_EQ(bridge->wait_for("drawn"), Json({{"ok", true}, {"value", {{"rows", 1}, {"empty", false}}}}));

    // Every fetch fails from now on, and the page goes on fetching every 700 ms:
    // six fetches span at least five periods, less one for a fetch that was due
    // before this point and reached the host late.
    state->fail = true;
    const auto start = std::chrono::steady_clock::now();
    const int before = state->fetches;
    ASSERT_TRUE(korvo_test::wait_until([&] { return state->fetches - before >= 6; }, 15s))
        << state->fetches - before << " fetches";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 700ms);
    window->evaluate_script(korvo_test::probe("kept", shown));
    EXPECT_EQ(bridge->wait_for("kept"), Json({{"ok", true}, {"value", {{"rows", 1}, {"empty", false}}}}));

    window->evaluate_script(korvo_test::probe("click", "document.getElementById('clear').click()"));
    EXPECT_TRUE(bridge->wait_for("click", 5s));
    EXPECT_TRUE(korvo_test::wait_until([&] { return state->clears > 0; }, 10s));
    EXPECT_EQ(state->clears, 1);
  });
}

}  // namespace

// The network log's list: what `record` stores, how many it keeps, and the
// calls that fail. The window is tested on a real display in
// network_log_window_test.cpp.
#include "core/bridge/network_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/json_text.h"

namespace {

namespace nl = core::network_log;
using nl::Json;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class NetworkLog : public ::testing::Test {
 protected:
  void SetUp() override { nl::clear(); }
  void TearDown() override { nl::clear(); }
};

TEST_F(NetworkLog, KeepsTheNewestThreeHundredOldestFirst) {
  struct Case {
    int recorded;
    int first_kept;  // the index of the oldest entry still there
  };
  for (const Case c : {Case{1, 0}, Case{299, 0}, Case{300, 0}, Case{301, 1}, Case{1000, 700}}) {
    nl::clear();
    for (int i = 0; i < c.recorded; ++i) nl::record(Json{{"n", i}});
    const Json log = nl::get_log();
    const int kept = std::min(c.recorded, static_cast<int>(nl::internal::MAX_ENTRIES));
    ASSERT_EQ(log.size(), static_cast<std::size_t>(kept)) << c.recorded;
    EXPECT_EQ(log.front()["n"], c.first_kept) << c.recorded;
    EXPECT_EQ(log.back()["n"], c.recorded - 1) << c.recorded;
  }
}

TEST_F(NetworkLog, LoggedAtTakesTheTimeOfRecordingInItsPlaceOrLast) {
  struct Case {
    const char* what;
    Json entry;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"empty object", Json::object(), {"loggedAt"}},
      {"page's members", Json{{"method", "GET"}, {"url", "https://a.test/"}, {"status", 204}},
       {"method", "url", "status", "loggedAt"}},
      {"own loggedAt in the middle", Json{{"method", "GET"}, {"loggedAt", "page's own"}, {"status", 1}},
       {"method", "loggedAt", "status"}},
      {"own loggedAt first", Json{{"loggedAt", nullptr}, {"z", 1}, {"a", 2}}, {"loggedAt", "z", "a"}},
  };
  for (const auto& c : cases) {
    nl::clear();
    const Json before = c.entry;
    const double start = now_seconds();
    nl::record(c.entry);
    const double end = now_seconds();
    EXPECT_EQ(c.entry, before) << c.what << ": the caller's object is not changed";
    const Json log = nl::get_log();
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(keys_of(log[0]), c.keys) << c.what;
    ASSERT_TRUE(log[0]["loggedAt"].is_number_float()) << c.what;
    EXPECT_GE(log[0]["loggedAt"].get<double>(), start - 0.001) << c.what;
    EXPECT_LE(log[0]["loggedAt"].get<double>(), end + 0.001) << c.what;
    for (const auto& [key, value] : c.entry.items()) {
      if (key != "loggedAt") {
        EXPECT_EQ(log[0][key], value) << c.what << ": " << key;
      }
    }
  }
}

TEST_F(NetworkLog, AnEntryThatIsNotAnObjectFailsAndStoresNothing) {
  nl::record(Json{{"kept", true}});
  const Json before = nl::get_log();
  for (const Json& entry : {Json::array({1, 2}), Json("GET /"), Json(404), Json(nullptr), Json(true)}) {
    EXPECT_THROW(nl::record(entry), std::invalid_argument) << entry.dump();
    EXPECT_EQ(nl::get_log(), before) << entry.dump();
  }
  struct Named {
    Json entry;
    const char* message;
  };
  for (const Named& c : {Named{Json::array(), "a network-log entry must be a JSON object, not array"},
                         Named{core::json_text::parse("18446744073709551616"),
                               "a network-log entry must be a JSON object, not number"}}) {
    try {
      nl::record(c.entry);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(NetworkLog, ClearEmptiesAndACopyIsTheCallersOwn) {
  nl::record(Json{{"a", 1}});
  Json copy = nl::get_log();
  copy[0]["a"] = 2;
  copy.push_back(Json::object());
  EXPECT_EQ(nl::get_log().size(), 1u);
  EXPECT_EQ(nl::get_log()[0]["a"], 1);
  nl::clear();
  EXPECT_EQ(nl::get_log(), Json::array());
}

// An object nested `levels` deep: {"a": [[...]]}.
Json nested_entry(int levels) {
  Json inner = Json::array();
  for (int i = 2; i < levels; ++i) inner = Json::array({std::move(inner)});
  return Json{{"a", std::move(inner)}};
}

// The log is handed out as a list, one level above its entries: an entry that
// would be too deep to write there is refused when it is recorded, so that one
// page report can never make every later read of the log fail.
TEST_F(NetworkLog, AnEntryTooDeepToBeWrittenInTheListFailsAndStoresNothing) {
  struct Case {
    int levels;
    bool stored;
  };
  const int deepest = core::json_text::MAX_DEPTH - 1;
  for (const Case c : {Case{deepest, true}, Case{deepest + 1, false}, Case{core::json_text::MAX_DEPTH + 1, false},
                       Case{100000, false}}) {
    nl::clear();
    nl::record(Json{{"before", true}});
    const Json entry = nested_entry(c.levels);
    if (c.stored) {
      EXPECT_NO_THROW(nl::record(entry)) << c.levels;
    } else {
      try {
        nl::record(entry);
        ADD_FAILURE() << c.levels << ": stored";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "value is nested too deeply") << c.levels;
      }
    }
    nl::record(Json{{"after", true}});
    const Json log = nl::get_log();
    ASSERT_EQ(log.size(), c.stored ? 3u : 2u) << c.levels;
    EXPECT_EQ(log.back()["after"], true) << c.levels;
    // The whole log is written as the bridge sends it.
    EXPECT_NO_THROW(core::json_text::to_line(log)) << c.levels;
  }
}

// Many bridge threads at once: each entry is stamped while the list is locked,
// so that the stamps never run backwards in list order.
TEST_F(NetworkLog, LoggedAtRunsInListOrderUnderManyThreads) {
  constexpr int THREADS = 16;
  constexpr int EACH = static_cast<int>(nl::internal::MAX_ENTRIES) / THREADS;
  int backwards = 0;
  for (int round = 0; round < 20; ++round) {
    nl::clear();
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&start, t] {
        start.arrive_and_wait();
        for (int i = 0; i < EACH; ++i) nl::record(Json{{"thread", t}, {"i", i}});
      });
    for (auto& t : threads) t.join();
    const Json log = nl::get_log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(THREADS * EACH));
    for (std::size_t i = 1; i < log.size(); ++i)
      if (log[i]["loggedAt"].get<double>() < log[i - 1]["loggedAt"].get<double>()) ++backwards;
  }
  EXPECT_EQ(backwards, 0) << "neighbouring entries whose loggedAt runs backwards";
}

// Both windows' bridge threads record, read and clear at once: the list never
// holds more than the limit and ends with exactly the newest entries.
TEST_F(NetworkLog, ConcurrentRecordersReadersAndClears) {
  constexpr int THREADS = 8;
  constexpr int EACH = 200;
  std::vector<std::thread> threads;
  std::atomic<bool> oversized{false};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &oversized] {
      for (int i = 0; i < EACH; ++i) {
        nl::record(Json{{"thread", t}, {"i", i}});
        if (i % 20 == 0 && nl::get_log().size() > nl::internal::MAX_ENTRIES) oversized = true;
      }
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < 20; ++i) nl::clear();
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(oversized);
  for (int i = 0; i < 400; ++i) nl::record(Json{{"last", i}});
  const Json log = nl::get_log();
  ASSERT_EQ(log.size(), nl::internal::MAX_ENTRIES);
  EXPECT_EQ(log.front()["last"], 100);
}

}  // namespace

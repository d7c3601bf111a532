#include "core/records/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "base/json_text.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/number_forms.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using korvo_test::read_file;
using core::event_log::Json;
using core::event_log::record;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text ends with an unfinished line";
  return lines;
}

// The "at" stamp: local time, microseconds unless zero, offset with a sign.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?[+-]\d{2}:\d{2}(:\d{2})?)");

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override { core::event_log::set_up(); }

  std::string log_text() const { return read_file(home_.data_dir() / "event_log.jsonl"); }

  korvo_test::TempHome home_;
};

TEST_F(EventLog, LinesCarryTheStampFirstThenTheEventInOrder) {
  EXPECT_EQ(core::event_log::LOG_PATH(), home_.data_dir() / "event_log.jsonl");
  EXPECT_FALSE(fs::exists(home_.data_dir())) << "set-up creates nothing";

  const Json event = Json::parse(R"({"type": "upload_done", "n": 5, "ratio": 5.0, "small": 1e-05,
      "who": "Ren\u00e9 \ud83d\ude97", "path": "a/b", "nested": {"list": [1, {}], "none": null}})");
  record(event);
  record(Json::object());

  const std::vector<std::string> lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m,
      std::regex(R"re(\{"at": "([^"]+)", (.*)\})re")));
  EXPECT_TRUE(std::regex_match(m[1].str(), kStamp)) << m[1];
  EXPECT_EQ(m[2].str(),
            R"("type": "upload_done", "n": 5, "ratio": 5.0, "small": 1e-05, )"
            R"("who": "Ren\u00e9 \ud83d\ude97", "path": "a/b", "nested": {"list": [1, {}], "none": null})");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\{"at": "[^"]+"\})"))) << lines[1];
  EXPECT_EQ(event.size(), 7u) << "the caller's event is not changed";
}

TEST_F(EventLog, AnEventsOwnAtTakesTheFirstPlaceAndReplacesTheStamp) {
  record(Json::parse(R"({"a": 1, "at": 5, "b": [true]})"));
  EXPECT_EQ(log_text(), "{\"at\": 5, \"a\": 1, \"b\": [true]}\n");
}

// Numbers as the page writes them, through the bridge's parse to the line: an
// integer stays an integer, whatever its size, with the digits it came with;
// other numbers take their shortest form.
TEST_F(EventLog, NumbersKeepTheirFormFromThePageToTheLine) {
  for (const korvo_test::NumberForm& c : korvo_test::NUMBER_FORMS) {
    record(core::json_text::parse(std::string(R"({"at": 1, "n": [)") + c.sent + "]}",
                                  core::json_text::LoneSurrogates::kByteEscapes));
  }
  const std::vector<std::string> lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), std::size(korvo_test::NUMBER_FORMS));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const korvo_test::NumberForm& c = korvo_test::NUMBER_FORMS[i];
    EXPECT_EQ(lines[i], std::string(R"({"at": 1, "n": [)") + c.kept + "]}") << c.sent;
  }
}

TEST_F(EventLog, WhatCannotBeLoggedIsDroppedQuietly) {
  // Not an object: nothing written, but the data folder (with missing parents) is made.
  korvo_test::ScopedEnv deeper("HOME", (home_.path() / "not" / "yet").string());
  core::event_log::set_up();
  for (const Json& event : {Json::array({1}), Json("text"), Json(3), Json(nullptr)}) record(event);
  EXPECT_TRUE(fs::is_directory(home_.path() / "not" / "yet" / ".dovrel"));
  EXPECT_FALSE(fs::exists(core::event_log::LOG_PATH()));

  // A value with no JSON text.
  record(Json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(fs::exists(core::event_log::LOG_PATH()));

  // A folder where the file should be.
  fs::create_directory(core::event_log::LOG_PATH());
  record(Json{{"x", 1}});
  EXPECT_TRUE(fs::is_directory(core::event_log::LOG_PATH()));

  // A pipe where the file should be: no reader, and still no wait.
  fs::remove(core::event_log::LOG_PATH());
  ASSERT_EQ(::mkfifo(core::event_log::LOG_PATH().c_str(), 0600), 0);
  record(Json{{"x", 1}});
  EXPECT_TRUE(fs::is_fifo(core::event_log::LOG_PATH()));

  // A file where the data folder should be.
  korvo_test::ScopedEnv blocked("HOME", home_.path().string());
  std::ofstream(home_.data_dir()) << "not a folder";
  core::event_log::set_up();
  record(Json{{"x", 1}});
  EXPECT_EQ(read_file(home_.data_dir()), "not a folder");
}

TEST_F(EventLog, EarlierLinesStay) {
  fs::create_directory(home_.data_dir());
  std::ofstream(home_.data_dir() / "event_log.jsonl") << "{\"at\": \"earlier\"}\n";
  record(Json{{"k", "v"}});
  const std::vector<std::string> lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"at\": \"earlier\"}");
  EXPECT_THAT(lines[1], ::testing::EndsWith("\"k\": \"v\"}"));
}

TEST_F(EventLog, ConcurrentRecordsLeaveWholeLines) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 50;
  const std::string payload(6000, 'p');  // longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) record(Json{{"t", t}, {"i", i}, {"p", payload}});
    });
  for (auto& th : threads) th.join();

  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines_of(log_text())) {
    const Json entry = core::json_text::parse(line);
    ASSERT_EQ(entry["p"], payload);
    seen.emplace(entry["t"].get<int>(), entry["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

// A full disk cuts a line short: here a child process whose file-size limit
// lets only part of its line reach the file (the write stops where a full
// disk would stop it). Room comes back, and the events that follow, from one
// writer and then from many at once, each stay on a whole line of their own.
TEST_F(EventLog, AfterALineCutShortByAFullDiskEveryLaterEventStaysWhole) {
  record(Json{{"before", 1}});
  const std::uintmax_t size_before = fs::file_size(home_.data_dir() / "event_log.jsonl");
  const int cut = korvo_test::run_forked([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    const rlimit limit{static_cast<rlim_t>(size_before + 20), static_cast<rlim_t>(size_before + 20)};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    record(Json{{"cut", std::string(200, 'c')}});
    return fs::file_size(home_.data_dir() / "event_log.jsonl") == size_before + 20 ? 0 : 3;
  });
  ASSERT_EQ(cut, 0) << "the child's line was not cut at the limit";

  record(Json{{"after", 1}});
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) record(Json{{"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();

  const std::vector<std::string> lines = lines_of(log_text());
  ASSERT_EQ(lines.size(), 3u + THREADS * PER_THREAD);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\"before\": 1}"));
  EXPECT_EQ(lines[1].size(), 20u) << "the cut line stays alone: " << lines[1];
  EXPECT_THAT(lines[2], ::testing::EndsWith("\"after\": 1}"));
  std::set<std::pair<int, int>> seen;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const Json entry = core::json_text::parse(lines[i]);
    seen.emplace(entry["t"].get<int>(), entry["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
}

struct StampCase {
  const char* tz;
  std::time_t seconds;
  long micros;
  const char* text;
};

TEST(EventLogStamp, FormWithOffsetAndFraction) {
  // 2026-03-01T12:00:00Z and 2026-07-01T12:00:00Z
  constexpr std::time_t MARCH = 1772366400;
  constexpr std::time_t JULY = 1782907200;
  const StampCase cases[] = {
      {"UTC0", MARCH, 0, "2026-03-01T12:00:00+00:00"},
      {"UTC0", MARCH, 123456, "2026-03-01T12:00:00.123456+00:00"},
      {"UTC0", MARCH, 1, "2026-03-01T12:00:00.000001+00:00"},
      {"IST-5:30", MARCH, 500000, "2026-03-01T17:30:00.500000+05:30"},
      {"NST+3:30", MARCH, 0, "2026-03-01T08:30:00-03:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", MARCH, 0, "2026-03-01T13:00:00+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", JULY, 0, "2026-07-01T14:00:00+02:00"},
      {"LMT-0:30:15", MARCH, 0, "2026-03-01T12:30:15+00:30:15"},
  };
  for (const StampCase& c : cases) {
    korvo_test::ScopedEnv tz("TZ", c.tz);
    const auto when = std::chrono::system_clock::from_time_t(c.seconds) + std::chrono::microseconds(c.micros);
    EXPECT_EQ(core::event_log::internal::local_timestamp(when), c.text) << c.tz;
  }
  ::tzset();
}

}  // namespace

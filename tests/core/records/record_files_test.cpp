// The record stores' one JSON text form: json_text's, with names that are not
// UTF-8 kept byte for byte; and every store that the page writes through keeps
// such a name on its way to the file and back.
#include "core/records/record_files.h"

#include <gtest/gtest.h>

#include "core/records/deletion_pending.h"
#include "core/records/event_log.h"
#include "core/records/history.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace json_text = core::json_text;
namespace record_files = core::record_files;
using json_text::Json;
using korvo_test::read_file;

// Records of valid text read and write exactly as json_text's own form does.
TEST(RecordText, ValidTextIsWrittenAsBefore) {
  const Json values[] = {
      Json::object(),
      Json::array(),
      Json{{"name", "2024-01-05_13-04-05-front.mp4"}, {"size_bytes", 1024}, {"ts", 1.5}},
      Json{{"who", "Zo\xC3\xAB \xF0\x9F\x9A\x97"}, {"tab", "a\tb"}, {"nested", {{"z", nullptr}, {"a", true}}}},
      Json::array({"", "/", "\x7F"}),
  };
  for (const Json& value : values) {
    EXPECT_EQ(record_files::to_line(value), json_text::to_line(value)) << value.dump();
    EXPECT_EQ(record_files::to_indented(value), json_text::to_indented(value)) << value.dump();
    EXPECT_EQ(record_files::parse(record_files::to_line(value)), value) << value.dump();
  }
}

TEST(RecordText, StrayBytesGoAsLoneSurrogateEscapesAndComeBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"b\xE4" "ck.sei", "\"b\\udce4ck.sei\""},
      {"\xFF", "\"\\udcff\""},
      {"Zo\xC3\xAB\xC3", "\"Zo\\u00eb\\udcc3\""},  // a cut-off character after a whole one
      {"\x80\x80", "\"\\udc80\\udc80\""},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(record_files::to_line(Json(bytes)), text);
    EXPECT_EQ(record_files::parse(text), Json(bytes)) << text;
    EXPECT_THROW(json_text::to_line(Json(bytes)), json_text::UnwritableValue) << "the refusing form stays as it was";
  }
  // Any other lone surrogate is no text for the stores.
  for (const char* text : {"\"\\ud800\"", "\"\\udc7f\"", "\"a\\udbff\""})
    EXPECT_THROW(record_files::parse(text), json_text::LoneSurrogateError) << text;
}

// A file name that is not UTF-8 reaches each file and comes back unchanged.
TEST(RecordStores, KeepNamesThatAreNotUtf8) {
  korvo_test::TempHome home;
  core::event_log::set_up();
  const std::string name = "2024-01-05_13-04-05-b\xE4" "ck.sei";

  const Json item = {{"name", name}, {"type", "sei"}};
  core::history::record_upload(item);
  EXPECT_EQ(core::history::load_history(), Json::array({item}));
  EXPECT_NE(read_file(home.data_dir() / "upload_history.json").find("\"name\": \"2024-01-05_13-04-05-b\\udce4ck.sei\""),
            std::string::npos);

  core::event_log::record({{"type", "upload_done"}, {"name", name}});
  EXPECT_NE(read_file(home.data_dir() / "event_log.jsonl")
                .find(", \"type\": \"upload_done\", \"name\": \"2024-01-05_13-04-05-b\\udce4ck.sei\"}"),
            std::string::npos);

  core::deletion_pending::set_deletion_pending("al\xE9x");
  EXPECT_EQ(read_file(home.data_dir() / "deletion_pending.json"), R"({"username": "al\udce9x"})");
  EXPECT_EQ(core::deletion_pending::get_deletion_pending(), Json({{"username", "al\xE9x"}}));
}

}  // namespace

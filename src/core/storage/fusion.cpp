#include "core/storage/fusion.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>

#include "core/shell/digest.h"
#include "base/utf8.h"
#include "core/storage/csv.h"

namespace core::storage::fusion {

namespace {

// A parsed telemetry table. Cells point into the input bytes, or into
// `unquoted` for quoted cells whose doubled quotes had to be undone.
struct Table {
  std::vector<Row> rows;
  std::deque<std::string> unquoted;
};

class TableParser {
 public:
  TableParser(std::string_view text, std::string_view camera, Table& table)
      : text_(text), camera_(camera), table_(table) {}

  void parse() {
    if (const std::size_t valid = core::utf8::valid_prefix_length(text_); valid != text_.size())
      fail("is not valid UTF-8 (byte " + std::to_string(valid) + ")");
    std::vector<std::string_view> cells;
    bool have_header = false;
    std::vector<int> column_of_cell;  // field index of each header cell, or -1
    while (pos_ < text_.size()) {
      ++line_;
      if (at_line_end()) continue;  // a blank line
      read_record(cells);
      if (!have_header) {
        have_header = true;
        column_of_cell.assign(cells.size(), -1);
        std::vector<std::string_view> seen;
        for (std::size_t c = 0; c < cells.size(); ++c) {
          for (std::string_view name : seen)
            if (name == cells[c]) fail("names the column \"" + std::string(cells[c]) + "\" twice");
          seen.push_back(cells[c]);
          for (std::size_t k = 0; k < internal::FIELDS.size(); ++k)
            if (internal::FIELDS[k] == cells[c]) column_of_cell[c] = static_cast<int>(k);
        }
        continue;
      }
      if (cells.size() != column_of_cell.size())
        fail("has " + std::to_string(cells.size()) + " cells in line " + std::to_string(line_) + ", its header " +
             std::to_string(column_of_cell.size()));
      Row& row = table_.rows.emplace_back();
      for (std::size_t c = 0; c < cells.size(); ++c)
        if (column_of_cell[c] >= 0) row[static_cast<std::size_t>(column_of_cell[c])] = cells[c];
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw MalformedTableError("telemetry table of camera \"" + std::string(camera_) + "\" " + what);
  }

  // Consumes a line end at the position: LF or CR LF.
  bool at_line_end() {
    if (text_.compare(pos_, 1, "\n") == 0) {
      pos_ += 1;
      return true;
    }
    if (text_.compare(pos_, 2, "\r\n") == 0) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  void read_record(std::vector<std::string_view>& cells) {
    cells.clear();
    for (;;) {
      const bool quoted = pos_ < text_.size() && text_[pos_] == '"';
      cells.push_back(quoted ? quoted_cell() : plain_cell());
      if (pos_ == text_.size() || at_line_end()) return;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      fail("has a bare CR in line " + std::to_string(line_));
    }
  }

  std::string_view plain_cell() {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ',' || c == '\n' || c == '\r') break;
      if (c == '"') fail("has a double quote inside an unquoted cell in line " + std::to_string(line_));
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  std::string_view quoted_cell() {
    const std::size_t start = ++pos_;  // after the opening quote
    bool doubled = false;
    for (;;) {
      const std::size_t quote = text_.find('"', pos_);
      if (quote == std::string_view::npos) fail("has a quoted cell without its closing quote");
      for (std::size_t i = pos_; i < quote; ++i)
        if (text_[i] == '\n') ++line_;
      pos_ = quote + 1;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        doubled = true;
        ++pos_;
        continue;
      }
      break;
    }
    const std::size_t end = pos_ - 1;  // the closing quote
    if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r')
      fail("has text after a closing quote in line " + std::to_string(line_));
    std::string_view cell = text_.substr(start, end - start);
    if (!doubled) return cell;
    std::string& plain = table_.unquoted.emplace_back();
    for (std::size_t i = 0; i < cell.size(); ++i) {
      plain.push_back(cell[i]);
      if (cell[i] == '"') ++i;  // the second quote of a doubled pair
    }
    return plain;
  }

  std::string_view text_;
  std::string_view camera_;
  Table& table_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;
};

// Walks a sync map in increasing base order, answering "is base row b matched?"
// for b = 0, 1, 2, ... in amortised constant time.
class SyncCursor {
 public:
  explicit SyncCursor(const SyncMap& map) : map_(map) {}
  std::optional<std::size_t> match_of(std::size_t base_index) {
    while (next_ < map_.size() && map_[next_].first < base_index) ++next_;
    if (next_ < map_.size() && map_[next_].first == base_index) return map_[next_].second;
    return std::nullopt;
  }

 private:
  const SyncMap& map_;
  std::size_t next_ = 0;
};

// The fused row of the candidate rows (base or sub-base first), without its
// `matched` text, which only the list form keeps (_coalesce).
FusedRow pick(std::span<const Row* const> rows, std::span<const std::string_view> source_labels) {
  FusedRow picked;
  picked.source = source_labels.empty() ? std::string_view() : source_labels.front();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!(*rows[i])[FRAME_SEQ_NO].empty()) {
      picked.source = source_labels[i];
      picked.source_seq = (*rows[i])[FRAME_SEQ_NO];
      break;
    }
  }
  for (std::size_t k = 0; k < internal::FIELDS.size(); ++k) {
    for (const Row* row : rows) {
      if (!(*row)[k].empty()) {
        picked.fields[k] = (*row)[k];
        break;
      }
    }
  }
  return picked;
}

// Appends the labels joined by "|".
void append_matched(std::string& out, std::span<const std::string_view> source_labels) {
  for (std::size_t i = 0; i < source_labels.size(); ++i) {
    if (i != 0) out.push_back('|');
    out += source_labels[i];
  }
}

// Hands each row of `base`, with the matched rows of `others` as further
// candidates, to `each(candidates, labels)`, in base order.
template <class Each>
void fuse_onto(const LabeledRows& base, std::span<const LabeledRows> others, std::span<const SyncMap> maps,
               Each&& each) {
  std::vector<SyncCursor> cursors(maps.begin(), maps.end());
  std::vector<const Row*> candidates;
  std::vector<std::string_view> labels;
  for (std::size_t b = 0; b < base.rows.size(); ++b) {
    candidates.assign(1, &base.rows[b]);
    labels.assign(1, base.label);
    for (std::size_t o = 0; o < others.size(); ++o) {
      if (auto j = cursors[o].match_of(b)) {
        candidates.push_back(&others[o].rows[*j]);
        labels.push_back(others[o].label);
      }
    }
    each(std::span<const Row* const>(candidates), std::span<const std::string_view>(labels));
  }
}

// The boundary rows of the lists (see _merge_boundary_rows), handed to `each`
// as fuse_onto does.
template <class Each>
void merge_boundary(std::span<const LabeledRows> labeled_row_lists, Each&& each) {
  std::vector<LabeledRows> lists;
  for (const LabeledRows& list : labeled_row_lists)
    if (!list.rows.empty()) lists.push_back(list);
  if (lists.empty()) return;
  std::size_t sub_base = 0;
  for (std::size_t i = 1; i < lists.size(); ++i)
    if (lists[i].rows.size() > lists[sub_base].rows.size()) sub_base = i;
  std::vector<LabeledRows> others;
  std::vector<SyncMap> maps;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i == sub_base) continue;
    others.push_back(lists[i]);
    maps.push_back(_sync_to_base(lists[sub_base].rows, lists[i].rows, internal::SYNC_WINDOW));
  }
  fuse_onto(lists[sub_base], others, maps, each);
}

// Writes the fused table's text into `text` as its rows come. With `write`,
// hands it on in pieces of at least PIECE_BYTES (the last one smaller) through
// that one buffer, so that a whole table never has to be held.
class FusedWriter {
 public:
  FusedWriter(std::string& text, const std::function<void(std::string_view)>* write) : text_(text), write_(write) {
    if (write_ != nullptr) text_.reserve(PIECE_BYTES + 4096);
    for (std::size_t k = 0; k < internal::FIELD_NAMES.size(); ++k) {
      if (k != 0) text_.push_back(',');
      csv::append_cell(text_, internal::FIELD_NAMES[k]);
    }
    text_ += csv::RECORD_END;
  }

  void row(std::span<const Row* const> rows, std::span<const std::string_view> source_labels) {
    const FusedRow picked = pick(rows, source_labels);
    for (std::size_t k = 0; k < internal::FIELDS.size(); ++k) {
      if (k != 0) text_.push_back(',');
      if (k == FRAME_SEQ_NO) text_ += std::to_string(number_);
      else csv::append_cell(text_, picked.fields[k]);
    }
    matched_.clear();
    append_matched(matched_, source_labels);
    for (std::string_view cell : {picked.source, picked.source_seq, std::string_view(matched_)}) {
      text_.push_back(',');
      csv::append_cell(text_, cell);
    }
    text_ += csv::RECORD_END;
    ++number_;
    if (write_ != nullptr && text_.size() >= PIECE_BYTES) flush();
  }

  void finish() {
    if (write_ != nullptr) flush();
  }

 private:
  static constexpr std::size_t PIECE_BYTES = std::size_t{1} << 16;

  void flush() {
    if (!text_.empty()) (*write_)(text_);
    text_.clear();
  }

  std::string& text_;
  const std::function<void(std::string_view)>* write_;
  std::string matched_;
  std::size_t number_ = 0;  // the next row's frame_seq_no
};

}  // namespace

SyncMap _sync_to_base(std::span<const Row> base_rows, std::span<const Row> other_rows, std::size_t window) {
  SyncMap map;
  std::size_t start = 0;
  for (std::size_t b = 0; b < base_rows.size(); ++b) {
    const std::string_view lat = base_rows[b][LATITUDE];
    const std::string_view lon = base_rows[b][LONGITUDE];
    if (lat.empty() || lon.empty()) continue;
    const std::size_t end = std::min(start + window, other_rows.size());
    for (std::size_t j = start; j < end; ++j) {
      if (other_rows[j][LATITUDE] == lat && other_rows[j][LONGITUDE] == lon) {
        map.emplace_back(b, j);
        start = j + 1;
        break;
      }
    }
  }
  return map;
}

FusedRow _coalesce(std::span<const Row* const> rows, std::span<const std::string_view> source_labels) {
  FusedRow fused = pick(rows, source_labels);
  append_matched(fused.matched, source_labels);
  return fused;
}

std::vector<FusedRow> _merge_boundary_rows(std::span<const LabeledRows> labeled_row_lists) {
  std::vector<FusedRow> out;
  merge_boundary(labeled_row_lists, [&out](std::span<const Row* const> rows, std::span<const std::string_view> labels) {
    out.push_back(_coalesce(rows, labels));
  });
  return out;
}

namespace {

// The fusion's rows into `text`, handed on through `write` when one is given.
void fuse_into(std::span<const LabeledRows> tables, std::string& text,
               const std::function<void(std::string_view)>* write) {
  if (tables.empty()) throw std::invalid_argument("sei_inputs is empty");

  std::size_t base = 0;
  for (std::size_t i = 1; i < tables.size(); ++i)
    if (tables[i].rows.size() > tables[base].rows.size()) base = i;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (tables[i].rows.size() == tables[base].rows.size() && tables[i].label == "front") {
      base = i;
      break;
    }
  }

  std::vector<LabeledRows> leading, trailing, others;
  std::vector<SyncMap> maps;
  std::size_t most_leading = 0, most_trailing = 0;  // the boundary rows there will be
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (i == base) continue;
    const std::span<const Row> rows = tables[i].rows;
    const std::string_view label = tables[i].label;
    SyncMap map = _sync_to_base(tables[base].rows, rows, internal::SYNC_WINDOW);
    if (map.empty()) {
      leading.push_back({rows, label});
    } else {
      leading.push_back({rows.first(map.front().second), label});
      trailing.push_back({rows.subspan(map.back().second + 1), label});
      most_trailing = std::max(most_trailing, trailing.back().rows.size());
    }
    most_leading = std::max(most_leading, leading.back().rows.size());
    others.push_back({rows, label});
    maps.push_back(std::move(map));
  }

  if (write == nullptr) text.reserve(256 + (most_leading + tables[base].rows.size() + most_trailing) * 200);
  FusedWriter writer(text, write);
  const auto row = [&writer](std::span<const Row* const> rows, std::span<const std::string_view> labels) {
    writer.row(rows, labels);
  };
  merge_boundary(leading, row);
  fuse_onto(tables[base], others, maps, row);
  merge_boundary(trailing, row);
  writer.finish();
}

}  // namespace

void fuse_rows(std::span<const LabeledRows> tables, const std::function<void(std::string_view)>& write) {
  std::string piece;
  fuse_into(tables, piece, &write);
}

std::string fuse_rows(std::span<const LabeledRows> tables) {
  std::string data;
  fuse_into(tables, data, nullptr);
  return data;
}

FusedTable fuse_sei_files(std::span<const FusionInput> sei_inputs) {
  if (sei_inputs.empty()) throw std::invalid_argument("sei_inputs is empty");
  std::vector<Table> tables(sei_inputs.size());
  std::vector<LabeledRows> labeled;
  for (std::size_t i = 0; i < sei_inputs.size(); ++i) {
    TableParser(sei_inputs[i].sei_data, sei_inputs[i].camera, tables[i]).parse();
    labeled.push_back({tables[i].rows, sei_inputs[i].camera});
  }
  FusedTable result;
  result.data = fuse_rows(labeled);
  result.sha256 = digest::sha256_hex(result.data);
  return result;
}

}  // namespace core::storage::fusion

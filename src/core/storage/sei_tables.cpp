/*
 * Renders telemetry messages as CSV, taking the columns from the message descriptor at run time,
 * so a schema change alters the table without a change here. One row generator feeds both the
 * in-memory table and the staged file, which keeps their text the same. For each cell it reads the
 * field through reflection into a variant, formats that by the field's declared type, and then
 * passes the text to the CSV cell writer.
 */
#include "core/storage/sei.h"

#include <climits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/numtext.h"
#include "core/storage/csv.h"
#include "core/storage/staging_file.h"

namespace core::storage::sei {

namespace pb = google::protobuf;

// ---------------------------------------------------------------------------
// Telemetry tables

namespace {

using pb::FieldDescriptor;

// The declared type of the field picks the format; the type actually held by the value decides
// only in the final visit. Text is appended and `out` is never cleared, which lets repeated fields
// build up one cell. A monostate value adds nothing.
void append_scalar(std::string& out, const FieldDescriptor* field, const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return;
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL: {
      // A value of another type is reduced to its truth: 2 is true, 0 and an empty string are
      // false.
      const bool truth = std::visit(
          [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return !v.empty();
            else if constexpr (std::is_same_v<T, std::monostate>) return false;
            else return v != 0;
          },
          value);
      // Lower case for fields declared bool; a bool held for a field of some other type can reach
      // the final visit, which writes "True" or "False".
      out += truth ? "true" : "false";
      return;
    }
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE: {
      double number;
      if (const auto* d = std::get_if<double>(&value)) number = *d;
      else if (const auto* i = std::get_if<std::int64_t>(&value)) number = static_cast<double>(*i);
      else if (const auto* u = std::get_if<std::uint64_t>(&value)) number = static_cast<double>(*u);
      else if (const auto* b = std::get_if<bool>(&value)) number = *b ? 1.0 : 0.0;
      else return;  // not a number
      // The speed column is recognised by its schema name, so renaming that field would switch it
      // to the general format.
      out += field->name() == "vehicle_speed_mps" ? numtext::printf_f(number, 2) : numtext::printf_g(number, 16);
      return;
    }
    case FieldDescriptor::TYPE_ENUM:
      if (const pb::EnumDescriptor* type = field->enum_type()) {
        std::optional<std::int64_t> number;
        // An unsigned value above INT64_MAX leaves `number` unset and is written as digits by the
        // final visit.
        if (const auto* i = std::get_if<std::int64_t>(&value)) number = *i;
        else if (const auto* u = std::get_if<std::uint64_t>(&value); u && *u <= INT64_MAX) number = *u;
        // FindValueByNumber takes an int. Without this range test 4294967297 could be narrowed to
        // 1 and get the name of a different value.
        if (number && *number >= INT_MIN && *number <= INT_MAX) {
          if (const pb::EnumValueDescriptor* named = type->FindValueByNumber(static_cast<int>(*number))) {
            out += named->name();
            return;
          }
        }
      }
      // Reached when the number has no name in the schema, so an unknown enum value shows up as
      // its number instead of an empty cell.
      break;
    default:
      break;
  }
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) out += v;
        else if constexpr (std::is_same_v<T, bool>) out += v ? "True" : "False";
        else if constexpr (std::is_same_v<T, double>) out += numtext::shortest_repr(v);
        else if constexpr (std::is_same_v<T, std::monostate>) return;
        else out += std::to_string(v);
      },
      value);
}

// The value of a singular field, or element `index` of a repeated one.
FieldValue read_value(const pb::Message& message, const FieldDescriptor* field, int index) {
  const pb::Reflection* r = message.GetReflection();
  // Index 0 is a real element, so a negative index marks a singular field. Reflection has separate
  // getters for the two kinds, and using the wrong one is a fatal error.
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::int64_t{rep ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field)};
    case FieldDescriptor::CPPTYPE_INT64:
      return std::int64_t{rep ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field)};
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::uint64_t{rep ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field)};
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::uint64_t{rep ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field)};
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Widening to double is exact and keeps the float's own rounding: 0.1f becomes about
      // 0.10000000149.
      return double{rep ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field)};
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Reads the raw number, which also works for values the schema does not name; the name is
      // looked up during formatting.
      return std::int64_t{rep ? r->GetRepeatedEnumValue(message, field, index) : r->GetEnumValue(message, field)};
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return std::monostate{};  // a nested message is not a table value
}

// Elements of a repeated field share one cell, as in 1;2;3. An empty repeated field gives an empty
// cell.
void append_field(std::string& out, const pb::Message& message, const FieldDescriptor* field) {
  if (field->label() == FieldDescriptor::LABEL_REPEATED) {
    const int count = message.GetReflection()->FieldSize(message, field);
    for (int i = 0; i < count; ++i) {
      if (i != 0) out.push_back(';');
      append_scalar(out, field, read_value(message, field, i));
    }
    return;
  }
  append_scalar(out, field, read_value(message, field, -1));
}

}  // namespace

std::string _format_scalar_value(const FieldDescriptor* field, const FieldValue& value) {
  std::string out;
  append_scalar(out, field, value);
  return out;
}

std::string _format_field_value(const pb::Message& message, const FieldDescriptor* field) {
  std::string out;
  append_field(out, message, field);
  return out;
}

namespace {

// Gives `sink` the table's rows one at a time, the header first, each with its
// record end; with `cells`, also keeps every cell's text there.
template <typename Sink>
void each_row(std::span<const SeiMetadata> messages, TableCells* cells, Sink&& sink) {
  const pb::Descriptor* type = SeiMetadata::descriptor();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < type->field_count(); ++i) fields.push_back(type->field(i));
  // Starts from an empty object, so cells passed in from an earlier table do not mix with this
  // one.
  if (cells != nullptr) {
    *cells = TableCells{};
    for (const FieldDescriptor* field : fields) cells->names.push_back(field->name());
    cells->ends.reserve(messages.size() * fields.size());
  }

  // One buffer serves all rows. The view given to `sink` is valid only during that call, so the
  // sink must copy or write it at once.
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) row.push_back(',');
    csv::append_cell(row, fields[i]->name());
  }
  row += csv::RECORD_END;
  sink(std::string_view(row));

  // Kept apart from `row` so that the stored cells hold the plain field text, before the CSV cell
  // writer handles it.
  std::string cell;
  for (const SeiMetadata& message : messages) {
    row.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) row.push_back(',');
      cell.clear();
      append_field(cell, message, fields[i]);
      csv::append_cell(row, cell);
      if (cells != nullptr) {
        cells->text += cell;
        // Ends are running offsets into the joined text: cells "ab", "" and "c" give 2, 2, 3. A
        // cell starts where the previous one ends, the first at 0. The header is not counted, so
        // row r, column c is entry r * column count + c.
        cells->ends.push_back(cells->text.size());
      }
    }
    row += csv::RECORD_END;
    sink(std::string_view(row));
  }
}

}  // namespace

Table format_table(std::span<const SeiMetadata> messages) {
  Table table;
  each_row(messages, &table.cells, [&](std::string_view row) { table.text += row; });
  return table;
}

// Rows go to the file as they are formatted, so the whole table is never held in memory unless
// `cells` is given; null is allowed. The size and hash come from close(), which must follow the
// last row.
staging::Written write_table(std::span<const SeiMetadata> messages, const std::string& csv_path,
                             TableCells* cells) {
  staging::StagedFile file(csv_path);
  each_row(messages, cells, [&](std::string_view row) { file.write(row); });
  return file.close();
}

void write_sei_csv(std::span<const SeiMetadata> messages, const std::string& csv_path) {
  write_table(messages, csv_path, nullptr);
}

}  // namespace core::storage::sei

/*
 * Drives device properties from tables of rows: it builds properties from them, turns values into
 * commands for a text link and reads numbers back out of replies. A set runs through RowValue,
 * RowCommand and the link, and the property is stored only once the link has accepted the command.
 * AddBlockProperties and FindBlockRow count rows in the same order, which is how a property index
 * leads back to its row. Command lists with named places are filled by FillPlaces and sent by
 * SendCommandRows.
 */
#include "framework/property_rows.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "framework/device.h"
#include "framework/text_link.h"

namespace {
constexpr std::string_view kValueMark = "{}";
constexpr int kRowFormatDigits = 6;

// Works on a copy of the view, so text and value change only on success. Blanks and a plus sign
// are removed by hand because std::from_chars accepts neither. " +12.5,3" read as a float gives
// 12.5 and leaves ",3"; an integer read of "12.5" gives 12 and leaves ".5". A number too large for
// T fails as well.
template <class T>
bool ScanReplyValue(std::string_view& text, T& value) {
  // For text that is empty or all blanks the search gives npos; the min turns that into the size,
  // since substr throws for a position past the end.
  std::string_view t = text.substr(std::min(text.find_first_not_of(" \t\n\r\v\f"), text.size()));
  if (t.starts_with('+')) t.remove_prefix(1);
  T v{};
  const char* end = t.data() + t.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>)
    r = std::from_chars(t.data(), end, v, std::chars_format::general);
  else
    r = std::from_chars(t.data(), end, v);
  if (r.ec != std::errc()) return false;
  value = v;
  text = t.substr(static_cast<std::size_t>(r.ptr - t.data()));
  return true;
}
}  // namespace

bool ScanReplyNumber(std::string_view& text, float& value) { return ScanReplyValue(text, value); }

bool ScanReplyNumber(std::string_view& text, int32_t& value) { return ScanReplyValue(text, value); }

// Skips no blanks: the separator must be the very next character, otherwise the text is left as it
// was.
bool TakeReplySeparator(std::string_view& text, char separator) {
  if (!text.starts_with(separator)) return false;
  text.remove_prefix(1);
  return true;
}

std::string FormatUpperE(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific,
                                 kRowFormatDigits)
                       .ptr;
  return UpperCase(std::string_view(text, static_cast<std::size_t>(end - text)));
}

std::string FormatUpperG(double value) { return UpperCase(FormatGeneral(value, kRowFormatDigits)); }

// Cuts toward zero: 2.9 gives "2" and -2.9 gives "-2". NaN and the infinities give "0".
std::string FormatWhole(double value) {
  if (!std::isfinite(value)) return "0";
  // Kept inside int64_t's range.
  const double whole = std::clamp(std::trunc(value), -9.2e18, 9.2e18);
  return std::to_string(static_cast<int64_t>(whole));
}

double TruncateWhole(double value) { return std::trunc(value); }

// A step of 0 means the row names no increments, and the property keeps those it has.
void ApplyRange(SDeviceProp& prop, const SValueRange& range) {
  prop.SetRange(range.Min, range.Max, true);
  if (range.Step > 0) prop.SetIncrements(range.Step, range.MinStep, range.Digits);
}

void ReplaceListOptions(SPropImage& prop, std::span<const char* const> options) {
  SSerialBlock item(SPropImage::kItemOptions);
  STCPIPSerialBlock::PackStrings(item, std::vector<std::string>(options.begin(), options.end()));
  prop.ApplySerialItem(item);
  // Runs after the options are replaced, so that range, limits and value are fitted to the new
  // count. If a list held 4 and now has three options, its value goes back to 0.
  prop.SetRange(0.0, static_cast<double>(options.size()) - 1.0, true);
}

// Options take precedence over a range, and equal ends mean that the row gives no range.
void ApplyRow(SDeviceProp& prop, const SPropertyRow& row) {
  prop.SetUnit(row.Unit);
  if (!row.Options.empty())
    for (const char* option : row.Options) prop.AddListItem(option);
  else if (row.Range.Min != row.Range.Max)
    ApplyRange(prop, row.Range);
}

SDeviceProp* AddRowProperty(SDevice& device, std::string_view group, const SPropertyRow& row,
                            int32_t access) {
  SDeviceProp* prop = device.AddProperty(group, row.Name, row.Unit,
                                         row.ReadOnly ? SPropImage::kAccessRead : access);
  ApplyRow(*prop, row);
  // An Initial of 0 stands for none given, so the property keeps the value left by ApplyRow.
  if (row.Initial != 0) prop->SetValue(row.Initial);
  return prop;
}

void AddBlockProperties(SDevice& device, std::string_view group,
                        std::span<const SPropertyBlock> blocks, int32_t access) {
  for (const SPropertyBlock& block : blocks) {
    if (block.Repeats.empty()) {
      for (const SPropertyRow& row : block.Rows) AddRowProperty(device, group, row, access);
      continue;
    }
    for (const char* repeat : block.Repeats)
      for (SPropertyRow row : block.Rows) {
        // The loop's row is a copy, so the table stays unchanged. Its Name borrows the characters
        // of this string and is valid only within this pass.
        const std::string name = std::string(repeat) + row.Name;
        row.Name = name.c_str();
        AddRowProperty(device, group, row, access);
      }
  }
}

// The repeat is 0 for a block without repeats and counts from 1 otherwise; it is left unset when
// nothing is found. If the blocks count 2 and 6 and the second has three rows, index 6 becomes 4
// there: repeat 2, second row.
const SPropertyRow* FindBlockRow(std::span<const SPropertyBlock> blocks, int32_t index,
                                 int32_t& repeat) {
  if (index < 0) return nullptr;
  for (const SPropertyBlock& block : blocks) {
    if (index >= block.Count()) {
      index -= block.Count();
      continue;
    }
    const auto rows = static_cast<int32_t>(block.Rows.size());
    repeat = block.Repeats.empty() ? 0 : index / rows + 1;
    return &block.Rows[static_cast<std::size_t>(index % rows)];
  }
  return nullptr;
}

// The first match wins. A LastChannel below Channel leaves the row with its single channel.
const SPropertyRow* FindKindRow(std::span<const SPropertyRow> rows, int32_t kind, int32_t channel) {
  for (const SPropertyRow& row : rows)
    if (row.Kind == kind && channel >= row.Channel &&
        channel <= std::max(row.Channel, row.LastChannel))
      return &row;
  return nullptr;
}

std::string RowCommand(const SPropertyRow& row, double value) { return RowCommand(row, value, {}); }

// The place texts fill the marks from left to right and the value takes the next one: "CH{}:V{}"
// with place "2" has its value put after "CH2:V". Searching goes on behind each inserted text, so
// a mark inside it is not filled again. When the marks run out, the command is returned as it
// stands.
std::string RowCommand(const SPropertyRow& row, double value,
                       std::initializer_list<std::string_view> place) {
  std::string command = row.Set ? row.Set : "";
  std::size_t at = 0;
  for (const std::string_view text : place) {
    at = command.find(kValueMark, at);
    if (at == std::string::npos) return command;
    command.replace(at, kValueMark.size(), text);
    at += text.size();
  }
  at = command.find(kValueMark, at);
  if (at == std::string::npos) return command;
  // A list's code or number: the option's, kept within the table.
  const auto option = [&](std::size_t size) {
    // RowOption limits by the first table that has entries, options before codes before values, so
    // a shorter code or value table needs this second cap.
    return std::min(static_cast<std::size_t>(RowOption(row, value)), size - 1);
  };
  std::string text;
  if (!row.Codes.empty()) {
    text = row.Codes[option(row.Codes.size())];
  } else {
    const double sent = row.Values.empty() ? value : row.Values[option(row.Values.size())];
    text = row.Format ? row.Format(sent) : STextLink::FormatNumber(sent);
  }
  return command.replace(at, kValueMark.size(), text);
}

// With three entries 1.5 gives 2, -4 gives 0 and 9 gives 2. Infinity picks the last entry, NaN and
// minus infinity the first.
double RowOption(const SPropertyRow& row, double value) {
  const std::size_t count = !row.Options.empty() ? row.Options.size()
                            : !row.Codes.empty() ? row.Codes.size()
                                                 : row.Values.size();
  const double last = count ? static_cast<double>(count - 1) : 0.0;
  if (!std::isfinite(value)) return value > 0 ? last : 0.0;
  return std::clamp(std::floor(value + 0.5), 0.0, last);
}

double RowValue(const SDeviceProp& prop, const SPropertyRow& row, double value) {
  // Clamped first, so that the instrument gets the value the property shows.
  double sent = prop.Clamp(row.Options.empty() ? value : std::floor(value + 0.5));
  if (row.Quantize) sent = row.Quantize(sent);
  return sent;
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value) {
  return SetRowProperty(link, prop, row, value, {});
}

bool SetRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row, double value,
                    std::initializer_list<std::string_view> place) {
  const double sent = RowValue(prop, row, value);
  // A property without a command is only kept.
  if (row.Set && !link.Send(RowCommand(row, sent, place))) {
    LogValueKept(link, prop);
    return false;
  }
  // Stored only after the command went out, and with the clamped and quantized value, so the
  // property agrees with what was sent.
  prop.SetValue(sent);
  prop.MarkChosen();
  return true;
}

bool SetBlockProperty(STextLink& link, std::span<const SPropertyBlock> blocks, int32_t index,
                      double value) {
  int32_t repeat = 0;
  const SPropertyRow* row = FindBlockRow(blocks, index, repeat);
  // The same index serves the device and the tables, so the block properties must be the device's
  // first ones, in table order.
  SDeviceProp* prop = row ? link.Device().GetProperty(index) : nullptr;
  if (!prop || row->ReadOnly) return false;
  if (repeat == 0) return SetRowProperty(link, *prop, *row, value);
  const std::string number = std::to_string(repeat);
  // The repeat number fills the first mark of the command and the value the one after it.
  return SetRowProperty(link, *prop, *row, value, {number});
}

std::optional<double> ReadRowProperty(STextLink& link, SDeviceProp& prop, const SPropertyRow& row) {
  if (!row.Get) return std::nullopt;
  const std::optional<double> value = link.QueryNumber(row.Get);
  if (!value) return std::nullopt;
  // A reading is clamped and quantized like a set value, and the caller gets that result rather
  // than the raw number. Unlike a set, it does not call MarkChosen.
  const double shown = RowValue(prop, row, *value);
  prop.SetValue(shown);
  return shown;
}

std::string FillPlaces(std::string_view text, SPlaceTexts places) {
  std::string out(text);
  for (const auto& [place, value] : places) {
    // An empty place would be found at every position, and the loop below would never end.
    if (place.empty()) continue;
    // Past the text just put in, so a text holding its own place stays.
    for (std::size_t at = out.find(place); at != std::string::npos;
         at = out.find(place, at + value.size()))
      out.replace(at, place.size(), value);
  }
  return out;
}

bool SendCommandRows(STextLink& link, std::span<const SCommandRow> rows, SPlaceTexts places,
                     SCommandRefusal refusal, uint32_t holds) {
  bool taken = true;
  for (const SCommandRow& row : rows) {
    // All bits of When must be present in holds: a When of 5 is skipped for holds 4 and sent for
    // 7. A When of 0 is always met.
    if (!row.Command || (row.When & holds) != row.When) continue;
    const std::string command = FillPlaces(row.Command, places);
    // For a row that asks, any reply counts as acceptance and its text is dropped.
    if (row.Ask ? link.Query(command).has_value() : link.Send(command)) continue;
    taken = false;
    if (refusal == SCommandRefusal::kStop) break;
  }
  return taken;
}

void LogValueKept(const STextLink& link, const SDeviceProp& prop) {
  // The link has logged the command and the reason at error level.
  if (!link.FailureLogged()) return;
  // SetRowProperty calls this before storing anything, so FormatValue still shows the old value.
  SMailBox::Print(ServerLog, link.Device().GetName(), mlWarning,
                  "'" + prop.GetName() + "' is kept at " + prop.FormatValue() + ".");
}

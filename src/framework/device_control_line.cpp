/*
 * Turns a control's settings line into an SDCFrameControlLine and back, and bounds the stored
 * number of controls. The parser cuts the line into pieces, pads them to the six a scroll bar
 * uses, then reads by position the numbers its kind needs. Bad text is not reported: Number yields
 * 0 and the ranges are applied afterwards. The functions share no state.
 */
#include "framework/device_control_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace {

constexpr size_t kPieces = 6;

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// 0 for anything but a whole finite number.
double Number(std::string_view piece) {
  piece = TrimRight(TrimLeft(piece));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars also accepts "inf" and "nan", and stops without an error inside "12x"; the end and
  // isfinite tests turn these into 0.
  if (ec != std::errc() || end != piece.data() + piece.size() || !std::isfinite(value)) return 0;
  return value;
}

}  // namespace

SDCFrameControlLine ParseDeviceControlLine(std::string_view line) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t comma = line.find(',');
    pieces.push_back(TrimLeft(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  while (pieces.size() < kPieces) pieces.emplace_back();

  SDCFrameControlLine c;
  const double kind = Number(pieces[0]);
  // The range test comes before the cast because converting an out-of-range double to an integer
  // is undefined. 300 or -1 becomes 255, while an empty or unreadable piece is 0 and so a kValue.
  c.Kind = kind >= 0 && kind <= 255 ? static_cast<uint8_t>(kind) : uint8_t{255};
  c.LabelText = std::string(pieces[1]);
  const std::string_view target = pieces[2];
  const size_t at = target.find('@');
  if (at != std::string_view::npos) {
    c.PropertyName = std::string(target.substr(0, at));
    c.DeviceName = std::string(TrimRight(target.substr(at + 1)));
  }
  if (c.Kind == SDCFrameControlLine::kButton) c.ActionValue = Number(pieces[3]);
  if (c.Kind == SDCFrameControlLine::kScrollBar) {
    c.ScrollMin = Number(pieces[3]);
    c.ScrollMax = Number(pieces[4]);
    // Clamped while still a double so that the cast below cannot overflow: 7.9 gives 7, 5e12 gives
    // 1000000 and a missing piece gives 2.
    const double steps = std::clamp(std::trunc(Number(pieces[5])),
                                    static_cast<double>(SDCFrameControlLine::kMinSteps),
                                    static_cast<double>(SDCFrameControlLine::kMaxSteps));
    c.Steps = static_cast<int32_t>(steps);
  }
  return c;
}

std::string FormatControlNumber(double value) {
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::general, 6);
  return ec == std::errc() ? std::string(buffer.data(), end) : std::string("0");
}

std::string FormatDeviceControlLine(const SDCFrameControlLine& c) {
  const std::string head = c.LabelText + "," + c.PropertyName + "@" + c.DeviceName;
  switch (c.Kind) {
    case SDCFrameControlLine::kValue: return "0," + head;
    case SDCFrameControlLine::kButton:
      return "1," + head + ", " + FormatControlNumber(c.ActionValue);
    case SDCFrameControlLine::kScrollBar:
      return "2," + head + ", " + FormatControlNumber(c.ScrollMin) + ", " +
             FormatControlNumber(c.ScrollMax) + ", " + std::to_string(c.Steps);
    default: return {};
  }
}

int32_t DeviceControlCount(std::string_view text) {
  text = TrimRight(TrimLeft(text));
  long long count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Text too long for a long long still has a sign to go by: twenty nines give 1000, the same with
  // a minus give 0.
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? 0 : kMaxDeviceControls;
  if (ec != std::errc()) return 0;
  return static_cast<int32_t>(std::clamp<long long>(count, 0, kMaxDeviceControls));
}

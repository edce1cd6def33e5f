#pragma once
// The print settings a plot reads when it prints. The options window owns
// the record and fills it from the settings; colours are 0x00BBGGRR.
#include <cstdint>
#include <string>

struct SPrintRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

struct SPrintOptions {
  int32_t BackgroundColor = 0xFFFFFF;
  SPrintRect Area;  // set by the caller from the page
  int32_t FrameColor = 0;
  int32_t LabelFontSize = 14;
  int32_t CaptionFontSize = 14;
  int32_t TextFontSize = 14;  // not read by the plot
  int32_t FrameWidth = 3;
  std::string LabelFontName;  // empty: the canvas's font
  std::string CaptionFontName;
  std::string TextFontName;
  double XTickHeight = 0.01;  // fraction of the plot; negative: full dotted lines
  double YTickHeight = 0.01;
  double XGap = 0.002;  // added as it is to pixel distances below the plot
  double YGap = 0.002;  // ... and left of it
  int32_t LegendFontSize = 12;
  int32_t DataLineWidth = 2;  // the printed pen is twice as wide
  int32_t ReservedWidth = 0;
  int32_t ReservedHeight = 0;
};

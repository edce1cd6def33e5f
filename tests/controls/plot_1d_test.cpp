#include "controls/plot_1d.h"

#include <gtest/gtest.h>

TEST(Plot1D, IsAWidget) {
  SPlot1D plot;
  plot.resize(200, 100);
  EXPECT_EQ(plot.width(), 200);
}

#include "controls/plot_1d.h"

SPlot1D::SPlot1D(QWidget* parent) : QWidget(parent) {}

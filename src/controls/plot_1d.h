#pragma once
// SPlot1D: the program's graphic control for one-dimensional data.
#include <QWidget>

class SPlot1D : public QWidget {
  Q_OBJECT
public:
  explicit SPlot1D(QWidget* parent = nullptr);
};

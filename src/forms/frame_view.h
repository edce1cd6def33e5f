#pragma once
// A data view: an empty plot for now.
#include <QWidget>

class SPlot1D;

class TFrameView : public QWidget {
  Q_OBJECT
public:
  explicit TFrameView(QWidget* parent);
  SPlot1D* Plot() const { return plot_; }

private:
  SPlot1D* plot_;  // child widget
};

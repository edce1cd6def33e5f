#pragma once
// A data view: an empty plot for now.
#include <QWidget>

#include <cstdint>

class SPlot1D;

class TFrameView : public QWidget {
  Q_OBJECT
public:
  explicit TFrameView(QWidget* parent);
  SPlot1D* Plot() const { return plot_; }
  // A data update: the payload after its transfer record. Drawn once the
  // view shows traces.
  void ReceiveDataUpdate(const char* data, uint32_t size);
  uint32_t DataUpdatesReceived() const { return updates_; }

private:
  SPlot1D* plot_;  // child widget
  uint32_t updates_ = 0;
};

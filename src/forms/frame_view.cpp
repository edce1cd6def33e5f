/*
 * Fills a data view with one margin-free plot and counts each data update without reading its
 * payload.
 */
#include "forms/frame_view.h"

#include <QVBoxLayout>

#include "controls/plot_1d.h"

TFrameView::TFrameView(QWidget* parent) : QWidget(parent), plot_(new SPlot1D(this)) {
  plot_->setObjectName(QStringLiteral("Plot"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(plot_);
}

void TFrameView::ReceiveDataUpdate(const char*, uint32_t) { ++updates_; }

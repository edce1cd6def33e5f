#include "forms/tools/form_network_monitor.h"

#include <QCloseEvent>
#include <QLabel>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

#include "controls/plot_1d.h"
#include "controls/spin_edit.h"

namespace {
constexpr int32_t kWriteColour = 255;    // red
constexpr int32_t kReadColour = 0xFFFF;  // yellow
// Room for the axes' numbers and units side by side.
constexpr int kDefaultWidth = 480;
constexpr int kDefaultHeight = 280;
constexpr const char* kInProcessText =
    "No network traffic to show: in the role \"No network\" this window and its server share "
    "one process, and no block goes through the network.";
}  // namespace

void SLinkTraffic::AddWritten(uint32_t bytes) {
  std::lock_guard lock(mutex_);
  written_.push_back(static_cast<int32_t>(bytes));
}

void SLinkTraffic::AddRead(uint32_t bytes) {
  std::lock_guard lock(mutex_);
  read_.push_back(static_cast<int32_t>(bytes));
}

SLinkTraffic::SSample SLinkTraffic::Take() {
  std::vector<int32_t> written, read;
  {
    std::lock_guard lock(mutex_);
    written.swap(written_);
    read.swap(read_);
  }
  SSample s;
  s.WrittenBytes = std::accumulate(written.begin(), written.end(), 0.0);
  s.WrittenBlocks = static_cast<double>(written.size());
  s.ReadBytes = std::accumulate(read.begin(), read.end(), 0.0);
  s.ReadBlocks = static_cast<double>(read.size());
  return s;
}

void SLinkTraffic::Clear() {
  std::lock_guard lock(mutex_);
  written_.clear();
  read_.clear();
}

TFormNetworkMonitor::TFormNetworkMonitor(SLinkTraffic& traffic, QWidget* owner)
    : QWidget(owner, Qt::Window), traffic_(traffic) {
  setObjectName(QStringLiteral("FormNetworkMonitor"));
  setWindowTitle(QStringLiteral("Network monitor"));
  resize(kDefaultWidth, kDefaultHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QToolBar(this);
  auto* interval = new SSpinEdit(bar);
  interval->SetUnit(QStringLiteral("s"));
  interval->SetMinValue(1);
  interval->SetMaxValue(100);
  interval->SetValue(2);
  interval->setEnabled(false);
  bar->addWidget(interval);
  buttonMonitorInfo_ = new QToolButton(bar);
  buttonMonitorInfo_->setObjectName(QStringLiteral("ButtonMonitorInfo"));
  buttonMonitorInfo_->setText(QStringLiteral("B/#"));
  buttonMonitorInfo_->setCheckable(true);
  bar->addWidget(buttonMonitorInfo_);
  layout->addWidget(bar);
  inProcessNotice_ = new QLabel(QString::fromLatin1(kInProcessText), this);
  inProcessNotice_->setObjectName(QStringLiteral("LabelInProcess"));
  inProcessNotice_->setWordWrap(true);
  inProcessNotice_->setMargin(4);
  inProcessNotice_->hide();
  layout->addWidget(inProcessNotice_);
  monitor_ = new SPlot1D(this);
  monitor_->setObjectName(QStringLiteral("Monitor"));
  monitor_->Color = Qt::black;
  monitor_->SetGridPen(QPen(Qt::white, 1, Qt::DotLine));
  monitor_->ZeroGridColor = QColor(255, 0, 255);
  monitor_->LabelColor = Qt::white;
  monitor_->AutoScaleMargin = 0.1;
  monitor_->HintPrecX = 0;
  monitor_->HintPrecY = 0;
  // The traffic's scale follows the samples; the time axis is the samples'
  // own span, ending now (see Plot).
  monitor_->PlotRescale = prFullScaleY;
  monitor_->ShowGridZero = gpY;
  layout->addWidget(monitor_, 1);

  const char* names[] = {"write bytes", "read bytes"};
  const int32_t colours[] = {kWriteColour, kReadColour};
  for (size_t i = 0; i < traces_.size(); ++i) {
    traces_[i].Name = names[i];
    traces_[i].Color = colours[i];
    traces_[i].XUnit = "s";
    traces_[i].X = x_.data();
    traces_[i].Count = kSamples;
    traces_[i].Capacity = kSamples;
    // The plot draws and scales only data sets marked used.
    traces_[i].Used = true;
  }
  // Seconds before now: the newest sample at 0, one interval between samples.
  for (int i = 0; i < kSamples; ++i) x_[static_cast<size_t>(i)] = -i * kIntervalSeconds;
  SetDisplayMode(kModeBytes);
  connect(buttonMonitorInfo_, &QToolButton::clicked, this, [this] { ButtonMonitorInfoClick(); });
  timer1_.setInterval(kIntervalMs);
  connect(&timer1_, &QTimer::timeout, this, [this] { Timer1Timer(); });
  timer1_.start();
}

TFormNetworkMonitor::~TFormNetworkMonitor() = default;

void TFormNetworkMonitor::closeEvent(QCloseEvent* event) {
  if (!OnClose) return QWidget::closeEvent(event);
  // The main window ends it through its close code, as its command does.
  event->ignore();
  OnClose();
}

void TFormNetworkMonitor::SetInProcess(bool inProcess) { inProcessNotice_->setVisible(inProcess); }

void TFormNetworkMonitor::SetDisplayMode(int mode) {
  mode_ = mode == kModeBlocks ? kModeBlocks : kModeBytes;
  buttonMonitorInfo_->setChecked(mode_ == kModeBytes);
  const bool bytes = mode_ == kModeBytes;
  traces_[0].YUnit = bytes ? "bytes/s" : "#/s";
  traces_[1].YUnit = traces_[0].YUnit;
  traces_[0].Y = bytes ? writtenBytes_.data() : writtenBlocks_.data();
  traces_[1].Y = bytes ? readBytes_.data() : readBlocks_.data();
  Plot();
}

void TFormNetworkMonitor::Timer1Timer() {
  for (auto* a : {&writtenBytes_, &writtenBlocks_, &readBytes_, &readBlocks_})
    std::copy_backward(a->begin(), a->end() - 1, a->end());
  const SLinkTraffic::SSample s = traffic_.Take();
  writtenBytes_[0] = s.WrittenBytes / kIntervalSeconds;
  writtenBlocks_[0] = s.WrittenBlocks;
  readBytes_[0] = s.ReadBytes / kIntervalSeconds;
  readBlocks_[0] = s.ReadBlocks;
  Plot();
}

void TFormNetworkMonitor::Plot() {
  // Nothing to show: a plain scale from 0, not a rescale of zeros into a
  // symmetric milli range.
  bool empty = true;
  for (const SPlotTrace& t : traces_)
    for (int k = 0; t.Y && k < kSamples && empty; ++k) empty = t.Y[k] == 0;
  monitor_->PlotRescale = empty ? prManualScale : prFullScaleY;
  for (int i = 0; i < 2; ++i) {
    SPlotTrace& t = traces_[static_cast<size_t>(i)];
    if (i < monitor_->DatasetCount()) t.ScreenBox = monitor_->GetScreenBoundBox(i);
    // The time axis ends at now, without the margin a rescale would add.
    t.ScreenBox.XFrom = x_.back();
    t.ScreenBox.XTo = x_.front();
    if (empty) {
      t.ScreenBox.YFrom = 0;
      t.ScreenBox.YTo = kEmptyScale;
    }
    monitor_->SetData(t, i < monitor_->DatasetCount() ? i : -1);
  }
  // Drawn anew: a repaint alone shows the picture of the first sample.
  monitor_->DrawAll(true);
}

double TFormNetworkMonitor::Newest(int trace) const {
  const SPlotTrace& t = traces_[static_cast<size_t>(trace)];
  return t.Y ? t.Y[0] : 0;
}

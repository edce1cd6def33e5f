#pragma once
// TFormNetworkMonitor: a live plot of the main window's link traffic, bytes
// or blocks per second, written and read, over the last 256 samples.
//
// The link's writer and reader report every block to an SLinkTraffic, which
// outlives the link; the window takes one sample of it every interval.
#include <QTimer>
#include <QWidget>

#include <functional>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/plot_records.h"
#include "forms/session/gui_client_interface.h"

class QLabel;
class QToolButton;
class SPlot1D;

// The byte counts of the blocks since the last sample.
class SLinkTraffic : public SLinkMonitor {
public:
  // Called by whatever thread writes or reads blocks.
  void AddWritten(uint32_t bytes) override;
  void AddRead(uint32_t bytes) override;
  struct SSample {
    double WrittenBytes = 0, WrittenBlocks = 0, ReadBytes = 0, ReadBlocks = 0;
  };
  // Sums and empties both lists.
  SSample Take();
  void Clear();

private:
  std::mutex mutex_;  // guards written_ and read_
  std::vector<int32_t> written_;
  std::vector<int32_t> read_;
};

class TFormNetworkMonitor : public QWidget {
  Q_OBJECT
public:
  static constexpr int kCloseCode = 40;
  static constexpr int kSamples = 256;
  static constexpr int kIntervalMs = 2000;
  static constexpr double kIntervalSeconds = 2.0;
  // The value axis while every sample is zero: 0 to this.
  static constexpr double kEmptyScale = 10.0;
  enum : int { kModeBytes = 0, kModeBlocks = 1 };

  TFormNetworkMonitor(SLinkTraffic& traffic, QWidget* owner);
  ~TFormNetworkMonitor() override;

  void AddWrittenBytes(int32_t bytes) { traffic_.AddWritten(static_cast<uint32_t>(bytes)); }
  void AddReadBytes(int32_t bytes) { traffic_.AddRead(static_cast<uint32_t>(bytes)); }
  // One sample; the timer calls it every interval.
  void Timer1Timer();
  void ButtonMonitorInfoClick() { SetDisplayMode(mode_ == kModeBytes ? kModeBlocks : kModeBytes); }
  void SetDisplayMode(int mode);
  int DisplayMode() const { return mode_; }
  // The newest value of trace 0 (written) or 1 (read) as plotted.
  double Newest(int trace) const;
  const SPlotTrace& Trace(int trace) const { return traces_[static_cast<size_t>(trace)]; }
  SPlot1D* Monitor() const { return monitor_; }
  // Joined to its server in one process (role "No network"), the window's
  // link sends nothing through the network: the window says so above its
  // flat plot.
  void SetInProcess(bool inProcess);
  QLabel* InProcessNotice() const { return inProcessNotice_; }
  // What the close box does; without it the window only hides.
  std::function<void()> OnClose;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void Plot();

  SLinkTraffic& traffic_;
  std::array<double, kSamples> writtenBytes_{}, writtenBlocks_{}, readBytes_{}, readBlocks_{};
  std::array<double, kSamples> x_{};  // seconds before now
  int mode_ = kModeBytes;
  std::array<SPlotTrace, 2> traces_;
  SPlot1D* monitor_ = nullptr;  // child
  QToolButton* buttonMonitorInfo_ = nullptr;
  QLabel* inProcessNotice_ = nullptr;  // child
  QTimer timer1_{this};
};

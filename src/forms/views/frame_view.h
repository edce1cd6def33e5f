#pragma once
// A data view: curves of up to six data sets of one or more sources, a slice
// chosen by the abscissa dimension and the track bars. The data of the
// experiment the server runs are subscribed, any other source is converted
// here.
#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls/print_options.h"
#include "core/owned_list.h"
#include "core/plot_records.h"
#include "forms/program_options.h"

class QAction;
class QActionGroup;
class QComboBox;
class QLabel;
class QMenu;
class QPaintDevice;
class QPainter;
class QToolButton;
class SDataBlock;
class SDataStream;
class SPlot1D;
class STrackBar;

class TFrameView : public QWidget {
  Q_OBJECT
public:
  using SStreams = SOwnedList<SDataStream>;
  using SBlockSender = std::function<void(std::unique_ptr<SDataBlock>)>;

  // Source types of a trace.
  enum : uint8_t { kVisualBuffer = 2, kScanBuffer = 4, kLastBuffer = 8, kRecordedData = 16 };
  enum : uint8_t { kModeNone = 0, kModeTune = 1, kModeBrowse = 4, kModeRun = 7 };
  static constexpr int kMaxDataSets = 6;
  // Trace ids of a view: base .. base + kTraceIdsPerView - 1.
  static constexpr int32_t kTraceIdsPerView = 20;
  static constexpr int32_t kNoSubscriptions = -1;

  // Pictures of the dimension icons and of the abscissa combo.
  enum : int {
    kImageSignalAxis = 0,
    kImageXAxis = 1,
    kImageYAxis = 2,
    kImageZAxis = 3,
    kImageOtherAxis = 21,
    kImageDimension2 = 22,
    kImageDimension3 = 23,
    kImageDimension4 = 24,
    kImageNone = -1
  };
  static constexpr int kIconSize = 16;

  // How the abscissa combo draws one item.
  struct SComboItemLook {
    std::string Text;
    int Image = kImageNone;
    int32_t Colour = 0;  // 0x00BBGGRR
  };

  struct STraceDescriptor {
    const SStreams* Streams = nullptr;  // not owned
    bool Live = false;
    uint8_t SourceType = 0;
    int32_t RequestNumber = 0;
    std::string Name;
  };
  struct SViewTrace {
    SPlotTraceWithAllocate Trace;
    STraceDescriptor Source;
    int32_t Id = 0;
    int32_t DataSet = 0;
  };

  // baseId kNoSubscriptions: a view that never subscribes.
  TFrameView(QWidget* parent, const SViewOptions& options = {}, int32_t baseId = 0,
             SBlockSender sender = {});
  ~TFrameView() override;

  void SetSender(SBlockSender sender) { sender_ = std::move(sender); }
  void ApplyOptions(const SViewOptions& options, const SPrintOptions* print, const SFloatRect& box);
  void SetMode(uint8_t mode, const SStreams* liveStreams);
  void SetSources(uint8_t mask);
  void SetScaleMode(uint8_t mode);
  void SetSource(const std::string& name, const SStreams* streams, size_t index, bool live);
  void RemoveSource(const SStreams* streams);
  int FindSource(const SStreams* streams) const;
  void Reset();
  void SelectLongestDimension();
  void RefreshView() { Refresh(false); }
  void Refresh(bool force);
  void UpdatePlot();
  // A data update's payload: the transfer record, then one trace record.
  void ReceiveDataUpdate(const char* payload, uint32_t size);
  void ShowSelectionButtons(int mode);
  void RebuildTraces();
  // Prints the plot with the label "Morvask" onto a page.
  void PrintTo(QPaintDevice& device);
  // Where the label goes on that page.
  QRect PrintLabelRect(QPaintDevice& device) const;

  SPlot1D* Plot() const { return plot_; }
  int32_t BaseId() const { return baseId_; }
  uint8_t Mode() const { return mode_; }
  uint8_t SourceMask() const { return sourceMask_; }
  uint8_t ScaleMode() const { return scaleMode_; }
  bool DataSetSwitch(int i) const { return switches_[static_cast<size_t>(i)]; }
  void SetDataSetSwitch(int i, bool on);
  uint32_t DataSetCount() const { return dataSetCount_; }
  uint32_t DimensionCount() const { return dimensionCount_; }
  uint32_t DimensionSize(int d) const { return sizes_[static_cast<size_t>(d)]; }
  const std::vector<std::unique_ptr<SViewTrace>>& Traces() const { return traces_; }
  const std::vector<STraceDescriptor>& Sources() const { return sources_; }
  uint32_t DataUpdatesReceived() const { return updates_; }
  void SetAxis(int abscissa, int p0, int p1, int p2);
  int GetTrackPosition(int i) const;

  // Dimension icon slot (0..2) by axis kind; kind 0 hides it.
  void SetDimensionIcon(int slot, int32_t kind);
  // The picture a dimension icon shows, kImageNone when hidden.
  int DimensionImage(int slot) const;
  SComboItemLook ComboItemLook(int index, bool selected) const;
  void ComboDrawItems(QPainter& painter, int index, const QRect& rect, bool selected) const;
  void TBActionListExecute(QAction* action);
  // The data-selection button; what it does is the owner's.
  QToolButton* DataListButton() const { return buttonDataList_; }
  std::function<void(TFrameView&)> OnDataList;
  // A 16 x 16 picture of the view's image list.
  static QPixmap Picture(int image);

  // The program-wide request counter shared by all views.
  static int32_t NextRequestNumber();

private:
  void BuildControls();
  void UpdateDimensions();
  void UpdateTitle();
  void SetTrackPositions(int p0, int p1, int p2);
  void AddTrace(const STraceDescriptor& source, int32_t id, int32_t request, int dataSet,
                uint8_t type);
  void CancelAll(bool cancel);
  void SendCancel(const std::vector<int32_t>& ids);
  void Send(std::unique_ptr<SDataBlock> block);
  const SDataStream* GetTraceStream(size_t index) const;
  // The dimension a live trace of this source type is asked along.
  int LiveTraceDimension(const SDataStream& s, uint8_t type, int abscissa) const;
  bool RefreshTrace(size_t k, SViewTrace& t);
  void DropDataSet(size_t k, SViewTrace& t);
  void SourceButtonClicked(uint8_t bit);
  void PrintClicked();
  void BuildActions(QWidget* toolBar);
  void ShowDimensionIcons(const SDataStream& s);
  void Plot1DDeleteDataset(int index);

  SPlot1D* plot_ = nullptr;  // child widgets
  QComboBox* comboPar_ = nullptr;
  QToolButton* sourceButtons_[4] = {};
  QToolButton* dataSetButtons_[kMaxDataSets] = {};
  QToolButton* buttonDataList_ = nullptr;
  QToolButton* buttonScale_ = nullptr;
  STrackBar* trackBars_[3] = {};
  QWidget* panelTrackBar_ = nullptr;
  QLabel* icons_[3] = {};
  int iconImages_[3] = {kImageNone, kImageNone, kImageNone};
  QMenu* menuPlotStyle_ = nullptr;
  QMenu* menuScale_ = nullptr;
  QAction* setStyleGrid_ = nullptr;  // the actions of TBActionList
  QAction* setFullScale_ = nullptr;
  QAction* setFixedScale_ = nullptr;
  QAction* setScalingStyle_ = nullptr;
  QAction* freeHint_ = nullptr;
  QAction* clipHint_ = nullptr;
  QAction* noHint_ = nullptr;
  QAction* actionPrint_ = nullptr;

  SBlockSender sender_;
  int32_t baseId_ = 0;
  uint8_t scaleMode_ = 0;
  uint8_t sourceMask_ = kRecordedData;
  uint8_t mode_ = kModeNone;
  bool switches_[kMaxDataSets] = {};
  bool switchesChosen_ = false;  // the user clicked a data-set button
  bool filling_ = false;  // setting controls from code
  SViewOptions options_;
  const SPrintOptions* printOptions_ = nullptr;
  SFloatRect printBox_{0.1, 0.9, 0.1, 0.9};
  size_t referenceTrace_ = 0;
  uint32_t dataSetCount_ = 0;
  uint32_t dimensionCount_ = 0;
  uint32_t sizes_[4] = {1, 1, 1, 1};
  int order_[4] = {0, 1, 2, 3};
  uint32_t updates_ = 0;
  std::vector<std::unique_ptr<SViewTrace>> traces_;
  std::vector<STraceDescriptor> sources_;
};

#include "forms/views/frame_view.h"

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>
#include <QToolButton>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controls/plot_1d.h"
#include "core/axis.h"
#include "core/byte_order.h"
#include "core/data_block.h"
#include "core/data_stream.h"
#include "core/parameter.h"
#include "core/plot_records.h"
#include "core/tcpip_serial_block.h"

namespace {

// Data sets of n points along one axis "B".
struct SSource {
  explicit SSource(size_t count, uint32_t n = 4) : axis("B") {
    for (size_t i = 0; i < count; ++i) {
      auto s = std::make_unique<SDataStream>();
      s->name = "s" + std::to_string(i);
      s->dimensions = 1;
      s->sizes[0] = n;
      s->total = n;
      s->traceLength = n;
      s->strides[0] = 1;
      s->axisDefinitions.push_back({&axis, nullptr, 0});
      streams.push_back(std::move(s));
    }
  }
  SParameter axis;
  SOwnedList<SDataStream> streams;
};

// One data set of 4 x 3 points: field "B" along an X axis, then time "t"
// along the first signal axis.
struct SPlane {
  SPlane() : field("B"), time("t"), x(kAxisX), t(kAxisT) {
    auto s = std::make_unique<SDataStream>();
    s->name = "plane";
    s->dimensions = 2;
    s->sizes[0] = 4;
    s->sizes[1] = 3;
    s->total = 12;
    s->traceLength = 4;
    s->strides[0] = 1;
    s->strides[1] = 4;
    s->axisSlots[1] = 1;
    s->axisDefinitions.push_back({&field, &x, 0});
    s->axisDefinitions.push_back({&time, &t, 1});
    streams.push_back(std::move(s));
  }
  SParameter field, time;
  SAxis x, t;
  SOwnedList<SDataStream> streams;
};

struct SSent {
  int code = 0;
  std::vector<SSerialBlock> items;
};

class FrameViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    view_ = std::make_unique<TFrameView>(nullptr, SViewOptions{}, 0,
                                         [this](std::unique_ptr<SDataBlock> b) {
                                           auto copy = STCPIPSerialBlock::FromDataBlock(*b);
                                           copy->UnpackItems();
                                           sent_.push_back({b->Code, copy->Items});
                                         });
  }
  QToolButton* Button(const char* name) {
    return view_->findChild<QToolButton*>(QString::fromLatin1(name));
  }
  std::vector<int32_t> Ids(int32_t item) const {
    std::vector<int32_t> ids;
    for (const auto& s : sent_)
      for (const auto& i : s.items) {
        int32_t v = 0;
        if (i.Id == item && i.GetInt(v)) ids.push_back(v);
      }
    return ids;
  }
  // A data update for trace id with request number request and the points y.
  static std::string Update(int32_t id, int32_t request, const std::vector<double>& y) {
    char record[kPackedHeaderSize] = {};
    PutLE32(record + 28, static_cast<uint32_t>(id));
    PutLE32(record + 36, static_cast<uint32_t>(request));
    std::vector<double> x(y.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    std::ostringstream out;
    WritePackedTrace(out, 0, x.data(), y.data(), static_cast<uint32_t>(y.size()), record, nullptr,
                     nullptr);
    return out.str();
  }
  // The same with a linear x axis (start and step), as the server sends a transient.
  static std::string LinearUpdate(int32_t id, int32_t request, double x0, double dx,
                                  const std::vector<double>& y) {
    char record[kPackedHeaderSize] = {};
    PutLE32(record + 28, static_cast<uint32_t>(id));
    PutLE32(record + 36, static_cast<uint32_t>(request));
    const double x[2] = {x0, x0 + dx};
    std::ostringstream out;
    WritePackedTrace(out, kPackXLinear, x, y.data(), static_cast<uint32_t>(y.size()), record,
                     nullptr, nullptr);
    return out.str();
  }
  void Receive(const std::string& payload) {
    view_->ReceiveDataUpdate(payload.data(), static_cast<uint32_t>(payload.size()));
  }

  std::vector<SSent> sent_;
  std::unique_ptr<TFrameView> view_;
};

TEST_F(FrameViewTest, WithoutSourcesTheTitleIsNoData) {
  EXPECT_EQ(view_->Plot()->Title, "No data");
  EXPECT_TRUE(view_->Traces().empty());
}

TEST_F(FrameViewTest, ThreeStreamsShowThreeButtonsWithTheFirstTwoOn) {
  SSource source(3);
  view_->SetSource("Test", &source.streams, 0, false);
  // On screen, as the user sees them; the source buttons stay in place and
  // work only while running, so that nothing beside them moves when a run ends.
  view_->show();
  for (int i = 0; i < 6; ++i) {
    const std::string name = "ToolButtonDSet" + std::to_string(i + 1);
    EXPECT_EQ(Button(name.c_str())->isVisible(), i < 3) << name;
  }
  const char* sources[] = {"ToolButtonVisual", "ToolButtonBuffer", "ToolButtonLastBuffer",
                           "ToolButtonArray"};
  const QPoint before = Button("ToolButtonDSet1")->pos();
  for (const uint8_t mode : {TFrameView::kModeRun, TFrameView::kModeBrowse}) {
    view_->SetMode(mode, mode == TFrameView::kModeRun ? &source.streams : nullptr);
    QApplication::processEvents();
    for (const char* name : sources) {
      EXPECT_TRUE(Button(name)->isVisible()) << name;
      EXPECT_EQ(Button(name)->isEnabled(), mode == TFrameView::kModeRun) << name;
    }
    EXPECT_EQ(Button("ToolButtonDSet1")->pos(), before);
  }
  sent_.clear();  // the run's subscriptions
  // A view that never shows a run (a file's) has none.
  TFrameView file(nullptr, SViewOptions{}, -1, {});
  file.show();
  for (const char* name : sources)
    EXPECT_FALSE(file.findChild<QToolButton*>(QString::fromLatin1(name))->isVisible()) << name;
  EXPECT_TRUE(view_->DataSetSwitch(0));
  EXPECT_TRUE(view_->DataSetSwitch(1));
  EXPECT_FALSE(view_->DataSetSwitch(2));
  ASSERT_EQ(view_->Traces().size(), 2u);
  EXPECT_EQ(view_->Traces()[0]->Trace.Name, "Test (1)");
  EXPECT_EQ(view_->Traces()[1]->Trace.Name, "Test (2)");
  EXPECT_NE(view_->Plot()->Title, "No data");
  // Switching data set 3 on adds its trace.
  Button("ToolButtonDSet3")->click();
  EXPECT_EQ(view_->Traces().size(), 3u);
  // Local data are never requested.
  EXPECT_TRUE(Ids(5).empty());
}

// A source whose second data set comes after the first (an experiment that
// grows its list while loading) shows both, as one that came with both does;
// once the user picks data sets, the choice stays.
TEST_F(FrameViewTest, UntilTheUserPicksDataSetsTheFirstTwoFollowTheData) {
  SSource one(1), two(2);
  view_->SetSource("Test", &one.streams, 0, false);
  EXPECT_TRUE(view_->DataSetSwitch(0));
  EXPECT_FALSE(view_->DataSetSwitch(1));
  view_->SetSource("Test", &two.streams, 0, false);
  EXPECT_TRUE(view_->DataSetSwitch(1));
  EXPECT_EQ(view_->Traces().size(), 2u);

  Button("ToolButtonDSet2")->click();
  ASSERT_FALSE(view_->DataSetSwitch(1));
  view_->SetSource("Test", &two.streams, 0, false);
  EXPECT_TRUE(view_->DataSetSwitch(0));
  EXPECT_FALSE(view_->DataSetSwitch(1));
  EXPECT_EQ(view_->Traces().size(), 1u);
}

TEST_F(FrameViewTest, TurningOffTheLastSourceButtonSelectsRecordedData) {
  view_->SetMode(TFrameView::kModeRun, nullptr);
  view_->SetSources(TFrameView::kScanBuffer);
  EXPECT_EQ(view_->SourceMask(), TFrameView::kScanBuffer);
  Button("ToolButtonBuffer")->click();
  EXPECT_EQ(view_->SourceMask(), TFrameView::kRecordedData);
  EXPECT_TRUE(Button("ToolButtonArray")->isChecked());
}

TEST_F(FrameViewTest, RunModeWithAllSourcesSubscribesFourTracesInOrder) {
  SSource source(1);
  view_->SetSource("Test", &source.streams, 0, true);
  view_->SetMode(TFrameView::kModeRun, &source.streams);
  sent_.clear();
  view_->SetSources(TFrameView::kVisualBuffer | TFrameView::kScanBuffer | TFrameView::kLastBuffer |
                    TFrameView::kRecordedData);
  ASSERT_EQ(view_->Traces().size(), 4u);
  const char* names[4] = {"Test (1)", "Test (B1)", "Test (L1)", "Test (V1)"};
  const uint8_t types[4] = {16, 4, 8, 2};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(view_->Traces()[i]->Trace.Name, names[i]);
    EXPECT_EQ(view_->Traces()[i]->Source.SourceType, types[i]);
    EXPECT_EQ(view_->Traces()[i]->Id, static_cast<int32_t>(i));
  }
  // Colours repeat every four traces: each trace takes its own style.
  EXPECT_EQ(Ids(5), (std::vector<int32_t>{0, 1, 2, 3}));
  // The request numbers are fresh and increasing.
  EXPECT_LT(view_->Traces()[0]->Source.RequestNumber, view_->Traces()[3]->Source.RequestNumber);
}

TEST_F(FrameViewTest, RepliesWithAnOldRequestNumberAreIgnoredAndEveryReplyReplacesItsTrace) {
  SSource source(1);
  view_->SetSource("Test", &source.streams, 0, true);
  view_->SetMode(TFrameView::kModeRun, &source.streams);
  view_->SetSources(TFrameView::kRecordedData | TFrameView::kLastBuffer);
  ASSERT_EQ(view_->Traces().size(), 2u);
  const auto& recorded = *view_->Traces()[0];
  const auto& last = *view_->Traces()[1];
  ASSERT_EQ(last.Source.SourceType, TFrameView::kLastBuffer);

  // The second trace answers first: it still goes to the second plot slot.
  Receive(Update(last.Id, last.Source.RequestNumber, {7}));
  ASSERT_EQ(view_->Plot()->DatasetCount(), 2);
  EXPECT_EQ(view_->Plot()->Dataset(1).Count, 1u);
  Receive(Update(last.Id, last.Source.RequestNumber, {8, 9}));
  ASSERT_EQ(view_->Plot()->Dataset(1).Count, 2u);
  EXPECT_EQ(view_->Plot()->Dataset(1).Y[1], 9.0);

  Receive(Update(recorded.Id, recorded.Source.RequestNumber - 100, {1, 2, 3}));
  EXPECT_EQ(recorded.Trace.Count, 0u);
  Receive(Update(recorded.Id, recorded.Source.RequestNumber, {1, 2, 3}));
  EXPECT_EQ(recorded.Trace.Count, 3u);
  Receive(Update(recorded.Id, recorded.Source.RequestNumber, {4, 5}));
  EXPECT_EQ(recorded.Trace.Count, 2u);

  // Too short for its record, an unknown id: dropped.
  Receive(std::string(10, '\0'));
  Receive(Update(19, 1, {1}));
  EXPECT_EQ(last.Trace.Count, 2u);
}

TEST_F(FrameViewTest, EverySourceTypeKeepsTheAxisOfItsReplies) {
  // Each scan's reply carries the whole scan on the transient's own axis
  // (start and step): the last scan's trace lies where the recorded one does.
  SSource source(1);
  view_->SetSource("Test", &source.streams, 0, true);
  view_->SetMode(TFrameView::kModeRun, &source.streams);
  view_->SetSources(TFrameView::kRecordedData | TFrameView::kScanBuffer | TFrameView::kLastBuffer |
                    TFrameView::kVisualBuffer);
  ASSERT_EQ(view_->Traces().size(), 4u);
  for (int scan = 0; scan < 2; ++scan)
    for (const auto& t : view_->Traces())
      Receive(LinearUpdate(t->Id, t->Source.RequestNumber, 100e-9, 2e-9, {1, 2, 3, 4}));
  for (const auto& t : view_->Traces()) {
    SCOPED_TRACE(t->Trace.Name);
    ASSERT_EQ(t->Trace.Count, 4u);
    EXPECT_DOUBLE_EQ(t->Trace.X[0], 100e-9);
    EXPECT_DOUBLE_EQ(t->Trace.X[3], 106e-9);
    EXPECT_DOUBLE_EQ(t->Trace.DataBox.XFrom, 100e-9);
    EXPECT_DOUBLE_EQ(t->Trace.DataBox.XTo, 106e-9);
  }
}

TEST_F(FrameViewTest, ResetCancelsEveryIdOfTheView) {
  TFrameView second(nullptr, SViewOptions{}, 20, [this](std::unique_ptr<SDataBlock> b) {
    auto copy = STCPIPSerialBlock::FromDataBlock(*b);
    copy->UnpackItems();
    sent_.push_back({b->Code, copy->Items});
  });
  sent_.clear();
  second.Reset();
  std::vector<int32_t> expected;
  for (int32_t id = 20; id < 40; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(6), expected);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].code, tcpDataUpdateRequest);
}

TEST_F(FrameViewTest, APlaneShowsItsOtherDimensionAsIconAndNamesTheAbscissaChoices) {
  // Before any data the combo has nothing to name.
  view_->Reset();
  EXPECT_EQ(view_->ComboItemLook(0, false).Text, "-");
  EXPECT_EQ(view_->ComboItemLook(-1, false).Text, "-");

  SPlane plane;
  view_->SetSource("Plane", &plane.streams, 0, false);
  ASSERT_EQ(view_->DimensionCount(), 2u);
  // Abscissa B: the track bar runs along t, whose icon is the signal axis.
  EXPECT_EQ(view_->DimensionImage(0), TFrameView::kImageSignalAxis);
  EXPECT_EQ(view_->DimensionImage(1), TFrameView::kImageNone);
  EXPECT_EQ(view_->DimensionImage(2), TFrameView::kImageNone);
  EXPECT_TRUE(view_->findChild<QWidget*>("ImageX")->isVisibleTo(view_.get()));
  EXPECT_FALSE(view_->findChild<QWidget*>("ImageY")->isVisibleTo(view_.get()));

  struct SCase {
    int index;
    bool selected;
    const char* text;
    int image;
    int32_t colour;
  };
  for (const auto& c : {SCase{0, false, "B", TFrameView::kImageXAxis, 0x000000},
                        SCase{1, true, "t", TFrameView::kImageSignalAxis, 0xFFFFFF},
                        SCase{-1, false, "-", TFrameView::kImageNone, 0x000000}}) {
    const auto look = view_->ComboItemLook(c.index, c.selected);
    EXPECT_EQ(look.Text, c.text) << c.index;
    EXPECT_EQ(look.Image, c.image) << c.index;
    EXPECT_EQ(look.Colour, c.colour) << c.index;
  }

  // The combo draws its box and its list from these looks.
  EXPECT_FALSE(view_->findChild<QComboBox*>("ComboPar")->grab().isNull());

  // Abscissa t: the icon turns to the X axis of B.
  view_->findChild<QComboBox*>("ComboPar")->setCurrentIndex(1);
  EXPECT_EQ(view_->DimensionImage(0), TFrameView::kImageXAxis);
  // Kinds without a picture of their own, and the dimensions past a stream's own.
  struct SKind {
    int32_t kind;
    int image;
  };
  for (const auto& k :
       {SKind{static_cast<int32_t>(kAxisY), TFrameView::kImageYAxis},
        SKind{static_cast<int32_t>(kAxisZ), TFrameView::kImageZAxis},
        SKind{static_cast<int32_t>(kAxisF), TFrameView::kImageOtherAxis},
        SKind{-2, TFrameView::kImageDimension3}, SKind{0, TFrameView::kImageNone}}) {
    view_->SetDimensionIcon(2, k.kind);
    EXPECT_EQ(view_->DimensionImage(2), k.image) << k.kind;
  }

  // A one-dimensional set leaves no icon of the plane behind.
  SSource line(1);
  view_->Reset();
  view_->SetSource("Line", &line.streams, 0, false);
  EXPECT_EQ(view_->DimensionImage(0), TFrameView::kImageNone);
}

TEST_F(FrameViewTest, GridHintAndScaleActions) {
  auto action = [this](const char* name) { return view_->findChild<QAction*>(name); };
  SPlot1D& plot = *view_->Plot();
  ASSERT_EQ(plot.ShowGrid, gpBoth);
  EXPECT_TRUE(action("SetStyleGrid")->isChecked());
  action("SetStyleGrid")->trigger();
  EXPECT_EQ(plot.ShowGrid, gpNone);
  EXPECT_FALSE(action("SetStyleGrid")->isChecked());
  action("SetStyleGrid")->trigger();
  EXPECT_EQ(plot.ShowGrid, gpBoth);
  EXPECT_TRUE(action("SetStyleGrid")->isChecked());
  // The plot-style menu reaches the same action.
  EXPECT_TRUE(view_->findChild<QMenu*>("MenuPlotStyle")->findChildren<QMenu*>().size() >= 3);

  struct SCase {
    const char* action;
    int hint;
  };
  EXPECT_TRUE(action("NoHint")->isChecked());
  for (const auto& c : {SCase{"FreeHint", 1}, SCase{"NoHint", 0}, SCase{"ClipHint", 1}}) {
    action(c.action)->trigger();
    EXPECT_EQ(plot.FreeMouseAction(), c.hint) << c.action;
    EXPECT_TRUE(action(c.action)->isChecked()) << c.action;
  }
  EXPECT_FALSE(action("NoHint")->isChecked());

  struct SScale {
    const char* action;  // null: a click on the scale button
    uint8_t mode;
    SPlotRescale rescale;
  };
  for (const auto& c :
       {SScale{"SetFixedScale", 1, prManualScale}, SScale{"SetFullScale", 0, prFullRescale},
        SScale{nullptr, 1, prManualScale}, SScale{nullptr, 0, prFullRescale},
        SScale{"SetScalingStyle", 1, prManualScale}}) {
    if (c.action)
      action(c.action)->trigger();
    else
      Button("ButtonScale")->click();
    EXPECT_EQ(view_->ScaleMode(), c.mode) << (c.action ? c.action : "button");
    EXPECT_EQ(plot.PlotRescale, c.rescale) << (c.action ? c.action : "button");
  }
  ASSERT_NE(Button("ButtonScale")->menu(), nullptr);
  EXPECT_EQ(Button("ButtonScale")->menu()->actions().size(), 2);

  int asked = 0;
  view_->OnDataList = [&asked](TFrameView&) { ++asked; };
  Button("ButtonDataList")->click();
  EXPECT_EQ(asked, 1);
}

TEST_F(FrameViewTest, DeletingAMiddleDataSetRenumbersTheFollowingOnes) {
  SSource source(3);
  view_->SetSource("Test", &source.streams, 0, true);
  view_->SetMode(TFrameView::kModeRun, &source.streams);
  Button("ToolButtonDSet3")->click();
  ASSERT_EQ(view_->Traces().size(), 3u);
  sent_.clear();
  view_->Plot()->DeleteSelectedDataset(1);
  ASSERT_EQ(view_->Traces().size(), 2u);
  EXPECT_EQ(view_->Traces()[1]->Trace.Name, "Test (3)");
  ASSERT_EQ(view_->Plot()->DatasetCount(), 2);
  EXPECT_EQ(view_->Plot()->Dataset(1).Name, "Test (3)");
  EXPECT_EQ(view_->Plot()->Dataset(1).Index, 1);
  // The last one goes alone; neither sends a cancel.
  view_->Plot()->DeleteSelectedDataset(1);
  EXPECT_EQ(view_->Traces().size(), 1u);
  EXPECT_EQ(view_->Plot()->DatasetCount(), 1);
  EXPECT_TRUE(Ids(6).empty());
}

TEST(FrameViewWithoutSubscriptions, SendsNoRequestsAtAll) {
  int sent = 0;
  SSource source(2);
  {
    TFrameView view(nullptr, SViewOptions{}, TFrameView::kNoSubscriptions,
                    [&sent](std::unique_ptr<SDataBlock>) { ++sent; });
    view.SetSource("Preview", &source.streams, 0, true);
    view.SetMode(TFrameView::kModeRun, &source.streams);
    view.Reset();
  }
  EXPECT_EQ(sent, 0);
}

TEST_F(FrameViewTest, PrintingGivesOnePageWithTheLabel) {
  SSource source(1);
  view_->SetSource("Test", &source.streams, 0, false);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("view.pdf"));
  {
    QPdfWriter pdf(path);
    view_->PrintTo(pdf);
  }
  std::ifstream in(path.toStdString(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::regex page("/Type\\s*/Page[^s]");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(bytes.begin(), bytes.end(), page), std::sregex_iterator()),
      1);

  // The label is drawn at the top left corner of the plot area.
  QImage image(1000, 800, QImage::Format_RGB32);
  image.fill(Qt::white);
  view_->PrintTo(image);
  const QRect label = view_->PrintLabelRect(image);
  ASSERT_FALSE(label.isEmpty());
  int dark = 0;
  for (int y = label.top(); y <= label.bottom(); ++y)
    for (int x = label.left(); x <= label.right(); ++x)
      if (qGray(image.pixel(x, y)) < 100) ++dark;
  EXPECT_GT(dark, 20);
}

// A plot printed as a printer draws it (more dots per inch than a screen),
// with the settings' own tick heights: the y values stand whole left of the
// frame, clear of the ticks, and the legend names the data.
TEST_F(FrameViewTest, APrintedPlotKeepsItsValuesClearOfTheTicks) {
  SSource source(1, 64);
  SDataStream& s = *source.streams[0];
  source.axis.SetUnit("s");
  source.axis.SetLength(64);
  source.axis.SetDefinition("0 s step 8 ns");
  source.axis.ParseDefinition();
  s.unit = "V";
  s.SetDataType(SDataStream::kDouble);
  s.AllocateMemory();
  s.AllocateBuffers(64, true);
  s.ClearData();
  s.acceptanceMode = SDataStream::kAccumulateMode;
  std::vector<double> y(64);
  for (size_t i = 0; i < y.size(); ++i)
    y[i] = 0.8 * std::sin(0.2 * static_cast<double>(i)) * std::exp(-0.03 * static_cast<double>(i));
  s.SetDoubleData(0, 1.0, 0, y.data(), 64);
  s.CompleteScan(true);
  view_->SetSource("Two-pulse echo", &source.streams, 0, false);
  SPrintOptions print;
  print.XTickHeight = 0.1;
  print.YTickHeight = 0.1;
  view_->ApplyOptions(SViewOptions{}, &print, SFloatRect(0.1, 0.9, 0.1, 0.9));
  view_->Refresh(true);

  // A4 landscape at 150 dots per inch.
  QImage page(1754, 1240, QImage::Format_RGB32);
  page.setDotsPerMeterX(5906);
  page.setDotsPerMeterY(5906);
  page.fill(Qt::white);
  view_->PrintTo(page);
  std::filesystem::create_directories(MORVASK_ARTIFACT_DIR);
  page.save(QStringLiteral(MORVASK_ARTIFACT_DIR "/printed_plot.png"));

  // The frame's left edge: the first long dark column in the page's middle row band.
  const int midY = page.height() / 2;
  int frameX = -1;
  for (int xp = 0; xp < page.width() / 2 && frameX < 0; ++xp) {
    int run = 0;
    for (int row = midY - 100; row <= midY + 100; ++row)
      if (qGray(page.pixel(xp, row)) < 100) ++run;
    if (run > 190) frameX = xp;
  }
  ASSERT_GT(frameX, 0);
  // Left of it, beside the plot, the value labels; nothing dark in the two
  // frame widths before it.
  int labelRight = -1;
  for (int xp = 0; xp < frameX - 1; ++xp)
    for (int row = midY - page.height() / 4; row < midY + page.height() / 4; ++row)
      if (qGray(page.pixel(xp, row)) < 100) labelRight = std::max(labelRight, xp);
  EXPECT_GT(labelRight, 0) << "no value labels";
  // A label cut by its column reaches the column's edge, two frame widths
  // (3 pixels each) before the frame; a whole one ends short of it.
  EXPECT_LT(labelRight, frameX - 7) << "the widest value is cut before the frame";
}

}  // namespace

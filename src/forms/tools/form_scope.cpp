/*
 * Shows traces of two acquisition engine channels in a plot, together with a third, locally
 * computed trace, and edits the triggers, accumulations and integration windows that belong to
 * them. Opening the window asks for the engine's description; ReceiveScopeData turns the answer
 * into channel lists and trace requests, and ReceiveTrace then reads, processes and plots the
 * incoming data. linkState_ decides which messages are acted on: while it is kDisabled, traces are
 * dropped and no channel is requested. Accumulations and integration settings go out as requests,
 * and their fields show the stored value until the answer comes back through ReceiveScopeData or
 * ShowIntegration. FFT, baseline and magnitude options stay in chain_ and act on the traces
 * processed after the change.
 */
#include "forms/tools/form_scope.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "controls/plot_1d.h"
#include "controls/spin_edit.h"
#include "core/data_transfer.h"
#include "core/integration_windows.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "experiment/experiment.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/gui_client_interface.h"
#include "forms/tools/frame_device_control.h"
#include "forms/widget_builders.h"

namespace {

const char* const kFormScopeSource = "Scope";

// Items of tcpDataUpdateRequest.
constexpr int32_t kFormScopeItemSubscribe = 5;
constexpr int32_t kFormScopeItemCancel = 6;
// Carries the serialized SDataTransfer record, next to the subscribe or cancel item that holds the
// trace id.
constexpr int32_t kFormScopeItemRequest = 8;
// Source type of a scope channel in the request record.
constexpr uint8_t kSourceScopeChannel = 1;
// Item 4 of an engine edit holds a channel's items; item 1 there is the trigger.
constexpr int32_t kItemChannelTrigger = 1;

constexpr const char* kFormScopePrintLabel = "Morvask";
constexpr const char* kFormScopePrintFont = "Arial Black";
constexpr int kFormScopePrintFontSize = 12;

constexpr int32_t kMarkerAtPoint = kMarkerPointNumber | kMarkerVertical;
constexpr int32_t kMagenta = 0xFF00FF;

// The integration edits by item id: name, and whether the value is a width.
struct SIntegrationEdit {
  const char* object;
  const char* name;
  bool width;
};
// The index is at once the item id sent to the experiment and the index into integration_,
// editIntegration_ and kMarkerOfItem. Entries come in pairs of start and width, which PlaceMarkers
// relies on when it reads 2 * window and 2 * window + 1, so a new order here would have to be made
// in all those places.
constexpr std::array<SIntegrationEdit, 6> kIntegrationEdits{{
    {"EditIntFirst", "First point", false},
    {"EditIntWidth", "Integration window width", true},
    {"EditBkgFirst1", "First baseline interval start", false},
    {"EditBkgWidth1", "First baseline interval width", true},
    {"EditBkgFirst2", "Second baseline interval start", false},
    {"EditBkgWidth2", "Second baseline interval width", true},
}};
// Markers of each integration value: the start of a window and its end.
constexpr std::array<int, 6> kMarkerOfItem{0, 1, 4, 5, 6, 7};

// Serve both as tooltips and as the field names passed to ReadNumberField.
constexpr std::array<const char*, 2> kTrigNames{"Trigger of channel 1", "Trigger of Channel 2"};
constexpr double kMaxTrigger = 100000;
constexpr double kMaxAccumulations = 1000;
constexpr double kMaxFftFirst = 1000000;

QToolButton* SpeedButton(QWidget* parent, const char* name, const char* text, const char* hint,
                         bool toggle) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setText(QString::fromLatin1(text));
  b->setToolTip(QString::fromLatin1(hint));
  b->setCheckable(toggle);
  b->setAutoRaise(true);
  return b;
}

// The value is filled in before the caller connects a handler through OnNumber, so building the
// form sends nothing to the server.
SSpinEdit* FormScopeNumberEdit(QWidget* parent, const char* name, const char* hint, double value,
                               std::pair<double, double> range, const SNumberLook& look = {}) {
  SSpinEdit* e = NewNumberEdit(parent, name, range.first, range.second, look);
  e->setToolTip(QString::fromLatin1(hint));
  e->setMaximumWidth(80);
  ShowFieldNumber(*e, value);
  return e;
}

// A number edit's handler runs on Enter and on every spin step, and when the
// edit is left.
template <class F>
void OnNumber(QObject* owner, SSpinEdit* edit, F handler) {
  // Both signals can fire for one entry, so a handler may run twice with the same text. The
  // handlers here bear that because they read the field afresh and then show a stored value.
  QObject::connect(edit, &SSpinEdit::OnValueModified, owner, handler);
  QObject::connect(edit, &QLineEdit::editingFinished, owner, handler);
}

// Items must be complete before this call, because it packs them and builds the data to send.
std::unique_ptr<STCPIPSerialBlock> FormScopeBuilt(std::unique_ptr<STCPIPSerialBlock> block) {
  block->PackItems();
  block->BuildDataBlock();
  return block;
}

}  // namespace

// The trace records and markers get their values first, then BuildControls creates the plot, and
// after that the markers are handed over. SetMarker, PlaceMarkers and RefreshEnabled use widgets
// that BuildControls creates, so they can't move ahead of it.
TFormScope::TFormScope(SClientSession& session, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), session_(session) {
  setObjectName(QStringLiteral("FormScope"));
  setMinimumSize(400, 224);

  static constexpr std::array<const char*, 4> kNames{"Scope Channel 1", "Scope Channel 2",
                                                     "Scope Processing", "Scope Processing"};
  static constexpr std::array<int32_t, 4> kColors{0x8000, 0xFFFF, 0xFF, 0xFF0000};
  // Records 0 and 1 are the two channels and record 2 is the computed trace. Both tables above
  // have four entries, so a larger Records would read past their end.
  for (size_t k = 0; k < chain_.Records.size(); ++k) {
    SPlotTrace& t = chain_.Records[k].Trace;
    t.Name = kNames[k];
    t.Color = kColors[k];
    t.Style = kTraceStyleLines;
    t.BoxMode = kBoxModeAutoY;
    t.XUnit = "s";
    t.YUnit = "bit";
    t.ScreenBox = SFloatRect(0, 50, -1, 1);
  }
  // Wanted counts combo box items, where 0 is "none". The first configuration therefore selects
  // the engine's first and second channels if it has them.
  chain_.Records[0].Wanted = 1;
  chain_.Records[1].Wanted = 2;

  // Markers 0 and 1 bound the integration window, 4 to 7 the two baseline intervals. Markers 2 and
  // 3 are the horizontal limits, which ButtonFullScaleClick also uses as its vertical range.
  for (int i : {0, 1, 4, 5, 6, 7}) markers_[static_cast<size_t>(i)].Kind = kMarkerAtPoint;
  for (int i : {2, 3}) markers_[static_cast<size_t>(i)].Kind = kMarkerHorizontal;
  markers_[2].YValue = -1.0;
  markers_[3].YValue = 1.0;
  for (int i = 0; i < kMarkerCount; ++i) {
    markers_[static_cast<size_t>(i)].Tag = i;
    // The baseline markers, from 4 on, stay hidden until SetBaselineOrder gets a mode other than
    // -1.
    markers_[static_cast<size_t>(i)].Visible = i < 4;
  }

  BuildControls();
  for (int i = 0; i < kMarkerCount; ++i) plot_->SetMarker(markers_[static_cast<size_t>(i)], i);
  PlaceMarkers(false);
  SetLinkState(kDisabled);
  RefreshEnabled();
}

TFormScope::~TFormScope() = default;

// --- layout ---------------------------------------------------------------------

void TFormScope::BuildControls() {
  // controlsPanel_ must exist before BuildTopRow, which uses it as parent, and the top row must
  // come before the baseline page, which connects the edits of both.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* middle = new QHBoxLayout;
  plot_ = new SPlot1D(this);
  plot_->setObjectName(QStringLiteral("Plot"));
  plot_->LabelX = "Time";
  plot_->Color = Qt::black;
  plot_->LabelColor = Qt::white;
  plot_->ZeroGridColor = QColor(255, 251, 240);
  plot_->SetGridPen(QPen(QColor(192, 192, 192), 1, Qt::DotLine));
  plot_->PlotRescale = prManualScale;
  plot_->ShowGridZero = gpX;
  middle->addWidget(plot_, 1);

  panelTools_ = new QWidget(this);
  panelTools_->setObjectName(QStringLiteral("PanelTools"));
  auto* tools = new QVBoxLayout(panelTools_);
  tools->setContentsMargins(2, 2, 2, 2);
  buttonMagnitude_ = SpeedButton(panelTools_, "ButtonMagnitude", "M", "Magnitude", true);
  buttonDPO_ = SpeedButton(panelTools_, "ButtonDPO", "DPO", "Remember Trace (DPO)", true);
  buttonScopeBL_ = SpeedButton(panelTools_, "ButtonScopeBL", "BL", "Baseline subtraction", true);
  buttonFT_ = SpeedButton(panelTools_, "ButtonFT", "FT", "Fourier Transform", true);
  buttonIntWindow_ =
      SpeedButton(panelTools_, "ButtonIntWindow", "I", "Full range integration", false);
  buttonFullScale_ = SpeedButton(panelTools_, "ButtonFullScale", "F", "Full range window", false);
  auto* buttonPrint = SpeedButton(panelTools_, "ButtonPrint", "Pr", "Placeholder", false);
  auto* speedButton4 = SpeedButton(panelTools_, "SpeedButton4", "P", "Placeholder", false);
  speedButton4->setEnabled(false);
  for (QWidget* w : std::initializer_list<QWidget*>{buttonMagnitude_, buttonDPO_, buttonScopeBL_,
                                                    buttonFT_, buttonIntWindow_, buttonFullScale_,
                                                    buttonPrint, speedButton4})
    tools->addWidget(w);
  tools->addStretch(1);
  middle->addWidget(panelTools_);
  outer->addLayout(middle, 1);

  controlsPanel_ = new QWidget(this);
  controlsPanel_->setObjectName(QStringLiteral("ControlsPanel"));
  auto* controls = new QVBoxLayout(controlsPanel_);
  controls->setContentsMargins(0, 0, 0, 0);
  controls->setSpacing(0);
  controls->addWidget(BuildTopRow());
  pages_ = new QTabWidget(controlsPanel_);
  pages_->setObjectName(QStringLiteral("PageControlOptions"));
  pages_->setTabPosition(QTabWidget::South);
  // The order of the tabs is fixed by code elsewhere: ButtonBaselineClick opens page 0,
  // ButtonFTClick page 1, and the window starts on page 2.
  pages_->addTab(BuildBaselinePage(), QStringLiteral("ACQ Base Line"));
  pages_->addTab(BuildFftPage(), QStringLiteral("Scope FT"));
  auto* devices = new QWidget(pages_);
  auto* devicesLayout = new QVBoxLayout(devices);
  devicesLayout->setContentsMargins(0, 0, 0, 0);
  devicePanel_ = new TFrameDeviceControl(session_, devices);
  devicesLayout->addWidget(devicePanel_);
  pages_->addTab(devices, QStringLiteral("Devices"));
  devicePanel_->AddControl(0, "Field", "TCP", "Field");
  devicePanel_->AddControl(0, "Offset", "TCP", "Offset");
  controls->addWidget(pages_, 1);
  outer->addWidget(controlsPanel_);

  // clicked is emitted for the user's clicks but not for setChecked, so SetBaselineOrder can
  // update its buttons without sending a request back to the server.
  connect(buttonMagnitude_, &QToolButton::clicked, this, [this] { ButtonMagnitudeClick(); });
  connect(buttonDPO_, &QToolButton::clicked, this, [this] { ButtonDPOClick(); });
  connect(buttonScopeBL_, &QToolButton::clicked, this, [this] { ButtonScopeBLClick(); });
  connect(buttonFT_, &QToolButton::clicked, this, [this] { ButtonFTClick(); });
  connect(buttonIntWindow_, &QToolButton::clicked, this, [this] { ButtonIntWindowClick(); });
  connect(buttonFullScale_, &QToolButton::clicked, this, [this] { ButtonFullScaleClick(); });
  connect(buttonPrint, &QToolButton::clicked, this, [this] { ButtonPrintClick(); });

  panelTools_->setVisible(true);
  // setChecked does not emit clicked, so the tool panel's visibility is set separately to match
  // the button.
  buttonVerticalPanel_->setChecked(true);
  pages_->setCurrentIndex(2);
  SetPanelHeight();
}

QWidget* TFormScope::BuildTopRow() {
  auto* row = new QWidget(controlsPanel_);
  row->setObjectName(QStringLiteral("Panel2"));
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(2, 0, 2, 0);
  static constexpr std::array<const char*, 2> kComboNames{"ComboChannel1", "ComboChannel2"};
  static constexpr std::array<const char*, 2> kComboHints{"First Scope Channel",
                                                          "Second Scope Channel"};
  static constexpr std::array<const char*, 2> kTrigObjects{"EditTrigCh1", "EditTrigCh2"};
  for (int k = 0; k < 2; ++k) {
    const auto i = static_cast<size_t>(k);
    comboChannel_[i] = Combo(row, kComboNames[i], {}, kComboHints[i]);
    // activated reports a choice made by the user, not a change made in code. UpdateChannels can
    // thus refill the list without running ComboChannelChange, which would overwrite Wanted.
    connect(comboChannel_[i], &QComboBox::activated, this, [this, k] { ComboChannelChange(k); });
    l->addWidget(comboChannel_[i]);
  }
  l->addWidget(new QLabel(QStringLiteral("Trig."), row));
  for (int k = 0; k < 2; ++k) {
    const auto i = static_cast<size_t>(k);
    // Triggers are counted from 1 in the field and in triggers_, and from 0 in the message. An
    // entry of 5 is stored as 5 and sent as 4.
    editTrig_[i] = FormScopeNumberEdit(row, kTrigObjects[i], kTrigNames[i], 1, {1, kMaxTrigger});
    OnNumber(this, editTrig_[i], [this, k] { EditTrigValueModified(k); });
    l->addWidget(editTrig_[i]);
  }
  l->addWidget(new QLabel(QStringLiteral("Accm."), row));
  editAccumulations_ = FormScopeNumberEdit(
      row, "EditAccumulations", "Accumulations. Set 0 for automatic.", 0, {0, kMaxAccumulations});
  OnNumber(this, editAccumulations_, [this] { AccumulationValueModified(); });
  l->addWidget(editAccumulations_);
  buttonBaseline_ = SpeedButton(row, "ButtonBaseline", "BL", "Base line subtraction", true);
  connect(buttonBaseline_, &QToolButton::clicked, this, [this] { ButtonBaselineClick(); });
  l->addWidget(buttonBaseline_);
  // Creates the edits for items 0 and 1 only. BuildBaselinePage creates items 2 to 5 and connects
  // the handlers of all six.
  for (int item = 0; item < 2; ++item) {
    const auto& e = kIntegrationEdits[static_cast<size_t>(item)];
    auto* edit = FormScopeNumberEdit(row, e.object, e.name, integration_[static_cast<size_t>(item)],
                                     IntegrationRange(item));
    editIntegration_[static_cast<size_t>(item)] = edit;
    l->addWidget(edit);
  }
  buttonHorizontalPanel_ = SpeedButton(row, "ButtonHorizontalPanel", "_", "", true);
  buttonVerticalPanel_ = SpeedButton(row, "ButtonVerticalPanel", "|", "", true);
  // Checked before BuildControls calls SetPanelHeight, so the window starts with the tall panel
  // and its pages visible.
  buttonHorizontalPanel_->setChecked(true);
  connect(buttonHorizontalPanel_, &QToolButton::clicked, this,
          [this] { ButtonHorizontalPanelClick(); });
  connect(buttonVerticalPanel_, &QToolButton::clicked, this,
          [this] { ButtonVerticalPanelClick(); });
  l->addStretch(1);
  l->addWidget(buttonHorizontalPanel_);
  l->addWidget(buttonVerticalPanel_);
  return row;
}

QWidget* TFormScope::BuildBaselinePage() {
  auto* page = new QWidget;
  auto* l = new QHBoxLayout(page);
  buttonZeroOrder_ = SpeedButton(page, "ButtonZeroOrder", "0", "Zero order correction", true);
  buttonFirstOrder_ = SpeedButton(page, "ButtonFirstOrder", "1", "First order correction", true);
  // A button group is exclusive by default, so one of the two orders stays checked.
  // ButtonBaselineClick can therefore take "not zero order" to mean first order.
  auto* group = new QButtonGroup(page);
  group->addButton(buttonZeroOrder_);
  group->addButton(buttonFirstOrder_);
  buttonZeroOrder_->setChecked(true);
  connect(buttonZeroOrder_, &QToolButton::clicked, this, [this] { ButtonBaselineClick(); });
  connect(buttonFirstOrder_, &QToolButton::clicked, this, [this] { ButtonBaselineClick(); });
  l->addWidget(buttonZeroOrder_);
  l->addWidget(buttonFirstOrder_);
  auto* warning =
      new QLabel(QStringLiteral("This base line correction affects stored data !"), page);
  QFont bold = warning->font();
  bold.setBold(true);
  warning->setFont(bold);
  l->addWidget(warning);
  static constexpr std::array<const char*, 2> kLabels{"First interval", "Second interval"};
  for (int item = 2; item < 6; ++item) {
    // Even items start an interval and get a label in front: item 2 gives label 0, item 4 gives
    // label 1.
    if (item % 2 == 0) l->addWidget(new QLabel(QString::fromLatin1(kLabels[(item - 2) / 2]), page));
    const auto& e = kIntegrationEdits[static_cast<size_t>(item)];
    auto* edit = FormScopeNumberEdit(
        page, e.object, e.name, integration_[static_cast<size_t>(item)], IntegrationRange(item));
    editIntegration_[static_cast<size_t>(item)] = edit;
    l->addWidget(edit);
  }
  // Runs over all six edits, including the two from BuildTopRow, which must already exist.
  for (int item = 0; item < 6; ++item)
    OnNumber(this, editIntegration_[static_cast<size_t>(item)],
             [this, item] { ScopeProcParsModified(item); });
  l->addStretch(1);
  return page;
}

QWidget* TFormScope::BuildFftPage() {
  auto* page = new QWidget;
  auto* l = new QHBoxLayout(page);
  l->addWidget(new QLabel(QStringLiteral("Apodization window"), page));
  // The position in the list is stored as the setting by ComboFFTWindowChange, so entries can't be
  // reordered freely. The same holds for the lists under "Show" and "Unit".
  comboFFTWindow_ = Combo(page, "ComboFFTWindow", {"Rectangular", "Hamming"});
  l->addWidget(comboFFTWindow_);
  l->addWidget(new QLabel(QStringLiteral("Width"), page));
  editFFTWidth_ = FormScopeNumberEdit(page, "EditFFTWindowWidth", "FFT window width, %", 25,
                                      {25, 100}, {1, "%", 1});
  l->addWidget(editFFTWidth_);
  l->addWidget(new QLabel(QStringLiteral("First point"), page));
  editFFTFirst_ =
      FormScopeNumberEdit(page, "EditFFTFirstPoint", "FFT first point", 0, {0, kMaxFftFirst});
  l->addWidget(editFFTFirst_);
  l->addWidget(new QLabel(QStringLiteral("Show"), page));
  comboFFTShow_ = Combo(page, "ComboFFTShow", {"Data", "FFT(Ch1 + i * Ch2 )"});
  l->addWidget(comboFFTShow_);
  l->addWidget(new QLabel(QStringLiteral("Phase"), page));
  editFFTPhase_ =
      FormScopeNumberEdit(page, "EditFFTPhase0", "Zero order phase", 0, {-360, 360}, {1, "", 1});
  l->addWidget(editFFTPhase_);
  l->addWidget(new QLabel(QStringLiteral("Unit"), page));
  comboFFTUnit_ = Combo(page, "CoboFFTUnit", {"Hz", "G", "T"});
  l->addWidget(comboFFTUnit_);
  l->addWidget(new QLabel(QStringLiteral("Time Zero"), page));
  auto* timeZero = Combo(page, "ComboBox2", {"0__", "__0", "_0_"});
  timeZero->setEnabled(false);
  l->addWidget(timeZero);
  l->addStretch(1);
  connect(comboFFTWindow_, &QComboBox::activated, this, [this] { ComboFFTWindowChange(); });
  connect(comboFFTShow_, &QComboBox::activated, this, [this] { ComboFFTShowChange(); });
  connect(comboFFTUnit_, &QComboBox::activated, this, [this] { CoboFFTUnitChange(); });
  OnNumber(this, editFFTWidth_, [this] { EditFFTWindowWidthValueModified(); });
  OnNumber(this, editFFTFirst_, [this] { EditFFTFirstPointValueModified(); });
  OnNumber(this, editFFTPhase_, [this] { EditFFTPhase0ValueModified(); });
  return page;
}

// Reads the button's present state, so callers set the button first. The pages are hidden along
// with the lower height, since only the top row is meant to remain.
void TFormScope::SetPanelHeight() {
  controlsPanel_->setFixedHeight(buttonHorizontalPanel_->isChecked() ? kPanelTall : kPanelShort);
  pages_->setVisible(buttonHorizontalPanel_->isChecked());
}

// --- link and subscriptions ----------------------------------------------------------

void TFormScope::SetLinkState(uint8_t state) {
  // The state is stored even when it has no caption; the size check keeps such a value from
  // indexing past the table.
  linkState_ = state;
  static constexpr std::array<const char*, 4> kCaptions{
      "Scope [disabled]", "Scope [disconnected]",
      "Scope [waiting for the responce]",  // spelling kept: users know the caption
      "Scope [connected]"};
  setWindowTitle(QString::fromLatin1(state < kCaptions.size() ? kCaptions[state] : "Scope [??]"));
}

// SetLinkState writes its own caption, so the idle caption has to be set after it. The state stays
// kDisconnected, which still lets ReceiveTrace take data but makes ButtonFullScaleClick do
// nothing.
void TFormScope::SetEngineIdle() {
  SetLinkState(kDisconnected);
  // The engine answered: the link is up, only nothing is acquired.
  if (ServerReachable()) setWindowTitle(QStringLiteral("Scope [idle]"));
}

// A failed send is logged and goes no further, and callers are not told. Subscribe, for example,
// moves on to kWaiting either way.
void TFormScope::Send(std::unique_ptr<SDataBlock> block) {
  try {
    session_.Send(std::move(block));
  } catch (const std::exception& e) {
    SMailBox::Printf(ClientLog(), kFormScopeSource, mlError,
                     "Error '%s' during '%s' command processing.", e.what(), "scope");
  }
}

bool TFormScope::ServerReachable() const {
  // In one process the GUI link has no connection of its own but a peer:
  // the panel's link joins that.
  const SGUIClientInterface* link = session_.Link();
  return link && (link->IsConnected() || link->GetPeer() != nullptr);
}

// Uses kDisabled as the mark of a closed window, so a repeated call with the same value changes
// nothing. closeEvent only hides the window; the subscription lasts until this runs with false.
void TFormScope::SetActive(bool on) {
  if (on) {
    if (linkState_ != kDisabled) return;
    Subscribe();
    if (!shownOnce_ && parentWidget()) {
      // The first time over the middle of the main window.
      shownOnce_ = true;
      // Centres this window on its parent's frame. A parent of 1000 x 800 at (0, 0) has its centre
      // at (499, 399), so a 400 x 224 window moves to (299, 287).
      const QRect owner = parentWidget()->frameGeometry();
      move(owner.center() - QPoint(width() / 2, height() / 2));
    }
    show();
    if (ServerReachable() && !devicePanel_->IsConnected()) devicePanel_->ConnectTo();
  } else {
    if (linkState_ == kDisabled) return;
    // Comes first because it sets kDisabled, after which ReceiveTrace drops traces that are still
    // on their way.
    Unsubscribe();
    devicePanel_->Disconnect();
    hide();
  }
}

// Asks only for the engine's description. The requests for the traces follow from UpdateChannels,
// once the channels are known and the wanted ones can be matched against them.
void TFormScope::Subscribe() {
  if (linkState_ == kConnected) return;
  SetLinkState(kDisconnected);
  Send(STCPIPSerialBlock::WithInt(tcpInfoAcqEngine, 0, 0));
  SetLinkState(kWaiting);
}

// The state changes before anything else, so data arriving later is ignored. Both trace ids are
// cancelled even if a channel is set to "none".
void TFormScope::Unsubscribe() {
  if (linkState_ == kDisabled) return;
  SetLinkState(kDisabled);
  // Must be read while the datasets are still in the plot.
  savedBox_ = plot_->PrimaryBoundBox();
  plot_->DeleteAllDataset();
  // Makes the first usable trace after the next opening fit the plot to its data again.
  fitPending_ = true;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdateRequest);
  block->Items.push_back(IntItem(kFormScopeItemCancel, kTraceIds[0]));
  block->Items.push_back(IntItem(kFormScopeItemCancel, kTraceIds[1]));
  Send(FormScopeBuilt(std::move(block)));
}

void TFormScope::NewConfiguration() {
  // The engine's channels come with the configuration: ask for them again.
  if (linkState_ == kDisabled) return;
  // Sends the request itself instead of calling Subscribe, which returns at once when the state is
  // already kConnected.
  SetLinkState(kDisconnected);
  Send(STCPIPSerialBlock::WithInt(tcpInfoAcqEngine, 0, 0));
  SetLinkState(kWaiting);
}

// Selected holds the combo box item, with 0 for "none". Item 2 subscribes to the trace with data
// index 1, while item 0 sends a cancel with data index -1.
void TFormScope::SendChannelRequest(int channel) {
  const auto& r = chain_.Records[static_cast<size_t>(channel)];
  const int32_t id = kTraceIds[static_cast<size_t>(channel)];
  SDataTransfer record;
  record.Reset();
  record.key = id;
  record.kind = kSourceScopeChannel;
  record.dataIndex = r.Selected - 1;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpDataUpdateRequest);
  block->Items.push_back(
      IntItem(r.Selected > 0 ? kFormScopeItemSubscribe : kFormScopeItemCancel, id));
  record.Serialize(block->Items.emplace_back(kFormScopeItemRequest));
  Send(FormScopeBuilt(std::move(block)));
}

// Each message updates engine_, and the item states then tell which parts of it need action. The
// accumulation count is shown even while the window is closed; link state and channels are touched
// only while it is open.
void TFormScope::ReceiveScopeData(const char* bytes, uint32_t size) {
  const uint32_t result = engine_.Deserialize(SSerialBlock(0, std::string(bytes, size)));
  auto marked = [this](int id) { return engine_.GetItemState(id) != kItemUnchanged; };
  if (marked(SVirtualAcquisitionEngine::kItemScopeAverage))
    ShowFieldNumber(*editAccumulations_, engine_.GetScopeAverage());
  if (linkState_ != kDisabled) {
    if (marked(SVirtualAcquisitionEngine::kItemRunning) && !engine_.IsRunning()) SetEngineIdle();
    if (marked(SVirtualAcquisitionEngine::kItemChannelCount) ||
        (result & SVirtualAcquisitionEngine::kChannelApplied))
      UpdateChannels();
  }
  // Runs after every check of the marks. If they were left set, the next message would seem to
  // change these items again and the channel lists would be rebuilt for nothing.
  engine_.ClearChanges();
}

// Rebuilds both lists from engine_, restores the wanted selection, requests the traces again and
// finally sends this window's triggers to the engine.
void TFormScope::UpdateChannels() {
  const uint32_t count = engine_.GetChannelCount();
  for (int k = 0; k < 2; ++k) {
    auto& r = chain_.Records[static_cast<size_t>(k)];
    QComboBox* combo = comboChannel_[static_cast<size_t>(k)];
    combo->clear();
    // "none" takes item 0, so the lists run one ahead of the engine: channel index 0 is item 1.
    // That is why 1 is subtracted wherever an item becomes a channel index.
    combo->addItem(QStringLiteral("none"));
    for (uint32_t i = 0; i < count; ++i)
      if (const SDataChannel* c = engine_.GetChannel(i))
        combo->addItem(QString::fromStdString(c->GetName()));
    // A wanted item the list no longer has falls back to "none". With Wanted at 2 and a single
    // channel the last item is 1, so Selected becomes 0. Wanted itself is kept, and a later
    // configuration with two channels selects the second one again.
    int32_t item = r.Wanted;
    if (item < -1 || item > combo->count() - 1) item = 0;
    r.Selected = std::max(item, 0);
    combo->setCurrentIndex(r.Selected);
    if (r.Selected == 0) plot_->DeleteDataset(k);
    SendChannelRequest(k);
  }
  if (engine_.IsRunning())
    SetLinkState(kConnected);
  else
    SetEngineIdle();
  const int32_t c1 = chain_.Records[0].Selected, c2 = chain_.Records[1].Selected;
  // A channel set to "none" becomes -1 here, which SendTriggers leaves out.
  if (c1 > 0 || c2 > 0) SendTriggers(c1 - 1, triggers_[0] - 1, c2 - 1, triggers_[1] - 1);
}

void TFormScope::ComboChannelChange(int channel) {
  auto& r = chain_.Records[static_cast<size_t>(channel)];
  const int item = comboChannel_[static_cast<size_t>(channel)]->currentIndex();
  r.Selected = std::max(item, 0);
  // The user's own choice also replaces Wanted, so it is the one UpdateChannels tries to restore
  // after a new configuration.
  r.Wanted = r.Selected;
  // No further trace will replace the old one once the channel is "none", so it is taken off the
  // plot here.
  if (r.Selected == 0) plot_->DeleteDataset(channel);
  SendChannelRequest(channel);
}

// Channels and triggers are counted from 0, and a negative channel means none. Each edit consists
// of two items in this order: the channel's name, then a nested block with its trigger.
void TFormScope::SendTriggers(int32_t c1, int32_t t1, int32_t c2, int32_t t2) {
  if (c1 < 0 && c2 < 0) return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditAcqEngine);
  auto add = [&](int32_t channel, int32_t trigger) {
    const SDataChannel* c = engine_.GetChannel(static_cast<uint32_t>(channel));
    // An index the engine does not have is skipped. If that leaves the block empty, nothing is
    // sent.
    if (!c) return;
    block->Items.push_back(TextItem(SVirtualAcquisitionEngine::kItemChannelName, c->GetName()));
    SSerialBlock& nested = block->Items.emplace_back(SVirtualAcquisitionEngine::kItemChannel);
    STCPIPSerialBlock::PackItems(nested, SItemList{IntItem(kItemChannelTrigger, trigger)});
  };
  if (c1 >= 0) add(c1, t1);
  if (c2 >= 0) add(c2, t2);
  if (block->Items.empty()) return;
  Send(FormScopeBuilt(std::move(block)));
}

// An entry that can't be used, or one made without edit rights, is replaced by the stored trigger.
void TFormScope::EditTrigValueModified(int channel) {
  SSpinEdit& edit = *editTrig_[static_cast<size_t>(channel)];
  const int32_t c1 = chain_.Records[0].Selected, c2 = chain_.Records[1].Selected;
  double v = 0;
  if (!acquisitionEditable_ ||
      !ReadNumberField(edit, kTrigNames[static_cast<size_t>(channel)], 1, kMaxTrigger, v)) {
    ShowFieldNumber(edit, triggers_[static_cast<size_t>(channel)]);
    return;
  }
  // Stored before the check for selected channels, so a trigger entered while both are "none" is
  // kept and goes out with the next UpdateChannels that selects one.
  triggers_[static_cast<size_t>(channel)] = static_cast<int32_t>(v);
  ShowFieldNumber(edit, triggers_[static_cast<size_t>(channel)]);
  if (c1 <= 0 && c2 <= 0) return;
  // Each channel keeps its own trigger.
  if (channel == 1 && c2 <= 0) return;
  SendTriggers(c1 - 1, triggers_[0] - 1, c2 - 1, triggers_[1] - 1);
}

// The entry is sent but not stored here. If the engine has 4 and the user enters 16, the field
// returns to 4 until ReceiveScopeData gets the new count.
void TFormScope::AccumulationValueModified() {
  double v = 0;
  if (acquisitionEditable_ &&
      ReadNumberField(*editAccumulations_, "Accumulations", 0, kMaxAccumulations, v))
    Send(STCPIPSerialBlock::WithInt(tcpEditAcqEngine, SVirtualAcquisitionEngine::kItemScopeAverage,
                                    static_cast<int32_t>(v)));
  // The engine's echo shows the count it took.
  ShowFieldNumber(*editAccumulations_, engine_.GetScopeAverage());
}

// --- integration windows -------------------------------------------------------------

std::pair<double, double> TFormScope::IntegrationRange(int item) const {
  // at() throws for an item outside the table instead of reading past it.
  const bool width = kIntegrationEdits.at(static_cast<size_t>(item)).width;
  // Until a trace tells the record's length, the edits' own ranges.
  if (recordLength_ <= 1) return width ? std::pair{1.0, 1000.0} : std::pair{0.0, 100.0};
  // For a record of 1024 points a width may be 1 to 1023 and a start 0 to 1024.
  return width ? std::pair{1.0, std::max(1.0, recordLength_ - 1.0)}
               : std::pair{0.0, double(recordLength_)};
}

// The values are nested in one sidStreamProcPars item, so several of them, such as a start with
// its width, travel in a single message.
void TFormScope::SendIntegrationItems(const SItemList& inner) {
  auto block = std::make_unique<STCPIPSerialBlock>(tcpEditTPLEXPfile);
  SSerialBlock& nested = block->Items.emplace_back(SExperiment::sidStreamProcPars);
  STCPIPSerialBlock::PackItems(nested, inner);
  Send(FormScopeBuilt(std::move(block)));
}

// item is used unchanged as the id in the message. integration_ is not written here, so the field
// goes back to the last known value until ShowIntegration brings the accepted one. The same
// happens to an entry made during a run lock.
void TFormScope::ScopeProcParsModified(int item) {
  SSpinEdit& edit = *editIntegration_[static_cast<size_t>(item)];
  const auto [low, high] = IntegrationRange(item);
  double v = 0;
  if (acquisitionEditable_ && !runLock_ &&
      ReadNumberField(edit, kIntegrationEdits[static_cast<size_t>(item)].name, low, high, v))
    SendIntegrationItems({IntItem(item, static_cast<int32_t>(std::trunc(v)))});
  // The experiment's echo shows the value it took.
  ShowFieldNumber(edit, integration_[static_cast<size_t>(item)]);
}

void TFormScope::ButtonBaselineClick() {
  if (acquisitionEditable_ && !runLock_) {
    // The click has already toggled the button, so this reads the state the user wants: -1 for
    // off, 0 for zero order, 1 for first order. It must be read before SetBaselineOrder below sets
    // the buttons back.
    const int32_t mode = !buttonBaseline_->isChecked() ? -1 : buttonZeroOrder_->isChecked() ? 0 : 1;
    SendIntegrationItems({IntItem(SIntegrationWindows::sidBOption, mode)});
    if (buttonBaseline_->isChecked() && buttonHorizontalPanel_->isChecked())
      pages_->setCurrentIndex(0);
  }
  // Puts the buttons back to the last known mode. They follow the request only when the
  // experiment's answer arrives through ShowIntegration, and also return to the old state when
  // nothing was sent.
  SetBaselineOrder(baselineOrder_);
}

void TFormScope::ButtonIntWindowClick() {
  // Start and width go out together, so the experiment gets the new window as a whole. For a
  // record of 1024 points that is start 0 and width 1023.
  if (!acquisitionEditable_ || runLock_) return;
  // The window is in raw points, whatever the decimation of the shown trace.
  SendIntegrationItems({IntItem(SIntegrationWindows::sidIFirstPoint, 0),
                        IntItem(SIntegrationWindows::sidIWidth, recordLength_ - 1)});
}

// With overFocus false, a field the user is typing in keeps its text. The new value is stored all
// the same, so the markers follow it and the field shows it after the entry ends.
void TFormScope::SetIntegration(int item, int32_t n, bool overFocus) {
  integration_[static_cast<size_t>(item)] = n;
  SSpinEdit& edit = *editIntegration_[static_cast<size_t>(item)];
  if (overFocus || !edit.hasFocus()) ShowFieldNumber(edit, n);
}

void TFormScope::SetIntFirst(int32_t n) {
  SetIntegration(0, n, false);
  PlaceMarkers(true);
}
void TFormScope::SetIntWidth(int32_t n) {
  SetIntegration(1, n, false);
  PlaceMarkers(true);
}
// The baseline setters move their markers without a redraw. ShowIntegration finishes with
// SetBaselineOrder, which draws them together.
void TFormScope::SetBkgFirst1(int32_t n) {
  SetIntegration(2, n, true);
  PlaceMarkers(false);
}
void TFormScope::SetBkgWidth1(int32_t n) {
  SetIntegration(3, n, true);
  PlaceMarkers(false);
}
void TFormScope::SetBkgFirst2(int32_t n) {
  SetIntegration(4, n, true);
  PlaceMarkers(false);
}
void TFormScope::SetBkgWidth2(int32_t n) {
  SetIntegration(5, n, true);
  PlaceMarkers(false);
}

// Takes the mode from the experiment, where -1 means no correction, and brings buttons and markers
// into line with it.
void TFormScope::SetBaselineOrder(int32_t mode) {
  baselineOrder_ = mode;
  buttonBaseline_->setChecked(mode != -1);
  // With mode -1 neither order button changes, so switching the correction on again sends the
  // order chosen last.
  if (mode == 0) buttonZeroOrder_->setChecked(true);
  if (mode == 1) buttonFirstOrder_->setChecked(true);
  SetPanelHeight();
  for (int i = 4; i < kMarkerCount; ++i) markers_[static_cast<size_t>(i)].Visible = mode != -1;
  PlaceMarkers(true);
}

// SetBaselineOrder comes last because it redraws the plot after the baseline windows have been
// stored.
void TFormScope::ShowIntegration(const SIntegrationWindows& w) {
  SetIntFirst(w.GetValue(SIntegrationWindows::sidIFirstPoint));
  SetIntWidth(w.GetValue(SIntegrationWindows::sidIWidth));
  SetBkgFirst1(w.GetValue(SIntegrationWindows::sidBFirstPoint));
  SetBkgWidth1(w.GetValue(SIntegrationWindows::sidBWidth));
  SetBkgFirst2(w.GetValue(SIntegrationWindows::sidBFirstPoint1));
  SetBkgWidth2(w.GetValue(SIntegrationWindows::sidBWidth1));
  SetBaselineOrder(w.GetValue(SIntegrationWindows::sidBOption));
}

// Converts the windows from raw points to points of the shown, decimated trace, and hands the
// markers to the plot. With start 100, width 50 and decimation 4 the markers stand at 25 and 37,
// since 150 / 4 is cut to a whole number.
void TFormScope::PlaceMarkers(bool redraw) {
  // The lower limit of 1 prevents a division by zero. The 64-bit type keeps first + width from
  // overflowing when both are large.
  const int64_t d = std::max(decimation_, 1);
  for (int window = 0; window < 3; ++window) {
    const int64_t first = integration_[static_cast<size_t>(2 * window)];
    const int64_t width = integration_[static_cast<size_t>(2 * window + 1)];
    const int start = kMarkerOfItem[static_cast<size_t>(2 * window)];
    markers_[static_cast<size_t>(start)].XValue = static_cast<double>(first / d);
    // The end marker is taken to be the one right after the start marker, as in the pairs 0 and 1,
    // 4 and 5, 6 and 7.
    markers_[static_cast<size_t>(start + 1)].XValue = static_cast<double>((first + width) / d);
  }
  // Hands over every marker, not just the moved ones, because SetBaselineOrder and
  // ApplyViewOptions change visibility, colours and limits and rely on this call to pass them on.
  for (int i = 0; i < kMarkerCount; ++i)
    plot_->SetMarker(markers_[static_cast<size_t>(i)], i, false);
  if (redraw) plot_->DrawAll(false);
}

void TFormScope::SetEditMaxima(int32_t length) {
  // Must be set before the loop, as IntegrationRange computes the limits from it.
  recordLength_ = length;
  // The fields keep their values; the ranges apply to the next entry.
  for (int item = 0; item < 6; ++item) {
    const auto [low, high] = IntegrationRange(item);
    editIntegration_[static_cast<size_t>(item)]->SetMinValue(low);
    editIntegration_[static_cast<size_t>(item)]->SetMaxValue(high);
    editIntegration_[static_cast<size_t>(item)]->setToolTip(
        QStringLiteral("%1 (%2 .. %3)")
            .arg(QString::fromLatin1(kIntegrationEdits[static_cast<size_t>(item)].name))
            .arg(low)
            .arg(high));
  }
}

// Blocks the integration and baseline settings during a run. Triggers and accumulations stay open,
// since they depend on the edit rights alone.
void TFormScope::SetRunLock(bool on) {
  runLock_ = on;
  RefreshEnabled();
}

void TFormScope::SetEditRights(bool acquisition, bool devicePanel) {
  acquisitionEditable_ = acquisition;
  devicePanelEditable_ = devicePanel;
  devicePanel_->SetEditRights(devicePanel);
  RefreshEnabled();
}

void TFormScope::RefreshEnabled() {
  const bool integration = acquisitionEditable_ && !runLock_;
  for (SSpinEdit* e : editIntegration_) e->setEnabled(integration);
  buttonIntWindow_->setEnabled(integration);
  buttonZeroOrder_->setEnabled(integration);
  buttonFirstOrder_->setEnabled(integration);
  // Stays enabled during a run lock, but ButtonBaselineClick then sends nothing and only sets the
  // button back.
  buttonBaseline_->setEnabled(acquisitionEditable_);
  for (SSpinEdit* e : editTrig_) e->setEnabled(acquisitionEditable_);
  editAccumulations_->setEnabled(acquisitionEditable_);
}

// --- traces --------------------------------------------------------------------------

namespace {

// Holds the plot's lock for a scope.
class SPlotHold {
public:
  // Takes the lock in the constructor and gives it back in the destructor, so each early return in
  // ReceiveTrace releases it too.
  explicit SPlotHold(SPlot1D& plot) : plot_(plot) { plot_.Acquire(); }
  ~SPlotHold() { plot_.Release(); }
  // A copy would release the same lock a second time, so copying is ruled out.
  SPlotHold(const SPlotHold&) = delete;
  SPlotHold& operator=(const SPlotHold&) = delete;

private:
  SPlot1D& plot_;
};

}  // namespace

// A record and its dataset in the plot share the same index, which is why the DeleteDataset calls
// can use the record's number.
void TFormScope::ShowDataSet(int k) {
  plot_->SetData(chain_.Records[static_cast<size_t>(k)].Trace, k);
}

// Finds the record by the transfer key, reads the new points into it, adjusts ranges and markers
// if the record's shape changed, runs the processing chain and hands the affected traces to the
// plot.
void TFormScope::ReceiveTrace(const char* bytes, uint32_t size) {
  // A trace already on its way when the window closed.
  if (linkState_ == kDisabled) return;
  SDataTransferRequest request;
  if (!ReadTransferRecord(bytes, size, request)) return;
  int k = -1;
  for (size_t i = 0; i < kTraceIds.size(); ++i)
    if (kTraceIds[i] == request.key) k = static_cast<int>(i);
  // Besides unknown keys this drops a trace that arrives after its channel was set to "none";
  // otherwise it would reappear on the plot.
  if (k < 0 || chain_.Records[static_cast<size_t>(k)].Selected <= 0) return;
  auto& r = chain_.Records[static_cast<size_t>(k)];

  // Taken before the read, because reading may move or free the arrays the plot draws from, and
  // held until the new ones are handed over.
  SPlotHold hold(*plot_);
  std::string error;
  const bool read =
      ReadScopeTrace(bytes + kTransferRecordSize, size - kTransferRecordSize, r, error);
  // The plot's current view is copied into the trace, so new data does not undo the user's zoom.
  r.Trace.ScreenBox = plot_->GetScreenBoundBox(k);
  if (!read) {
    SMailBox::Printf(ClientLog(), kFormScopeSource, mlError, "Scope trace %d refused: %s.",
                     request.key, error.c_str());
    // The plot must not keep arrays the read may have freed.
    r.Trace.Used = false;
    ShowDataSet(k);
    return;
  }
  if (static_cast<int64_t>(r.Info.Count) != recordLength_)
    SetEditMaxima(static_cast<int32_t>(std::min<uint32_t>(r.Info.Count, INT32_MAX)));
  // Marker positions depend on the decimation, so a new step moves them even though the windows in
  // raw points are the same.
  if (static_cast<int64_t>(r.Info.Step) != decimation_) {
    decimation_ = static_cast<int32_t>(r.Info.Step);
    PlaceMarkers(true);
  }
  // One incoming trace can change others, such as the computed record 2, and shown.Set tells which
  // records now have something to draw.
  const SScopeShown shown = ProcessScopeTrace(chain_, k);
  // Record k is always handed over again: its arrays may have moved.
  r.Trace.Used = shown.Set[static_cast<size_t>(k)];
  for (int i = 0; i < 3; ++i) {
    // Records other than k are handed over only if the chain set them. Record k goes even when
    // unset, with Used false.
    if (i != k && !shown.Set[static_cast<size_t>(i)]) continue;
    auto& t = chain_.Records[static_cast<size_t>(i)].Trace;
    t.Used = shown.Set[static_cast<size_t>(i)];
    if (i == 2) t.ScreenBox = plot_->GetScreenBoundBox(2);
    ShowDataSet(i);
  }
  // Waits for a trace that can be drawn, so a first trace the chain does not show leaves the fit
  // pending.
  if (fitPending_ && r.Trace.Used) {
    // The plot's scale is manual: without this the first trace would be
    // drawn in whatever box the empty plot had.
    fitPending_ = false;
    plot_->SetFullScale(true);
    // Copies the fitted view back into the records, so that their boxes agree with what the plot
    // now shows.
    for (int i = 0; i < 3; ++i)
      chain_.Records[static_cast<size_t>(i)].Trace.ScreenBox = plot_->GetScreenBoundBox(i);
    plot_->DrawAll(true);
  }
  if (savedBox_.Width() == 0 || savedBox_.Height() == 0) savedBox_ = plot_->PrimaryBoundBox();
}

// Draws only if the plot reports that it needs it, so it may be called repeatedly without extra
// drawing.
void TFormScope::UpdatePlot() {
  if (plot_->isUpdateRequired()) plot_->DrawAll(false);
}

// --- view options and local processing -----------------------------------------------

void TFormScope::ApplyViewOptions(const SScopeOptions& o, const SPrintOptions* print,
                                  const SFloatRect& box) {
  // Only the pointer is kept, so the options must outlive their use in PrintTo or be replaced by
  // another call. Null is allowed and makes PrintTo use default options.
  printOptions_ = print;
  printBox_ = box;
  plot_->SetOptions(o.Plot);
  for (int k = 0; k < 2; ++k) {
    QComboBox* combo = comboChannel_[static_cast<size_t>(k)];
    QPalette palette = combo->palette();
    palette.setColor(QPalette::Base, PlotColor(o.Plot.BackgroundColor));
    // The lists take the plot's background and the channel's line colour, which shows which trace
    // each of them controls.
    palette.setColor(QPalette::Text, PlotColor(k == 0 ? o.ChannelColor1 : o.ChannelColor2));
    combo->setPalette(palette);
  }
  chain_.Records[0].Trace.Color = o.ChannelColor1;
  chain_.Records[1].Trace.Color = o.ChannelColor2;
  chain_.Records[2].Trace.Color = o.ChannelMath;
  chain_.Records[0].Trace.LineWidth = o.LineWidthChannel;
  chain_.Records[1].Trace.LineWidth = o.LineWidthChannel;
  chain_.Records[2].Trace.LineWidth = o.LineWidthMath;
  markers_[0].Color = markers_[1].Color = o.MarkerColor;
  markers_[2].Color = markers_[3].Color = o.LimitsColor;
  markers_[2].YValue = o.MinValue;
  markers_[3].YValue = o.MaxValue;
  for (int i = 4; i < kMarkerCount; ++i) markers_[static_cast<size_t>(i)].Color = kMagenta;
  // Passes the new colours and limits to the plot, so it has to come after the marker changes and
  // before the drawing.
  PlaceMarkers(false);
  plot_->DrawAll(true);
}

// Switches the transform in the chain and adapts label, page and units to it. The trace itself
// changes with the next data.
void TFormScope::ButtonFTClick() {
  chain_.FT = buttonFT_->isChecked();
  SetPanelHeight();
  if (chain_.FT) {
    ShowFieldNumber(*editFFTWidth_, chain_.Fft.WidthFraction * 100);
    plot_->LabelX = "Frequency";
    if (buttonHorizontalPanel_->isChecked()) pages_->setCurrentIndex(1);
  } else {
    // Removes the computed trace at once. If another option still fills record 2, ReceiveTrace
    // puts it back with the next data.
    plot_->DeleteDataset(2);
    plot_->LabelX = "Time";
  }
  // The units depend on chain_.FT, so they are set again after it changed, in both directions.
  CoboFFTUnitChange();
}

// The time unit stays unless the transform is on and its result is the thing shown. An empty
// selection, index -1, counts as the first unit.
void TFormScope::CoboFFTUnitChange() {
  chain_.Fft.Unit = static_cast<uint8_t>(std::max(comboFFTUnit_->currentIndex(), 0));
  static constexpr std::array<const char*, 3> kUnits{"Hz", "G", "T"};
  const bool frequency = chain_.FT && chain_.Fft.ShowMode == SScopeFftSettings::kShowFft;
  for (auto& r : chain_.Records)
    r.Trace.XUnit = frequency ? kUnits[std::min<size_t>(chain_.Fft.Unit, 2)] : "s";
}

void TFormScope::ComboFFTShowChange() {
  // Set before the units, which are chosen by this mode.
  chain_.Fft.ShowMode = std::max(comboFFTShow_->currentIndex(), 0);
  CoboFFTUnitChange();
}

void TFormScope::ComboFFTWindowChange() {
  chain_.Fft.Window = std::max(comboFFTWindow_->currentIndex(), 0);
}

void TFormScope::EditFFTWindowWidthValueModified() {
  double v = 0;
  // The field is in percent and the chain takes a fraction: 25 becomes 0.25. An entry that can't
  // be read leaves the old width in place.
  if (ReadNumberField(*editFFTWidth_, "FFT window width", 25, 100, v))
    chain_.Fft.WidthFraction = v * 0.01;
}

void TFormScope::EditFFTFirstPointValueModified() {
  double v = 0;
  if (ReadNumberField(*editFFTFirst_, "FFT first point", 0, kMaxFftFirst, v))
    chain_.Fft.FirstPoint = static_cast<int32_t>(std::trunc(v));
}

void TFormScope::EditFFTPhase0ValueModified() {
  double v = 0;
  // Degrees become radians, so 90 is stored as about 1.5708.
  if (ReadNumberField(*editFFTPhase_, "Zero order phase", -360, 360, v))
    chain_.Fft.Phase = v * std::numbers::pi / 180;
}

void TFormScope::ButtonScopeBLClick() {
  // Switching on makes each channel take a new reference, so an older one is not used again.
  // Switching off removes the computed trace.
  chain_.Baseline = buttonScopeBL_->isChecked();
  if (chain_.Baseline) {
    // The next trace of each channel becomes its reference.
    chain_.Records[0].Capture = true;
    chain_.Records[1].Capture = true;
  } else {
    plot_->DeleteDataset(2);
  }
}

void TFormScope::ButtonMagnitudeClick() {
  chain_.Magnitude = buttonMagnitude_->isChecked();
  // Switching on needs nothing further here, because the next processed trace brings the result.
  if (!chain_.Magnitude) plot_->DeleteDataset(2);
}

void TFormScope::ButtonDPOClick() { plot_->DPO = buttonDPO_->isChecked(); }

void TFormScope::ButtonVerticalPanelClick() {
  panelTools_->setVisible(buttonVerticalPanel_->isChecked());
}

void TFormScope::ButtonHorizontalPanelClick() { SetPanelHeight(); }

// Sets the view to start at x = 0 and to span the two limit markers vertically. XTo is left as it
// is in each record, and the plot gets the box of the first channel.
void TFormScope::ButtonFullScaleClick() {
  if (linkState_ != kConnected) return;
  for (int k = 0; k < 2; ++k) {
    SFloatRect& box = chain_.Records[static_cast<size_t>(k)].Trace.ScreenBox;
    box.XFrom = 0;
    box.YFrom = markers_[2].YValue;
    box.YTo = markers_[3].YValue;
  }
  plot_->SetScreenBoundBox(chain_.Records[0].Trace.ScreenBox);
}

void TFormScope::PrintTo(QPaintDevice& device) {
  // Works on a copy, since the area and the reserved size computed below belong to this device and
  // must not reach the shared options.
  SPrintOptions options = printOptions_ ? *printOptions_ : SPrintOptions{};
  const int w = device.width(), h = device.height();
  // printBox_ holds fractions of the page. On a device 2000 units wide, 0.1 and 0.9 give a left
  // edge of 200 and a right edge of 1800.
  options.Area.Left = static_cast<int>(w * printBox_.XFrom);
  options.Area.Top = static_cast<int>(h * printBox_.YFrom);
  options.Area.Right = static_cast<int>(w * printBox_.XTo);
  options.Area.Bottom = static_cast<int>(h * printBox_.YTo);
  QFont font{QString::fromLatin1(kFormScopePrintFont)};
  font.setPointSize(kFormScopePrintFontSize);
  // Measured for the target device, because the same point size takes more units on a printer than
  // on the screen.
  const QFontMetrics metrics(font, &device);
  // The reserved space is 1.2 times the label. A label 100 units wide reserves 120, and the offset
  // of cx / 12 below is 10, which leaves a tenth of the width free on both sides.
  const int cx =
      static_cast<int>(metrics.horizontalAdvance(QString::fromLatin1(kFormScopePrintLabel)) * 1.2);
  const int cy = static_cast<int>(metrics.height() * 1.2);
  options.ReservedWidth = cx;
  options.ReservedHeight = cy;
  QPainter painter;
  // Ends without printing if the device can't be opened for painting.
  if (!painter.begin(&device)) return;
  plot_->Print(painter, options);
  painter.setFont(font);
  painter.setPen(Qt::black);
  // drawText places the text's baseline at the point, so the ascent is added to put the top of the
  // label at the margin.
  painter.drawText(
      QPoint(options.Area.Left + cx / 12, options.Area.Top + cy / 12 + metrics.ascent()),
      QString::fromLatin1(kFormScopePrintLabel));
  painter.end();
}

void TFormScope::ButtonPrintClick() {
  QPrinter printer;
  QPrintDialog dialog(&printer, this);
  // Nothing is printed if the dialog is cancelled.
  if (!Prompts().RunModal(dialog)) return;
  PrintTo(printer);
}

// --- the rest ------------------------------------------------------------------------

void TFormScope::SetNetworkOptions(const SNetworkOptions& network) {
  network_ = network;
  // The panel's link follows the window: it is open while the window is.
  if (linkState_ == kDisabled) return;
  // The old link is closed in any case, and a new one is opened only if the server can be reached.
  devicePanel_->Disconnect();
  if (ServerReachable()) devicePanel_->ConnectTo();
}

// Uses the same "DevicePanel" name as SaveDevicePanel; if the two differed, saved controls would
// not be found again.
void TFormScope::LoadDevicePanel(SIniFileEx& ini, std::string_view section) {
  devicePanel_->LoadControls(ini, section, "DevicePanel");
}

void TFormScope::SaveDevicePanel(SIniFileEx& ini, std::string_view section) {
  devicePanel_->SaveControls(ini, section, "DevicePanel");
}

// Refuses the close and only hides the window, so the object and its settings live on. The session
// is told by a posted message, and the traces remain subscribed until SetActive(false) is called.
void TFormScope::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
  session_.PostWindowClose(kCloseCode);
}

// Accepts wheel events that the child widgets left unused and does nothing with them.
void TFormScope::wheelEvent(QWheelEvent* event) { event->accept(); }

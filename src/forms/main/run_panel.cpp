#include "forms/main/run_panel.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>

#include "controls/spin_edit.h"
#include "controls/track_bar.h"
#include "core/tcpip_serial_block.h"
#include "core/units.h"
#include "experiment/experiment.h"
#include "forms/main/action_bar.h"
#include "forms/number_field.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"
#include "framework/demon_image.h"

namespace {

const char* const kRunPanelSource = "Morvask";
constexpr int kOffsetTailStartMax = 100;
constexpr int kProgressMaximum = 200;
// Runner report bits: time items arrived.
constexpr uint32_t kRunnerTimesArrived = 0x40000;

std::string Clock(char mode, int64_t t) {
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d:%02d", mode, static_cast<int>((t / 3600) % 24),
                static_cast<int>((t / 60) % 60), static_cast<int>(t % 60));
  return text;
}

}  // namespace

int32_t LocalUtcOffset(int64_t t) {
  const auto time = static_cast<std::time_t>(t);
  std::tm local{};
  if (!localtime_r(&time, &local)) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

const char* RunnerStateWord(int8_t state) {
  switch (state) {
    case SDemonImage::kStopped: return "Stopped";
    case SDemonImage::kStopping: return "Stopping";
    case SDemonImage::kResetting: return "Resetting";
    case SDemonImage::kReady: return "Idle";
    case SDemonImage::kTuning: return "Tuning";
    case SDemonImage::kRunning: return "Running";
    case SDemonImage::kQueueStarting: return "Starting queue";
    case SDemonImage::kPaused: return "Paused";
    default: return "Unknown";
  }
}

const char* RunnerStateWord(const SDemonImage& runner) {
  const int8_t state = runner.GetState();
  return state == SDemonImage::kRunning && runner.WarmingUp ? "Warming up" : RunnerStateWord(state);
}

SRunSize RunSizeOf(const SExperiment& experiment) {
  const SAxisVector& axes = experiment.expAxes;
  const size_t n = axes.Count();
  SRunSize size;
  if (n < 2) return size;
  // As the runner counts: every sized axis but the scans, the shown axis
  // without its repeats.
  size_t display = 0;
  for (size_t i = 0; i < n; ++i)
    if (axes.GetAt(i)->GetPointCount() > 1) display = i;
  double perScan = 1.0;
  for (size_t i = 1; i < n; ++i) {
    const SAxis& a = *axes.GetAt(i);
    if (a.GetKind() == kAxisP) continue;
    perScan *= a.GetPointCount();
    if (i != display) perScan *= a.GetRepeats();
  }
  size.PerScan = perScan;
  size.Scans = axes.GetAt(n - 1)->GetRepeats();
  return size;
}

SRunProgress RunProgressOf(const SDemonImage& runner, const SRunSize& size) {
  SRunProgress progress{runner.PointsPlanned, 0};
  if (size.PerScan < 1) return progress;
  const double done = std::max(0, runner.PointsDone);
  const auto scan = std::floor(done / size.PerScan) + 1;
  if (scan < std::numeric_limits<int32_t>::max()) progress.Scan = static_cast<int32_t>(scan);
  if (runner.InfiniteScans || size.Scans < 1) return progress;
  const double whole = size.PerScan * size.Scans;
  // Held-back and warm-up scans run beyond the plan: the plan then ends
  // with the running scan.
  if (whole < static_cast<double>(std::numeric_limits<int64_t>::max() / 2))
    progress.Planned = std::max(progress.Planned, static_cast<int64_t>(whole));
  return progress;
}

std::string TimePanelText(char mode, const SDemonImage& runner, bool startOrCurrent, int gaugeMax,
                          int* gauge, int32_t (*utcOffset)(int64_t), int64_t planned) {
  const int64_t s = runner.StartTime;
  const int64_t n = runner.RunTime;
  const int64_t x = runner.AcquisitionTime;
  const int64_t d = runner.PointsDone;
  const int64_t e = planned;
  int64_t t = 0;
  std::string text;
  // Pauses left out, as the saved total time has it.
  if (mode == '+' && startOrCurrent) t = n;
  // The gauge moves from the first point: a short run may finish before a
  // whole second of pure experiment time has gathered.
  const double p =
      e < 1 ? 0.0 : std::fmod(std::fabs(static_cast<double>(d) / static_cast<double>(e)), 1.0);
  if (gauge && e >= 1) *gauge = static_cast<int>(p * gaugeMax);
  if (x < 1 || e < 1) {
    text = "?";
  } else {
    const double f = p > 0.001 ? 1.0 / p : 1000.0;
    switch (mode) {
      case '-': t = static_cast<int64_t>(n * (f - 1)); break;
      case '>': {
        // A clock time of the local time in force then, daylight saving
        // included.
        const auto finish = static_cast<int64_t>(s + n * f);
        t = finish + (utcOffset ? utcOffset(finish) : 0);
        break;
      }
      case 't': t = p != 0 ? static_cast<int64_t>(n * f) : 0; break;
      case 'e': t = x; break;
      case 'o': {
        // Qt's asprintf keeps the '.' whatever the process's number locale is.
        text = QString::asprintf("ov %.1f%%",
                                 (static_cast<double>(n) / static_cast<double>(x) - 1.0) * 100.0)
                   .toStdString();
        break;
      }
      default: break;
    }
  }
  if (t > 0 && mode != 'o') text = Clock(mode, t);
  return text;
}

std::string TimePanelText(char mode, const SDemonImage& runner, bool startOrCurrent, int gaugeMax,
                          int* gauge, int32_t (*utcOffset)(int64_t)) {
  return TimePanelText(mode, runner, startOrCurrent, gaugeMax, gauge, utcOffset,
                       runner.PointsPlanned);
}

TRunPanel::TRunPanel(QWidget* parent, SClientSession& session, TMainActionBar& bar, int32_t formId)
    : QWidget(parent), session_(session), formId_(formId) {
  QWidget* panel = this;
  setObjectName(QStringLiteral("PanelRun"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(0, 0, 0, 0);
  bar.BuildButtons(panel, row);
  bitBtn1_ = new QPushButton(QStringLiteral("Information"), panel);
  bitBtn1_->setObjectName(QStringLiteral("BitBtn1"));
  bitBtn1_->setToolTip(QStringLiteral("Sample and experiment information"));
  connect(bitBtn1_, &QPushButton::clicked, this, [this] {
    Guarded(session_.Link(), "InformationButton", [this] {
      if (OnInformation) OnInformation();
    });
  });
  row->addWidget(bitBtn1_);

  stateWord_ = new QLabel(QString::fromLatin1(RunnerStateWord(SDemonImage::kReady)), panel);
  stateWord_->setObjectName(QStringLiteral("StateWord"));
  stateWord_->setToolTip(QStringLiteral("State of the spectrometer runner"));
  // Wide enough for every word, so that the row does not jump.
  stateWord_->setMinimumWidth(stateWord_->fontMetrics().horizontalAdvance(
      QString::fromLatin1(RunnerStateWord(SDemonImage::kQueueStarting))));
  row->addWidget(stateWord_);
  timePanel_ = new QLabel(panel);
  timePanel_->setObjectName(QStringLiteral("TimePanel"));
  // Wide enough for a clock or an overhead, so that the gauge stays put.
  timePanel_->setMinimumWidth(
      std::max(timePanel_->fontMetrics().horizontalAdvance(QStringLiteral(">00:00:00 ")),
               timePanel_->fontMetrics().horizontalAdvance(QStringLiteral("ov 100.0% "))));
  row->addWidget(timePanel_);
  progressGauge_ = new QProgressBar(panel);
  progressGauge_->setObjectName(QStringLiteral("ProgressGauge"));
  progressGauge_->setToolTip(QStringLiteral("Overall progress"));
  progressGauge_->setMaximum(kProgressMaximum);
  row->addWidget(progressGauge_);
  imageQVlogo_ = new QLabel(QStringLiteral("Morvask"), panel);
  imageQVlogo_->setObjectName(QStringLiteral("ImageQVlogo"));
  row->addWidget(imageQVlogo_);

  panelScope_ = new QWidget(panel);
  panelScope_->setObjectName(QStringLiteral("PanelScope"));
  auto* scopeRow = new QHBoxLayout(panelScope_);
  scopeRow->setContentsMargins(0, 0, 0, 0);
  editTrigger_ = new SSpinEdit(panelScope_);
  editTrigger_->setObjectName(QStringLiteral("EditTrigger"));
  scopeRow->addWidget(editTrigger_);
  radioBScopeStart_ = new QRadioButton(QStringLiteral("Start"), panelScope_);
  radioBScopeStart_->setObjectName(QStringLiteral("RadioBScopeStart"));
  scopeRow->addWidget(radioBScopeStart_);
  radioBScopeEnd_ = new QRadioButton(QStringLiteral("End"), panelScope_);
  radioBScopeEnd_->setObjectName(QStringLiteral("RadioBScopeEnd"));
  scopeRow->addWidget(radioBScopeEnd_);
  editTrigger_->SetValueType(vtInt);
  editTrigger_->SetMinValue(0);
  editTrigger_->SetMaxValue(1000);
  editTrigger_->SetIncrement(1);
  editTrigger_->SetRefuseOutside(true);
  connect(editTrigger_, &SSpinEdit::OnValueModified, this,
          [this] { Guarded(session_.Link(), "EditTrigger", [this] { EditTriggerChange(); }); });
  // clicked comes from the user only; a report checks the buttons silently.
  connect(radioBScopeStart_, &QRadioButton::clicked, this, [this] {
    Guarded(session_.Link(), "RadioBScopeStart", [this] { RadioBScopeStartClick(); });
  });
  connect(radioBScopeEnd_, &QRadioButton::clicked, this, [this] {
    Guarded(session_.Link(), "RadioBScopeEnd", [this] { RadioBScopeEndClick(); });
  });
  row->addWidget(panelScope_);
  row->addStretch(1);
  // What a state hides keeps its place, so that nothing beside it moves when
  // a run starts or ends.
  for (QWidget* w : {static_cast<QWidget*>(timePanel_), static_cast<QWidget*>(progressGauge_),
                     static_cast<QWidget*>(imageQVlogo_), panelScope_}) {
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
  }
  BuildTimePanelMenu();
}

QWidget* TRunPanel::BuildPatternsPanel(QWidget* parent) {
  panelVarPatterns_ = new QWidget(parent);
  panelVarPatterns_->setObjectName(QStringLiteral("PanelVarPatterns"));
  auto* patternsLayout = new QHBoxLayout(panelVarPatterns_);
  patternsLayout->setContentsMargins(0, 0, 0, 0);
  comboVarPatterns_ = new QComboBox(panelVarPatterns_);
  comboVarPatterns_->setObjectName(QStringLiteral("ComboVarPatterns"));
  patternsLayout->addWidget(comboVarPatterns_);
  comboTailOffset_ = new QComboBox(panelVarPatterns_);
  comboTailOffset_->setObjectName(QStringLiteral("ComboTailOffset"));
  comboTailOffset_->addItems({QStringLiteral("Offset"), QStringLiteral("Tail")});
  patternsLayout->addWidget(comboTailOffset_);
  editOffsetTail_ = new QLineEdit(panelVarPatterns_);
  editOffsetTail_->setObjectName(QStringLiteral("EditOffsetTail"));
  editOffsetTail_->setReadOnly(true);
  patternsLayout->addWidget(editOffsetTail_);
  auto* track = new STrackBar(panelVarPatterns_);
  track->setObjectName(QStringLiteral("ScrollBarOffsetTail"));
  track->SetMax(kOffsetTailStartMax);
  patternsLayout->addWidget(track, 1);
  scrollBarOffsetTail_ = track;
  connect(comboVarPatterns_, &QComboBox::activated, this, [this] {
    Guarded(session_.Link(), "ComboVarPatternsChange", [this] { ComboVarPatternsChange(); });
  });
  connect(comboTailOffset_, &QComboBox::activated, this, [this] {
    Guarded(session_.Link(), "ComboTailOffsetChange", [this] { ComboTailOffsetChange(); });
  });
  connect(track, &STrackBar::OnChangedValue, this, [this](int position) {
    Guarded(session_.Link(), "ScrollBarOffsetTailChange",
            [&] { ScrollBarOffsetTailChange(position); });
  });
  panelVarPatterns_->hide();
  return panelVarPatterns_;
}

void TRunPanel::BuildTimePanelMenu() {
  timePanelMenu_ = new QMenu(this);
  timePanelMenu_->setObjectName(QStringLiteral("TimePanelMenu"));
  auto* group = new QActionGroup(this);
  const std::tuple<char, const char*, const char*> panels[] = {
      {'+', "TimePanelElapsed", "Time elapsed from start"},
      {'-', "TimePanelRemain", "Remaining time"},
      {'>', "TimePanelFinish", "Finish time"},
      {'t', "TimePanelTotal", "Total time"},
      {'o', "TimePanelOverhead", "Overhead"},
      {'e', "TimePanelExpElapsed", "Pure experiment time"}};
  for (const auto& [mode, name, caption] : panels) {
    QAction* action = timePanelMenu_->addAction(QString::fromLatin1(caption));
    action->setObjectName(QString::fromLatin1(name));
    action->setCheckable(true);
    group->addAction(action);
    timePanelActions_.emplace_back(mode, action);
    connect(action, &QAction::triggered, this, [this, action] {
      Guarded(session_.Link(), "TimePanel", [&] { ActionList1Execute(action); });
    });
  }
  timePanelActions_.front().second->setChecked(true);
  timePanel_->setToolTip(timePanelActions_.front().second->text());
  timePanel_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(timePanel_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { timePanelMenu_->popup(timePanel_->mapToGlobal(at)); });
}

void TRunPanel::Update(int8_t runnerState, uint8_t accessLevel) {
  const int8_t s = runnerState;
  const bool tuning = s == SDemonImage::kTuning;
  const bool access = accessLevel > 0;
  const SDemonImage& runner = session_.Runner();
  stateWord_->setText(
      QString::fromLatin1(runner.GetState() == s ? RunnerStateWord(runner) : RunnerStateWord(s)));
  const bool timeShown = s == SDemonImage::kRunning || s == SDemonImage::kPaused;
  timePanel_->setVisible(timeShown);
  progressGauge_->setVisible(timeShown);
  imageQVlogo_->setVisible(!timeShown);
  panelVarPatterns_->setVisible((s == SDemonImage::kReady || tuning) && !varPatterns_.empty());
  panelScope_->setVisible(s != SDemonImage::kStopped && s != SDemonImage::kReady);

  for (QWidget* control :
       {static_cast<QWidget*>(editTrigger_), static_cast<QWidget*>(radioBScopeStart_),
        static_cast<QWidget*>(radioBScopeEnd_), static_cast<QWidget*>(comboVarPatterns_),
        static_cast<QWidget*>(scrollBarOffsetTail_), static_cast<QWidget*>(comboTailOffset_),
        static_cast<QWidget*>(editOffsetTail_)})
    control->setEnabled(access);
}

void TRunPanel::ResetProgress() {
  progressGauge_->setMinimum(0);
  progressGauge_->setValue(0);
}

void TRunPanel::ShowScope(const SExperiment& e) {
  editTrigger_->SetValueExt(e.scopePosition);
  (e.scopeOnStart ? radioBScopeStart_ : radioBScopeEnd_)->setChecked(true);
}

void TRunPanel::ApplyRunnerReport(uint32_t changes, const SDemonImage& runner) {
  auto arrived = [&runner](int id) { return runner.GetItemState(id) == kItemChanged; };
  stateWord_->setText(QString::fromLatin1(RunnerStateWord(runner)));
  if ((changes & kRunnerTimesArrived) && timePanel_->isVisibleTo(this)) {
    int gauge = -1;
    const bool startOrCurrent =
        arrived(SDemonImage::kItemStartTime) || arrived(SDemonImage::kItemReportTime);
    const SExperiment* experiment = session_.Editor();
    const SRunProgress progress =
        RunProgressOf(runner, experiment ? RunSizeOf(*experiment) : SRunSize{});
    timePanel_->setText(QString::fromStdString(TimePanelText(timePanelMode_, runner, startOrCurrent,
                                                             progressGauge_->maximum(), &gauge,
                                                             &LocalUtcOffset, progress.Planned)));
    if (gauge >= 0) progressGauge_->setValue(gauge);
    // A warm-up stores nothing of the plan; an endless run has no share to
    // show: the gauge counts its scans.
    if (runner.WarmingUp)
      progressGauge_->setFormat(QStringLiteral("warming up"));
    else if (runner.InfiniteScans && progress.Scan > 0)
      progressGauge_->setFormat(QStringLiteral("scan %1").arg(progress.Scan));
    else
      progressGauge_->setFormat(QStringLiteral("%p%"));
  }
}

void TRunPanel::ApplyPulseConfigChanges(uint32_t changes) {
  if (changes & pcMovable) {
    RebuildVariablePatterns();
    changes &= ~static_cast<uint32_t>(pcTailOffset);
  }
  if ((changes & pcTailOffset) && comboVarPatterns_->currentIndex() >= 0) ApplyPatternValues();
}

void TRunPanel::RebuildVariablePatterns() {
  comboVarPatterns_->clear();
  varPatterns_.clear();
  for (const auto& command : session_.PulseConfig().commands)
    for (const auto& pattern : command.patterns) {
      if (!pattern.movable) continue;
      varPatterns_.push_back({command.name, pattern.name, pattern.tailMin, pattern.tailMax,
                              pattern.tail, pattern.offsetMin, pattern.offsetMax, pattern.offset});
      comboVarPatterns_->addItem(QString::fromStdString(pattern.name));
    }
  comboTailOffset_->setCurrentIndex(0);
  SelectVariablePattern(0);
  // With patterns to move, the panel keeps its row while a run hides it, so
  // the views below do not move.
  QSizePolicy policy = panelVarPatterns_->sizePolicy();
  policy.setRetainSizeWhenHidden(!varPatterns_.empty());
  panelVarPatterns_->setSizePolicy(policy);
  panelVarPatterns_->setVisible(!varPatterns_.empty());
}

void TRunPanel::ApplyPatternValues() {
  const int index = comboVarPatterns_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size()) return;
  SVariablePattern& record = varPatterns_[index];
  SPulseConfig& pulseConfig = session_.PulseConfig();
  SPulseCommand* command = pulseConfig.FindCommand(record.CommandName);
  SPattern* pattern = command ? command->FindPattern(record.PatternName) : nullptr;
  patternGuard_ = 1;
  struct GuardReset {
    uint8_t& guard;
    ~GuardReset() { guard = 0; }
  } reset{patternGuard_};
  if (!pattern) return;
  // Items of the pattern: 8 tail min, 9 tail max, 10 tail, 11 offset min,
  // 12 offset max, 13 offset.
  auto changed = [pattern](int id) { return pattern->itemChanges.Get(id) != kItemUnchanged; };
  if (changed(8) || changed(9) || changed(11) || changed(12)) {
    if (changed(8)) record.TailMin = pattern->tailMin;
    if (changed(9)) record.TailMax = pattern->tailMax;
    if (changed(11)) record.OffsetMin = pattern->offsetMin;
    if (changed(12)) record.OffsetMax = pattern->offsetMax;
    SelectVariablePattern(index);
    return;
  }
  auto show = [this, &pulseConfig](double value, double min, double max) {
    const double step = (max - min) / scrollBarOffsetTail_->Max();
    editOffsetTail_->setText(QString::fromStdString(
        FormatWithPrefix(value, "s", 1, pulseConfig.significantDigit, true)));
    if (std::fabs(step) <= 1e-30) return;
    const int position = static_cast<int>(std::floor((value - min) / step + 0.5));
    if (position != scrollBarOffsetTail_->Value()) scrollBarOffsetTail_->SetPos(position);
  };
  const int choice = comboTailOffset_->currentIndex();
  if (changed(10)) {
    record.Tail = pattern->tail;
    if (choice == 1) show(record.Tail, record.TailMin, record.TailMax);
  }
  if (changed(13)) {
    record.Offset = pattern->offset;
    if (choice == 0) show(record.Offset, record.OffsetMin, record.OffsetMax);
  }
}

void TRunPanel::ActionList1Execute(QAction* action) {
  for (const auto& [mode, entry] : timePanelActions_) {
    if (entry != action) continue;
    timePanelMode_ = mode;
    timePanel_->setToolTip(action->text());
    entry->setChecked(true);
    return;
  }
}

void TRunPanel::RadioBScopeStartClick() {
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidScopeOnStart, 1));
}

void TRunPanel::RadioBScopeEndClick() {
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidScopeOnStart, 0));
}

void TRunPanel::EditTriggerChange() {
  double trigger = 0;
  if (!ReadSpinEdit(*editTrigger_, "Trigger", trigger)) return;
  session_.Send(STCPIPSerialBlock::WithInt(tcpEditTPLEXPfile, SExperiment::sidScopePosition,
                                           static_cast<int32_t>(trigger)));
}

void TRunPanel::ComboVarPatternsChange() {
  patternGuard_ = 1;
  ShowVariablePattern(comboTailOffset_->currentIndex());
  patternGuard_ = 0;
}

void TRunPanel::ComboTailOffsetChange() { ComboVarPatternsChange(); }

void TRunPanel::SelectVariablePattern(int index) {
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size() ||
      index >= comboVarPatterns_->count())
    return;
  comboVarPatterns_->setCurrentIndex(index);
  ShowVariablePattern(comboTailOffset_->currentIndex());
}

void TRunPanel::ShowVariablePattern(int choice) {
  const int index = comboVarPatterns_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size() ||
      (choice != 0 && choice != 1)) {
    editOffsetTail_->setText(QStringLiteral("-"));
    return;
  }
  const SVariablePattern& p = varPatterns_[index];
  const double min = choice == 0 ? p.OffsetMin : p.TailMin;
  const double max = choice == 0 ? p.OffsetMax : p.TailMax;
  const double current = choice == 0 ? p.Offset : p.Tail;
  editOffsetTail_->setText(QString::fromStdString(
      FormatWithPrefix(current, "s", 1, session_.PulseConfig().significantDigit, false)));
  constexpr double kFinestStep = 1e-9;
  constexpr double kMaxSteps = 500;
  constexpr int kMinSteps = 10;
  const double r = session_.PulseConfig().keepDwellTime
                       ? static_cast<double>(session_.PulseConfig().dwellTime)
                       : kFinestStep;
  double range = std::fabs(max - min) / (r > 0 ? r : kFinestStep);
  if (!std::isfinite(range)) range = 0;
  // Start at the divisor that can reach 500 steps, so a huge range does not
  // count up one by one.
  double i = std::max(1.0, std::floor(range / (kMaxSteps + 0.5)));
  double steps = std::floor(range / i + 0.5);
  while (steps > kMaxSteps) {
    i += 1;
    steps = std::floor(range / i + 0.5);
  }
  const std::string key = p.CommandName + '\n' + p.PatternName + '\n' + std::to_string(choice) +
                          '\n' + std::to_string(min) + '\n' + std::to_string(max);
  if (i > 1 && reducedSaid_.insert(key).second)
    SMailBox::Print(session_.Link(), kRunPanelSource, mlNotice,
                    "Movable patterns track bar resolution is reduced. Decrease the range of the "
                    "pattern's Offset or Tail.");
  const int maximum = std::max(kMinSteps, static_cast<int>(steps));
  scrollBarOffsetTail_->SetMax(maximum);
  const double step = (max - min) / maximum;
  if (std::fabs(step) > 1e-30)
    scrollBarOffsetTail_->SetPos(static_cast<int>(std::floor((current - min) / step + 0.5)));
}

void TRunPanel::ScrollBarOffsetTailChange(int position) {
  const int index = comboVarPatterns_->currentIndex();
  if (index < 0 || static_cast<size_t>(index) >= varPatterns_.size() || patternGuard_) return;
  const SVariablePattern& p = varPatterns_[index];
  const bool tail = comboTailOffset_->currentIndex() == 1;
  const double min = tail ? p.TailMin : p.OffsetMin;
  const double max = tail ? p.TailMax : p.OffsetMax;
  const double value = min + (max - min) / scrollBarOffsetTail_->Max() * position;
  // Items of a pattern: 10 tail, 13 offset; of a command: 3 pattern name,
  // 4 pattern items; of the configuration: 79 command name, 80 its items.
  SSerialBlock inner(4);
  STCPIPSerialBlock::PackItems(inner, {DoubleItem(tail ? 10 : 13, value)});
  SSerialBlock middle(80);
  STCPIPSerialBlock::PackItems(middle, {TextItem(3, p.PatternName), std::move(inner)});
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSetParsCFP);
  block->Items = {TextItem(79, p.CommandName), std::move(middle)};
  block->PackItems();
  block->BuildDataBlock();
  block->SetHeaderWord18(formId_);
  session_.Send(std::move(block));
}

void TRunPanel::BuildQueuePage(QWidget* page) {
  listBoxQueue_ = new QListWidget(page);
  listBoxQueue_->setObjectName(QStringLiteral("ListBoxQueue"));
  page->layout()->addWidget(listBoxQueue_);
  auto* row = new QWidget(page);
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  // Empty: the queue names its files after the experiment, in the data folder.
  editQueueTemplate_ = new QLineEdit(row);
  editQueueTemplate_->setObjectName(QStringLiteral("EditQueueTemplate"));
  speedButtonQueueBrowse_ = new QToolButton(row);
  speedButtonQueueBrowse_->setObjectName(QStringLiteral("SpeedButtonQueueBrowse"));
  speedButtonQueueBrowse_->setText(QStringLiteral("..."));
  rowLayout->addWidget(editQueueTemplate_);
  rowLayout->addWidget(speedButtonQueueBrowse_);
  page->layout()->addWidget(row);
}

void TRunPanel::ShowQueueRows(const std::vector<std::string>& rows) {
  const int selected = listBoxQueue_->currentRow();
  listBoxQueue_->clear();
  for (const std::string& text : rows) listBoxQueue_->addItem(QString::fromStdString(text));
  if (selected >= 0 && selected < listBoxQueue_->count()) listBoxQueue_->setCurrentRow(selected);
}

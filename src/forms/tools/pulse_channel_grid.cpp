#include "forms/tools/pulse_channel_grid.h"

#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>

#include "controls/spin_edit.h"
#include "core/units.h"
#include "experiment/pulse_config.h"
#include "forms/dialogs/editor_fields.h"
#include "forms/session/client_session.h"
#include "forms/tools/pulse_config_edit.h"

namespace {

constexpr const char* kPropertyHeaders[] = {"Type",      "Lead",      "Trail",
                                            "MaxLength", "DutyCycle", "Length/Connect",
                                            "Polarity",  "PRT",       "Phys.Channel/Link"};
constexpr int kModeCount = 8;

// Channel items.
enum : int32_t {
  kItemLink = 1,
  kItemMode = 3,
  kItemStateIndex = 5,
  kItemStateBit = 6,
  kItemLead = 9,
  kItemTrail = 10,
  kItemConnect = 11,
  kItemLength = 12,
  kItemDutyCycle = 13,
  kItemMaxLength = 14,
  kItemFlags = 15,
};

QColor PulseChannelGridRgb(uint32_t rgb) { return QColor::fromRgb(static_cast<QRgb>(rgb)); }

bool HasLength(uint8_t mode) { return mode == vcConnect || (mode >= vcUp && mode <= vcFlexUp); }

struct SNumberSetup {
  const char* name;
  double minimum;
  double maximum;
};

// Range of each number kind. The lower bounds of MaxLength, DutyCycle and
// Length/Connect are 0: none of them means anything below.
constexpr SNumberSetup kNumberSetups[] = {
    {"Lead", -10, 10},     {"Trail", -10, 10},        {"MaxLength", 0, 3600},
    {"DutyCycle", 0, 100}, {"Length/Connect", 0, 10},
};

// The spin step of the time columns.
constexpr double kTimeStep = 1e-9;
// The spin edit's report of Esc.
constexpr int kKeyEscape = 27;

}  // namespace

TPulseChannelGrid::TPulseChannelGrid(SClientSession& session, QWidget* parent)
    : QTableWidget(parent), session_(session) {
  setObjectName(QStringLiteral("GridChannel"));
  horizontalHeader()->hide();
  verticalHeader()->hide();
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  QPalette p = palette();
  p.setColor(QPalette::Base, PulseChannelGridRgb(kGridColor));
  setPalette(p);

  modeEditor_ = new QComboBox(viewport());
  modeEditor_->setObjectName(QStringLiteral("GridModeEditor"));
  modeEditor_->setMaxVisibleItems(6);
  modeEditor_->hide();
  connect(modeEditor_, &QComboBox::activated, this, [this] { Channel_OptionsChange(); });
  linkEditor_ = new QLineEdit(viewport());
  linkEditor_->setObjectName(QStringLiteral("GridLinkEditor"));
  linkEditor_->hide();
  connect(linkEditor_, &QLineEdit::returnPressed, this, [this] { EditDeviceKeyPress(); });
  numberEditor_ = new SSpinEdit(viewport());
  numberEditor_->setObjectName(QStringLiteral("GridNumberEditor"));
  numberEditor_->SetValueType(vtFloat);
  // Enter takes only a number in range; the name follows the column.
  GuardSpinField(*numberEditor_, kNumberSetups[0].name);
  numberEditor_->hide();
  // Enter sends; Esc leaves the cell as it was (and not the whole editor).
  connect(numberEditor_, &SSpinEdit::OnEnterPress, this, [this](int key) {
    if (key == kKeyEscape)
      HideEditor();
    else
      Channel_OptionsChange();
  });
  for (QWidget* editor : {static_cast<QWidget*>(modeEditor_), static_cast<QWidget*>(linkEditor_)})
    editor->installEventFilter(this);

  connect(this, &QTableWidget::currentCellChanged, this, [this](int row, int column) {
    if (!filling_) GridChannelSelectCell(row, column);
  });
  connect(this, &QTableWidget::cellDoubleClicked, this,
          [this](int row, int column) { GridChannelDblClick(row, column); });
}

TPulseChannelGrid::~TPulseChannelGrid() = default;

SPattern* TPulseChannelGrid::ShownPattern() const {
  return pulse_config_edit::FindPattern(session_.PulseConfig(), command_, pattern_);
}

SVirtChannel* TPulseChannelGrid::Channel(int row) const {
  return pulse_config_edit::FindChannel(session_.PulseConfig(), command_, pattern_, row - 1);
}

void TPulseChannelGrid::ShowPattern(const std::string& command, const std::string& pattern) {
  HideEditor();
  command_ = command;
  pattern_ = pattern;
  SetGeometry();
}

void TPulseChannelGrid::SetGeometry() {
  const SPattern* p = ShownPattern();
  channels_ = p ? static_cast<int>(p->channels.size()) : 0;
  states_ = p && !p->channels.empty() ? static_cast<int>(p->channels.front().states.size()) : 0;
  const bool wasFilling = filling_;
  filling_ = true;
  clearContents();
  setRowCount(channels_ + 1);
  setColumnCount(states_ + 1 + kPropertyColumns);
  const int square = verticalHeader()->defaultSectionSize();
  setColumnWidth(0, 80);
  for (int c = 1; c <= states_; ++c) setColumnWidth(c, square);
  for (int c = states_ + kColType; c <= states_ + kColLength; ++c) setColumnWidth(c, 70);
  setColumnWidth(states_ + kColPolarity, 40);
  setColumnWidth(states_ + kColPrt, 40);
  setColumnWidth(states_ + kColLink, 120);
  filling_ = wasFilling;
  FillCells();
}

void TPulseChannelGrid::RefreshCells() {
  const SPattern* p = ShownPattern();
  const int channels = p ? static_cast<int>(p->channels.size()) : 0;
  const int states =
      p && !p->channels.empty() ? static_cast<int>(p->channels.front().states.size()) : 0;
  if (!p && !pattern_.empty()) {
    // The pattern went: nothing of it may be edited any more.
    HideEditor();
    command_.clear();
    pattern_.clear();
  }
  if (channels != channels_ || states != states_ || !p) {
    HideEditor();
    SetGeometry();
  } else {
    FillCells();
  }
}

void TPulseChannelGrid::SetAccessLevel(int level) {
  level_ = level;
  setEnabled(level >= 2);
  HideEditor();
  FillCells();
}

void TPulseChannelGrid::SetCell(int row, int column, const QString& text, uint32_t background,
                                Qt::ItemFlags flags, bool red) {
  QTableWidgetItem* cell = item(row, column);
  if (!cell) {
    cell = new QTableWidgetItem;
    setItem(row, column, cell);
  }
  cell->setText(text);
  cell->setBackground(PulseChannelGridRgb(background));
  cell->setForeground(red ? QColor(Qt::red) : QColor(Qt::black));
  cell->setTextAlignment(Qt::AlignCenter);
  cell->setFlags(flags);
}

Qt::ItemFlags TPulseChannelGrid::DataFlags(int row, int column) const {
  const Qt::ItemFlags selectable = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  const int c = column - states_;
  if (c == kColLength) {
    const SVirtChannel* ch = Channel(row);
    if (!ch || !HasLength(ch->mode)) return Qt::NoItemFlags;
  }
  if ((c == kColMaxLength || c == kColDutyCycle) && level_ < 3) return Qt::NoItemFlags;
  return selectable;
}

void TPulseChannelGrid::FillCells() {
  const bool wasFilling = filling_;
  filling_ = true;
  const SPattern* p = ShownPattern();
  const SPulseConfig& config = session_.PulseConfig();
  const uint32_t darker = kFixedColor - kStateHeaderShade;
  SetCell(0, 0, QStringLiteral("States"), darker, Qt::ItemIsEnabled);
  for (int s = 0; s < states_; ++s)
    SetCell(0, s + 1, QString::number(s), darker, Qt::ItemIsEnabled);
  for (int c = 0; c < kPropertyColumns; ++c)
    SetCell(0, states_ + 1 + c, QString::fromLatin1(kPropertyHeaders[c]), kFixedColor,
            Qt::ItemIsEnabled);
  const auto time = [&](long double value) {
    return QString::fromStdString(
        FormatWithPrefix(static_cast<double>(value), "s", 1, config.significantDigit, true));
  };
  for (int row = 1; row <= channels_ && p; ++row) {
    SetCell(row, 0, QStringLiteral("Channel %1").arg(row), kFixedColor, Qt::ItemIsEnabled);
    const SVirtChannel* ch = Channel(row);
    if (!ch) continue;
    for (int s = 0; s < states_; ++s) {
      const bool set =
          static_cast<size_t>(s) < ch->states.size() && ch->states[static_cast<size_t>(s)];
      const QString text = p->bitSelection ? QStringLiteral("na")
                           : set           ? QStringLiteral("x")
                                           : QString();
      SetCell(row, s + 1, text, kGridColor, DataFlags(row, s + 1));
    }
    // Qt's asprintf keeps the '.' whatever the process's number locale is.
    const QString duty = QString::asprintf("%.1f %%", ch->maxDutyCycle);
    const QString length = ch->mode == vcConnect ? time(ch->connectSpace)
                           : HasLength(ch->mode) ? time(ch->length)
                                                 : QStringLiteral("-");
    const QString texts[] = {
        QString::fromStdString(ch->GetModeText()),
        time(ch->lead),
        time(ch->trail),
        time(ch->maxLength),
        duty,
        length,
        (ch->flags & vcPolarity) ? QStringLiteral("Neg") : QStringLiteral("Pos"),
        (ch->flags & vcProtect) ? QStringLiteral("x") : QString(),
        QString::fromStdString(ch->hardText),
    };
    for (int c = 0; c < kPropertyColumns; ++c) {
      const int column = states_ + 1 + c;
      SetCell(row, column, texts[c], kGridColor, DataFlags(row, column),
              c + 1 == kColLink && !ch->valid);
    }
  }
  filling_ = wasFilling;
}

bool TPulseChannelGrid::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched == shown_ &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    HideEditor();
    return true;
  }
  return QTableWidget::eventFilter(watched, event);
}

void TPulseChannelGrid::HideEditor() {
  if (shown_) shown_->hide();
  shown_ = nullptr;
  numberKind_ = 0;
}

void TPulseChannelGrid::ShowEditor(QWidget* editor, int row, int column) {
  shown_ = editor;
  editRow_ = row;
  editColumn_ = column;
  QPalette p = editor->palette();
  p.setColor(QPalette::Base, PulseChannelGridRgb(kGridColor));
  editor->setPalette(p);
  PlaceEditor();
  editor->show();
  editor->setFocus();
}

void TPulseChannelGrid::PlaceEditor() {
  if (!shown_) return;
  shown_->setGeometry(visualRect(model()->index(editRow_, editColumn_)).adjusted(1, 1, 0, 0));
}

void TPulseChannelGrid::scrollContentsBy(int dx, int dy) {
  QTableWidget::scrollContentsBy(dx, dy);
  PlaceEditor();
}

void TPulseChannelGrid::GridChannelSelectCell(int row, int column) {
  HideEditor();
  if (level_ < 2 || row < 1 || column < 1 || row > channels_) return;
  const int c = column - states_;
  if (c <= 0 || c == kColPolarity || c == kColPrt || c > kColLink) return;
  SVirtChannel* ch = Channel(std::min(row, channels_));
  if (!ch) return;
  if (c == kColType) {
    if (level_ < 3) return;
    modeEditor_->clear();
    for (int m = 0; m < kModeCount; ++m)
      modeEditor_->addItem(QString::fromStdString(SVirtChannel::ModeToText(m)));
    modeEditor_->setCurrentIndex(ch->mode);
    ShowEditor(modeEditor_, row, column);
    return;
  }
  if (c == kColLink) {
    if (level_ < 3) return;
    linkEditor_->setText(QString::fromStdString(ch->hardText));
    ShowEditor(linkEditor_, row, column);
    return;
  }
  if (!(DataFlags(row, column) & Qt::ItemIsSelectable)) return;
  const int kind = c - 1;
  const SNumberSetup& setup = kNumberSetups[kind - 1];
  numberMin_ = setup.minimum;
  numberMax_ = setup.maximum;
  double value = 0;
  switch (kind) {
    case kNumberLead: value = static_cast<double>(ch->lead); break;
    case kNumberTrail: value = static_cast<double>(ch->trail); break;
    case kNumberMaxLength: value = static_cast<double>(ch->maxLength); break;
    case kNumberDutyCycle: value = ch->maxDutyCycle; break;
    default:
      value = static_cast<double>(ch->mode == vcConnect ? ch->connectSpace : ch->length);
      break;
  }
  numberEditor_->SetUnit(QString::fromLatin1(kind == kNumberDutyCycle ? "%" : "s"));
  numberEditor_->SetMinValue(numberMin_);
  numberEditor_->SetMaxValue(numberMax_);
  numberEditor_->SetIncrement(kind == kNumberDutyCycle ? 1 : kTimeStep);
  numberEditor_->SetConfirmedValue(value);
  SetSpinFieldName(*numberEditor_, setup.name);
  ShowEditor(numberEditor_, row, column);
  numberKind_ = kind;
}

void TPulseChannelGrid::SendChannel(int row, SItemList items) {
  pulse_config_edit::Send(
      session_, pulse_config_edit::ChannelLevel(command_, pattern_, row - 1, std::move(items)));
}

void TPulseChannelGrid::GridChannelDblClick(int row, int column) {
  if (level_ < 3 || row < 1 || column < 1) return;
  const SVirtChannel* ch = Channel(row);
  if (!ch) return;
  const int c = column - states_;
  if (c <= 0) {
    const auto state = static_cast<size_t>(column - 1);
    const bool set = state < ch->states.size() && ch->states[state];
    SendChannel(row, {IntItem(kItemStateIndex, column - 1), IntItem(kItemStateBit, set ? 0 : 1)});
  } else if (c == kColPolarity) {
    SendChannel(row, {IntItem(kItemFlags, ch->flags ^ vcPolarity)});
  } else if (c == kColPrt) {
    SendChannel(row, {IntItem(kItemFlags, ch->flags ^ vcProtect)});
  }
}

void TPulseChannelGrid::EditDeviceKeyPress() {
  if (shown_ != linkEditor_ || level_ < 3) return;
  const int row = editRow_;
  if (!Channel(row)) return;
  const std::string text = linkEditor_->text().toStdString();
  HideEditor();
  SendChannel(row, {TextItem(kItemLink, text)});
}

void TPulseChannelGrid::Channel_OptionsChange() {
  const int row = editRow_;
  SVirtChannel* ch = Channel(row);
  if (!ch || !shown_) return;
  if (shown_ == modeEditor_) {
    if (level_ < 3) return;
    const int mode = modeEditor_->currentIndex();
    HideEditor();
    if (mode >= 0) SendChannel(row, {IntItem(kItemMode, mode)});
    return;
  }
  if (shown_ != numberEditor_ || numberKind_ == 0) return;
  const int kind = numberKind_;
  double value = 0;
  if (!CheckSpinField(*numberEditor_, kNumberSetups[kind - 1].name, value)) return;
  const uint8_t mode = ch->mode;
  HideEditor();
  switch (kind) {
    case kNumberLead: SendChannel(row, {LongDoubleItem(kItemLead, value)}); break;
    case kNumberTrail: SendChannel(row, {LongDoubleItem(kItemTrail, value)}); break;
    case kNumberMaxLength: SendChannel(row, {LongDoubleItem(kItemMaxLength, value)}); break;
    case kNumberDutyCycle: SendChannel(row, {DoubleItem(kItemDutyCycle, value)}); break;
    default:
      SendChannel(row, {LongDoubleItem(mode == vcConnect ? kItemConnect : kItemLength, value)});
      break;
  }
}

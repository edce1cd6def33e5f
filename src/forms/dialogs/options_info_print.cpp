// The pages "Information" and "Print" of the options window. Both change the
// option values at once.
#include "forms/dialogs/options_info_print.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>

#include <array>
#include <cmath>

#include "controls/spin_edit.h"
#include "core/info_field.h"
#include "forms/dialogs/form_options.h"
#include "forms/dialogs/options_pages.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"

namespace {

struct SInfoType {
  const char* entry;
  uint16_t type;
  const char* optionsText;
};
constexpr std::array<SInfoType, 5> kInfoTypes = {{
    {"Text string", kInfoText, "Options: string length."},
    {"Multiple choices", kInfoChoice, "Options: comma separated list of choices."},
    {"Index of the choice", kInfoChoiceIndex, "Options: comma separated list of choices."},
    {"Floating point number", kInfoNumber, "Options: [f Minimum],[f Maximum][,unit]."},
    {"Memo", kInfoMemo, "Options: none."},
}};
constexpr const char* kNoSelectionText = "Additional options:";
// Bits of the type word the page leaves as they are (bits 12..15 and 1..3).
constexpr uint16_t kKeptTypeBits = 0xF00F;
constexpr int kPreviewWidth = 200;
constexpr int kPreviewHeight = 140;

}  // namespace

int InfoTypeEntry(uint16_t type) {
  for (size_t i = 0; i < kInfoTypes.size(); ++i)
    if (type & kInfoTypes[i].type) return static_cast<int>(i);
  return 0;
}

uint16_t InfoTypeOfEntry(int entry) {
  if (entry < 0 || entry >= static_cast<int>(kInfoTypes.size())) return kInfoText;
  return kInfoTypes[static_cast<size_t>(entry)].type;
}

const char* InfoOptionsText(int entry) {
  if (entry < 0 || entry >= static_cast<int>(kInfoTypes.size())) return kNoSelectionText;
  return kInfoTypes[static_cast<size_t>(entry)].optionsText;
}

SPrintPreview MakePrintPreview(int width, int height, double borderX, double borderY, double tickX,
                               double tickY) {
  SPrintPreview p;
  p.Left = static_cast<int>(width * borderX);
  p.Right = width - static_cast<int>(width * borderX);
  p.Top = static_cast<int>(height * borderY);
  p.Bottom = height - static_cast<int>(height * borderY);
  const int innerWidth = p.Right - p.Left;
  const int innerHeight = p.Bottom - p.Top;

  const int xStep = (innerWidth + 6) / 4;
  if (tickX > 0) p.XTickLength = static_cast<int>(std::ceil(innerHeight * tickX));
  for (int x = p.Left + xStep; xStep > 0 && x < p.Right && tickX != 0; x += xStep) {
    if (tickX < 0) {
      p.XTicks.push_back({x, p.Top + 1, x, p.Bottom - 1, true});
    } else {
      p.XTicks.push_back({x, p.Top + 1, x, p.Top + p.XTickLength + 1, false});
      p.XTicks.push_back({x, p.Bottom - 2, x, p.Bottom - p.XTickLength - 3, false});
    }
  }
  const int yStep = (innerHeight + 6) / 3;
  if (tickY > 0) p.YTickLength = static_cast<int>(std::ceil(innerWidth * tickY));
  for (int y = p.Top + yStep; yStep > 0 && y < p.Bottom && tickY != 0; y += yStep) {
    if (tickY < 0) {
      p.YTicks.push_back({p.Left + 1, y, p.Right - 1, y, true});
    } else {
      p.YTicks.push_back({p.Left + 1, y, p.Left + p.YTickLength + 1, y, false});
      p.YTicks.push_back({p.Right - 2, y, p.Right - p.YTickLength - 3, y, false});
    }
  }
  return p;
}

QImage DrawPrintPreview(int width, int height, const SPrintPreview& p) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(QPen(Qt::black, 1));
  painter.drawRect(0, 0, width - 1, height - 1);
  painter.setPen(QPen(QColor(255, 0, 0), 2));
  painter.drawRect(p.Left, p.Top, p.Right - p.Left, p.Bottom - p.Top);
  for (const auto* ticks : {&p.XTicks, &p.YTicks}) {
    for (const auto& line : *ticks) {
      painter.setPen(QPen(Qt::black, 1, line.Dotted ? Qt::DotLine : Qt::SolidLine));
      painter.drawLine(line.X1, line.Y1, line.X2, line.Y2);
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// Page "Information"

TOptionsInformationPage::TOptionsInformationPage(TFormOptions& form)
    : TOptionsPage(form, "Information") {
  QWidget* page = this;
  auto* grid = new QGridLayout(page);
  infoCombo_ = new QComboBox(page);
  infoCombo_->setObjectName(QStringLiteral("Info_ComboInfo"));
  infoCombo_->addItems(
      {QStringLiteral("Sample information"), QStringLiteral("Experiment information")});
  infoCombo_->setCurrentIndex(0);
  grid->addWidget(infoCombo_, 0, 0, 1, 2);
  infoFields_ = new QListWidget(page);
  infoFields_->setObjectName(QStringLiteral("Info_ListFields"));
  grid->addWidget(infoFields_, 1, 0, 4, 1);
  auto button = [&](const char* name, const char* caption, const char* hint, int row,
                    InfoButton which) {
    auto* b = new QPushButton(QString::fromLatin1(caption), page);
    b->setObjectName(QString::fromLatin1(name));
    b->setToolTip(QString::fromLatin1(hint));
    grid->addWidget(b, row, 1);
    connect(b, &QPushButton::clicked, this, [this, which] { Info_ButtonClick(which); });
  };
  button("Info_AddFieldButton", "+", "Add new field", 1, InfoButton::kAdd);
  button("Info_RemoveFieldButton", "-", "Remove field", 2, InfoButton::kRemove);
  button("Info_MoveUp", "^", "Move selected field up in the list", 3, InfoButton::kMoveUp);
  button("Info_MoveDn", "v", "Move selected field down in the list", 4, InfoButton::kMoveDown);

  auto* group = new QGroupBox(QStringLiteral("Field:"), page);
  auto* g = new QGridLayout(group);
  infoName_ = new QLineEdit(group);
  infoName_->setObjectName(QStringLiteral("Info_EditName"));
  g->addWidget(infoName_, 0, 0, 1, 2);
  infoType_ = new QComboBox(group);
  infoType_->setObjectName(QStringLiteral("Info_ComboType"));
  for (const auto& t : kInfoTypes) infoType_->addItem(QString::fromLatin1(t.entry));
  g->addWidget(infoType_, 1, 0);
  infoRequired_ = new QCheckBox(QStringLiteral("Required"), group);
  infoRequired_->setObjectName(QStringLiteral("Info_CheckRequired"));
  g->addWidget(infoRequired_, 1, 1);
  infoOptionsText_ = new QLabel(QString::fromLatin1(kNoSelectionText), group);
  infoOptionsText_->setObjectName(QStringLiteral("Info_TextOptions"));
  g->addWidget(infoOptionsText_, 2, 0, 1, 2);
  infoSettings_ = new QLineEdit(group);
  infoSettings_->setObjectName(QStringLiteral("Info_EditSettings"));
  g->addWidget(infoSettings_, 3, 0, 1, 2);
  auto* apply = new QPushButton(QStringLiteral("Apply"), group);
  apply->setObjectName(QStringLiteral("Info_ApplyButton"));
  apply->setToolTip(QStringLiteral("Apply changes"));
  g->addWidget(apply, 4, 1);
  grid->addWidget(group, 5, 0, 1, 2);

  connect(infoCombo_, &QComboBox::activated, this, [this] { Info_ComboInfoChange(); });
  connect(infoFields_, &QListWidget::itemClicked, this, [this] { Info_ListFieldsClick(); });
  connect(infoType_, &QComboBox::activated, this, [this] { Info_ComboTypeChange(); });
  connect(apply, &QPushButton::clicked, this, [this] { Info_ApplyButtonClick(); });
}

void TOptionsInformationPage::Show() { Info_ComboInfoChange(); }

void TOptionsInformationPage::Store() {}

SInfoFieldOptions& TOptionsInformationPage::ChosenInfoList() {
  return infoCombo_->currentIndex() == 1 ? form_.Runner.ExperimentInfo : form_.Runner.SubjectInfo;
}

void TOptionsInformationPage::Info_ComboInfoChange() {
  const int selected = infoFields_->currentRow();
  infoFields_->clear();
  for (const auto& definition : ChosenInfoList().options)
    infoFields_->addItem(QString::fromStdString(definition.name));
  if (selected >= 0 && selected < infoFields_->count())
    infoFields_->setCurrentRow(selected);
  else if (infoFields_->count() > 0)
    infoFields_->setCurrentRow(0);
  Info_ListFieldsClick();
}

void TOptionsInformationPage::Info_ListFieldsClick() { ShowInfoFieldOption(); }

void TOptionsInformationPage::ShowInfoFieldOption() {
  const int row = infoFields_->currentRow();
  auto& list = ChosenInfoList().options;
  if (row < 0 || row >= static_cast<int>(list.size())) {
    infoName_->clear();
    infoType_->setCurrentIndex(0);
    infoRequired_->setChecked(false);
    infoOptionsText_->setText(QString::fromLatin1(kNoSelectionText));
    infoSettings_->clear();
    return;
  }
  const auto& definition = list[static_cast<size_t>(row)];
  infoName_->setText(QString::fromStdString(definition.name));
  infoType_->setCurrentIndex(InfoTypeEntry(definition.type));
  infoRequired_->setChecked((definition.type & kInfoRequired) != 0);
  Info_ComboTypeChange();
  infoSettings_->setText(QString::fromStdString(definition.GetDefinitionText()));
}

void TOptionsInformationPage::Info_ComboTypeChange() {
  infoOptionsText_->setText(QString::fromLatin1(InfoOptionsText(infoType_->currentIndex())));
}

void TOptionsInformationPage::Info_ApplyButtonClick() {
  const int row = infoFields_->currentRow();
  auto& list = ChosenInfoList().options;
  if (row < 0 || row >= static_cast<int>(list.size())) return;
  auto& definition = list[static_cast<size_t>(row)];
  definition.name = infoName_->text().toStdString();
  uint16_t type = definition.type & kKeptTypeBits;
  type = static_cast<uint16_t>(type | InfoTypeOfEntry(infoType_->currentIndex()));
  if (infoRequired_->isChecked())
    type = static_cast<uint16_t>(type | kInfoRequired);
  else
    type = static_cast<uint16_t>(type & ~kInfoRequired);
  definition.type = type;
  definition.ParseDefinition(infoSettings_->text().toStdString());
  Info_ComboInfoChange();
}

void TOptionsInformationPage::Info_ButtonClick(InfoButton which) {
  auto& list = ChosenInfoList().options;
  const int row = infoFields_->currentRow();
  const bool selected = row >= 0 && row < static_cast<int>(list.size());
  const auto at = [&list](int i) { return list.begin() + i; };
  switch (which) {
    case InfoButton::kAdd: {
      auto definition = SInfoFieldOption::FromNameAndType("new_field", kInfoText);
      definition.upperValue = 1;  // the length option
      definition.lowerValue = 0;
      list.push_back(std::move(definition));
      break;
    }
    case InfoButton::kRemove:
      if (!selected) return;
      list.erase(at(row));
      break;
    case InfoButton::kMoveUp:
      if (!selected || row == 0) return;
      std::iter_swap(at(row), at(row - 1));
      infoFields_->setCurrentRow(row - 1);
      break;
    case InfoButton::kMoveDown:
      if (!selected || row + 1 >= static_cast<int>(list.size())) return;
      std::iter_swap(at(row), at(row + 1));
      infoFields_->setCurrentRow(row + 1);
      break;
  }
  // The refill keeps the row index, or falls back to the first row.
  const int keep = infoFields_->currentRow();
  Info_ComboInfoChange();
  if (which != InfoButton::kRemove && keep >= 0 && keep < infoFields_->count())
    infoFields_->setCurrentRow(keep);
}

// ---------------------------------------------------------------------------
// Page "Print"

TOptionsPrintPage::TOptionsPrintPage(TFormOptions& form) : TOptionsPage(form, "Print") {
  QWidget* page = this;
  auto* grid = new QGridLayout(page);
  auto* area = new QGroupBox(QStringLiteral("Print Area"), page);
  auto* a = new QGridLayout(area);
  preview_ = new QLabel(area);
  preview_->setObjectName(QStringLiteral("ImagePrintOutBorders"));
  preview_->setFixedSize(kPreviewWidth, kPreviewHeight);
  a->addWidget(preview_, 0, 0, 1, 3);
  a->addWidget(new QLabel(QStringLiteral("Border"), area), 1, 0);
  borderX_ = AddNumber(area, "Print_EditBorderX", "Border X", 0, 0.2, {0.01, "", 3});
  borderY_ = AddNumber(area, "Print_EditBorderY", "Border Y", 0, 0.35, {0.01, "", 3});
  a->addWidget(borderX_, 1, 1);
  a->addWidget(borderY_, 1, 2);
  for (auto [name, caption] : {std::pair{"BitBtn5", "Bkg"}, std::pair{"BitBtn6", "Axis"}}) {
    auto* b = new QPushButton(QString::fromLatin1(caption), area);
    b->setObjectName(QString::fromLatin1(name));
    b->setEnabled(false);
    b->setToolTip(QString::fromLatin1(TFormOptions::kNoFunction));
    a->addWidget(b, 2, name == std::string("BitBtn5") ? 1 : 2);
  }
  grid->addWidget(area, 0, 0, 2, 1);

  auto* pars = new QGroupBox(QStringLiteral("Parameters"), page);
  auto* p = new QGridLayout(pars);
  printLineWidth_ = AddNumber(pars, "Print_EditLineWidth", "Line Width", 0, 10);
  // Wide enough for the settings' own default (0.1): the page never shows a
  // height other than the one printed.
  tickX_ = AddNumber(pars, "Print_EditTickHeightX", "X Tick Height", -0.1, 0.1, {0.005, "", 3});
  tickY_ = AddNumber(pars, "Print_EditTickHeightY", "Y Tick Height", -0.1, 0.1, {0.005, "", 3});
  int row = 0;
  for (auto [edit, caption] :
       {std::pair{printLineWidth_, "Line Width"}, std::pair{tickX_, "X Tick Height"},
        std::pair{tickY_, "Y Tick Height"}}) {
    p->addWidget(new QLabel(QString::fromLatin1(caption), pars), row, 0);
    p->addWidget(edit, row++, 1);
  }
  for (auto [name, caption] :
       {std::pair{"SSpinEdit4", "X Tick Space"}, std::pair{"SSpinEdit5", "Y Tick Space"},
        std::pair{"SSpinEdit6", "Reserved"}}) {
    auto* e = new QLineEdit(pars);
    e->setObjectName(QString::fromLatin1(name));
    e->setEnabled(false);
    e->setToolTip(QString::fromLatin1(TFormOptions::kNoFunction));
    p->addWidget(new QLabel(QString::fromLatin1(caption), pars), row, 0);
    p->addWidget(e, row++, 1);
  }
  grid->addWidget(pars, 0, 1);

  auto* font = new QGroupBox(QStringLiteral("Font"), page);
  auto* f = new QGridLayout(font);
  auto fontButton = [&](const char* name, const char* caption, int column, bool enabled) {
    auto* b = new QPushButton(QString::fromLatin1(caption), font);
    b->setObjectName(QString::fromLatin1(name));
    b->setEnabled(enabled);
    if (!enabled) b->setToolTip(QString::fromLatin1(TFormOptions::kNoFunction));
    f->addWidget(b, column / 2, column % 2);
    return b;
  };
  auto* axis = fontButton("Prt_FontAxisButton", "Axis", 0, true);
  auto* label = fontButton("Prt_FontLabelButton", "Label", 1, true);
  fontButton("Prt_FontCaptionButton", "Caption", 2, false);
  fontButton("Button5", "Legend", 3, false);
  grid->addWidget(font, 1, 1);
  connect(axis, &QPushButton::clicked, this, [this] { ChangeFontClick(true); });
  connect(label, &QPushButton::clicked, this, [this] { ChangeFontClick(false); });
  for (QLineEdit* e : {borderX_, borderY_, tickX_, tickY_}) {
    connect(e, &QLineEdit::textEdited, this, [this] { EditPrintBorderValueModified(); });
    if (auto* spin = qobject_cast<SSpinEdit*>(e))
      connect(spin, &SSpinEdit::OnValueModified, this, [this] { EditPrintBorderValueModified(); });
  }
  Bind(borderX_, "Print", "PrintBorderX");
  Bind(borderY_, "Print", "PrintBorderY");
  Bind(tickX_, "Print", "XTickHeight");
  Bind(tickY_, "Print", "YTickHeight");
  Bind(printLineWidth_, "Print", "DataLineWidth");
}

void TOptionsPrintPage::Show() {
  ShowBound();
  EditPrintBorderValueModified();
}

void TOptionsPrintPage::Store() { StoreBound(); }

void TOptionsPrintPage::EditPrintBorderValueModified() {
  // Borders are stored at once; a text that is no number in range is left
  // for OK to refuse.
  double value = 0;
  if (PeekFieldNumber(*borderX_, value) && value >= 0 && value <= 0.2)
    form_.PrintBorderX = static_cast<float>(value);
  if (PeekFieldNumber(*borderY_, value) && value >= 0 && value <= 0.35)
    form_.PrintBorderY = static_cast<float>(value);
  RedrawPrintPreview();
}

void TOptionsPrintPage::RedrawPrintPreview() {
  double tx = 0, ty = 0;
  if (!PeekFieldNumber(*tickX_, tx)) tx = 0;
  if (!PeekFieldNumber(*tickY_, ty)) ty = 0;
  const auto p = MakePrintPreview(kPreviewWidth, kPreviewHeight, form_.PrintBorderX,
                                  form_.PrintBorderY, tx, ty);
  preview_->setPixmap(QPixmap::fromImage(DrawPrintPreview(kPreviewWidth, kPreviewHeight, p)));
}

void TOptionsPrintPage::ChangeFontClick(bool axis) {
  std::string& name = axis ? form_.Print.LabelFontName : form_.Print.CaptionFontName;
  int32_t& size = axis ? form_.Print.LabelFontSize : form_.Print.CaptionFontSize;
  QFont start;
  if (!name.empty()) start.setFamily(QString::fromStdString(name));
  if (size > 0) start.setPointSize(size);
  QFontDialog dialog(start, &form_);
  dialog.setObjectName(QStringLiteral("FontDialog"));
  dialog.setOption(QFontDialog::DontUseNativeDialog);
  if (!Prompts().RunModal(dialog)) return;
  const QFont chosen = dialog.selectedFont();
  name = chosen.family().toStdString();
  if (chosen.pointSize() > 0) size = chosen.pointSize();
}

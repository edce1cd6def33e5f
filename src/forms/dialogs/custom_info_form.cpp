#include "forms/dialogs/custom_info_form.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "controls/spin_edit.h"
#include "core/info_field.h"
#include "core/units.h"
#include "forms/dialogs/editor_fields.h"

namespace {

// The text a number field showed when the frame was built: a field the user
// left as it was goes back as it came, not rounded to the digits shown.
constexpr const char* kShownText = "morvaskShownText";

// The fewest digits that read back as v.
std::string ShortestText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool Untouched(const SSpinEdit& spin) {
  return spin.text() == spin.property(kShownText).toString();
}

// The rebuild below converts every value from its text (which is how values
// read from a settings section arrive). A number or an index already typed
// keeps its value only when its text says the same, so the text is brought
// up to date first.
void PutTypedValuesIntoText(SInfoFields& list) {
  for (auto& f : list.fields) {
    // A value that did not read keeps the lab's text.
    if (f.Kind() == kInfoNumber && !std::isnan(f.number)) f.text = ShortestText(f.number);
    if (f.Kind() == kInfoChoiceIndex && f.integer >= 0) f.text = std::to_string(f.integer);
  }
}

// A field's name is a settings key ("sample_info"); the label reads as words
// ("Sample info").
std::string Caption(const std::string& name) {
  std::string text = name;
  std::replace(text.begin(), text.end(), '_', ' ');
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// "S2. Concentration": what messages call the field.
std::string FieldName(bool sample, int number, const SInfoFieldOption& definition) {
  char head[32];
  std::snprintf(head, sizeof head, "%s%i. ", sample ? "S" : "E", number);
  return head + Caption(definition.name);
}

std::string LabelText(bool sample, int number, const SInfoFieldOption& definition) {
  return FieldName(sample, number, definition) + ((definition.type & kInfoRequired) ? " *" : "");
}

bool IsNarrowKind(uint16_t type) {
  return InfoKind(type) == kInfoChoice || InfoKind(type) == kInfoNumber;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCustomInfoFrame

TCustomInfoFrame::TCustomInfoFrame(QWidget* owner, SInfoFields& experimentInfo,
                                   const SInfoFieldOptions& experimentDefs, SInfoFields& sampleInfo,
                                   const SInfoFieldOptions& sampleDefs)
    : QWidget(owner) {
  setObjectName(QStringLiteral("CustomInfoFrame"));
  resize(320, 240);
  {
    QLineEdit probe(this);
    editHeight_ = probe.sizeHint().height();
  }
  PutTypedValuesIntoText(sampleInfo);
  PutTypedValuesIntoText(experimentInfo);
  sampleInfo.MergeDefinitions(sampleDefs, true);
  experimentInfo.MergeDefinitions(experimentDefs, true);
  for (size_t i = 0; i < sampleDefs.options.size(); ++i)
    MakeRow(sampleInfo.fields[i], sampleDefs.options[i], true, static_cast<int32_t>(i));
  for (size_t i = 0; i < experimentDefs.options.size(); ++i)
    MakeRow(experimentInfo.fields[i], experimentDefs.options[i], false, static_cast<int32_t>(i));
}

TCustomInfoFrame::~TCustomInfoFrame() = default;

void TCustomInfoFrame::MakeRow(const SInfoField& field, const SInfoFieldOption& definition,
                               bool sample, int32_t index) {
  SRow row;
  row.Type = definition.type;
  row.Sample = sample ? 1 : 0;
  row.Index = index;
  const QString id = QStringLiteral("%1%2").arg(sample ? 'S' : 'E').arg(index + 1);
  switch (definition.Kind()) {
    case kInfoText: {
      auto* edit = new QLineEdit(QString::fromStdString(field.text), this);
      // The whole part of the maximum; 0 is no limit.
      const double limit = std::min(definition.upperValue, 32767.0);
      if (limit >= 1) edit->setMaxLength(static_cast<int>(limit));
      row.Control = edit;
      break;
    }
    case kInfoChoice:
    case kInfoChoiceIndex: {
      auto* box = new QComboBox(this);
      box->setEditable(false);
      for (const auto& choice : definition.choices) box->addItem(QString::fromStdString(choice));
      int selected = -1;
      if (definition.Kind() == kInfoChoice) {
        selected = box->findText(QString::fromStdString(field.text), Qt::MatchExactly);
      } else if (field.integer >= 0 && field.integer < box->count()) {
        selected = field.integer;
      }
      box->setCurrentIndex(selected);
      row.Control = box;
      break;
    }
    case kInfoNumber: {
      auto* spin = new SSpinEdit(this);
      spin->SetValueType(vtFloat);
      spin->SetMinValue(definition.lowerValue);
      spin->SetMaxValue(definition.upperValue);
      // The definition's unit is shown, also while the field is empty; a
      // bare number is taken in it.
      const QString unit = QString::fromStdString(definition.thirdText);
      spin->SetUnit(unit);
      spin->setPlaceholderText(unit);
      spin->SetOtherUnits({{QString(), 1.0}});
      // A number nobody gave stays empty: shown, it would be the range's
      // minimum and be saved as if measured.
      if (std::isnan(field.number) || (field.text.empty() && field.number == 0))
        spin->ClearConfirmed();
      else
        spin->SetConfirmedValue(field.number);
      spin->setProperty(kShownText, spin->text());
      // Enter takes a number in range only, never one clamped into it.
      GuardSpinField(*spin, FieldName(sample, index + 1, definition), true);
      row.Control = spin;
      break;
    }
    case kInfoMemo: {
      auto* memo = new QPlainTextEdit(this);
      QString text = QString::fromStdString(field.text);
      text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
      memo->setPlainText(text);
      row.Control = memo;
      break;
    }
    default: break;  // an unknown kind shows its label only
  }
  if (row.Control) row.Control->setObjectName(QStringLiteral("Info") + id);
  const int number = index + 1;
  row.Label = new QLabel(QString::fromStdString(LabelText(sample, number, definition)), this);
  row.Label->setObjectName(QStringLiteral("LabelInfo") + id);
  rows_.push_back(row);
}

void TCustomInfoFrame::ReadBack(SInfoFields& sampleInfo, SInfoFields& experimentInfo) const {
  for (const auto& row : rows_) {
    auto& list = row.Sample ? sampleInfo.fields : experimentInfo.fields;
    if (row.Index < 0 || static_cast<size_t>(row.Index) >= list.size() || !row.Control) continue;
    SInfoField& field = list[static_cast<size_t>(row.Index)];
    switch (InfoKind(row.Type)) {
      case kInfoText:
        field.text = static_cast<QLineEdit*>(row.Control)->text().toStdString();
        break;
      case kInfoChoice:
        field.text = static_cast<QComboBox*>(row.Control)->currentText().toStdString();
        break;
      case kInfoChoiceIndex:
        field.integer = static_cast<QComboBox*>(row.Control)->currentIndex();
        field.text = std::to_string(field.integer);
        break;
      case kInfoNumber: {
        auto* spin = static_cast<SSpinEdit*>(row.Control);
        if (Untouched(*spin)) break;
        if (spin->text().trimmed().isEmpty()) {
          field.number = std::numeric_limits<double>::quiet_NaN();
          field.text.clear();
          break;
        }
        // Text that does not read leaves the field alone (OK refuses it).
        double value = 0;
        if (!spin->TextValue(value)) break;
        field.number = value;
        field.text = ShortestText(value);
        break;
      }
      case kInfoMemo:
        field.text = static_cast<QPlainTextEdit*>(row.Control)->toPlainText().toStdString();
        break;
      default: break;
    }
  }
}

bool TCustomInfoFrame::CheckNumbers() const {
  for (const auto& row : rows_) {
    auto* spin = qobject_cast<SSpinEdit*>(row.Control);
    if (!spin || InfoKind(row.Type) != kInfoNumber) continue;
    if (Untouched(*spin) || spin->text().trimmed().isEmpty()) continue;
    std::string name = row.Label->text().toStdString();
    if (name.size() > 2 && name.compare(name.size() - 2, 2, " *") == 0)
      name.resize(name.size() - 2);
    double value = 0;
    if (!CheckSpinField(*spin, name, value)) {
      spin->setFocus();
      return false;
    }
  }
  return true;
}

int TCustomInfoFrame::WholeLabelsWidth() const {
  // A label beside its control gets a quarter of the width less the gaps
  // (11.5 pixels in the right half); a long caption widens the window, up to
  // a screen's share.
  constexpr int kWidest = 900;
  int width = 0;
  for (const auto& row : rows_) width = std::max(width, 4 * (row.Label->sizeHint().width() + 12));
  return std::min(width, kWidest);
}

void TCustomInfoFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FrameResize();
}

void TCustomInfoFrame::FrameResize() { ArrangeRows(width() <= kNarrowWidth); }

void TCustomInfoFrame::ArrangeRows(bool narrow) {
  const int w = width();
  const double h = editHeight_;
  const double step = (narrow ? 1.8 : 1.3) * h;
  int line = 0;           // lines begun so far
  int memos = 0;          // memo rows placed so far
  bool pairOpen = false;  // the last line holds one narrow row
  for (const auto& row : rows_) {
    const bool narrowRow = IsNarrowKind(row.Type);
    int e = 0;  // 1: right half of a pair
    if (narrowRow && pairOpen) {
      e = 1;
      pairOpen = false;
    } else {
      ++line;
      pairOpen = narrowRow;
    }
    const int g = line - 1;
    const double shift = h * memos;
    const int labelLeft = e ? w / 2 + 5 : 5;
    int labelTop, controlLeft, controlTop, controlWidth, labelWidth;
    if (narrow) {
      labelTop = static_cast<int>(step * g + 4 + shift);
      controlTop = static_cast<int>(step * g + 18 + shift);
      controlLeft = labelLeft;
      controlWidth = narrowRow ? (w - 20) / 2 : w - 10;
      labelWidth = controlWidth;
    } else {
      labelTop = static_cast<int>(step * g + 11 + shift);
      controlTop = static_cast<int>(step * g + 10 + shift);
      if (narrowRow) {
        controlLeft = static_cast<int>((0.25 + 0.5 * e) * (w - 10) + 5);
        controlWidth = static_cast<int>(0.25 * (w - 20));
      } else {
        controlLeft = static_cast<int>(0.25 * (w - 10) + 5);
        controlWidth = 3 * (w - 10) / 4;
      }
      labelWidth = std::max(0, controlLeft - labelLeft - 4);
    }
    const bool memo = InfoKind(row.Type) == kInfoMemo;
    row.Label->setGeometry(labelLeft, labelTop, labelWidth, row.Label->sizeHint().height());
    if (row.Control)
      row.Control->setGeometry(controlLeft, controlTop, std::max(0, controlWidth),
                               memo ? kMemoHeight : editHeight_);
    if (memo) ++memos;
  }
  contentHeight_ = narrow ? static_cast<int32_t>(step * (line + 1) + 18 + h * memos)
                          : static_cast<int32_t>(step * (line + 1) + 11 + h * memos);
}

// ---------------------------------------------------------------------------
// TCustomInfoForm

TCustomInfoForm::TCustomInfoForm(QWidget* owner, SInfoFields& experimentInfo,
                                 const SInfoFieldOptions& experimentDefs, SInfoFields& sampleInfo,
                                 const SInfoFieldOptions& sampleDefs)
    : QDialog(owner) {
  setObjectName(QStringLiteral("CustomInfoForm"));
  setWindowTitle(QStringLiteral("Sample & Experiment Information"));
  upperPanel_ = new QWidget(this);
  upperPanel_->setObjectName(QStringLiteral("PanelUpper"));
  lowerPanel_ = new QWidget(this);
  lowerPanel_->setObjectName(QStringLiteral("PanelLower"));
  frame_ =
      new TCustomInfoFrame(upperPanel_, experimentInfo, experimentDefs, sampleInfo, sampleDefs);
  buttonOk_ = new QPushButton(QStringLiteral("OK"), lowerPanel_);
  buttonOk_->setObjectName(QStringLiteral("ButtonOk"));
  buttonOk_->setDefault(true);
  buttonCancel_ = new QPushButton(QStringLiteral("Cancel"), lowerPanel_);
  buttonCancel_->setObjectName(QStringLiteral("ButtonCancel"));
  connect(buttonOk_, &QPushButton::clicked, this, &QDialog::accept);
  connect(buttonCancel_, &QPushButton::clicked, this, &QDialog::reject);
  // The lower panel keeps to the bottom edge by layout, so the buttons show
  // whatever height the window system settles on; the frame places its rows
  // itself.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  upperPanel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  layout->addWidget(upperPanel_, 1);
  lowerPanel_->setFixedHeight(kLowerPanelHeight);
  layout->addWidget(lowerPanel_);
  auto* buttons = new QHBoxLayout(lowerPanel_);
  buttons->setContentsMargins(0, 8, 10, 8);
  buttons->setSpacing(5);
  buttons->addStretch(1);
  for (QPushButton* button : {buttonOk_, buttonCancel_}) {
    button->setFixedSize(75, 25);
    buttons->addWidget(button, 0, Qt::AlignTop);
  }
  resize(std::max(364, frame_->WholeLabelsWidth()), 290);
  FormResize();
}

void TCustomInfoForm::accept() {
  if (frame_->CheckNumbers()) QDialog::accept();
}

void TCustomInfoForm::GetInfoFields(SInfoFields& sampleInfo, SInfoFields& experimentInfo) const {
  frame_->ReadBack(sampleInfo, experimentInfo);
}

void TCustomInfoForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  FormResize();
}

void TCustomInfoForm::FormResize() {
  const int w = width();
  const int h = height();
  frame_->setGeometry(0, 0, w, std::max(0, h - kLowerPanelHeight));
  // A hidden frame gets its resize event only when shown.
  frame_->FrameResize();
  const int fitted = frame_->ContentHeight() + kLowerPanelHeight + 10;
  if (frame_->ContentHeight() > 0 && fitted != h) resize(w, fitted);
}

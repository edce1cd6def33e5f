/*
 * Builds two settings dialogs, one for a transient's integration and baseline windows and one for
 * a stream's place in the acquisition order, and passes edits to a sender callback while the
 * dialog is still open. A constructor creates the controls and connects them, LoadFromVariable
 * then copies a variable's settings into them, and from there a user's change runs through a
 * handler that builds one edit and calls the sender. Loading must not send anything back: the
 * first dialog ensures this with the filling_ flag, the second by listening only to user clicks.
 * With an empty sender the handlers return without doing anything.
 */
#include "forms/dialogs/edit_property_dialogs.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/integration_windows.h"
#include "core/variable.h"

namespace {

// Item id of the flag sent when the order changes: 1 for before the faster axes, 0 for after.
constexpr int32_t kEditPropertyDialogsItemBeforeFaster = 55;
// The same id reads the baseline option from the integration windows and names it in the edit, so
// loading and sending have to stay on one constant.
constexpr int kBaselineItem = SIntegrationWindows::sidBOption;
// Button id of the third order choice, which is its index in the items array of
// TEditPropertyDialog; reordering that array means changing this too.
constexpr int kAsynchronous = 2;

struct SEditorSpec {
  const char* name;
  const char* hint;
  const char* field;  // the name messages give
};
// The row index is also the item number given to GetValue and MakeStreamProcEdit, so the order
// must not change. Even rows are starts and odd rows widths; rows 0 and 1 belong to the
// integration window, rows 2 to 5 to the two baseline intervals.
constexpr SEditorSpec kEditors[6] = {
    {"EditIntFirst", "First point", "Integration window start"},
    {"EditIntWidth", "Integration window width", "Integration window width"},
    {"EditBkgFirst1", "First baseline interval start", "First baseline interval start"},
    {"EditBkgWidth1", "First baseline interval width", "First baseline interval width"},
    {"EditBkgFirst2", "Second baseline interval start", "Second baseline interval start"},
    {"EditBkgWidth2", "Second baseline interval width", "Second baseline interval width"},
};

// Truncated toward zero, inside int32.
int32_t Truncated(double v) {
  // Rounds toward zero first, so 12.9 gives 12 and -3.7 gives -3.
  v = std::trunc(v);
  // The limits are tested before the cast because converting an out-of-range double to int32_t is
  // undefined. The negated comparison also catches NaN, which compares false with everything and
  // so returns the lowest int32; 3e9 passes here and is cut to 2147483647 by the next test.
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(v < std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace

// Creates the six number fields first, then spreads them over the Baseline and Integration pages
// by index. Qt parents own all the widgets, so the member pointers are never deleted here.
TEditTransPropertyDialog::TEditTransPropertyDialog(QWidget* owner, SEditSender sender)
    : QDialog(owner), sender_(std::move(sender)) {
  setObjectName(QStringLiteral("EditTransPropertyDialog"));
  setWindowTitle(QStringLiteral("Transient Acquisition Settings"));
  auto* layout = new QVBoxLayout(this);
  auto* pages = new QTabWidget(this);
  layout->addWidget(pages);
  for (int i = 0; i < 6; ++i) {
    auto* e = new SSpinEdit(this);
    e->setObjectName(QString::fromLatin1(kEditors[i].name));
    e->setToolTip(QString::fromLatin1(kEditors[i].hint));
    e->SetValueType(vtInt);
    e->SetMinValue(0);
    e->SetMaxValue(10000);
    e->SetIncrement(1);
    e->SetLastSignificantDigit(0);
    e->SetModifier(10);
    const bool baseline = i >= 2;
    e->SetCorrectColor(baseline ? QColor(255, 0, 255) : QColor(Qt::blue));
    e->SetOutOfRangeColor(Qt::red);
    // Widths start at 1000 and starts at 0. The value is set before OnValueModified is connected,
    // so these defaults do not reach the sender.
    e->SetValue(i % 2 == 1 ? 1000 : 0);
    editors_[static_cast<size_t>(i)] = e;
    GuardSpinField(*e, kEditors[i].field);
    // Captures i by value, since the loop variable is gone by the time the signal fires; it
    // becomes the item number of the edit.
    connect(e, &SSpinEdit::OnValueModified, this, [this, i] { EditProcParsModified(i); });
  }

  auto* baseline = new QWidget(pages);
  auto* bl = new QGridLayout(baseline);
  bl->addWidget(new QLabel(QStringLiteral("Baseline regions [pts]"), baseline), 0, 0, 1, 3);
  bl->addWidget(new QLabel(QStringLiteral("1"), baseline), 1, 0);
  bl->addWidget(editors_[2], 1, 1);
  bl->addWidget(editors_[3], 1, 2);
  bl->addWidget(new QLabel(QStringLiteral("2"), baseline), 2, 0);
  bl->addWidget(editors_[4], 2, 1);
  bl->addWidget(editors_[5], 2, 2);
  auto* algorithm = new QGroupBox(QStringLiteral("Algorithm"), baseline);
  algorithm->setObjectName(QStringLiteral("RadioGroupBaseline"));
  auto* al = new QVBoxLayout(algorithm);
  RadioGroupBaseline = new QButtonGroup(this);
  const char* items[] = {"No correction", "Zero order", "First order"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QRadioButton(QString::fromLatin1(items[i]), algorithm);
    b->setObjectName(QStringLiteral("Baseline%1").arg(i));
    // Button ids 0 to 2 stand one above the stored option, which runs from -1 (no correction) to 1
    // (first order).
    RadioGroupBaseline->addButton(b, i);
    al->addWidget(b);
  }
  RadioGroupBaseline->button(0)->setChecked(true);
  bl->addWidget(algorithm, 3, 0, 1, 3);
  connect(RadioGroupBaseline, &QButtonGroup::idClicked, this,
          [this](int id) { RadioButtonBlineClick(id); });
  pages->addTab(baseline, QStringLiteral("Baseline"));

  auto* integration = new QWidget(pages);
  auto* il = new QGridLayout(integration);
  il->addWidget(new QLabel(QStringLiteral("Integration region [pts]"), integration), 0, 0, 1, 2);
  il->addWidget(editors_[0], 1, 0);
  il->addWidget(editors_[1], 1, 1);
  pages->addTab(integration, QStringLiteral("Integration"));

  // Shown as in the original layout; nothing here acts yet.
  auto* post = new QWidget(pages);
  auto* pl = new QGridLayout(post);
  pl->addWidget(new QLabel(QStringLiteral("="), post), 0, 0);
  auto* memo = new QPlainTextEdit(post);
  memo->setReadOnly(true);
  pl->addWidget(memo, 0, 1, 1, 3);
  for (int i = 0; i < 5; ++i) {
    auto* box = new QComboBox(post);
    if (i == 0) box->addItems({QStringLiteral("Direct"), QStringLiteral("FFT")});
    pl->addWidget(box, 1 + i / 3, i % 3);
  }
  for (const char* caption : {"Add", "Remove", "Default"}) {
    auto* b = new QPushButton(QString::fromLatin1(caption), post);
    b->setEnabled(false);
    // columnCount grows with each button added, which puts the three side by side: the memo
    // reaches column 3, so they land in columns 4, 5 and 6.
    pl->addWidget(b, 3, pl->columnCount());
  }
  pages->addTab(post, QStringLiteral("Postprocessing"));
  layout->addLayout(OkCancelRow(this));
}

// A null variable leaves the dialog as it was. Can be called again to show another variable, as
// every field is overwritten.
void TEditTransPropertyDialog::LoadFromVariable(const SVariable* variable) {
  if (!variable) return;
  // Held until the end of the load so that a change signal from SetConfirmedValue is not sent back
  // as if the user had typed it. An early return added between here and the reset would silence
  // the dialog for good.
  filling_ = true;
  FName = variable->GetName();
  FUnit = variable->GetUnit();
  setWindowTitle(QStringLiteral("Transient Acquisition Settings"));
  const SIntegrationWindows& w = variable->GetIntegrationWindows();
  for (int i = 0; i < 6; ++i) editors_[static_cast<size_t>(i)]->SetConfirmedValue(w.GetValue(i));
  // Shifts the stored option to a button id, so -1 selects button 0. An option with no matching
  // button gives a null pointer, and the earlier selection stays.
  const int option = w.GetValue(kBaselineItem) + 1;
  if (auto* b = RadioGroupBaseline->button(option)) b->setChecked(true);
  filling_ = false;
}

// Sends only the field that changed; item is its index in editors_. The field's confirmed double
// is reduced to int32 by Truncated.
void TEditTransPropertyDialog::EditProcParsModified(int item) {
  if (filling_ || !sender_) return;
  sender_(
      MakeStreamProcEdit(item, Truncated(editors_[static_cast<size_t>(item)]->ConfirmedValue())));
}

// Undoes the shift made on loading: button 2, first order, is sent as 1. The negative check drops
// ids that belong to no choice.
void TEditTransPropertyDialog::RadioButtonBlineClick(int index) {
  if (filling_ || !sender_ || index < 0) return;
  sender_(MakeStreamProcEdit(kBaselineItem, index - 1));
}

// vectorId is kept for the life of the dialog and goes into every axis edit it sends.
TEditPropertyDialog::TEditPropertyDialog(QWidget* owner, SEditSender sender, int32_t vectorId)
    : QDialog(owner), sender_(std::move(sender)), vectorId_(vectorId) {
  setObjectName(QStringLiteral("EditPropertyDialog"));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(QStringLiteral("Acquisition sequence"), this);
  group->setObjectName(QStringLiteral("GroupAcqOrder"));
  GroupAcqOrder = group;
  auto* gl = new QGridLayout(group);
  order_ = new QButtonGroup(this);
  const char* items[] = {"Before faster axes", "After faster axes", "Asynchronous with period of"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QRadioButton(QString::fromLatin1(items[i]), group);
    b->setObjectName(QStringLiteral("Order%1").arg(i));
    order_->addButton(b, i);
    gl->addWidget(b, i, 0);
  }
  auto* period = new SSpinEdit(group);
  period->SetValueType(vtFloat);
  period->SetMinValue(0.001);
  period->SetMaxValue(10);
  period->SetUnit(QStringLiteral("s"));
  period->SetIncrement(0.001);
  period->SetLastSignificantDigit(-4);
  period->SetValue(0.001);
  period->setEnabled(false);
  gl->addWidget(period, 2, 1);
  layout->addWidget(group);
  layout->addLayout(OkCancelRow(this));
  connect(order_, &QButtonGroup::idClicked, this, [this](int id) { GroupAcqOrderClick(id); });
}

// Stores the name and axis kind that GroupAcqOrderClick puts into its edit, so it has to run
// before the user can click. A variable without an axis counts as kind 0.
void TEditPropertyDialog::LoadFromVariable(const SVariable* variable) {
  if (!variable) return;
  FName = variable->GetName();
  FUnit = variable->GetUnit();
  FAxisKind = variable->GetAxis() ? variable->GetAxis()->GetKind() : 0;
  setWindowTitle(
      QString::fromStdString("Stream: " + FName + " (" + variable->GetDeviceText() + ")"));
  // setChecked does not emit idClicked, so showing the current order sends no edit and no filling
  // flag is needed.
  order_->button(variable->IsBeforeFasterAxes() ? 0 : 1)->setChecked(true);
  // The order can be changed only for a variable with a device index of 0 or above.
  GroupAcqOrder->setEnabled(variable->GetDeviceIndex() >= 0);
}

// Buttons 0 and 1 send the flag as 1 and 0, addressed by the loaded name; the asynchronous choice
// sends nothing.
void TEditPropertyDialog::GroupAcqOrderClick(int index) {
  if (index == kAsynchronous || index < 0 || !sender_) return;
  sender_(MakeAxisEdit(vectorId_, FAxisKind,
                       VariableEditItems(FName, {IntItem(kEditPropertyDialogsItemBeforeFaster,
                                                         index == 0 ? 1 : 0)})));
}

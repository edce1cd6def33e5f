#include "forms/dialogs/edit_condition_dialog.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/condition.h"

namespace {
constexpr int32_t kItemConditionType = 88;
constexpr int32_t kItemDecisionIfTrue = 89;
constexpr int32_t kItemDecisionIfFalse = 90;
constexpr int32_t kItemThreshold1 = 91;
constexpr int32_t kItemThreshold2 = 92;
constexpr int32_t kEditConditionDialogItemBeforeFaster = 55;
}  // namespace

TEditConditionDialog::TEditConditionDialog(QWidget* owner, SEditSender sender, int32_t vectorId)
    : QDialog(owner), sender_(std::move(sender)), vectorId_(vectorId) {
  setObjectName(QStringLiteral("EditConditionDialog"));
  auto* layout = new QVBoxLayout(this);

  auto* acqParams = new QGroupBox(QStringLiteral("Acquisition parameters"), this);
  auto* acqLayout = new QHBoxLayout(acqParams);
  acqLayout->addWidget(new QLabel(QStringLiteral("Trace Length"), acqParams));
  auto* length = new SSpinEdit(acqParams);
  length->SetMinValue(1);
  length->SetMaxValue(2);
  length->SetValue(1);
  length->setEnabled(false);
  acqLayout->addWidget(length);
  layout->addWidget(acqParams);

  auto* order = new QGroupBox(QStringLiteral("Acquisition sequence"), this);
  order->setObjectName(QStringLiteral("GroupAcqOrder"));
  auto* orderLayout = new QVBoxLayout(order);
  orderBefore_ = new QRadioButton(QStringLiteral("Before faster axes"), order);
  orderBefore_->setObjectName(QStringLiteral("OrderBefore"));
  orderAfter_ = new QRadioButton(QStringLiteral("After faster axes"), order);
  orderAfter_->setObjectName(QStringLiteral("OrderAfter"));
  orderLayout->addWidget(orderBefore_);
  orderLayout->addWidget(orderAfter_);
  layout->addWidget(order);

  auto* condition = new QGroupBox(QStringLiteral("Condition"), this);
  auto* grid = new QGridLayout(condition);
  ComboBoxCondition = new QComboBox(condition);
  ComboBoxCondition->setObjectName(QStringLiteral("ComboBoxCondition"));
  ComboBoxPosDecision = new QComboBox(condition);
  ComboBoxPosDecision->setObjectName(QStringLiteral("ComboBoxPosDecision"));
  ComboBoxNegDecision = new QComboBox(condition);
  ComboBoxNegDecision->setObjectName(QStringLiteral("ComboBoxNegDecision"));
  for (int i = 0; i < SCondition::kConditionCount; ++i)
    ComboBoxCondition->addItem(QString::fromLatin1(SCondition::ConditionName(i)));
  for (int i = 0; i < SCondition::kDecisionCount; ++i) {
    ComboBoxPosDecision->addItem(QString::fromLatin1(SCondition::DecisionName(i)));
    ComboBoxNegDecision->addItem(QString::fromLatin1(SCondition::DecisionName(i)));
  }
  auto makeArg = [condition](const char* name) {
    auto* e = new SSpinEdit(condition);
    e->setObjectName(QString::fromLatin1(name));
    e->SetValueType(vtFloat);
    e->SetLastSignificantDigit(-5);
    e->SetIncrement(1);
    e->SetModifier(10);
    return e;
  };
  EditArg1 = makeArg("EditArg1");
  EditArg2 = makeArg("EditArg2");
  grid->addWidget(new QLabel(QStringLiteral("Arguments"), condition), 0, 0);
  grid->addWidget(ComboBoxCondition, 0, 1);
  grid->addWidget(EditArg1, 1, 0);
  grid->addWidget(EditArg2, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("Positive result"), condition), 2, 0);
  grid->addWidget(ComboBoxPosDecision, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("Negative result"), condition), 3, 0);
  grid->addWidget(ComboBoxNegDecision, 3, 1);
  layout->addWidget(condition);

  layout->addLayout(OkCancelRow(this));

  GuardSpinField(*EditArg1, "First argument");
  GuardSpinField(*EditArg2, "Second argument");
  for (QComboBox* box : {ComboBoxCondition, ComboBoxPosDecision, ComboBoxNegDecision})
    connect(box, &QComboBox::currentIndexChanged, this,
            [this, box] { ComboBoxCondResultChange(box); });
  connect(EditArg1, &SSpinEdit::OnValueModified, this, [this] { EditArgValueModified(EditArg1); });
  connect(EditArg2, &SSpinEdit::OnValueModified, this, [this] { EditArgValueModified(EditArg2); });
  connect(orderBefore_, &QRadioButton::clicked, this, [this] { GroupAcqOrderClick(); });
  connect(orderAfter_, &QRadioButton::clicked, this, [this] { GroupAcqOrderClick(); });
}

void TEditConditionDialog::LoadFromDecision(const SDecision* decision) {
  if (!decision) return;
  filling_ = true;
  FName = decision->GetName();
  FUnit = decision->GetUnit();
  FAxisKind = decision->GetAxis() ? decision->GetAxis()->GetKind() : 0;
  setWindowTitle(
      QString::fromStdString("Condition for: " + FName + " (" + decision->GetDeviceText() + ")"));
  EditArg1->SetUnit(QString::fromStdString(FUnit));
  EditArg2->SetUnit(QString::fromStdString(FUnit));
  EditArg1->SetConfirmedValue(decision->GetThreshold(false));
  EditArg2->SetConfirmedValue(decision->GetThreshold(true));
  ComboBoxCondition->setCurrentIndex(decision->GetConditionType());
  EditArg2->setEnabled(SCondition::ThresholdsUsed(decision->GetConditionType()) > 1);
  ComboBoxPosDecision->setCurrentIndex(decision->GetDecisionIfTrue());
  ComboBoxNegDecision->setCurrentIndex(decision->GetDecisionIfFalse());
  orderBefore_->setChecked(decision->IsBeforeFasterAxes());
  orderAfter_->setChecked(!decision->IsBeforeFasterAxes());
  filling_ = false;
}

void TEditConditionDialog::Send(const SSerialBlock& item) {
  if (filling_ || !sender_) return;
  sender_(MakeAxisEdit(vectorId_, FAxisKind, VariableEditItems(FName, {item})));
}

void TEditConditionDialog::ComboBoxCondResultChange(QComboBox* box) {
  const int32_t id = box == ComboBoxCondition     ? kItemConditionType
                     : box == ComboBoxPosDecision ? kItemDecisionIfTrue
                                                  : kItemDecisionIfFalse;
  Send(IntItem(id, box->currentIndex()));
}

void TEditConditionDialog::EditArgValueModified(SSpinEdit* edit) {
  Send(DoubleItem(edit == EditArg1 ? kItemThreshold1 : kItemThreshold2, edit->GetValue()));
}

void TEditConditionDialog::GroupAcqOrderClick() {
  Send(IntItem(kEditConditionDialogItemBeforeFaster, orderBefore_->isChecked() ? 1 : 0));
}

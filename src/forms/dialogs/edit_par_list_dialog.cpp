#include "forms/dialogs/edit_par_list_dialog.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/units.h"
#include "core/variable.h"
#include "forms/dialogs/par_text.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "framework/spectrometer_image.h"

namespace {

constexpr int32_t kEditParListDialogItemSelectAxis = 2;
constexpr int32_t kEditParListDialogItemAxis = 3;
constexpr int32_t kEditParListDialogItemDefinition = 56;
constexpr int kFactorColumn = 1;
constexpr int kColumnColumn = 2;

const char* const kHelp =
    "Parameter's loading routine recognises ASCII files with multiple\n"
    "columns.\n"
    "\n"
    "The lines (rows) in the file should be separated by LFCR (0xD 0xA)\n"
    "characters. Column separators are customizable and defined in the\n"
    "Separators edit box.\n"
    "First lines (header) of the ASCII file can be skipped by setting\n"
    "Skip lines edit box to the appropriate value above 0.\n"
    "\n"
    "To assign file column to particular parameter, set this parameter's\n"
    "Column value to the serial number of the column. By setting the\n"
    "Column to -1, one can skip the assignement of parameter.\n"
    "\n"
    "Check 'Raw' if the file has values with no units. In this case the\n"
    "loaded values will be multiplied by the Factor given in the\n"
    "parameter's table.";

}  // namespace

// The values grid: point numbers and one column per value column.
class SValuesModel : public QAbstractTableModel {
public:
  explicit SValuesModel(TEditParListDialog* dialog) : QAbstractTableModel(dialog), d_(dialog) {}
  int rowCount(const QModelIndex& = {}) const override { return d_->pointCount_; }
  int columnCount(const QModelIndex& = {}) const override {
    return static_cast<int>(d_->columns_.size()) + 1;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (role != Qt::DisplayRole) return {};
    if (index.column() == 0) return index.row() + 1;
    return QString::fromStdString(d_->ValueCellText(index.row(), index.column() - 1));
  }
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (role != Qt::DisplayRole || o != Qt::Horizontal) return {};
    if (section == 0) return QStringLiteral("N");
    const auto* desc = d_->DescriptionOfColumn(static_cast<size_t>(section - 1));
    return desc ? QString::fromStdString(desc->GetName()) : QString();
  }
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void Changed(int row, int column) { emit dataChanged(index(row, column), index(row, column)); }

private:
  TEditParListDialog* d_;
};

TEditParListDialog::TEditParListDialog(QWidget* owner, SEditSender sender, int32_t vectorId)
    : QDialog(owner), sender_(std::move(sender)), vectorId_(vectorId) {
  setObjectName(QStringLiteral("EditParListDialog"));
  setWindowTitle(QStringLiteral("Edit/Load parameters"));
  resize(419, 438);
  auto* layout = new QHBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  StrGridParameters = new QTableWidget(0, 3, splitter);
  StrGridParameters->setObjectName(QStringLiteral("StrGridParameters"));
  StrGridParameters->setHorizontalHeaderLabels({QStringLiteral("Parameter (dbl-click to skip)"),
                                                QStringLiteral("Factor"),
                                                QStringLiteral("Column (-1 to skip)")});
  // Each column as wide as its caption, and the grid as wide as its columns:
  // a cut caption hides what to type there.
  int columns = 2 * StrGridParameters->frameWidth();
  const int widths[] = {151, 47, 99};
  for (int i = 0; i < 3; ++i) {
    const int width =
        std::max(widths[i], StrGridParameters->horizontalHeader()->sectionSizeHint(i) + 8);
    StrGridParameters->setColumnWidth(i, width);
    columns += width;
  }
  StrGridParameters->setMinimumWidth(columns);
  StrGridParameters->verticalHeader()->hide();
  StrGridValues = new QTableView(splitter);
  StrGridValues->setObjectName(QStringLiteral("StrGridValues"));
  model_ = new SValuesModel(this);
  StrGridValues->setModel(model_);
  StrGridValues->verticalHeader()->hide();
  StrGridValues->verticalHeader()->setDefaultSectionSize(19);
  StrGridValues->setEditTriggers(QAbstractItemView::NoEditTriggers);
  InGridValueSpinEdit = new SSpinEdit(StrGridValues->viewport());
  InGridValueSpinEdit->setObjectName(QStringLiteral("InGridValueSpinEdit"));
  InGridValueSpinEdit->SetValueType(vtFloat);
  InGridValueSpinEdit->hide();
  layout->addWidget(splitter, 1);

  auto* right = new QVBoxLayout;
  CheckRaw = new QCheckBox(QStringLiteral("Raw (no units)"), this);
  CheckRaw->setObjectName(QStringLiteral("CheckRaw"));
  CheckRaw->setChecked(true);
  CheckRaw->setToolTip(QStringLiteral("Read unit-less table"));
  right->addWidget(CheckRaw);
  right->addWidget(new QLabel(QStringLiteral("Skip lines"), this));
  SpinEditSkipLines = new SSpinEdit(this);
  SpinEditSkipLines->setObjectName(QStringLiteral("SpinEditSkipLines"));
  SpinEditSkipLines->SetValueType(vtInt);
  SpinEditSkipLines->SetMinValue(0);
  SpinEditSkipLines->SetMaxValue(100000);
  SpinEditSkipLines->SetValue(0);
  SpinEditSkipLines->setToolTip(QStringLiteral("Skip first N lines (header)"));
  GuardSpinField(*SpinEditSkipLines, "Skip lines");
  right->addWidget(SpinEditSkipLines);
  right->addWidget(new QLabel(QStringLiteral("Separators"), this));
  EditSeparators = new QLineEdit(QStringLiteral(" ,;"), this);
  EditSeparators->setObjectName(QStringLiteral("EditSeparators"));
  EditSeparators->setToolTip(QStringLiteral("Separators of table columns, e.g. ','"));
  right->addWidget(EditSeparators);
  auto* load = new QPushButton(QStringLiteral("Load"), this);
  load->setObjectName(QStringLiteral("BitBtnLoad"));
  right->addWidget(load);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("ProgressLoad"));
  progress_->hide();
  right->addWidget(progress_);
  auto* stop = new QPushButton(QStringLiteral("Stop"), this);
  stop->setObjectName(QStringLiteral("ButtonStopLoad"));
  stop->hide();
  right->addWidget(stop);
  right->addStretch();
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("ButtonOk"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QStringLiteral("ButtonCancel"));
  auto* help = new QPushButton(QStringLiteral("Help"), this);
  help->setObjectName(QStringLiteral("ButtonHelp"));
  for (auto* b : {ok, cancel, help}) right->addWidget(b);
  layout->addLayout(right);

  connect(load, &QPushButton::clicked, this, [this] { BitBtnLoadClick(); });
  connect(stop, &QPushButton::clicked, this, [this] { CancelLoad(); });
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(help, &QPushButton::clicked, this, [this] { ButtonHelpClick(); });
  connect(CheckRaw, &QCheckBox::toggled, this, [this] { FillParameterGrid(); });
  connect(StrGridParameters, &QTableWidget::cellChanged, this, [this](int row, int column) {
    if (!filling_) ParameterCellEdited(row, column);
  });
  connect(StrGridParameters, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
    if (column == 0) ParameterNameDoubleClick(row);
  });
  connect(StrGridValues, &QTableView::clicked, this,
          [this](const QModelIndex& i) { PlaceInGridEditor(i.row(), i.column()); });
  GuardSpinField(*InGridValueSpinEdit, "Value");
  connect(InGridValueSpinEdit, &SSpinEdit::OnValueModified, this, [this] {
    if (editRow_ >= 0 && editColumn_ >= 0)
      SetCellValue(editRow_, editColumn_, InGridValueSpinEdit->GetValue());
  });
  connect(InGridValueSpinEdit, &SSpinEdit::OnEnterPress, this, [this](int) {
    InGridValueSpinEdit->hide();
    StrGridValues->setFocus();
  });
}

TEditParListDialog::~TEditParListDialog() = default;

void TEditParListDialog::LoadAxis(const SAxis& axis, SSpecImage& image) {
  pointCount_ = axis.GetPointCount();
  axisId_ = axis.GetKind();
  columns_.clear();
  descriptions_.clear();
  for (size_t i = 0; i < axis.VariableCount(); ++i) {
    const SVariable* v = axis.GetVariable(i);
    if (v->GetDeviceIndex() < 0 || v->GetParamIndex() < 0) continue;
    SPropImage* prop = image.GetPropImage(v->GetDeviceIndex(), v->GetParamIndex());
    if (!prop) continue;
    auto d = std::make_unique<SParameterDescription>();
    d->Assign(*prop);
    d->SetGroupAndName("", v->GetName());
    d->Column = static_cast<int32_t>(descriptions_.size());
    descriptions_.push_back(std::move(d));
    std::vector<double> values = v->GetValues();
    values.resize(static_cast<size_t>(std::max(pointCount_, 0)), 0.0);
    columns_.push_back(std::move(values));
  }
  FillParameterGrid();
  RefreshValues();
}

void TEditParListDialog::FillParameterGrid() {
  filling_ = true;
  StrGridParameters->setRowCount(static_cast<int>(descriptions_.size()));
  const bool raw = CheckRaw->isChecked();
  char buffer[32];
  for (size_t k = 0; k < descriptions_.size(); ++k) {
    const auto& d = *descriptions_[k];
    const int row = static_cast<int>(k);
    auto* name =
        new QTableWidgetItem(QString::fromStdString(d.GetName() + " [" + d.GetUnit() + "]"));
    name->setFlags(name->flags() & ~Qt::ItemIsEditable);
    StrGridParameters->setItem(row, 0, name);
    auto* factor = new QTableWidgetItem(QString::fromStdString(FormatGeneral(d.Factor)));
    if (!raw) factor->setFlags(factor->flags() & ~Qt::ItemIsEditable);
    StrGridParameters->setItem(row, kFactorColumn, factor);
    std::snprintf(buffer, sizeof buffer, "%i", d.Column < 0 ? -1 : d.Column + 1);
    StrGridParameters->setItem(row, kColumnColumn,
                               new QTableWidgetItem(QString::fromLatin1(buffer)));
  }
  filling_ = false;
}

const SParameterDescription* TEditParListDialog::DescriptionOfColumn(size_t column) const {
  for (const auto& d : descriptions_)
    if (d->Column >= 0 && static_cast<size_t>(d->Column) == column) return d.get();
  return nullptr;
}

std::string TEditParListDialog::FormatColumnValue(size_t column, double value) const {
  // Every digit the value has: what the cell shows is what goes out.
  if (const auto* d = DescriptionOfColumn(column))
    return FormatKeepingDigits(value, d->GetUnit(), d->GetDigits());
  return FormatKeepingDigits(value, "", -6);
}

std::string TEditParListDialog::ValueCellText(int row, int column) const {
  if (column < 0 || static_cast<size_t>(column) >= columns_.size() || row < 0 ||
      static_cast<size_t>(row) >= columns_[static_cast<size_t>(column)].size())
    return {};
  return FormatColumnValue(static_cast<size_t>(column),
                           columns_[static_cast<size_t>(column)][static_cast<size_t>(row)]);
}

void TEditParListDialog::RefreshValues() {
  InGridValueSpinEdit->hide();
  editRow_ = editColumn_ = -1;
  model_->Reset();
  StrGridValues->setColumnWidth(0, 34);
}

void TEditParListDialog::ParameterCellEdited(int row, int column) {
  if (row < 0 || static_cast<size_t>(row) >= descriptions_.size()) return;
  auto& d = *descriptions_[static_cast<size_t>(row)];
  QTableWidgetItem* item = StrGridParameters->item(row, column);
  if (!item) return;
  double value = 0;
  const bool number = ParseFieldNumber(item->text(), value);
  if (column == kFactorColumn) {
    if (number) {
      d.Factor = value;
      return;
    }
    Prompts().ShowMessage(this, "Factor: \"" + item->text().toStdString() + "\" is not a number.");
  } else if (column == kColumnColumn) {
    if (number && value == std::floor(value) && std::fabs(value) <= kParListMaxColumns) {
      const int n = static_cast<int>(value);
      d.Column = n > 0 ? n - 1 : -1;
      RefreshValues();
      return;
    }
    Prompts().ShowMessage(this,
                          "Column: \"" + item->text().toStdString() + "\" is not a column number.");
  }
  FillParameterGrid();
}

void TEditParListDialog::ParameterNameDoubleClick(int row) {
  if (row < 0 || static_cast<size_t>(row) >= descriptions_.size()) return;
  descriptions_[static_cast<size_t>(row)]->Column = -1;
  FillParameterGrid();
  RefreshValues();
}

void TEditParListDialog::ButtonHelpClick() { Prompts().ShowNote(this, kHelp); }

void TEditParListDialog::PlaceInGridEditor(int row, int column) {
  const int c = column - 1;
  const auto* d = c >= 0 ? DescriptionOfColumn(static_cast<size_t>(c)) : nullptr;
  if (!d || row < 0 || row >= pointCount_) return;
  editRow_ = row;
  editColumn_ = c;
  InGridValueSpinEdit->SetMinValue(d->GetLowerLimit());
  InGridValueSpinEdit->SetMaxValue(d->GetUpperLimit());
  InGridValueSpinEdit->SetIncrement(d->GetStep());
  InGridValueSpinEdit->SetUnit(QString::fromStdString(d->GetUnit()));
  InGridValueSpinEdit->SetLastSignificantDigit(d->GetDigits());
  InGridValueSpinEdit->SetConfirmedValue(
      columns_[static_cast<size_t>(c)][static_cast<size_t>(row)]);
  InGridValueSpinEdit->setGeometry(
      StrGridValues->visualRect(model_->index(row, column)).adjusted(1, 1, -1, -1));
  InGridValueSpinEdit->show();
  InGridValueSpinEdit->setFocus();
}

void TEditParListDialog::SetCellValue(int point, int column, double value) {
  if (column < 0 || static_cast<size_t>(column) >= columns_.size() || point < 0 ||
      point >= pointCount_)
    return;
  columns_[static_cast<size_t>(column)][static_cast<size_t>(point)] = value;
  model_->Changed(point, column + 1);
}

void TEditParListDialog::BitBtnLoadClick() {
  const std::string path = Prompts().OpenFileName(this, "Open", "", "All Files (*.*)|*.*");
  if (path.empty()) return;
  LoadFile(path);
}

void TEditParListDialog::LoadFile(const std::string& path) {
  double skip = 0;
  if (!CheckSpinField(*SpinEditSkipLines, "Skip lines", skip)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Prompts().ShowMessage(this, "Can't open " + path + ".");
    return;
  }
  SParListOptions options;
  options.separators = EditSeparators->text().toStdString();
  options.skipLines = static_cast<int>(skip);
  options.pointCount = pointCount_;
  const bool raw = CheckRaw->isChecked();
  for (size_t k = 0; k < kParListMaxColumns; ++k) {
    SParListColumnUse use;
    if (const auto* d = DescriptionOfColumn(k)) {
      use.withUnit = !raw;
      use.unit = d->GetUnit();
      use.factor = raw ? d->Factor : 1.0;
    }
    options.columns.push_back(use);
  }
  cancelLoad_ = false;
  progress_->setRange(0, std::max(pointCount_, 1));
  progress_->setValue(0);
  progress_->show();
  findChild<QPushButton*>(QStringLiteral("ButtonStopLoad"))->show();
  options.progress = [this](size_t lines) {
    progress_->setValue(static_cast<int>(lines));
    emit LoadProgress(lines);
    QApplication::processEvents();
    return !cancelLoad_;
  };
  loading_ = true;
  SParListTable table = ReadParList(in, options);
  loading_ = false;
  progress_->hide();
  findChild<QPushButton*>(QStringLiteral("ButtonStopLoad"))->hide();
  if (table.cancelled) return;
  // A bad file changes nothing, so that OK cannot send half of it.
  if (!table.error.empty()) {
    Prompts().ShowMessage(this, path + ": " + table.error);
    return;
  }
  columns_ = std::move(table.columns);
  RefreshValues();
}

void TEditParListDialog::SendAll() {
  if (!sender_) return;
  for (size_t c = 0; c < columns_.size(); ++c) {
    const auto* d = DescriptionOfColumn(c);
    if (!d) continue;
    std::string text;
    const auto& values = columns_[c];
    text.reserve(values.size() * 12);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text += ',';
      text += FormatKeepingDigits(values[i], d->GetUnit(), d->GetDigits());
    }
    sender_(MakeVectorEdit(
        vectorId_,
        {IntItem(kEditParListDialogItemSelectAxis, static_cast<int32_t>(axisId_)),
         NestedItem(kEditParListDialogItemAxis,
                    VariableEditItems(d->GetName(),
                                      {TextItem(kEditParListDialogItemDefinition, text)}))}));
  }
}

void TEditParListDialog::done(int result) {
  // Closing during a load stops it and sends nothing: the table is half read.
  if (loading_) {
    cancelLoad_ = true;
    result = Rejected;
  }
  if (result == Accepted) SendAll();
  QDialog::done(result);
}

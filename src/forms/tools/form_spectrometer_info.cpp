/*
 * Builds a window of small magnetic resonance calculators on six tabs and keeps their linked
 * fields in step. Apart from the periodic table and isotope list, the tabs share one pattern: an
 * edit signal calls a handler, the handler gets its inputs through Read and stops if one is
 * refused, and it writes the results through ShowResult. ShowResult also maintains the note line
 * under the tabs, which is shared by the fields of every tab. The isotope list is redrawn from the
 * remembered element and the field strength, so a change of unit, field or sorting passes through
 * ShowElement again.
 */
#include "forms/tools/form_spectrometer_info.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/decimal_places.h"
#include "core/error.h"
#include "core/text_utils.h"
#include "core/units.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "forms/tools/isotope_table.h"

namespace {

// The electron constants come in pairs that must be changed together: kElectronGPerHz is the
// reciprocal of kElectronHzPerG, kElectronHzPerG2 is twice it, and kHOverBohrMagneton is the
// reciprocal of kBohrMagnetonOverH. If one of a pair is edited alone, a conversion there and back
// no longer returns the starting value.
constexpr double kElectronHzPerG = 2802495;
constexpr double kElectronGPerHz = 3.568249006688683e-7;
constexpr double kElectronHzPerG2 = 5604990;
constexpr double kHOverBohrMagneton = 7.1447730424959934e-11;  // T per Hz
constexpr double kBohrMagnetonOverH = 13996245843.67;          // Hz per T
constexpr double kNuclearMagnetonOverH = 7622593.7298905;      // Hz per T
constexpr double kInv2Pi = 0.15915494309189535;
constexpr double kPi = 3.141592653589793;
constexpr double kGaussToTesla = 1e-4;

// Colours as 0x00BBGGRR.
QColor Bgr(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
constexpr uint32_t kTableBackground = 0xE8E6C8;
// Indexed by an element's group. Entry 0 also serves any group outside 1 to 5, see
// DrawPeriodicTable.
constexpr uint32_t kGroupColours[] = {0xC0C0C0, 0xDE9BA1, 0x7581EF, 0xA1E3E9, 0xA1E3A1, 0x7DE47D};

// The periodic table, row by row; 0 an empty cell.
std::vector<int> Layout() {
  // The cells lie row after row in one flat vector, so a cell's index is row * kColumns + column.
  // CellNumber uses the same formula and has to change together with this one.
  std::vector<int> cells(TFormSpecInfo::kColumns * TFormSpecInfo::kRows, 0);
  auto set = [&cells](int row, int column, int number) {
    cells[static_cast<size_t>(row * TFormSpecInfo::kColumns + column)] = number;
  };
  set(0, 0, 1);
  set(0, 17, 2);
  // The two short rows have two elements at the left edge and six at the right. Row 1 starts at 3,
  // so 3 and 4 go to columns 0 and 1, and 5 to 10 go to columns 12 to 17. Row 2 does the same from
  // 11 to 18.
  for (int row = 1; row <= 2; ++row) {
    const int first = row == 1 ? 3 : 11;
    set(row, 0, first);
    set(row, 1, first + 1);
    for (int i = 0; i < 6; ++i) set(row, 12 + i, first + 2 + i);
  }
  // Rows 3 and 4 fill all 18 columns, with 19 to 36 and 37 to 54.
  for (int i = 0; i < 18; ++i) {
    set(3, i, 19 + i);
    set(4, i, 37 + i);
  }
  set(5, 0, 55);
  set(5, 1, 56);
  // Column 2 stays 0 in rows 5 and 6, because the fifteen elements that belong there are drawn as
  // separate rows below. Row 5 therefore jumps from 56 in column 1 to 72 in column 3.
  for (int i = 0; i < 15; ++i) set(5, 3 + i, 72 + i);
  set(6, 0, 87);
  set(6, 1, 88);
  // Places 104 to 110 in columns 3 to 9; the rest of row 6 stays empty.
  for (int i = 0; i < 7; ++i) set(6, 3 + i, 104 + i);
  // Row 7 takes 57 to 71 and row 8 takes 89 to 103, both from column 2 to column 16, so they line
  // up under the gap left in rows 5 and 6.
  for (int i = 0; i < 15; ++i) {
    set(7, 2 + i, 57 + i);
    set(8, 2 + i, 89 + i);
  }
  return cells;
}

// The table is built on the first call and kept, so drawing and clicking look at the same layout
// and cannot disagree about which element is where.
const std::vector<int>& Cells() {
  static const std::vector<int> cells = Layout();
  return cells;
}

// The calculator's ranges: a microwave or radio frequency, and an overhead
// that at most multiplies the time by eleven.
constexpr double kMinFrequency = 1;
constexpr double kMaxFrequency = 1e13;
constexpr double kMaxOverhead = 1000;

// Creates an editor with the settings shared by the calculators. A minimum and maximum both left
// at 0 stand for no limits, which is how ShowResult reads them. Callers connect their handlers
// after this returns, so setting the starting value here runs no calculation.
SSpinEdit* Spin(QWidget* parent, const char* name, const char* unit, double minimum = 0,
                double maximum = 0, double increment = 1, double value = 0) {
  auto* edit = new SSpinEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->SetValueType(vtFloat);
  edit->SetUnit(QString::fromLatin1(unit));
  if (*unit) edit->SetOtherUnits({{QString(), 1.0}});  // a bare number is in the unit shown
  edit->SetMinValue(minimum);
  edit->SetMaxValue(maximum);
  edit->SetIncrement(increment);
  // Refused text is named by the reader and brings this value back, not 0.
  edit->SetRefuseOutside(true);
  edit->SetConfirmedValue(value);
  return edit;
}

// Qt makes radio buttons with the same parent exclude each other, so the parent passed here
// decides which buttons form one choice. Two independent choices need two parents, as with the
// Sort and Field boxes of the NMR page.
QRadioButton* Radio(QWidget* parent, const char* name, const char* caption, bool checked) {
  auto* button = new QRadioButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setChecked(checked);
  return button;
}

// One "caption: editor" row.
void Row(QFormLayout* form, const char* caption, QWidget* field) {
  form->addRow(QString::fromLatin1(caption), field);
}

constexpr int kIsotopeColumnWidths[] = {42, 37, 55, 71, 59, 59};
constexpr int kHarmonicColumnWidth = 80;

// Each column as wide as its header and its texts, and at least its minimum.
void FitGridColumns(QTableWidget& grid, std::span<const int> minimums) {
  // The list of minimums may be shorter than the grid: columns past its end use its last entry.
  // HarmonicsChange relies on this and passes a single width for however many columns it has. An
  // empty list sets no minimum.
  for (int c = 0; c < grid.columnCount(); ++c) {
    grid.resizeColumnToContents(c);
    const int minimum = minimums.empty() ? 0
                        : static_cast<size_t>(c) < minimums.size()
                            ? minimums[static_cast<size_t>(c)]
                            : minimums.back();
    if (grid.columnWidth(c) < minimum) grid.setColumnWidth(c, minimum);
  }
}

// Power in dBm.
double DBm(double watts) { return 10 * std::log10(watts * 1000); }

// T2 and the Lorentzian linewidth (G) at factor g are each other's image.
double T2LinewidthImage(double g, double x) {
  // Computes 1 / (2 * pi * g * (Bohr magneton / h) * 1e-4 * x), where 1e-4 turns Hz per T into Hz
  // per G. The product of T2 and linewidth is constant for a given g, so one function serves both
  // directions. With g = 2 and T2 = 1e-6 s it gives about 0.0569 G, and 0.0569 G gives back about
  // 1e-6 s.
  return kInv2Pi / (g * kBohrMagnetonOverH * 0.0001) / x;
}

}  // namespace

// Returns 0 both for an empty cell and for a position outside the table, so callers can pass
// unchecked coordinates and need to test just one value.
int TFormSpecInfo::CellNumber(int column, int row) {
  if (column < 0 || column >= kColumns || row < 0 || row >= kRows) return 0;
  return Cells()[static_cast<size_t>(row * kColumns + column)];
}

TFormSpecInfo::TFormSpecInfo(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("FormSpecInfo"));
  setWindowTitle(QStringLiteral("Spectroscopic Data"));
  resize(460, 384);
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl"));
  // Created before the pages are built, because the handlers connected there write to this label
  // through ShowResult. It is added to the layout later, which puts it below the tabs.
  resultNote_ = new QLabel(this);
  resultNote_->setObjectName(QStringLiteral("LabelResultNote"));
  resultNote_->setWordWrap(true);
  layout->addWidget(pages_);
  const char* names[] = {"NMR", "EPR", "Misc", "Resonator", "Imaging", "Conversion"};
  std::vector<QWidget*> pages;
  for (const char* name : names) {
    auto* page = new QWidget(pages_);
    page->setObjectName(QString::fromLatin1(name));
    pages_->addTab(page, QString::fromLatin1(name));
    pages.push_back(page);
  }
  // The indices follow the order of names above. A tab inserted in that list shifts every index
  // after it, including the one given to setCurrentIndex.
  BuildNmrPage(pages[0]);
  BuildEprPage(pages[1]);
  BuildMiscPage(pages[2]);
  BuildResonatorPage(pages[3]);
  BuildImagingPage(pages[4]);
  BuildConversionPage(pages[5]);
  pages_->setCurrentIndex(1);
  layout->addWidget(resultNote_);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("ButtOk"));
  connect(ok, &QPushButton::clicked, this, &QWidget::hide);
  layout->addWidget(ok, 0, Qt::AlignRight);

  DrawPeriodicTable();
  // -1 means that no single element is chosen. The next change of field, unit or sorting then
  // lists every isotope.
  shownElement_ = -1;
  // The frequency editor was created without a starting value, and its default of 0 lies below its
  // own minimum of 1 Hz. This gives it a valid one.
  eprFrequency_->SetConfirmedValue(3.4e10);
  // Fills the harmonics row from the starting values, since no edit has done so yet. The loop
  // after it finds the editors that exist at that moment, so it has to stay behind the building of
  // all pages.
  HarmonicsChange();
  // A value left with Tab or a click is the one the results come from.
  for (SSpinEdit* edit : findChildren<SSpinEdit*>()) edit->SetTakeOnLeave();
}

// A computed value is shown as computed, never brought into the field's range
// or type: one the field would not take is shown all the same, and the note
// line says why. It is brought back when a typed one is refused.
void TFormSpecInfo::ShowResult(SSpinEdit* edit, double value) {
  // Limits of 0 and 0 mean an unlimited field. The whole-number test applies to fields that are
  // not of type vtFloat, such as the three dimensions of the duration calculator.
  const double lo = edit->MinValue(), hi = edit->MaxValue();
  const bool inside = (lo == 0 && hi == 0) || (value >= lo && value <= hi);
  const bool whole = edit->ValueType() == vtFloat || value == std::floor(value);
  if (inside && whole) {
    // The confirmed value is taken back from the field rather than from the argument, so that it
    // agrees with what the field holds after SetValue. Erasing the note removes a warning left by
    // an earlier result in the same field.
    edit->SetValue(value);
    edit->SetConfirmedValue(edit->GetValue());
    notes_.erase(edit);
  } else {
    // The result is kept as text and the confirmed value is not set here. If Dim1 comes out as
    // 2.5, the field shows 2.5 and the note says it is not a whole number; that reason takes
    // precedence even if the value is also out of range.
    const QString text = edit->FormatShown(value);
    edit->SetHeldText(text);
    const QString name =
        edit->accessibleName().isEmpty() ? edit->objectName() : edit->accessibleName();
    // Notes are keyed by field, so a new result replaces the field's old note instead of adding a
    // second one. Notes of other fields stay until their own results fit again.
    notes_[edit] =
        name + QStringLiteral(": the result ") + text +
        (whole ? QStringLiteral(" lies outside the field's range ") +
                     QString::fromStdString(RangeText(edit->FormatShown(lo).toStdString(),
                                                      edit->FormatShown(hi).toStdString())) +
                     QLatin1Char('.')
               : QStringLiteral(" is not a whole number."));
  }
  // The label is rebuilt from the whole map each time. With no notes left the joined text is empty
  // and the label clears.
  QStringList lines;
  for (const auto& [field, note] : notes_) lines << note;
  resultNote_->setText(lines.join(QLatin1Char('\n')));
}

// Handlers must use value only after this returns true. They return at once on false, which leaves
// the results from the last accepted inputs on display.
bool TFormSpecInfo::Read(SSpinEdit* edit, const char* name, double& value) {
  return ReadSpinEdit(*edit, name, value);
}

// --- NMR ------------------------------------------------------------------------

void TFormSpecInfo::BuildNmrPage(QWidget* page) {
  // The isotope grid goes below the table: beside it, it had a third of
  // its columns' width.
  auto* layout = new QVBoxLayout(page);
  auto* left = layout;
  periodicTable_ = new QLabel(page);
  periodicTable_->setObjectName(QStringLiteral("PeriodicTableImage"));
  // A QLabel has no clicked signal, so mouse presses on the picture are caught in eventFilter.
  periodicTable_->installEventFilter(this);
  left->addWidget(periodicTable_);
  if (Isotopes().size() < kFullIsotopeCount) {
    auto* note = new QLabel(page);
    note->setObjectName(QStringLiteral("LabelPartialTable"));
    note->setText(QString::asprintf("The isotope table is partial: %zu of %zu rows.",
                                    Isotopes().size(), kFullIsotopeCount));
    left->addWidget(note);
  }
  auto* controls = new QHBoxLayout;
  left->addLayout(controls);
  auto* sort = new QGroupBox(QStringLiteral("Sort"), page);
  sort->setObjectName(QStringLiteral("RadioSortNMR"));
  auto* sortLayout = new QVBoxLayout(sort);
  sortNone_ = Radio(sort, "RadioSortNone", "None", true);
  sortLarmor_ = Radio(sort, "RadioSortLarmor", "Larmor", false);
  sortLayout->addWidget(sortNone_);
  sortLayout->addWidget(sortLarmor_);
  controls->addWidget(sort);
  auto* units = new QGroupBox(QStringLiteral("Field"), page);
  units->setObjectName(QStringLiteral("RadioFldUnitsNMR"));
  auto* unitLayout = new QVBoxLayout(units);
  unitG_ = Radio(units, "RadioFieldG", "G", false);
  unitT_ = Radio(units, "RadioFieldT", "T", true);
  unitLayout->addWidget(unitG_);
  unitLayout->addWidget(unitT_);
  controls->addWidget(units);
  // The field starts in tesla, matching the checked T button. RadioFldUnitsNMRClick later changes
  // the unit and the step but sets no new limits, so it leaves the numbers 0 to 10000000 given
  // here alone.
  fieldEdit_ = Spin(page, "FieldEdit", "T", 0, 10000000, 0.0001, 0.35);
  controls->addWidget(fieldEdit_);
  auto* showAll = new QPushButton(QStringLiteral("Show All"), page);
  showAll->setObjectName(QStringLiteral("ButtonShowAllNMR"));
  controls->addWidget(showAll);

  isotopeGrid_ = new QTableWidget(page);
  isotopeGrid_->setObjectName(QStringLiteral("IsotopeGrid"));
  isotopeGrid_->setColumnCount(6);
  isotopeGrid_->setHorizontalHeaderLabels(
      {QStringLiteral("Isotope"), QStringLiteral("Spin"), QStringLiteral("gn"),
       QStringLiteral("Larmor Freq"), QStringLiteral("Nat. abund."), QStringLiteral("Quad. mom.")});
  FitGridColumns(*isotopeGrid_, kIsotopeColumnWidths);
  isotopeGrid_->verticalHeader()->setDefaultSectionSize(20);
  isotopeGrid_->verticalHeader()->hide();
  isotopeGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  isotopeGrid_->setToolTip(QStringLiteral("Click on a cell to copy it's content to the clipboard"));
  layout->addWidget(isotopeGrid_);

  connect(isotopeGrid_, &QTableWidget::cellClicked, this,
          [this](int row, int column) { IsotopeGridClick(row, column); });
  connect(showAll, &QPushButton::clicked, this, [this] { ButtonShowAllNMRClick(); });
  connect(fieldEdit_, &SSpinEdit::OnValueModified, this, [this] { FieldEditChange(); });
  connect(sortNone_, &QRadioButton::clicked, this, [this] { FieldEditChange(); });
  connect(sortLarmor_, &QRadioButton::clicked, this, [this] { FieldEditChange(); });
  // The clicked signal comes from the user's action and not from setChecked, so the setChecked
  // calls inside RadioFldUnitsNMRClick do not start the handler again.
  connect(unitG_, &QRadioButton::clicked, this, [this] { RadioFldUnitsNMRClick(false); });
  connect(unitT_, &QRadioButton::clicked, this, [this] { RadioFldUnitsNMRClick(true); });
}

QFont TFormSpecInfo::SymbolFont(const QFont& bold) {
  // The widest symbol fits inside a cell's border, whatever the desktop font.
  QFont font = bold;
  // pixelSize is -1 for a font defined in points, so QFontInfo supplies the size actually used.
  // The loop then shrinks the font one pixel at a time until the tallest and widest symbols fit.
  // It gives up at 7 pixels and returns that size even if a symbol is still too wide, in which
  // case drawing clips it.
  for (int size = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize(); size > 6;
       --size) {
    font.setPixelSize(size);
    const QFontMetrics metrics(font);
    bool fits = metrics.height() <= kCell - 4;
    for (const SElementInfo& element : Elements())
      fits = fits && metrics.horizontalAdvance(QString::fromLatin1(element.Symbol)) <= kCell - 4;
    if (fits) break;
  }
  return font;
}

void TFormSpecInfo::DrawPeriodicTable() {
  // drawRect paints its lower line at y + height, one pixel beyond the cell. The extra pixel row
  // keeps that line for the bottom row of cells.
  QPixmap image(kColumns * kCell, kRows * kCell + 1);
  image.fill(Bgr(kTableBackground));
  QPainter painter(&image);
  QFont bold = painter.font();
  bold.setBold(true);
  painter.setFont(bold);
  painter.setPen(Qt::black);
  painter.drawText(100, 25, QStringLiteral("Periodic Table of Elements"));
  const QFont symbolFont = SymbolFont(bold);
  for (int row = 0; row < kRows; ++row)
    for (int column = 0; column < kColumns; ++column) {
      // Cells without an element are skipped, so the table's background and the title drawn over
      // it stay visible there.
      const SElementInfo* element = ElementOf(CellNumber(column, row));
      if (!element) continue;
      const int x = column * kCell, y = row * kCell;
      const int group = element->Group >= 1 && element->Group <= 5 ? element->Group : 0;
      painter.setPen(Qt::black);
      painter.setBrush(Bgr(kGroupColours[group]));
      painter.drawRect(x, y, kCell, kCell);
      // The clip rectangle and the symbol font apply to one cell. Without the matching restore the
      // clip would still be active for the next cell and hide its frame.
      painter.save();
      painter.setFont(symbolFont);
      const QRect inside(x + 2, y + 2, kCell - 4, kCell - 4);
      painter.setClipRect(inside);
      painter.drawText(inside, Qt::AlignCenter, QString::fromLatin1(element->Symbol));
      painter.restore();
    }
  // Painting has to end before the pixmap is handed to the label, since a pixmap must not be
  // copied while a painter is active on it.
  painter.end();
  periodicTable_->setPixmap(image);
  // With the label exactly as large as the picture, a mouse position in the label is also a pixel
  // position in the picture. PeriodicTableClick divides by kCell on that assumption.
  periodicTable_->setFixedSize(image.size());
}

bool TFormSpecInfo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == periodicTable_ && event->type() == QEvent::MouseButtonPress) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint p = mouse->position().toPoint();
    PeriodicTableClick(p.x(), p.y());
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TFormSpecInfo::PeriodicTableClick(int x, int y) {
  // Integer division rounds toward zero, so a slightly negative coordinate would land in column or
  // row 0. It is mapped to -1 instead, which CellNumber answers with 0.
  const int column = x >= 0 ? x / kCell : -1;
  const int row = y >= 0 ? y / kCell : -1;
  const int number = CellNumber(column, row);
  // ShowElement takes an index into Elements(), not an atomic number. Subtracting 1 requires that
  // list to be in order of atomic number without gaps. A click on an empty cell passes -1 and
  // brings back the full list.
  ShowElement(number > 0 ? number - 1 : -1);
}

double TFormSpecInfo::NmrField() const {
  // Returns the field in tesla. The text now in the editor counts if it can be parsed; otherwise
  // the last confirmed value is used, so a half-typed number does no harm. The conversion follows
  // the G button, so that button and the editor's unit must agree when this is called: 3500 with G
  // checked gives 0.35.
  double b = fieldEdit_->ConfirmedValue();
  try {
    b = static_cast<double>(
        ParseValueWithUnit(fieldEdit_->text().toStdString(), fieldEdit_->Unit().toStdString()));
  } catch (const SConvertError&) {}
  return unitG_->isChecked() ? b * kGaussToTesla : b;
}

void TFormSpecInfo::FillIsotopeRow(int row, size_t index, double field) {
  const SIsotopeInfo& iso = Isotopes()[index];
  const SElementInfo* element = ElementOf(iso.Number);
  // The frequency is |gn| * B * (nuclear magneton / h), scaled to MHz. A gn of 5.5857 at 0.35 T
  // gives about 14.902 MHz. The absolute value is needed because gn is negative for some nuclei.
  const double larmor = std::fabs(iso.Gn * field * kNuclearMagnetonOverH) * 1e-6;
  // The texts are in the order of the grid's six headers. The last one shows a dash for spins
  // below 1, since such nuclei have no quadrupole moment.
  const QString cells[] = {QString::asprintf("%d %s", iso.Mass, element ? element->Symbol : "?"),
                           QString::asprintf(" %3.1f", static_cast<double>(iso.Spin)),
                           QString::asprintf("%8.6f", static_cast<double>(iso.Gn)),
                           QString::asprintf("%6.3f MHz", larmor),
                           QString::asprintf("%8.4g %%", static_cast<double>(iso.Abundance)),
                           iso.Spin >= 1
                               ? QString::asprintf("%8.4g", static_cast<double>(iso.Quadrupole))
                               : QStringLiteral("      -      ")};
  for (int column = 0; column < 6; ++column)
    isotopeGrid_->setItem(row, column, new QTableWidgetItem(cells[column]));
}

void TFormSpecInfo::ShowElement(int index) {
  // Any index outside the element list, -1 included, means the complete isotope list. That lets
  // the refresh handlers pass shownElement_ on without testing it.
  if (index < 0 || index >= static_cast<int>(Elements().size())) {
    ButtonShowAllNMRClick();
    return;
  }
  const SElementInfo& element = Elements()[static_cast<size_t>(index)];
  setWindowTitle(QString::asprintf("Spectroscopic Data [%d: %s]", element.Number, element.Name));
  const double field = NmrField();
  std::vector<size_t> rows;
  for (size_t i = 0; i < Isotopes().size(); ++i)
    if (Isotopes()[i].Number == element.Number) rows.push_back(i);
  isotopeGrid_->clearContents();
  // An element without isotopes in the table gets one row of blank cells, so the grid does not
  // keep the previous element's rows.
  if (rows.empty()) {
    isotopeGrid_->setRowCount(1);
    for (int column = 0; column < 6; ++column)
      isotopeGrid_->setItem(0, column, new QTableWidgetItem(QString()));
  } else {
    isotopeGrid_->setRowCount(static_cast<int>(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) FillIsotopeRow(static_cast<int>(r), rows[r], field);
  }
  FitGridColumns(*isotopeGrid_, kIsotopeColumnWidths);
  // Remembered so that FieldEditChange and the unit buttons can redraw the same element with the
  // new field.
  shownElement_ = index;
}

void TFormSpecInfo::ButtonShowAllNMRClick() {
  // Row numbers are sorted, not the shared isotope table itself, which keeps its order for the
  // unsorted view and for ShowElement.
  std::vector<size_t> order(Isotopes().size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The field is a common factor of the frequencies, so ordering by |gn| gives the same order as
  // by Larmor frequency, lowest first, without computing them. The stable sort leaves isotopes
  // with equal |gn| in table order. ShowElement does not sort: the choice affects the full list.
  if (sortLarmor_->isChecked())
    std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) {
      return std::fabs(Isotopes()[a].Gn) < std::fabs(Isotopes()[b].Gn);
    });
  const double field = NmrField();
  isotopeGrid_->clearContents();
  isotopeGrid_->setRowCount(static_cast<int>(order.size()));
  for (size_t r = 0; r < order.size(); ++r) FillIsotopeRow(static_cast<int>(r), order[r], field);
  FitGridColumns(*isotopeGrid_, kIsotopeColumnWidths);
  setWindowTitle(QStringLiteral("Spectroscopic Data"));
  shownElement_ = -1;
}

void TFormSpecInfo::FieldEditChange() {
  double value = 0;
  // A refused field leaves the grid as it was, with the frequencies of the last accepted value.
  if (!Read(fieldEdit_, "Field", value)) return;
  ShowElement(shownElement_);
}

void TFormSpecInfo::RadioFldUnitsNMRClick(bool tesla) {
  // The old unit is taken from the editor, because the radio buttons have already switched when
  // the click arrives. Clicking the button that was already active changes nothing.
  const bool wasTesla = fieldEdit_->Unit() == QStringLiteral("T");
  if (tesla == wasTesla) return;
  // Repeats the parsing of NmrField instead of calling it: NmrField would choose the conversion
  // from the G button, which now shows the new unit while the number is still in the old one.
  double raw = fieldEdit_->ConfirmedValue();
  try {
    raw = static_cast<double>(
        ParseValueWithUnit(fieldEdit_->text().toStdString(), fieldEdit_->Unit().toStdString()));
  } catch (const SConvertError&) {}
  // Goes through tesla in both directions. From T to G, 0.35 stays 0.35 here and is divided by
  // 1e-4 below, giving 3500; from G to T, 3500 becomes 0.35.
  const double value = wasTesla ? raw : raw * kGaussToTesla;
  // Unit and step change before the result is shown, so that the number is displayed with its new
  // unit. The steps are equal in size, as 0.0001 T is 1 G.
  fieldEdit_->SetUnit(tesla ? QStringLiteral("T") : QStringLiteral("G"));
  fieldEdit_->SetIncrement(tesla ? 0.0001 : 1);
  ShowResult(fieldEdit_, tesla ? value : value / kGaussToTesla);
  // The buttons are set here too, so that the method also works when called without a click. This
  // must happen before ShowElement, which reads them through NmrField.
  unitT_->setChecked(tesla);
  unitG_->setChecked(!tesla);
  ShowElement(shownElement_);
}

void TFormSpecInfo::IsotopeGridClick(int row, int column) {
  const QTableWidgetItem* item = isotopeGrid_->item(row, column);
  if (item && QApplication::clipboard()) QApplication::clipboard()->setText(item->text());
}

// --- EPR ------------------------------------------------------------------------

void TFormSpecInfo::BuildEprPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* fld = new QGroupBox(QStringLiteral("Field <-> g-factor"), page);
  layout->addWidget(fld);
  auto* form = new QFormLayout(fld);
  // A frequency of 0 or less has no g-factor.
  eprFrequency_ = Spin(fld, "EditEPRfrequency", "Hz", kMinFrequency, kMaxFrequency, 1000000);
  Row(form, "MW Frequency", eprFrequency_);
  // The offset is the real field minus the indicated one. ButtonFld2gClick therefore adds it to a
  // given field and subtracts it from a computed one.
  eprOffset_ = Spin(fld, "EditEPRFieldOffset", "T", -100, 100, 0.0001);
  eprOffset_->setToolTip(QStringLiteral("'Real field' - 'Field indicated'"));
  Row(form, "Field Offset", eprOffset_);
  auto* radios = new QHBoxLayout;
  eprG_ = Radio(fld, "RadioButtonEPRgfactor", "g-factor", false);
  eprField_ = Radio(fld, "RadioButtonEPRField", "Magnetic Field", true);
  radios->addWidget(eprG_);
  radios->addWidget(eprField_);
  auto* unit = new QLabel(QStringLiteral("G/T"), fld);
  unit->setEnabled(false);
  radios->addWidget(unit);
  form->addRow(radios);
  eprOperand_ = new QPlainTextEdit(QStringLiteral("1.213238 T, 1.20859 T"), fld);
  eprOperand_->setObjectName(QStringLiteral("MemoEPROperand1"));
  eprResult_ = new QPlainTextEdit(fld);
  eprResult_->setObjectName(QStringLiteral("MemoEPRResult1"));
  eprResult_->setReadOnly(true);
  form->addRow(eprOperand_);
  form->addRow(eprResult_);
  auto* refresh = new QPushButton(QStringLiteral("Refresh"), fld);
  refresh->setObjectName(QStringLiteral("ButtonFld2g"));
  form->addRow(refresh);
  // The operand list and the choice between g-factor and field are read when the calculation runs,
  // which is on this button or on an edit of the frequency or offset.
  connect(refresh, &QPushButton::clicked, this, [this] { ButtonFld2gClick(); });
  connect(eprFrequency_, &SSpinEdit::OnValueModified, this, [this] { ButtonFld2gClick(); });
  connect(eprOffset_, &SSpinEdit::OnValueModified, this, [this] { ButtonFld2gClick(); });

  auto* dur = new QGroupBox(QStringLiteral("Duration of experiment"), page);
  layout->addWidget(dur);
  auto* grid = new QGridLayout(dur);
  // The button held down names the quantity to be computed. Exclusivity ensures that there is at
  // most one unknown.
  durationGroup_ = new QButtonGroup(this);
  durationGroup_->setExclusive(true);
  // A dimension counts points of an axis: a whole number an axis holds.
  dim1_ = Spin(dur, "EditDim1", "", 1, SAxis::kMaxPoints, 1, 1);
  dim2_ = Spin(dur, "EditDim2", "", 1, SAxis::kMaxPoints, 1, 1);
  dim3_ = Spin(dur, "EditDim3", "", 1, SAxis::kMaxPoints, 1, 1);
  for (SSpinEdit* dim : {dim1_, dim2_, dim3_}) dim->SetValueType(vtInt);
  shots_ = Spin(dur, "EditShots", "", 1, 1000000, 1, 1);
  repTime_ = Spin(dur, "EditRepTime", "s", 1e-6, 1000, 0.001, 0.001);
  overhead_ = Spin(dur, "EditOverhead", "%", 0, kMaxOverhead, 1, 0);
  overhead_->SetAbsolutePrecision(false);  // "1000 %", never "1 k%"
  duration_ = Spin(dur, "EditDuration", "s", 0, 0, 1, 0.001);
  // The order here fixes the button ids, and DurationChange indexes its own array by the same ids:
  // 0 to 4 for the factors, 5 for the overhead and 6 for the duration. Both lists have to be
  // changed together.
  const std::pair<const char*, SSpinEdit*> editors[] = {
      {"Dim1", dim1_},        {"Dim2", dim2_},         {"Dim3", dim3_},        {"Shots", shots_},
      {"Rep.Time", repTime_}, {"Overhead", overhead_}, {"Duration", duration_}};
  int row = 0;
  for (const auto& [caption, edit] : editors) {
    // Overhead gets a plain label because it is an input in each mode. Its row number is still
    // used up, so id 5 has no button and Duration keeps id 6.
    if (std::string(caption) == "Overhead") {
      grid->addWidget(new QLabel(QStringLiteral("Overhead"), dur), row, 0);
    } else {
      auto* button = new QToolButton(dur);
      button->setText(QString::fromLatin1(caption));
      button->setObjectName(QStringLiteral("Button") + QString::fromLatin1(caption));
      button->setCheckable(true);
      durationGroup_->addButton(button, row);
      grid->addWidget(button, row, 0);
    }
    grid->addWidget(edit, row, 1);
    // ShowResult uses this name in its notes and would otherwise fall back to the object name.
    edit->setAccessibleName(QString::fromLatin1(caption));
    connect(edit, &SSpinEdit::OnValueModified, this, [this] { DurationChange(); });
    ++row;
  }
  // The window starts by computing the duration from the other fields.
  durationGroup_->button(6)->setChecked(true);
  expDuration_ = new QPlainTextEdit(dur);
  expDuration_->setObjectName(QStringLiteral("EditExpDuration"));
  expDuration_->setReadOnly(true);
  expDuration_->setMaximumHeight(28);
  grid->addWidget(expDuration_, row++, 1);
  sweepWidth_ = Spin(dur, "EditSweepWidth", "T", 0.0001, 100, 0.001, 0.01);
  sweepRate_ = Spin(dur, "EditSweepRate", "T/s", 1e-6, 10, 0.0001, 0.0001);
  sweepButton_ = new QToolButton(dur);
  sweepButton_->setText(QStringLiteral("Sweep"));
  sweepButton_->setObjectName(QStringLiteral("ButtonSweep"));
  sweepButton_->setCheckable(true);
  sweepButton_->setChecked(true);
  rateButton_ = new QToolButton(dur);
  rateButton_->setText(QStringLiteral("Rate"));
  rateButton_->setObjectName(QStringLiteral("ButtonRate"));
  rateButton_->setCheckable(true);
  // The group is exclusive by default, so either the width or the rate is the computed one. Sweep
  // held down means the width follows from the rate, and Rate means the opposite.
  auto* sweepGroup = new QButtonGroup(this);
  sweepGroup->addButton(sweepButton_);
  sweepGroup->addButton(rateButton_);
  grid->addWidget(sweepButton_, row, 0);
  grid->addWidget(sweepWidth_, row++, 1);
  grid->addWidget(rateButton_, row, 0);
  grid->addWidget(sweepRate_, row++, 1);
  sweepWidth_->setAccessibleName(QStringLiteral("Sweep"));
  sweepRate_->setAccessibleName(QStringLiteral("Rate"));
  // What the lab typed is read (and refused with its reason) before the
  // field the mode computes is shown.
  connect(sweepWidth_, &SSpinEdit::OnValueModified, this, [this] {
    double v = 0;
    if (Read(sweepWidth_, "Sweep", v)) SweepChange();
  });
  connect(sweepRate_, &SSpinEdit::OnValueModified, this, [this] {
    double v = 0;
    if (Read(sweepRate_, "Rate", v)) SweepChange();
  });
}

// Uses the resonance condition h * nu = g * (Bohr magneton) * B on each entry of the
// comma-separated list. At 3.4e10 Hz and no offset, 1.213238 T gives g of about 2.00226 and
// 1.20859 T about 2.00996. The results are joined in the order of the input.
void TFormSpecInfo::ButtonFld2gClick() {
  double nu = 0, offset = 0;
  if (!Read(eprFrequency_, "MW Frequency", nu) || !Read(eprOffset_, "Field Offset", offset)) return;
  const bool fieldGiven = eprField_->isChecked();
  std::vector<std::string> results;
  for (std::string piece : SplitList(eprOperand_->toPlainText().toStdString(), ",")) {
    // Strips leading white space, line breaks included, so the list may run over several lines.
    // For a blank piece the search returns npos and the whole piece is erased.
    piece.erase(0, piece.find_first_not_of(" \t\r\n"));
    if (fieldGiven) {
      const double b = static_cast<double>(ParseValueWithUnitOr(piece, "T", 1.0));
      results.push_back(FormatWithPrefix(nu * kHOverBohrMagneton / (b + offset), "", 1, -3, true));
    } else {
      const double g = static_cast<double>(ParseValueWithUnitOr(piece, "", 1.0));
      // The offset is subtracted after the division because the result is the field as the
      // instrument indicates it, not the real one.
      results.push_back(FormatWithPrefix(nu * kHOverBohrMagneton / g - offset, "T", 1, -3, true));
    }
  }
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) text += (i ? ", " : "") + results[i];
  eprResult_->setPlainText(QString::fromStdString(text));
}

namespace {

// " 1 h  2 min  5.5 s": the seconds with every decimal the duration has, so
// that the two agree ("Duration 2.5 s" beside " 0 h  0 min 2.5 s").
std::string HoursMinutesSeconds(double total) {
  // The clamp keeps the conversion to whole hours within range and turns a negative duration into
  // zero. For 7384.25 s the steps below give 2 h, then 184.25 s left with 3 full minutes, then
  // 4.25 s.
  total = std::clamp(total, 0.0, 2e9);
  const auto hours = static_cast<long long>(total / 3600);
  const auto minutes = static_cast<long long>(std::fmod(total, 3600) / 60);
  char seconds[64];
  // to_chars writes no terminating zero, so the text is taken from the buffer start up to r.ptr.
  const auto r = std::to_chars(seconds, seconds + sizeof seconds, std::fmod(total, 60),
                               std::chars_format::fixed, DecimalPlaces(total));
  char text[128];
  std::snprintf(text, sizeof text, "%2lld h %2lld min %2s s", hours, minutes,
                std::string(seconds, r.ptr).c_str());
  return text;
}

}  // namespace

// Solves duration = Dim1 * Dim2 * Dim3 * shots * repetition time * (1 + overhead / 100) for the
// quantity whose button is down, then updates the sweep calculator from the resulting duration.
void TFormSpecInfo::DurationChange() {
  struct Field {
    SSpinEdit* edit;
    const char* name;
    double value;
  };
  Field f[] = {{dim1_, "Dim1", 0},        {dim2_, "Dim2", 0},        {dim3_, "Dim3", 0},
               {shots_, "Shots", 0},      {repTime_, "Rep.Time", 0}, {overhead_, "Overhead", 0},
               {duration_, "Duration", 0}};
  // checkedId is -1 when no button is down; this case is treated like Duration, and the duration
  // is computed.
  const int down = durationGroup_->checkedId();
  const bool durationGiven = down >= 0 && down <= 4;
  // A field the window computes is no input: it is not read.
  for (int i = 0; i < 7; ++i) {
    const bool computed = i == (durationGiven ? down : 6);
    if (!computed && !Read(f[i].edit, f[i].name, f[i].value)) return;
  }
  // The overhead is a percentage added to the time: 20 % gives a factor of 1.2.
  const double k = 1 + f[5].value * 0.01;
  if (durationGiven) {
    // Divides the given duration by the product of the other factors. With Dim1 = 100, Dim2 = Dim3
    // = 1, 0.001 s repetition time, no overhead and 2 s duration, the product is 0.1 and Shots
    // becomes 20.
    double others = k;
    for (int i = 0; i <= 4; ++i)
      if (i != down) others *= f[i].value;
    // A zero product or an overflowing quotient stops the calculation before any field is changed.
    if (others == 0 || !std::isfinite(f[6].value / others)) return;
    f[down].value = f[6].value / others;
    ShowResult(f[down].edit, f[down].value);
  }
  // In both modes the total is formed again from the factors. The one just computed enters with
  // its full value, even if its field could not accept it, so the duration comes back apart from
  // rounding.
  const double total = k * f[0].value * f[1].value * f[2].value * f[3].value * f[4].value;
  if (std::isfinite(total)) {
    ShowResult(duration_, total);
    expDuration_->setPlainText(QString::fromStdString(HoursMinutesSeconds(total)));
    // From the duration computed, not from its shown digits.
    SweepFrom(total);
  }
}

// Used when the sweep width or rate is edited. It takes the duration from its field, while
// DurationChange passes its unrounded total to SweepFrom directly.
void TFormSpecInfo::SweepChange() {
  double duration = 0;
  if (Read(duration_, "Duration", duration)) SweepFrom(duration);
}

void TFormSpecInfo::SweepFrom(double duration) {
  double width = 0, rate = 0;
  if (sweepButton_->isChecked()) {
    if (!Read(sweepRate_, "Rate", rate)) return;
    const double w = duration * rate;
    if (std::isfinite(w)) ShowResult(sweepWidth_, w);
  } else if (duration != 0) {
    if (!Read(sweepWidth_, "Sweep", width)) return;
    const double r = width / duration;
    if (std::isfinite(r)) ShowResult(sweepRate_, r);
  }
}

// --- Misc, resonator, imaging -------------------------------------------------------

void TFormSpecInfo::BuildMiscPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* box = new QGroupBox(QStringLiteral("Down Harmonics"), page);
  layout->addWidget(box);
  auto* form = new QFormLayout(box);
  harmFreq_ = Spin(box, "EditHarmFreq", "Hz", 0, 0, 1000000, 9.5e9);
  harmNumber_ = Spin(box, "EditHarmNumber", "", 5, 20, 1, 5);
  Row(form, "Frequency", harmFreq_);
  Row(form, "Number", harmNumber_);
  harmGrid_ = new QTableWidget(1, 4, box);
  harmGrid_->setObjectName(QStringLiteral("GridHarmFreq"));
  harmGrid_->horizontalHeader()->hide();
  harmGrid_->verticalHeader()->hide();
  harmGrid_->horizontalHeader()->setDefaultSectionSize(kHarmonicColumnWidth);
  form->addRow(harmGrid_);
  layout->addStretch();
  connect(harmFreq_, &SSpinEdit::OnValueModified, this, [this] { HarmonicsChange(); });
  connect(harmNumber_, &SSpinEdit::OnValueModified, this, [this] { HarmonicsChange(); });
}

void TFormSpecInfo::HarmonicsChange() {
  double f = 0, n = 0;
  if (!Read(harmFreq_, "Frequency", f) || !Read(harmNumber_, "Number", n)) return;
  // The first harmonic listed is the frequency divided by 2, so there is one column fewer than the
  // number entered. With 5 and 9.5 GHz the four columns run from 4.75 GHz down to 1.9 GHz. The
  // minimum of 5 in the editor keeps the column count positive.
  const int columns = static_cast<int>(n) - 1;
  harmGrid_->setColumnCount(columns);
  for (int i = 0; i < columns; ++i)
    harmGrid_->setItem(
        0, i,
        new QTableWidgetItem(QString::asprintf(
            "%d: %s", i + 2, FormatWithPrefix(f / (i + 2), "Hz", 1, 2, true).c_str())));
  const int minimum[] = {kHarmonicColumnWidth};
  FitGridColumns(*harmGrid_, minimum);
}

void TFormSpecInfo::BuildResonatorPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* eff = new QGroupBox(QStringLiteral("Resonator efficiency"), page);
  layout->addWidget(eff);
  auto* form = new QFormLayout(eff);
  resPower_ = Spin(eff, "ResEf_EditPower", "W", 0, 0, 1, 1);
  resPulse_ = Spin(eff, "ResEf_EditPulse", "s", 1e-12, 1, 1e-9, 16e-9);
  resQ_ = Spin(eff, "ResEf_EditQ", "", 1, 10000, 10, 100);
  resEff_ = Spin(eff, "ResEf_Efficiency", "G/sqrt(W*Q)");
  resEff_->setReadOnly(true);
  Row(form, "Power", resPower_);
  Row(form, "Pi pulse", resPulse_);
  Row(form, "Q", resQ_);
  Row(form, "Efficiency", resEff_);
  for (SSpinEdit* e : {resPower_, resPulse_, resQ_})
    connect(e, &SSpinEdit::OnValueModified, this, [this] { ResonatorEfficiencyChange(); });

  auto* q = new QGroupBox(QStringLiteral("Resonator quality factor"), page);
  layout->addWidget(q);
  form = new QFormLayout(q);
  resOC_ = Spin(q, "ResQ_OC", "dB", 1, 1e6, 1, 10);
  resOC_->setToolTip(QStringLiteral("Coupling at the resonance frequency"));
  resQcc_ = Spin(q, "ResQ_Qcc", "", 1, 10000, 10, 100);
  resQoc_ = Spin(q, "ResQ_Qoc", "");
  resQoc_->setReadOnly(true);
  resBeta_ = Spin(q, "ResQ_beta", "");
  resBeta_->setReadOnly(true);
  resBeta_->setToolTip(QStringLiteral("Coupling coefficient"));
  Row(form, "Coupling", resOC_);
  Row(form, "Critically coupled Q", resQcc_);
  Row(form, "Qoc", resQoc_);
  Row(form, "beta", resBeta_);
  for (SSpinEdit* e : {resOC_, resQcc_})
    connect(e, &SSpinEdit::OnValueModified, this, [this] { ResonatorQChange(); });
  layout->addStretch();
}

void TFormSpecInfo::ResonatorEfficiencyChange() {
  double p = 0, tp = 0, q = 0;
  if (!Read(resPower_, "Power", p) || !Read(resPulse_, "Pi pulse", tp) || !Read(resQ_, "Q", q))
    return;
  // A pi pulse is half a turn, so the microwave field is 0.5 / (pulse length * Hz per G), here
  // divided by sqrt(power * Q). With 1 W, 16 ns and Q = 100 that is about 1.115 G/sqrt(W*Q). A
  // power of zero or below gives no finite number and leaves the old result.
  const double e = 0.5 / (std::sqrt(p * q) * tp * kElectronHzPerG);
  if (std::isfinite(e)) ShowResult(resEff_, e);
}

void TFormSpecInfo::ResonatorQChange() {
  double c = 0, qcc = 0;
  if (!Read(resOC_, "Coupling", c) || !Read(resQcc_, "Critically coupled Q", qcc)) return;
  // Turns decibels into an amplitude ratio, hence 0.05 and not 0.1. The coupling field starts at 1
  // dB, which keeps the ratio above 1 and the denominator 1 - a away from zero. With 10 dB and a
  // critically coupled Q of 100, a is about 3.162 and Qoc about 68.4.
  const double a = std::pow(10.0, c * 0.05);
  const double beta = (a + 1) / (1 - a);
  const double qoc = 2 * qcc / (1 - beta);
  // The two results are shown together or not at all, so they belong to the same inputs.
  if (std::isfinite(beta) && std::isfinite(qoc)) {
    ShowResult(resBeta_, beta);
    ShowResult(resQoc_, qoc);
  }
}

void TFormSpecInfo::BuildImagingPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* fbp = new QGroupBox(QStringLiteral("4D FBP"), page);
  layout->addWidget(fbp);
  auto* form = new QFormLayout(fbp);
  fbpFov_ = Spin(fbp, "Imag4DFBP_EditFOV", "m", 0, 0, 0.001, 0.01);
  fbpSpectralFov_ = Spin(fbp, "Imag4DFBP_EditSpectralFOV", "G", 0, 0, 1, 1);
  fbpAngleN_ = Spin(fbp, "Imag4DFBP_EditAngleN", "", 1, 100, 1, 1);
  fbpAngleMax_ = Spin(fbp, "Imag4DFBP_EditAngleMax", "", 1, 100, 1, 14);
  fbpGrad_ = Spin(fbp, "Imag4DFBP_EditGrad", "G/cm");
  fbpSweep_ = Spin(fbp, "Imag4DFBP_EditSweep", "G");
  Row(form, "Spatial FOV", fbpFov_);
  Row(form, "Spectral FOV", fbpSpectralFov_);
  auto* angles = new QHBoxLayout;
  angles->addWidget(fbpAngleN_);
  angles->addWidget(new QLabel(QStringLiteral("of"), fbp));
  angles->addWidget(fbpAngleMax_);
  form->addRow(QStringLiteral("Spectral/Spatial angle"), angles);
  Row(form, "Gradient", fbpGrad_);
  Row(form, "Sweep", fbpSweep_);
  for (SSpinEdit* e : {fbpFov_, fbpSpectralFov_, fbpAngleN_, fbpAngleMax_})
    connect(e, &SSpinEdit::OnValueModified, this, [this] { FBPChange(); });

  auto* spi = new QGroupBox(QStringLiteral("SPI"), page);
  layout->addWidget(spi);
  form = new QFormLayout(spi);
  spiFov_ = Spin(spi, "ImagSPI_EditFOV", "m", 0, 0, 0.001, 0.01);
  spiSteps_ = Spin(spi, "ImagSPI_EditSteps", "", 0, 0, 1, 31);
  spiDelay_ = Spin(spi, "ImagSPI_EditDelay", "s", 0, 0, 1e-9, 1e-6);
  spiGrad_ = Spin(spi, "ImagSPI_EditGrad", "G/cm", 0, 0, 1, 10);
  Row(form, "Spatial FOV", spiFov_);
  Row(form, "Steps", spiSteps_);
  Row(form, "Delay", spiDelay_);
  Row(form, "Maximum Gradient", spiGrad_);
  for (SSpinEdit* e : {spiFov_, spiSteps_, spiGrad_})
    connect(e, &SSpinEdit::OnValueModified, this, [this] { SPIChange(false); });
  // The delay has its own connection because an edit of it must move the gradient, while an edit
  // of the other three moves the delay.
  connect(spiDelay_, &SSpinEdit::OnValueModified, this, [this] { SPIChange(true); });
}

// Solves steps = delay * gradient * kElectronHzPerG2 * FOV for the gradient or the delay. The
// factor 100 turns the FOV from metres into centimetres, to match G/cm. With 31 steps, 0.01 m and
// 1e-6 s the gradient is about 5.53 G/cm; with 10 G/cm the delay is about 0.553 microseconds.
void TFormSpecInfo::SPIChange(bool delayChanged) {
  double fov = 0, steps = 0, delay = 0, grad = 0;
  if (!Read(spiFov_, "Spatial FOV", fov) || !Read(spiSteps_, "Steps", steps) ||
      !Read(spiDelay_, "Delay", delay) || !Read(spiGrad_, "Maximum Gradient", grad))
    return;
  if (delayChanged) {
    const double g = steps / (delay * kElectronHzPerG2 * fov * 100);
    if (std::isfinite(g)) ShowResult(spiGrad_, g);
  } else {
    const double d = steps / (grad * kElectronHzPerG2 * fov * 100);
    if (std::isfinite(d)) ShowResult(spiDelay_, d);
  }
}

void TFormSpecInfo::FBPChange() {
  double fov = 0, spectral = 0, n = 0, m = 0;
  if (!Read(fbpFov_, "Spatial FOV", fov) || !Read(fbpSpectralFov_, "Spectral FOV", spectral) ||
      !Read(fbpAngleN_, "Spectral/Spatial angle", n) ||
      !Read(fbpAngleMax_, "Spectral/Spatial angle", m))
    return;
  // Divides half a turn into m equal slices and takes the middle of slice n, counting down from
  // +90 degrees. The half step keeps angles for n from 1 to m off exactly 90 degrees, where the
  // tangent has no finite value. Number 1 of 14 is about 83.6 degrees.
  const double angle = (0.5 - (n - 0.5) / m) * kPi;
  // The factor 0.01 turns G/m into G/cm. At that angle, with 1 G and 0.01 m, the gradient is about
  // 8.875 G/cm and the sweep below about 12.63 G.
  const double grad = spectral * std::tan(angle) / fov * 0.01;
  const double sweep = std::sqrt(2.0) * spectral / std::cos(angle);
  if (std::isfinite(grad)) ShowResult(fbpGrad_, grad);
  if (std::isfinite(sweep)) ShowResult(fbpSweep_, sweep);
}

// --- Conversion ------------------------------------------------------------------

void TFormSpecInfo::BuildConversionPage(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* vp = new QGroupBox(QStringLiteral("Voltage to power conversion"), page);
  layout->addWidget(vp);
  auto* form = new QFormLayout(vp);
  // The three starting values describe the same signal: 1 Vrms into 50 ohms is 0.02 W or 13.0103
  // dBm. They are set independently, so a change of one needs the others worked out again.
  voltage_ = Spin(vp, "VtoP_VoltageEdit", "V", 0, 0, 0.1, 1);
  powerW_ = Spin(vp, "VtoP_PowerWEdit", "W", 0, 0, 0.001, 0.02);
  powerDBm_ = Spin(vp, "VtoP_PowerdBmEdit", "dBm", 0, 0, 1, 13.0103);
  Row(form, "Voltage", voltage_);
  Row(form, "Power, Watts", powerW_);
  Row(form, "Power, dBm", powerDBm_);
  auto* radios = new QHBoxLayout;
  vpp_ = Radio(vp, "VtoP_PPCheck", "Vp-p", false);
  vrms_ = Radio(vp, "VtoP_RMSCheck", "Vrms", true);
  radios->addWidget(vpp_);
  radios->addWidget(vrms_);
  form->addRow(radios);
  connect(voltage_, &SSpinEdit::OnValueModified, this, [this] { VoltageChange(); });
  connect(powerW_, &SSpinEdit::OnValueModified, this, [this] { PowerWChange(); });
  connect(powerDBm_, &SSpinEdit::OnValueModified, this, [this] { PowerDBmChange(); });
  // Switching between peak-to-peak and rms keeps the number in the voltage field and recomputes
  // the two powers from it.
  connect(vpp_, &QRadioButton::clicked, this, [this] { VoltageChange(); });
  connect(vrms_, &QRadioButton::clicked, this, [this] { VoltageChange(); });

  auto* ex = new QGroupBox(QStringLiteral("Pulse length to excitation bandwidth"), page);
  layout->addWidget(ex);
  form = new QFormLayout(ex);
  // These starting values also belong together: 0.5 / 1e-8 s is 5e7 Hz, which is about 17.84 G.
  excitPulse_ = Spin(ex, "EditExcitPulse", "s", 1e-12, 1, 1e-9, 1e-8);
  excitFreq_ = Spin(ex, "EditExcitFreq", "Hz", 1, 1e9, 1e6, 5e7);
  excitFreqG_ = Spin(ex, "EditExcitFreqInG", "G", 0.001, 1e9, 1, 17.84);
  Row(form, "Pulse length", excitPulse_);
  Row(form, "Pulse spectral width", excitFreq_);
  Row(form, "", excitFreqG_);
  connect(excitPulse_, &SSpinEdit::OnValueModified, this, [this] { ExcitPulseChange(); });
  connect(excitFreq_, &SSpinEdit::OnValueModified, this, [this] { ExcitFreqChange(); });
  connect(excitFreqG_, &SSpinEdit::OnValueModified, this, [this] { ExcitFreqInGChange(); });

  auto* t2 = new QGroupBox(QStringLiteral("T2 to Lorentzian linewidth"), page);
  layout->addWidget(t2);
  form = new QFormLayout(t2);
  t2_ = Spin(t2, "ConvT2_to_LLW", "s", 0, 0, 1e-9, 1e-6);
  t2g_ = Spin(t2, "ConvT2_to_LLW_g", "", 0, 0, 0.001, 2);
  llw_ = Spin(t2, "ConvLLW_to_T2", "G", 0, 0, 0.01, 0.0568);
  Row(form, "T2", t2_);
  Row(form, "g", t2g_);
  Row(form, "LLW", llw_);
  connect(t2_, &SSpinEdit::OnValueModified, this, [this] { T2Change(); });
  connect(t2g_, &SSpinEdit::OnValueModified, this, [this] { T2Change(); });
  connect(llw_, &SSpinEdit::OnValueModified, this, [this] { LLWChange(); });
}

// Ratio of the shown voltage to the rms voltage, which for a sine wave is 2 * sqrt(2) peak to
// peak. Divide by it to get rms, multiply to get back.
double TFormSpecInfo::VoltageFactor() const { return vpp_->isChecked() ? 2 * std::sqrt(2.0) : 1; }

void TFormSpecInfo::VoltageChange() {
  double v = 0;
  if (!Read(voltage_, "Voltage", v)) return;
  const double ratio = v / VoltageFactor();
  // The factor 0.02 is 1 / 50 ohms, the inverse of the 50 used in the two power handlers. 2 V peak
  // to peak is 0.7071 Vrms, which gives 0.01 W or 10 dBm.
  const double w = ratio * ratio * 0.02;
  ShowResult(powerW_, w);
  const double dbm = DBm(w);
  if (std::isfinite(dbm)) ShowResult(powerDBm_, dbm);
}

void TFormSpecInfo::PowerWChange() {
  double w = 0;
  if (!Read(powerW_, "Power, Watts", w)) return;
  const double v = VoltageFactor() * std::sqrt(w * 50);
  // The square root of a negative power is not a number; the voltage then stays as it was.
  if (std::isfinite(v)) ShowResult(voltage_, v);
  const double dbm = DBm(w);
  ShowResult(powerDBm_, std::isfinite(dbm) ? dbm : 0);
}

void TFormSpecInfo::PowerDBmChange() {
  double dbm = 0;
  if (!Read(powerDBm_, "Power, dBm", dbm)) return;
  // The inverse of DBm: 13.0103 dBm gives 20 mW, so 0.02 W. A value so large that the power
  // overflows returns below, before either of the other fields is touched.
  const double w = std::pow(10.0, dbm * 0.1) * 0.001;
  if (!std::isfinite(w)) return;
  ShowResult(powerW_, w);
  ShowResult(voltage_, VoltageFactor() * std::sqrt(w * 50));
}

// Uses bandwidth = 0.5 / pulse length. The editor's minimum above zero rules out a division by
// zero, but results may still leave the range of the other field: a pulse of 1e-10 s gives 5e9 Hz,
// above its limit of 1e9, and ShowResult then shows it with a note.
void TFormSpecInfo::ExcitPulseChange() {
  double tp = 0;
  if (!Read(excitPulse_, "Pulse length", tp)) return;
  ShowResult(excitFreq_, 0.5 / tp);
  ShowResult(excitFreqG_, 0.5 / tp * kElectronGPerHz);
}

void TFormSpecInfo::ExcitFreqChange() {
  double f = 0;
  if (!Read(excitFreq_, "Pulse spectral width", f)) return;
  ShowResult(excitPulse_, 0.5 / f);
  ShowResult(excitFreqG_, f * kElectronGPerHz);
}

// Converts to Hz first and derives the pulse length from the unrounded frequency, not from the
// digits shown. 10 G gives about 28.02 MHz and a pulse of about 17.84 ns.
void TFormSpecInfo::ExcitFreqInGChange() {
  double g = 0;
  if (!Read(excitFreqG_, "Pulse spectral width in G", g)) return;
  const double f = g * kElectronHzPerG;
  ShowResult(excitFreq_, f);
  ShowResult(excitPulse_, 0.5 / f);
}

// Also runs when g changes, so T2 is the quantity that is kept and the linewidth the one that
// follows. A zero T2 or g has no finite linewidth and leaves the field unchanged.
void TFormSpecInfo::T2Change() {
  double t2 = 0, g = 0;
  if (!Read(t2_, "T2", t2) || !Read(t2g_, "g", g)) return;
  const double llw = T2LinewidthImage(g, t2);
  if (std::isfinite(llw)) ShowResult(llw_, llw);
}

void TFormSpecInfo::LLWChange() {
  double llw = 0, g = 0;
  if (!Read(llw_, "LLW", llw) || !Read(t2g_, "g", g)) return;
  // The same function as in T2Change, now with the linewidth as its argument, because the relation
  // is its own inverse.
  const double t2 = T2LinewidthImage(g, llw);
  if (std::isfinite(t2)) ShowResult(t2_, t2);
}

// The pages "Directories", "1D View", "Exp View", "Scope", "Demon", "Action",
// "Network" and "Logging" of the options window: their controls, captions,
// hints and ranges, what they show and what OK stores.
#include "forms/dialogs/options_pages.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "core/mail_box.h"
#include "forms/dialogs/form_options.h"
#include "forms/number_field.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/gui_client_interface.h"
#include "forms/widget_builders.h"
#include "framework/device_control_line.h"

namespace {

QString Q(const char* text) { return QString::fromUtf8(text); }

// A grid that adds labelled rows.
class SRows {
public:
  explicit SRows(QWidget* owner) : owner_(owner), grid_(new QGridLayout(owner)) {}
  QLabel* Add(const char* label, QWidget* field, const char* hint = nullptr,
              bool hintBoth = false) {
    QLabel* l = nullptr;
    if (label) {
      l = new QLabel(Q(label), owner_);
      grid_->addWidget(l, row_, 0);
      if (hint) l->setToolTip(Q(hint));
    }
    grid_->addWidget(field, row_++, 1);
    if (hint && (hintBoth || !label)) field->setToolTip(Q(hint));
    return l;
  }
  void Span(QWidget* w) { grid_->addWidget(w, row_++, 0, 1, 2); }
  QGridLayout* Grid() const { return grid_; }

private:
  QWidget* owner_;
  QGridLayout* grid_;
  int row_ = 0;
};

QGroupBox* Group(QWidget* parent, const char* caption, QVBoxLayout* into) {
  auto* g = new QGroupBox(Q(caption), parent);
  into->addWidget(g);
  return g;
}

void Inert(QWidget* w) {
  w->setEnabled(false);
  w->setToolTip(Q(TFormOptions::kNoFunction));
}

// The pictures of the point-size and line-width lists.
QIcon SizePicture(bool points, int index) {
  QPixmap picture(48, 16);
  picture.fill(Qt::white);
  QPainter p(&picture);
  p.setPen(QPen(Qt::red, points ? 1 : index + 1));
  p.setBrush(Qt::red);
  if (points) {
    const int r = (3 * index + 3) / 2;
    p.drawEllipse(QPoint(24, 8), r, r);
  } else {
    p.drawLine(2, 8, 48 - 3, 8);
  }
  return QIcon(picture);
}

// A list entry, or none when the value is no entry.
void ShowIndex(QComboBox* c, int index) {
  c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
}

void ShowText(QLineEdit* e, const std::string& text) { e->setText(QString::fromStdString(text)); }

std::string TextOf(const QLineEdit* e) { return e->text().toStdString(); }

constexpr const char* kOptionsPagesSource = "Options";
constexpr const char* kRoleNames[] = {"No network", "Server", "Client"};

std::string RoleName(int role) { return role >= 0 && role <= 2 ? kRoleNames[role] : "?"; }

constexpr std::initializer_list<const char*> kGridItems = {"No grid", "Vertical", "Horizontal",
                                                           "Both"};
constexpr std::initializer_list<const char*> kZeroItems = {"No Zero", "Vertical", "Horizontal",
                                                           "Both"};
constexpr std::initializer_list<const char*> kLabelItems = {"No Labels", "Vertical", "Horizontal",
                                                            "Both"};
constexpr std::initializer_list<const char*> kPriorities = {
    "Idle", "Lowest", "Lower", "Normal", "Higher", "Highest", "TimeCritical"};

}  // namespace

TOptionsPage::TOptionsPage(TFormOptions& form, const char* title) : QWidget(&form), form_(form) {
  setObjectName(QString::fromLatin1(title));
}

QLineEdit* TOptionsPage::AddNumber(QWidget* parent, const char* objectName, const char* name,
                                   double minimum, double maximum, const SNumberLook& look) {
  return form_.AddNumber(parent, objectName, name, minimum, maximum, look);
}

void TOptionsPage::ShowNumber(QLineEdit* edit, double value) { form_.ShowNumber(edit, value); }

double TOptionsPage::Number(const QLineEdit* edit) const { return form_.Number(edit); }

int32_t TOptionsPage::Whole(const QLineEdit* edit) const {
  return static_cast<int32_t>(std::trunc(Number(edit)));
}

QPushButton* TOptionsPage::AddColorButton(QWidget* parent, const char* objectName,
                                          const char* caption, const char* hint, int32_t* value) {
  return form_.AddColorButton(parent, objectName, caption, hint, value);
}

void TOptionsPage::ListColorButtonsFirst(size_t from, size_t count) {
  auto& buttons = form_.colorButtons_;
  const auto first = buttons.begin() + static_cast<std::ptrdiff_t>(from);
  std::rotate(buttons.begin(), first, first + static_cast<std::ptrdiff_t>(count));
}

QPushButton* TOptionsPage::AddColorButton(QWidget* parent, const char* objectName,
                                          const char* caption, const char* hint,
                                          const char* section, const char* key) {
  SBound& bound = BindRow(nullptr, section, key, SBound::Kind::kColor);
  const SOptionField field = FieldOf(*bound.row, true);
  auto* value = std::get_if<int32_t*>(&field);
  if (!value) throw std::logic_error(std::string("option ") + key + " is no colour");
  bound.control = AddColorButton(parent, objectName, caption, hint, *value);
  return static_cast<QPushButton*>(bound.control);
}

TOptionsPage::SBound& TOptionsPage::BindRow(QWidget* control, const char* section, const char* key,
                                            SBound::Kind kind) {
  const SOptionRow* row = FindOptionRow(section, key);
  // A slip in a page's constructor, found by the first test that opens the window.
  if (!row || !row->HasField() || !row->page || objectName() != QString::fromUtf8(row->page))
    throw std::logic_error(std::string("no option row [") + section + "] " + key + " on page " +
                           objectName().toStdString());
  const SOptionField field = FieldOf(*row, false);
  const bool text = std::holds_alternative<std::string*>(field);
  const bool flag = std::holds_alternative<bool*>(field);
  const bool fits = kind == SBound::Kind::kText     ? text
                    : kind == SBound::Kind::kFlag   ? !text
                    : kind == SBound::Kind::kNumber ? !text && !flag
                                                    : !text && !flag;
  if (!fits) throw std::logic_error(std::string("option ") + key + " does not fit its control");
  SBound bound;
  bound.control = control;
  bound.row = row;
  bound.kind = kind;
  return bound_.emplace_back(bound);
}

QLineEdit* TOptionsPage::AddServedNumber(QWidget* parent, const char* objectName, const char* name,
                                         const char* key, const SNumberLook& look) {
  const SRunnerSettingRow* served = FindRunnerSettingRow(key);
  if (!served) throw std::logic_error(std::string("the runner serves no ") + key);
  QLineEdit* edit = AddNumber(parent, objectName, name, served->minimum, served->maximum, look);
  Bind(edit, "Demon", key);
  return edit;
}

void TOptionsPage::Bind(QAbstractButton* check, const char* section, const char* key) {
  BindRow(check, section, key, SBound::Kind::kFlag);
}

void TOptionsPage::Bind(QLineEdit* edit, const char* section, const char* key, double scale) {
  const SOptionRow* row = FindOptionRow(section, key);
  const bool text =
      row && row->HasField() && std::holds_alternative<std::string*>(FieldOf(*row, false));
  BindRow(edit, section, key, text ? SBound::Kind::kText : SBound::Kind::kNumber).scale = scale;
}

void TOptionsPage::Bind(QComboBox* list, const char* section, const char* key, bool noneIsFirst,
                        int (*entry)(int64_t), int64_t (*value)(int)) {
  SBound& bound = BindRow(list, section, key, SBound::Kind::kChoice);
  bound.noneIsFirst = noneIsFirst;
  bound.entry = entry;
  bound.value = value;
}

SOptionField TOptionsPage::FieldOf(const SOptionRow& row, bool storing) {
  if (!row.served) return row.Field(form_);
  SRunnerSettings& runner =
      storing ? form_.EditedRunner() : const_cast<SRunnerSettings&>(form_.ShownRunner());
  return SettingField(*row.served, runner);
}

void TOptionsPage::ShowBound() {
  for (const SBound& b : bound_) {
    if (b.kind == SBound::Kind::kColor) continue;  // painted by the window
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            ShowText(static_cast<QLineEdit*>(b.control), *value);
          } else if (b.kind == SBound::Kind::kFlag) {
            static_cast<QAbstractButton*>(b.control)->setChecked(*value != 0);
          } else if (b.kind == SBound::Kind::kNumber) {
            ShowNumber(static_cast<QLineEdit*>(b.control), static_cast<double>(*value) / b.scale);
          } else if constexpr (std::is_integral_v<T>) {
            const auto v = static_cast<int64_t>(*value);
            ShowIndex(static_cast<QComboBox*>(b.control),
                      b.entry ? b.entry(v) : static_cast<int>(v));
          }
        },
        FieldOf(*b.row, false));
  }
}

void TOptionsPage::StoreBound() {
  for (const SBound& b : bound_) {
    if (b.kind == SBound::Kind::kColor) continue;  // stored when chosen
    std::visit(
        [&](auto* value) {
          using T = std::remove_pointer_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *value = TextOf(static_cast<const QLineEdit*>(b.control));
          } else if (b.kind == SBound::Kind::kFlag) {
            *value = static_cast<T>(static_cast<QAbstractButton*>(b.control)->isChecked());
          } else if (b.kind == SBound::Kind::kNumber) {
            const double shown = Number(static_cast<const QLineEdit*>(b.control)) * b.scale;
            *value = static_cast<T>(std::is_floating_point_v<T> ? shown : std::trunc(shown));
          } else if constexpr (std::is_integral_v<T>) {
            int entry = static_cast<const QComboBox*>(b.control)->currentIndex();
            if (entry < 0 && b.noneIsFirst) entry = 0;
            if (entry >= 0) *value = static_cast<T>(b.value ? b.value(entry) : entry);
          }
        },
        FieldOf(*b.row, true));
  }
}

// ---------------------------------------------------------------------------
// Page "Directories"

TOptionsDirectoriesPage::TOptionsDirectoriesPage(TFormOptions& form)
    : TOptionsPage(form, "Directories") {
  QWidget* page = this;
  SRows rows(page);
  auto dir = [&](const char* edit, const char* button, const char* label, const char* hint,
                 int tag) {
    QLineEdit* e = LineEdit(page, edit);
    auto* box = new QWidget(page);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(e);
    auto* b = new QPushButton(QStringLiteral("..."), box);
    b->setObjectName(Q(button));
    h->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, tag] { SetDirClick(tag); });
    rows.Add(label, box, hint, false);
    if (hint) e->setToolTip(Q(hint));
    return e;
  };
  dirTpl_ = dir("Dir_EditTPLRoot", "ButtonTPL", "Template files root directory",
                "Program searches for the experiment templates in this directory.", 1);
  dirCfg_ = dir("Dir_EditCFGRoot", "ButtonCFG", "Configuration files root directory",
                "Program searches for the hardware configuration files in this directory.", 0);
  dirAutoSave_ = dir("Dir_EditAutoSaveDir", "ButtonAutoSave", "Backup and autosave file directory",
                     "Program saves files to this directory\nwhen any of Auto Save options is "
                     "activated.",
                     2);
  dirData_ = dir("Dir_EditDataRoot", "ButtonDataRoot", "Data root directory (for server only)",
                 nullptr, 3);
  bckupPrefix_ = LineEdit(page, "Dir_EditBkupFilePrefix");
  rows.Add("Backup file prefix", bckupPrefix_);
  tmpPrefix_ = LineEdit(page, "Dir_EditTmpFilePrefix");
  rows.Add("Temporary (autosave) file prefix", tmpPrefix_);
  deleteAutoSave_ = Check(page, "Dir_CheckBoxDeleteAutoSave", "Delete old temporary files",
                          "Delete each time the new experiment executed");
  rows.Span(deleteAutoSave_);
  Bind(dirTpl_, "dir", "tpldir");
  Bind(dirCfg_, "dir", "cfgdir");
  Bind(dirAutoSave_, "dir", "asavedir");
  Bind(dirData_, "dir", "datdir");
  Bind(bckupPrefix_, "dir", "bckup_fext");
  Bind(tmpPrefix_, "dir", "tmp_fext");
  Bind(deleteAutoSave_, "dir", "RemoveAutoSaveFiles");
}

void TOptionsDirectoriesPage::Show() { ShowBound(); }

void TOptionsDirectoriesPage::Store() {
  if (!form_.DirectoryPageEditable()) return;
  StoreBound();
  auto& runner = form_.Runner;
  if (runner.TempPrefix == runner.BackupPrefix) {
    SMailBox::Printf(ClientLog(), kOptionsPagesSource, mlWarning,
                     "Prefixes of backup and temporary files have to be different.");
    runner.TempPrefix = "tmp_" + runner.BackupPrefix;
  }
}

void TOptionsDirectoriesPage::SetDirClick(int tag) {
  static constexpr const char* kTitles[] = {
      "Select Configuration directory", "Select Template directory", "Select Autosave directory",
      "Select Data Root directory"};
  QLineEdit* fields[] = {dirCfg_, dirTpl_, dirAutoSave_, dirData_};
  if (tag < 0 || tag > 3) return;
  QLineEdit* field = fields[tag];
  const std::string chosen =
      Prompts().ChooseDirectory(&form_, kTitles[tag], field->text().toStdString());
  if (!chosen.empty()) field->setText(QString::fromStdString(chosen));
}

// ---------------------------------------------------------------------------
// Page "1D View" (colours from the working copy)

TOptionsViewPage::TOptionsViewPage(TFormOptions& form) : TOptionsPage(form, "1D View") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* colors = Group(page, "Colors of", column);
  auto* cg = new QGridLayout(colors);
  struct SColor {
    const char* name;
    const char* caption;
    const char* hint;
    const char* key;
  };
  const SColor traces[] = {
      {"View_ButtonColTrace1", "1", "Color of 1st Trace", "Trace0"},
      {"View_ButtonColTrace2", "2", "Color of 2nd Trace", "Trace1"},
      {"View_ButtonColTrace3", "3", "Color of 3d Trace", "Trace2"},
      {"View_ButtonColTrace4", "4", "Color of 4th Trace", "Trace3"},
  };
  const SColor others[] = {
      {"View_ButtonColGrid", "Grid", "Color of the scale grid", "Grid"},
      {"View_ButtonColFont", "Label", "Color of labels", "Font"},
      {"View_ButtonColBG_VB", "Bkg Run", "Color of viewport background in Run mode", "BackGR_Run"},
      {"View_ButtonColBG_SB", "Bkg Tune", "Color of viewport background in Tune mode",
       "BackGR_Tune"},
      {"View_ButtonColHint", "Hint", "Color of hint", "Hint"},
      {"View_ButtonColBG_RD", "Bkg Browse", "Color of viewport background in Browse mode",
       "BackGR_Browse"},
      {"ButtonZeroGridView", "Grid '0'", "Color of 0-grid", "ZeroGridColor"},
  };
  constexpr const char* kSection = "ViewPort";
  int i = 0;
  for (const auto& c : others) {
    cg->addWidget(AddColorButton(colors, c.name, c.caption, c.hint, kSection, c.key), i / 4, i % 4);
    ++i;
  }

  auto* precision = Group(page, "Precision of", column);
  SRows p(precision);
  hintX_ = AddNumber(precision, "EditHintx", "Hint x", 0, 10);
  hintY_ = AddNumber(precision, "EditHinty", "Hint y", 0, 10);
  p.Add("Hint x", hintX_);
  p.Add("Hint y", hintY_);

  auto* grid = Group(page, "Grid", column);
  SRows g(grid);
  showGrid_ = Combo(grid, "ComboShowGrid", kGridItems);
  g.Add(nullptr, showGrid_);
  showZero_ = Combo(grid, "ComboShowZero", kZeroItems);
  g.Add("Include zero line", showZero_, "Always makes zero point visible (affects autorescale).",
        true);
  showLabel_ = Combo(grid, "ComboShowLabel", kLabelItems);
  g.Add("Show labels", showLabel_);

  auto* traceGroup = Group(page, "Data Traces", column);
  auto* tg = new QGridLayout(traceGroup);
  points_ = Check(traceGroup, "CheckBoxPoints", "Points");
  lines_ = Check(traceGroup, "CheckBoxLines", "Lines");
  pointSize_ = new QComboBox(traceGroup);
  pointSize_->setObjectName(QStringLiteral("ComboPointSize"));
  lineWidth_ = new QComboBox(traceGroup);
  lineWidth_->setObjectName(QStringLiteral("ComboLineWidth"));
  for (int k = 0; k < 3; ++k) {
    pointSize_->addItem(SizePicture(true, k), QString());
    lineWidth_->addItem(SizePicture(false, k), QString());
  }
  tg->addWidget(points_, 0, 0);
  tg->addWidget(pointSize_, 0, 1);
  tg->addWidget(lines_, 1, 0);
  tg->addWidget(lineWidth_, 1, 1);
  i = 0;
  for (const auto& c : traces)
    tg->addWidget(AddColorButton(traceGroup, c.name, c.caption, c.hint, kSection, c.key), 2, i++);

  auto* scale = Group(page, "Auto scale", column);
  SRows s(scale);
  viewBorder_ = AddNumber(scale, "EditBorder", "Border", 0, 0.2, {0.01});
  s.Add("Border", viewBorder_, "Enlarge visible data range by this factor.", true);

  auto* marker = Group(page, "Progress marker", column);
  marker->setToolTip(QStringLiteral("Vertical bar that shows last acquired point"));
  auto* mh = new QHBoxLayout(marker);
  progressMarker_ = Check(marker, "CheckBoxPMarker", "Show");
  mh->addWidget(progressMarker_);
  mh->addWidget(
      AddColorButton(marker, "ButtonProgressMarker", "Color", nullptr, kSection, "MarkerColor"));

  auto* allow = Group(page, "Allow relative ...", column);
  allow->setToolTip(QStringLiteral("Allow modification of separate dataset parameters"));
  auto* ah = new QHBoxLayout(allow);
  allowXSh_ = Check(allow, "CheckPlotAllowXSh", "X shift");
  allowYSh_ = Check(allow, "CheckPlotAllowYSh", "Y shift");
  allowXSc_ = Check(allow, "CheckPlotAllowXSc", "X scale");
  allowYSc_ = Check(allow, "CheckPlotAllowYSc", "Y scale");
  for (auto* c : {allowXSh_, allowYSh_, allowXSc_, allowYSc_}) ah->addWidget(c);

  Bind(hintX_, kSection, "PrecisionHintX");
  Bind(hintY_, kSection, "PrecisionHintY");
  Bind(showGrid_, kSection, "ShowGrid", true);
  Bind(showZero_, kSection, "GridZero", true);
  Bind(showLabel_, kSection, "GridLabel", true);
  Bind(pointSize_, kSection, "PointSize", true);
  Bind(lineWidth_, kSection, "LineWidth", true);
  Bind(viewBorder_, kSection, "AutoScaleMargin");
  Bind(progressMarker_, kSection, "ProgressMarker");
  // The list of colour buttons starts with the four trace buttons.
  ListColorButtonsFirst(7, 4);
}

SOptionField TOptionsViewPage::FieldOf(const SOptionRow& row, bool storing) {
  return row.view(storing ? form_.ViewWorkingCopy : form_.View);
}

void TOptionsViewPage::Show() {
  ShowBound();
  const auto& view = form_.View;
  points_->setChecked((view.Traces[0].Style & kTraceStylePoints) != 0);
  lines_->setChecked((view.Traces[0].Style & kTraceStyleLines) != 0);
  allowXSh_->setChecked(view.Plot.ScalePermission & 1);
  allowYSh_->setChecked(view.Plot.ScalePermission & 2);
  allowXSc_->setChecked(view.Plot.ScalePermission & 4);
  allowYSc_->setChecked(view.Plot.ScalePermission & 8);
}

void TOptionsViewPage::Store() {
  // The working copy holds the colours chosen; the controls go on top.
  StoreBound();
  auto& view = form_.ViewWorkingCopy;
  auto& trace = view.Traces[0];
  trace.PointSize = 2 * view.PointSizeIndex + 2;
  trace.LineWidth = view.LineWidthIndex + 1;
  int style =
      (points_->isChecked() ? kTraceStylePoints : 0) | (lines_->isChecked() ? kTraceStyleLines : 0);
  if (style == 0) style = kTraceStyleLines;
  trace.Style = static_cast<uint8_t>(style);
  for (int i = 1; i < 4; ++i) {
    view.Traces[i].Style = trace.Style;
    view.Traces[i].LineWidth = trace.LineWidth;
    view.Traces[i].PointSize = trace.PointSize;
  }
  view.Plot.ScalePermission =
      static_cast<uint8_t>((allowXSh_->isChecked() ? 1 : 0) | (allowYSh_->isChecked() ? 2 : 0) |
                           (allowXSc_->isChecked() ? 4 : 0) | (allowYSc_->isChecked() ? 8 : 0));
  form_.Scope.Plot.ScalePermission = view.Plot.ScalePermission;
  form_.View = view;
}

// ---------------------------------------------------------------------------
// Page "Exp View"

TOptionsExpViewPage::TOptionsExpViewPage(TFormOptions& form) : TOptionsPage(form, "Exp View") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* exp = Group(page, "Experiment view", column);
  auto* ev = new QVBoxLayout(exp);
  showRepsXYZ_ = Check(exp, "Exp_CheckShowRepsXYZ", "Show repetitions for XYZ axes",
                       "Allow user to see and edit repetitions on X,Y,Z axes");
  showRepsLast_ = Check(exp, "Exp_CheckShowRepsLast", "Show repetitions for last axis",
                        "Allow user to see and edit repetitions on axis just before P axis");
  ev->addWidget(showRepsXYZ_);
  ev->addWidget(showRepsLast_);
  auto* dataView = Group(page, "Data view", column);
  auto* dv = new QVBoxLayout(dataView);
  auto* normalize = Check(dataView, "CheckBox1", "Normalize array on number of scans taken");
  Inert(normalize);
  dv->addWidget(normalize);
  column->addStretch();
  Bind(showRepsXYZ_, "ExpView", "ShowRepsXYZ");
  Bind(showRepsLast_, "ExpView", "ShowRepsLast");
}

void TOptionsExpViewPage::Show() { ShowBound(); }

void TOptionsExpViewPage::Store() { StoreBound(); }

// ---------------------------------------------------------------------------
// Page "Scope" (its colours change at once)

TOptionsScopePage::TOptionsScopePage(TFormOptions& form) : TOptionsPage(form, "Scope") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* colors = Group(page, "Colors", column);
  auto* cg = new QGridLayout(colors);
  struct SColor {
    const char* name;
    const char* caption;
    const char* hint;
    const char* key;
  };
  // In the order of the colour button list.
  const SColor buttons[] = {
      {"ButtonScopeCh1", "Channel 1", "Color of Channel 1", "ChannelColor1"},
      {"ButtonScopeCh2", "Channel 2", "Color of Channel 2", "ChannelColor2"},
      {"ButtonScopeMath", "Math", "Color of Math trace", "ChannelMath"},
      {"ButtonScopeBkg", "Background", "Color of Background", "Background"},
      {"ButtonScopeGrid", "Grid", "Color of Grid", "Grid"},
      {"ButtonScopeMarker", "Marker", "Color of Markers", "Marker"},
      {"ButtonZeroGrid", "Grid '0'", "Color of Zero Line", nullptr},
      {"ButtonScopeLimits", "Signal limit", "Color of Signal Limit Markers", "Limits"},
  };
  constexpr const char* kColors = "ScopeColor";
  int i = 0;
  for (const auto& c : buttons) {
    // The zero line's colour has no key in the settings file.
    QPushButton* b =
        c.key ? AddColorButton(colors, c.name, c.caption, c.hint, kColors, c.key)
              : AddColorButton(colors, c.name, c.caption, c.hint, &form_.Scope.Plot.ZeroGridColor);
    cg->addWidget(b, i / 3, i % 3);
    ++i;
  }
  auto* grid = Group(page, "Grid", column);
  SRows g(grid);
  g.Add(nullptr,
        AddColorButton(grid, "ButtonScopeFontColor", "Font Color", nullptr, kColors, "FontColor"));
  cg->addWidget(AddColorButton(colors, "ButtonScopeColHint", "Hint", "Color of Hint Background",
                               kColors, "Hint"),
                i / 3, i % 3);
  scopeGrid_ = Combo(grid, "ComboScopeShowGrid", kGridItems);
  g.Add(nullptr, scopeGrid_);
  scopeZero_ = Combo(grid, "ComboScopeShowZero", kZeroItems);
  g.Add("Show zero line", scopeZero_);
  scopeLabel_ = Combo(grid, "ComboScopeShowLabel", kLabelItems);
  g.Add("Show labels", scopeLabel_);

  auto* limits = Group(page, "Signal limits", column);
  limits->setToolTip(
      QStringLiteral("Horisontal bars that show maximum and minimum reachable values"));
  SRows l(limits);
  scopeMax_ = AddNumber(limits, "EditScopeMax", "Max", -1000000, 1000000);
  scopeMin_ = AddNumber(limits, "EditScopeMin", "Min", -1000000, 1000000);
  l.Add("Max", scopeMax_);
  l.Add("Min", scopeMin_);
  auto* rescale = Group(page, "Rescaling", column);
  SRows r(rescale);
  scopeBorder_ = AddNumber(rescale, "EditScopeBorder", "Border", 0, 0.2, {0.01});
  r.Add("Border", scopeBorder_);
  auto* precision = Group(page, "Precision of", column);
  SRows p(precision);
  scopeHintX_ = AddNumber(precision, "EditScopeHintx", "Scope hint x", 0, 10);
  scopeHintY_ = AddNumber(precision, "EditScopeHinty", "Scope hint y", 0, 10);
  p.Add("Hint x", scopeHintX_);
  p.Add("Hint y", scopeHintY_);
  auto* width = Group(page, "Trace width", column);
  SRows t(width);
  lineWidthCh_ = AddNumber(width, "EditLineWidthCh", "Trace width Channel", 1, 3);
  lineWidthMath_ = AddNumber(width, "EditLineWidthMath", "Trace width Math", 1, 3);
  t.Add("Channel", lineWidthCh_);
  t.Add("Math", lineWidthMath_);
  Bind(scopeMax_, "Scope", "MaxValue");
  Bind(scopeMin_, "Scope", "MinValue");
  Bind(scopeBorder_, "Scope", "AutoScaleScopeMargin");
  Bind(scopeHintX_, "Scope", "PrecisionHintX");
  Bind(scopeHintY_, "Scope", "PrecisionHintY");
  Bind(lineWidthCh_, "Scope", "LineWidthChannel");
  Bind(lineWidthMath_, "Scope", "LineWidthMath");
  Bind(scopeGrid_, "Scope", "Grid", true);
  Bind(scopeZero_, "Scope", "GridZero", true);
  Bind(scopeLabel_, "Scope", "GridLabel", true);
}

void TOptionsScopePage::Show() { ShowBound(); }

void TOptionsScopePage::Store() { StoreBound(); }

// ---------------------------------------------------------------------------
// Page "Demon"

TOptionsDemonPage::TOptionsDemonPage(TFormOptions& form) : TOptionsPage(form, "Demon") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* perf = Group(page, "Performance", column);
  SRows p(perf);
  screenUpdate_ = AddNumber(perf, "EditScreenUpdate", "Screen update", 0.1, 5, {0.001, "s", 3});
  p.Add("Screen update", screenUpdate_,
        "Refresh period of ViewPorts and other GUI controls.\nValues below 100 ms might affect "
        "the performance.",
        true);
  const char* demonHint =
      "The priority of the internal engine thread.\nValues above normal might improve "
      "performance on slow computers.";
  const char* deviceHint =
      "The priority of the main device thread.\nValues above normal might improve performance "
      "on slow computers.";
  demonPrioRun_ = Combo(perf, "ComboBoxDemonPriorityRun", kPriorities);
  p.Add("Demon priority (Run)", demonPrioRun_, demonHint, true);
  demonPrioTune_ = Combo(perf, "ComboBoxDemonPriorityTune", kPriorities);
  p.Add("Demon priority (Tune)", demonPrioTune_, demonHint, true);
  devicePrioRun_ = Combo(perf, "ComboBoxMTPriorityRun", kPriorities);
  p.Add("Device priority (Run)", devicePrioRun_, deviceHint, true);
  devicePrioTune_ = Combo(perf, "ComboBoxMTPriorityTune", kPriorities);
  p.Add("Device priority (Tune)", devicePrioTune_, deviceHint, true);
  waitTime_ = AddServedNumber(perf, "EditDemonWaitTime", "Communication warning", "DemonWaitTime",
                              {1, "s"});
  p.Add("Communication warning", waitTime_,
        "The period of posting messages about\nnot-ready devices during pulse program execution.",
        true);
  armDelay_ = AddServedNumber(perf, "EditArm2TrigDelay", "Arm To Trigger Delay", "ArmDelay",
                              {0.001, "s", 5});
  p.Add("Arm To Trigger Delay", armDelay_,
        "Delay between arming of the acquisition\nand trigger to pulse programmers.\nNegative "
        "values consider as no delay.",
        true);
  forceSeq_ = Check(perf, "CheckForceSeqProg", "Force Sequence Programming",
                    "Disables the optimization which bypasses the intrepretation\nof PPL program "
                    "when no PPL variables modified.\n Not recommended.");
  p.Span(forceSeq_);

  auto* dataGroup = Group(page, "Data", column);
  SRows d(dataGroup);
  dataBuffering_ = Check(dataGroup, "Demon_DataBufferingCheck", "Use data buffering",
                         "Data buffering allows to stop experiment at any point\nand preserve "
                         "acquired data.  Very recommended.\nSwitch off if experiment does not "
                         "fit into memory.");
  d.Span(dataBuffering_);
  deviceThread_ = Combo(dataGroup, "Demon_ComboDeviceThread",
                        {"Use Demon thread", "Single thread for all", "For each device"});
  d.Add("Device thread", deviceThread_);
  dataFormat_ = Combo(dataGroup, "Demon_ComboFormat", {"64 bit", "32 bit"});
  d.Add("Resolution", dataFormat_, "Ordinate resolution", true);
  asciiExt_ = LineEdit(dataGroup, "Demon_EditASCIIExt");
  d.Add("ASCII file extension", asciiExt_);
  normalize_ = Check(dataGroup, "Demon_CheckNormalizeData", "Normalize",
                     "Divide data on number of scans taken");
  asciiX_ = Check(dataGroup, "Demon_CheckASCII_X", "Save X column", "Save X column in ASCII file");
  asciiHeader_ = Check(dataGroup, "Demon_CheckASCIIHeader", "Save header", "Save header of data");
  for (auto* c : {normalize_, asciiX_, asciiHeader_}) d.Span(c);

  Bind(screenUpdate_, "Action", "ScreenUpdate");
  Bind(demonPrioRun_, "Demon", "DemonPriorityRun");
  Bind(demonPrioTune_, "Demon", "DemonPriorityTune");
  Bind(devicePrioRun_, "Demon", "DevicePriorityRun");
  Bind(devicePrioTune_, "Demon", "DevicePriorityTune");
  Bind(forceSeq_, "Demon", "ForceSequenceProgramming");
  Bind(dataBuffering_, "Demon", "DataBuffering");
  Bind(deviceThread_, "Demon", "DeviceThreadType");
  // Any format but 0 shows as 32 bit.
  Bind(
      dataFormat_, "Demon", "DataFormat", true, [](int64_t v) { return v != 0 ? 1 : 0; }, nullptr);
  Bind(asciiExt_, "Demon", "ASCIIFileExt");
  Bind(normalize_, "Demon", "NormalizeData");
  Bind(asciiX_, "Demon", "ASCIIPrintX");
  Bind(asciiHeader_, "Demon", "ASCIIPrintHeader");
}

void TOptionsDemonPage::Show() { ShowBound(); }

void TOptionsDemonPage::Store() { StoreBound(); }

// ---------------------------------------------------------------------------
// Page "Action" (the recent list and the view-state toggles change at once)

TOptionsActionPage::TOptionsActionPage(TFormOptions& form) : TOptionsPage(form, "Action") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* tabs = new QTabWidget(page);
  tabs->setObjectName(QStringLiteral("PageControlAction"));
  column->addWidget(tabs);
  auto sub = [tabs](const char* title) {
    auto* w = new QWidget(tabs);
    tabs->addTab(w, Q(title));
    return w;
  };
  BuildStartTab(sub("On start"));
  {
    auto* w = sub("On exit");
    auto* v = new QVBoxLayout(w);
    eraseSampleDsc_ = Check(w, "Act_CheckEraseSampleDsc", "Erase sample description");
    v->addWidget(eraseSampleDsc_);
    v->addStretch();
  }
  {
    auto* w = sub("Experiment load");
    SRows r(w);
    acqFormat_ = Combo(w, "Act_ExpAcqFormat",
                       {"As in the experiment", "integer (4 bytes, highest speed)",
                        "floating point (8 bytes, highest precision)", "floating point (4 bytes)"});
    r.Add("Data format", acqFormat_, "Select data acquisition format", true);
  }
  BuildRunTab(sub("Experiment run"));
  {
    auto* w = sub("Experiment finish");
    auto* v = new QVBoxLayout(w);
    finishSaveCopy_ = Check(w, "Act_ExpFinishSaveCopy", "Preserve a copy of finished experiment");
    v->addWidget(finishSaveCopy_);
    v->addStretch();
  }
  {
    auto* w = sub("Experiment save");
    auto* v = new QVBoxLayout(w);
    copyExpMemory_ = Check(w, "Act_CheckCopyExpMemory", "Copy experiment to buffer");
    copyExpMemorySize_ = Check(w, "Act_CheckCopyExpMemorySize", "Only if size is less than");
    expCopySize_ = AddNumber(w, "Act_EditExpCopySize", "Only if size is less than (B)", 1024,
                             100000000, {16384, "B"});
    v->addWidget(copyExpMemory_);
    v->addWidget(copyExpMemorySize_);
    v->addWidget(expCopySize_);
    auto* g = new QGroupBox(QStringLiteral("Save experiment dialog options"), w);
    auto* gv = new QVBoxLayout(g);
    saveToASCII_ = Check(g, "Act_CheckSaveToASCII", "Save a copy to ASCII");
    copySampleDsc_ = Check(g, "Act_CheckCopySampleDsc", "Copy sample description",
                           "Checks the save dialog option to copy sample description from this "
                           "dialog to the experiment");
    gv->addWidget(saveToASCII_);
    gv->addWidget(copySampleDsc_);
    v->addWidget(g);
  }
  {
    auto* w = sub("Tune mode");
    SRows r(w);
    vbLength_ = AddServedNumber(w, "Act_EditVBLength", "Trace Length", "TuneVBLength");
    r.Add("Trace Length", vbLength_, "Length of Visual Buffer trace in tune mode", true);
  }
  sub("Run mode");
  {
    auto* w = sub("Queue finish");
    auto* v = new QVBoxLayout(w);
    finishQueueEmpty_ = Check(w, "Act_FinishQueueEmpty", "Empty queue");
    v->addWidget(finishQueueEmpty_);
    v->addStretch();
  }
  {
    auto* w = sub("Queue run");
    auto* v = new QVBoxLayout(w);
    queueFileDialog_ = Check(w, "Act_RunQueueFileDialog", "Show File Select dialog");
    queueAddExp_ = Check(w, "Act_RunQueueAddExp", "Add experiment to the empty queue");
    queueOne_ = new QRadioButton(QStringLiteral("One repetition"), w);
    queueOne_->setObjectName(QStringLiteral("Act_RunQueueAdd_One"));
    queueInf_ = new QRadioButton(QStringLiteral("Infinite repetitions"), w);
    queueInf_->setObjectName(QStringLiteral("Act_RunQueueAdd_Inf"));
    for (QWidget* c :
         std::initializer_list<QWidget*>{queueFileDialog_, queueAddExp_, queueOne_, queueInf_})
      v->addWidget(c);
    connect(queueAddExp_, &QCheckBox::clicked, this, [this] { Act_RunQueueAddExpClick(); });
  }
  Bind(eraseSampleDsc_, "Action", "EraseSampleDsc");
  Bind(runFileDialog_, "Action", "RunFileDialog");
  Bind(finishSaveCopy_, "Action", "ExpFinishSaveCopy");
  Bind(copyExpMemory_, "Action", "ExpSaveCopyToMemory");
  Bind(copyExpMemorySize_, "Action", "ExpSaveCopyToMemorySize");
  Bind(expCopySize_, "Action", "ExpSaveCopyExpSize");
  Bind(saveToASCII_, "Action", "SaveToASCII");
  Bind(copySampleDsc_, "Action", "CopySampleDsc");
  Bind(finishQueueEmpty_, "Action", "FinishQueueEmpty");
  Bind(queueFileDialog_, "Action", "RunQueueFileDialog");
  Bind(queueAddExp_, "Action", "RunQueueAddExp");
  Bind(queueOne_, "Action", "RunQueueAddExpRep");
  Bind(startup_, "Action", "StartupMode");
  // The list starts with the experiment's own format (3).
  Bind(
      acqFormat_, "Action", "TransientStreamFormat", false,
      [](int64_t v) { return v == 3 ? 0 : static_cast<int>(v) + 1; },
      [](int entry) -> int64_t { return entry == 0 ? 3 : entry - 1; });
}

// The start-up action and the recent configurations.
void TOptionsActionPage::BuildStartTab(QWidget* w) {
  auto* v = new QVBoxLayout(w);
  startup_ = Combo(w, "Act_ComboStartup",
                   {"Welcome Screen", "No configuration", "Load last configuration"});
  startup_->setToolTip(QStringLiteral("Startup action"));
  v->addWidget(startup_);
  recentList_ = new QListWidget(w);
  recentList_->setObjectName(QStringLiteral("Act_ListStartup"));
  recentList_->setToolTip(QStringLiteral("List of recently used configuration files"));
  v->addWidget(recentList_);
  auto* h = new QHBoxLayout();
  v->addLayout(h);
  const std::pair<ListButton, std::array<const char*, 3>> buttons[] = {
      {ListButton::kMoveUp, {"Act_ButtonMoveUp", "Up", "Move selected file up in the list"}},
      {ListButton::kMoveDown,
       {"Act_ButtonMoveDown", "Down", "Move selected file down in the list"}},
      {ListButton::kRemove,
       {"Act_ButtonRemoveList", "Delete", "Delete selected file from the list"}},
      {ListButton::kRemoveAll,
       {"Act_ButtonRemoveAllList", "Clear", "Remove all files from the list"}},
  };
  for (const auto& [which, texts] : buttons) {
    auto* b = new QPushButton(Q(texts[1]), w);
    b->setObjectName(Q(texts[0]));
    b->setToolTip(Q(texts[2]));
    h->addWidget(b);
    connect(b, &QPushButton::clicked, this,
            [this, which = which] { Misc_ButtonConfigList(which); });
  }
}

// The views' states when a run starts.
void TOptionsActionPage::BuildRunTab(QWidget* w) {
  auto* v = new QVBoxLayout(w);
  const char* kinds[] = {"VB", "Buffer", "ContBuffer", "Array"};
  const uint8_t bits[] = {2, 4, 8, 16};
  for (int view = 1; view <= 2; ++view) {
    auto* g = new QGroupBox(
        view == 1 ? QStringLiteral("Main view state") : QStringLiteral("Secondary view state"), w);
    auto* h = new QHBoxLayout(g);
    uint8_t* mask = view == 1 ? &form_.OnStartMainViewPort : &form_.OnStartSecondaryViewPort;
    for (int k = 0; k < 4; ++k) {
      auto* b = new QToolButton(g);
      b->setObjectName(QStringLiteral("Act_ExpRunView%1%2").arg(view).arg(Q(kinds[k])));
      b->setText(Q(kinds[k]));
      b->setCheckable(true);
      h->addWidget(b);
      viewToggles_.push_back({b, {mask, bits[k]}});
      // The click flips the bit; the redraw sets every button's state.
      connect(b, &QToolButton::clicked, this, [this, b] { Act_ExpRunViewClick(b); });
    }
    v->addWidget(g);
  }
  runFileDialog_ = Check(w, "Act_RunFileDialog", "Show File Select dialog");
  Inert(runFileDialog_);
  v->addWidget(runFileDialog_);
}

void TOptionsActionPage::Show() {
  ShowBound();
  // A checked radio button clears only by checking its neighbour.
  queueInf_->setChecked(form_.RunQueueAddExpRep == 0);
  Act_RunQueueAddExpClick();
  // The toggles and the recent list follow the values.
  Act_ExpRunViewClick(nullptr);
  RefreshRecentList();
}

void TOptionsActionPage::Store() { StoreBound(); }

void TOptionsActionPage::Misc_ButtonConfigList(ListButton which) {
  auto& files = form_.RecentFiles;
  const int row = recentList_->currentRow();
  const int count = static_cast<int>(files.size());
  const bool selected = row >= 0 && row < count;
  auto at = [&files](int i) { return files.begin() + i; };
  int select = row;
  switch (which) {
    case ListButton::kRemoveAll: files.clear(); break;
    case ListButton::kRemove:
      if (selected) files.erase(at(row));
      break;
    case ListButton::kMoveUp:
      if (selected && row > 0) {
        std::iter_swap(at(row), at(row - 1));
        select = row - 1;
      }
      break;
    case ListButton::kMoveDown:
      if (selected && row + 1 < count) {
        std::iter_swap(at(row), at(row + 1));
        select = row + 1;
      }
      break;
  }
  recentList_->setCurrentRow(select);
  RefreshRecentList();
}

void TOptionsActionPage::RefreshRecentList() {
  const int row = recentList_->currentRow();
  recentList_->clear();
  for (const auto& name : form_.RecentFiles) recentList_->addItem(QString::fromStdString(name));
  if (row >= 0 && row < recentList_->count()) recentList_->setCurrentRow(row);
}

void TOptionsActionPage::Act_ExpRunViewClick(QAbstractButton* sender) {
  for (auto& [button, bit] : viewToggles_)
    if (button == sender) *bit.first = static_cast<uint8_t>(*bit.first ^ bit.second);
  for (auto& [button, bit] : viewToggles_) button->setChecked((*bit.first & bit.second) != 0);
}

void TOptionsActionPage::Act_RunQueueAddExpClick() {
  queueOne_->setEnabled(queueAddExp_->isChecked());
  queueInf_->setEnabled(queueAddExp_->isChecked());
}

// ---------------------------------------------------------------------------
// Page "Network"

TOptionsNetworkPage::TOptionsNetworkPage(TFormOptions& form) : TOptionsPage(form, "Network") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* net = Group(page, "Network", column);
  SRows n(net);
  role_ = Combo(net, "ComboServer", {"No network", "Server", "Client"});
  n.Add("Role", role_, "This instance of Morvask role", true);
  host_ = LineEdit(net, "EditHost");
  n.Add("Host", host_, "Server IP", true);
  port_ = AddNumber(net, "EditPort", "Port", 0, 65535);
  n.Add(":", port_, "Server port", true);
  timeout_ = AddNumber(net, "EditTimeout", "Timeout", 0, 10, {0.001, "s"});
  n.Add("Timeout", timeout_);
  linkNotice_ = new QLabel(net);
  linkNotice_->setObjectName(QStringLiteral("Net_LabelLinkChange"));
  linkNotice_->setWordWrap(true);
  n.Span(linkNotice_);
  connect(role_, &QComboBox::currentIndexChanged, this, [this] { UpdateLinkNotice(); });
  connect(host_, &QLineEdit::textChanged, this, [this] { UpdateLinkNotice(); });
  connect(port_, &QLineEdit::textChanged, this, [this] { UpdateLinkNotice(); });

  auto* comp = Group(page, "Max trace length and resolution", column);
  auto* cg = new QGridLayout(comp);
  cg->addWidget(new QLabel(QStringLiteral("Axis (X)"), comp), 0, 1);
  cg->addWidget(new QLabel(QStringLiteral("Resolution"), comp), 0, 3);
  const char* rows[] = {"Scope", "Visual buffer", "Scan buffer", "Main array"};
  const char* keys[] = {"Scope", "VB", "SB", "Array"};
  const double maxima[] = {1000, 1000, 2000, 5000};
  for (size_t i = 0; i < 4; ++i) {
    const int r = static_cast<int>(i) + 1;
    cg->addWidget(new QLabel(Q(rows[i]), comp), r, 0);
    const std::string edit = std::string("Net_Edit") + keys[i] + "XComp";
    const std::string check = std::string("Net_Check") + keys[i] + "XComp";
    const std::string combo = std::string("Net_Combo") + keys[i] + "Comp";
    const std::string name = std::string("Max trace length (") + rows[i] + ")";
    compLength_[i] = AddNumber(comp, edit.c_str(), name.c_str(), 100, maxima[i]);
    compLength_[i]->setToolTip(QStringLiteral("Maximum trace length"));
    compReduce_[i] = Check(comp, check.c_str(), "", "Reduce abscissa resolution");
    compResolution_[i] = Combo(comp, combo.c_str(), {"32 bit", "8 bit", "16 bit"});
    compResolution_[i]->setToolTip(QStringLiteral("Ordinate resolution"));
    cg->addWidget(compLength_[i], r, 1);
    cg->addWidget(compReduce_[i], r, 2);
    cg->addWidget(compResolution_[i], r, 3);
  }

  auto* ds = Group(page, "Data server", column);
  SRows d(ds);
  auto* protocol = Combo(ds, "Network_DSprotocol", {"TDMS"});
  protocol->setEnabled(false);
  d.Add("Protocol", protocol);
  dsHost_ = LineEdit(ds, "Network_DShost");
  d.Add("Host", dsHost_, "Server IP", true);
  dsPort_ = AddNumber(ds, "Network_DSport", "Data server port", 0, 65535);
  d.Add(":", dsPort_, "Server port", true);
  dsId_ = AddNumber(ds, "Network_DS_ID", "Station ID", 0, 2147483647);
  d.Add("Station ID", dsId_, "Server port", true);
  dsHeader_ = LineEdit(ds, "Network_DS_header");
  d.Add("Descriptor", dsHeader_, "The transfer block descriptor 6 symbols only", true);

  Bind(role_, "Network", "Server");
  Bind(host_, "Network", "Host");
  Bind(port_, "Network", "Port");
  Bind(timeout_, "Network", "TCPIPTimeOut", 1000);  // shown in s, kept in ms
  Bind(dsHost_, "Network", "DataServerIP");
  Bind(dsPort_, "Network", "DataServerPort");
  Bind(dsId_, "Network", "StationID");
  Bind(dsHeader_, "Network", "DataServerHeader");
}

void TOptionsNetworkPage::Show() {
  ShowBound();
  // A compression row joins a length and flags: its own controls.
  for (size_t i = 0; i < 4; ++i) {
    const int32_t flags = form_.CompressionFlags[i];
    ShowNumber(compLength_[i], form_.CompressionLength[i]);
    compReduce_[i]->setChecked(flags & kCompressReduceX);
    compResolution_[i]->setCurrentIndex((flags & kCompress8Bit)    ? 1
                                        : (flags & kCompress16Bit) ? 2
                                                                   : 0);
  }
  UpdateLinkNotice();
}

void TOptionsNetworkPage::Store() {
  if (!form_.NetworkPageEditable()) return;
  StoreBound();
  for (size_t i = 0; i < 4; ++i) {
    form_.CompressionLength[i] = Whole(compLength_[i]);
    static constexpr int32_t kResolution[] = {kCompress32Bit, kCompress8Bit, kCompress16Bit};
    const int entry = std::clamp(compResolution_[i]->currentIndex(), 0, 2);
    form_.CompressionFlags[i] =
        (compReduce_[i]->isChecked() ? kCompressReduceX : 0) | kResolution[entry];
  }
}

std::string TOptionsNetworkPage::LinkChangeText() const {
  if (!form_.NetworkPageEditable()) return {};
  const int server = form_.Server;
  const auto& network = form_.Network;
  const int role = role_->currentIndex();
  const std::string host = TextOf(host_);
  double port = network.Port;
  ParseFieldNumber(port_->text(), port);
  const bool roleChanged = role != server;
  const bool addressChanged = role != kRoleNoNetwork &&
                              (host != network.Host || static_cast<int32_t>(port) != network.Port);
  if (!roleChanged && !addressChanged) return {};
  std::string text = "After OK the link restarts";
  if (roleChanged)
    text += ": the role \"" + RoleName(server) + "\" becomes \"" + RoleName(role) + "\"";
  if (role == kRoleServer)
    text += "; this instance serves on port " + std::to_string(static_cast<int32_t>(port));
  if (role == kRoleClient)
    text +=
        "; this instance connects to " + host + ":" + std::to_string(static_cast<int32_t>(port));
  if (server != kRoleClient && role == kRoleClient)
    text += "; the local server and its clients are closed";
  return text + ".";
}

int TOptionsNetworkPage::RoleChoice() const {
  return form_.NetworkPageEditable() && role_->currentIndex() >= 0 ? role_->currentIndex()
                                                                   : form_.Server;
}

void TOptionsNetworkPage::UpdateLinkNotice() {
  linkNotice_->setText(QString::fromStdString(LinkChangeText()));
}

// ---------------------------------------------------------------------------
// Page "Logging"

TOptionsLoggingPage::TOptionsLoggingPage(TFormOptions& form) : TOptionsPage(form, "Logging") {
  QWidget* page = this;
  auto* column = new QVBoxLayout(page);
  auto* filterGroup = Group(page, "Message filter", column);
  SRows f(filterGroup);
  priority_ = Combo(filterGroup, "ComboBoxPriority", {"Echo", "Warning", "Error"});
  f.Add("Report level", priority_);
  filter_ = new QListWidget(filterGroup);
  filter_->setObjectName(QStringLiteral("ListBoxFilter"));
  filter_->setSortingEnabled(true);
  f.Add("Exceptions:", filter_);
  exception_ = Combo(filterGroup, "ComboBoxException",
                     {"Morvask", "SACQDIG", "SCompiler", "SDemon", "SDemonThread", "SDummyDevice",
                      "SExperiment", "SNIDAQ", "SNIVISA", "Spectrometer", "SVirtChannel"});
  exception_->setEditable(true);
  f.Add(nullptr, exception_);
  auto* buttons = new QWidget(filterGroup);
  auto* bh = new QHBoxLayout(buttons);
  auto* add = new QPushButton(QStringLiteral("Add"), buttons);
  add->setObjectName(QStringLiteral("ButtonAddFilter"));
  auto* remove = new QPushButton(QStringLiteral("Remove"), buttons);
  remove->setObjectName(QStringLiteral("ButtonRemoveFilter"));
  bh->addWidget(add);
  bh->addWidget(remove);
  f.Add(nullptr, buttons);
  connect(add, &QPushButton::clicked, this, [this] { ButtonAddFilterClick(); });
  connect(remove, &QPushButton::clicked, this, [this] { ButtonRemoveFilterClick(); });

  auto* logging = Group(page, "Logging", column);
  SRows l(logging);
  auto logFile = [&](const char* edit, const char* button, const char* hint, bool client) {
    auto* box = new QWidget(logging);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 0, 0, 0);
    QLineEdit* e = LineEdit(box, edit);
    e->setToolTip(Q(hint));
    auto* b = new QPushButton(QStringLiteral("..."), box);
    b->setObjectName(Q(button));
    b->setToolTip(QStringLiteral("Change Log file"));
    h->addWidget(e);
    h->addWidget(b);
    connect(b, &QPushButton::clicked, this, [this, client] { ButtonLogFileClick(client); });
    l.Add(nullptr, box);
    return e;
  };
  clientLog_ = logFile("EditClientLogFile", "ButtonClientLogFile", "Log file for Client", true);
  serverLog_ = logFile("EditServerLogFile", "ButtonServerLogFile", "Log file for Server", false);
  log2File_ =
      Check(logging, "Log_CheckBoxLog2File", "Log 2 file", "Write log to the specified file");
  log2Window_ = Check(logging, "CheckBoxLog2Window", "Log 2 window", "Write log to the log window");
  append_ = Check(logging, "Log_CheckBoxAppendFile", "Append", "Append log to the existed file");
  stopOnError_ = Check(logging, "CheckBoxStopError", "Stop on errors", "Terminate Demon on errors");
  for (auto* c : {log2File_, log2Window_, append_, stopOnError_}) l.Span(c);
  queueSize_ = AddNumber(logging, "EditQueueSize", "Queue size", 5, 5000);
  l.Add("Queue size", queueSize_);

  auto* format = Group(page, "Message format", column);
  SRows m(format);
  showTime_ = Check(format, "CheckBoxShowTime", "Show time");
  showDate_ = Check(format, "CheckBoxShowDate", "Show date");
  showSender_ = Check(format, "CheckBoxShowSender", "Show sender");
  for (auto* c : {showTime_, showDate_, showSender_}) m.Span(c);
  auto* size = LineEdit(format, "EditMessageSize");
  Inert(size);
  m.Add("Max message size", size);
  Bind(log2File_, "logging", "Log2File");
  Bind(log2Window_, "logging", "Log2Window");
  Bind(append_, "logging", "AppendFile");
  Bind(stopOnError_, "logging", "StopOnError");
  Bind(queueSize_, "logging", "QueueSize");
  Bind(priority_, "logging", "Priority");
  Bind(clientLog_, "logging", "ClientLogFile");
  Bind(serverLog_, "logging", "ServerLogFile");
}

void TOptionsLoggingPage::Show() {
  ShowBound();
  filter_->clear();
  for (const auto& f : form_.Filter) filter_->addItem(QString::fromStdString(f));
  showTime_->setChecked(form_.ShowFlags & 1);
  showDate_->setChecked(form_.ShowFlags & 2);
  showSender_->setChecked(form_.ShowFlags & 4);
}

void TOptionsLoggingPage::Store() {
  StoreBound();
  form_.ShowFlags =
      static_cast<uint8_t>((showTime_->isChecked() ? 1 : 0) | (showDate_->isChecked() ? 2 : 0) |
                           (showSender_->isChecked() ? 4 : 0));
  form_.Filter.clear();
  for (int i = 0; i < filter_->count(); ++i)
    form_.Filter.push_back(filter_->item(i)->text().toStdString());
}

void TOptionsLoggingPage::ButtonLogFileClick(bool client) {
  const std::string& ext = form_.LogExt;
  const std::string filter = "Log Files (*." + ext + ")|*." + ext + "|All Files (*.*)|*.*";
  const std::string chosen =
      Prompts().OpenFileName(&form_, "Select Log File", form_.LastDirectory, filter);
  if (chosen.empty()) return;
  (client ? clientLog_ : serverLog_)->setText(QString::fromStdString(chosen));
}

void TOptionsLoggingPage::ButtonAddFilterClick() {
  const QString text = exception_->currentText();
  if (!text.isEmpty()) filter_->addItem(text);
}

void TOptionsLoggingPage::ButtonRemoveFilterClick() {
  const int row = filter_->currentRow();
  if (row >= 0) delete filter_->takeItem(row);
}

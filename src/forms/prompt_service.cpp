/*
 * Shows the program's modal windows and turns their outcomes into plain values. Calls start at
 * Prompts(), which returns the service held in one file-level pointer that SPromptScope swaps for
 * a while. The concrete methods build a Qt dialog on the stack and pass it to ShowModal, which
 * raises it above tool windows that stay on top and runs it through the virtual Exec. Text crosses
 * the boundary as UTF-8 std::string, and a cancelled chooser yields an empty string.
 */
#include "forms/prompt_service.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <algorithm>

void FitDialogToContent(QDialog& dialog) {
  if (qobject_cast<QFileDialog*>(&dialog)) return;  // sized by its own layout and panels
  int height = 0;
  if (QLayout* layout = dialog.layout()) {
    // A layout that can grow vertically has no single right height, so the present one stands.
    if (layout->expandingDirections() & Qt::Vertical) return;
    // Brings the layout up to date first, since the hints read next would otherwise miss pending
    // changes.
    layout->activate();
    // Wrapped text needs more height the narrower the dialog is, so the current width decides.
    height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(dialog.width())
                                         : layout->totalSizeHint().height();
  } else {
    // Placed by hand: the lowest child and a margin like the top one.
    const QRect children = dialog.childrenRect();
    if (children.isEmpty()) return;
    // QRect::bottom() is top + height - 1, hence the + 1. Children from y = 10 with height 90 have
    // bottom 99, giving 99 + 1 + 10 = 110.
    height = children.bottom() + 1 + std::max(children.top(), 4);
  }
  if (height <= 0 || height == dialog.height()) return;
  // A fixed height has equal limits that would hold back a resize, so both limits are moved
  // instead.
  if (dialog.minimumHeight() == dialog.maximumHeight())
    dialog.setFixedHeight(height);
  else
    dialog.resize(dialog.width(), std::max(height, dialog.minimumHeight()));
}

void KeepAboveToolWindows(QWidget& dialog) {
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    if (w == &dialog || !w->isVisible() || !w->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
      continue;
    // One visible topmost window is enough to decide. Changing a window flag hides a widget
    // already on screen, so this has to run before the dialog is shown.
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    return;
  }
}

int SPromptService::ShowModal(QDialog& dialog) {
  // A window shown again later (the options window) comes up as it was made.
  const bool onTop = dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  // The flag is read above before this call may set it; read afterwards, it could not tell a
  // borrowed flag from the dialog's own.
  KeepAboveToolWindows(dialog);
  // The dialog may be deleted while its event loop runs; the guarded pointer then turns null and
  // the reference is not touched again.
  const QPointer<QDialog> alive(&dialog);
  const int result = Exec(dialog);
  if (alive && !onTop) dialog.setWindowFlag(Qt::WindowStaysOnTopHint, false);
  return result;
}

int SPromptService::Exec(QDialog& dialog) { return dialog.exec(); }

bool SPromptService::RunModal(QDialog& dialog) {
  FitDialogToContent(dialog);
  // Only Accepted (1) counts as true: a window closed with done(2) gives false, like a rejected
  // one.
  return ShowModal(dialog) == QDialog::Accepted;
}

std::string SPromptService::ChooseDirectory(QWidget* parent, const std::string& title,
                                            const std::string& directory) {
  QFileDialog dialog(parent, QString::fromStdString(title), QString::fromStdString(directory));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  if (ShowModal(dialog) != QDialog::Accepted) return {};
  // value(0) gives an empty string for an empty list, where indexing would be out of range.
  return dialog.selectedFiles().value(0).toStdString();
}

// Pieces are read in pairs, text then patterns. "Data (*.exp)|*.exp;*.d01|All" becomes "Data
// (*.exp) (*.exp *.d01)" and "All (*)".
QStringList ToQtNameFilters(const std::string& filter) {
  QStringList out;
  const QStringList pieces = QString::fromStdString(filter).split(QLatin1Char('|'));
  if (filter.empty()) return out;
  for (qsizetype i = 0; i < pieces.size(); i += 2) {
    const QString text = pieces[i].trimmed();
    // "A|*.a|" splits into three pieces, the last one empty, which must not become an entry. An
    // empty text followed by a pattern piece is still kept.
    if (text.isEmpty() && i + 1 >= pieces.size()) break;  // a closing "|"

    QStringList patterns;
    if (i + 1 < pieces.size())
      for (const QString& p : pieces[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!p.trimmed().isEmpty()) patterns << p.trimmed();
    if (patterns.isEmpty()) patterns << QStringLiteral("*");
    // Qt takes the patterns from the last bracket pair.
    out << text + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out;
}

namespace {

// Filters come in the program's "Text|pattern|..." form.
QString QtFilter(const std::string& filter) {
  // QFileDialog expects ";;" between its name filters.
  return ToQtNameFilters(filter).join(QStringLiteral(";;"));
}

}  // namespace

void SWidgetPrompts::ShowMessage(QWidget* parent, const std::string& text) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Morvask"), QString::fromStdString(text),
                  QMessageBox::Ok, parent);
  ShowModal(box);
}

void SWidgetPrompts::ShowNote(QWidget* parent, const std::string& text) {
  QMessageBox box(QMessageBox::Information, QStringLiteral("Morvask"), QString::fromStdString(text),
                  QMessageBox::Ok, parent);
  ShowModal(box);
}

void SWidgetPrompts::ShowError(QWidget* parent, const std::string& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Morvask"), QString::fromStdString(text),
                  QMessageBox::Ok, parent);
  ShowModal(box);
}

SPromptService::Answer SWidgetPrompts::Ask(QWidget* parent, const std::string& text,
                                           Buttons buttons) {
  QMessageBox::StandardButtons set = QMessageBox::Ok;
  if (buttons == Buttons::kYesNo) set = QMessageBox::Yes | QMessageBox::No;
  if (buttons == Buttons::kYesNoCancel)
    set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  QMessageBox box(QMessageBox::Question, QStringLiteral("Morvask"), QString::fromStdString(text),
                  set, parent);
  // The return value is ignored because the clicked button carries the answer. With Ok alone,
  // Escape counts as Ok, since Qt takes a box's single button as its escape button.
  ShowModal(box);
  // Closed without a button (Escape where no button escapes): as Cancel.
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Yes: return Answer::kYes;
    case QMessageBox::No: return Answer::kNo;
    case QMessageBox::Ok: return Answer::kOk;
    default: return Answer::kCancel;
  }
}

std::string SWidgetPrompts::OpenFileName(QWidget* parent, const std::string& title,
                                         const std::string& directory, const std::string& filter) {
  QFileDialog dialog(parent, QString::fromStdString(title), QString::fromStdString(directory),
                     QtFilter(filter));
  dialog.setFileMode(QFileDialog::ExistingFile);
  // A desktop's own dialog comes up where the desktop puts it (a bare X
  // server: the top left corner); this one over its owner.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (ShowModal(dialog) != QDialog::Accepted) return {};
  return dialog.selectedFiles().value(0).toStdString();
}

std::string SWidgetPrompts::SaveFileName(QWidget* parent, const std::string& title,
                                         const std::string& directory, const std::string& filter) {
  QFileDialog dialog(parent, QString::fromStdString(title), QString::fromStdString(directory),
                     QtFilter(filter));
  // Save mode accepts a name that does not exist yet, and Qt asks before an existing file is
  // accepted. No default suffix is set, so a name typed without an extension comes back without
  // one.
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (ShowModal(dialog) != QDialog::Accepted) return {};
  return dialog.selectedFiles().value(0).toStdString();
}

namespace {
SWidgetPrompts widgetPrompts;
// Does not own what it points to, so an installed service must outlive its scope.
SPromptService* current = &widgetPrompts;  // GUI thread only
}  // namespace

SPromptService& Prompts() { return *current; }

// Scopes nest like a stack and must end in reverse order. If an outer scope ended first, the inner
// one's end would put the outer service back after its lifetime.
SPromptScope::SPromptScope(SPromptService& service) : previous_(current) { current = &service; }

SPromptScope::~SPromptScope() { current = previous_; }

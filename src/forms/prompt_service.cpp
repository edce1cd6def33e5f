#include "forms/prompt_service.h"

#include <QDialog>
#include <QFileDialog>
#include <QLayout>
#include <QMessageBox>
#include <QString>

#include <algorithm>

void FitDialogToContent(QDialog& dialog) {
  if (qobject_cast<QFileDialog*>(&dialog)) return;  // sized by its own layout and panels
  int height = 0;
  if (QLayout* layout = dialog.layout()) {
    if (layout->expandingDirections() & Qt::Vertical) return;
    layout->activate();
    height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(dialog.width())
                                         : layout->totalSizeHint().height();
  } else {
    // Placed by hand: the lowest child and a margin like the top one.
    const QRect children = dialog.childrenRect();
    if (children.isEmpty()) return;
    height = children.bottom() + 1 + std::max(children.top(), 4);
  }
  if (height <= 0 || height == dialog.height()) return;
  if (dialog.minimumHeight() == dialog.maximumHeight())
    dialog.setFixedHeight(height);
  else
    dialog.resize(dialog.width(), std::max(height, dialog.minimumHeight()));
}

bool SPromptService::RunModal(QDialog& dialog) {
  FitDialogToContent(dialog);
  return dialog.exec() == QDialog::Accepted;
}

std::string SPromptService::ChooseDirectory(QWidget* parent, const std::string& title,
                                            const std::string& directory) {
  return QFileDialog::getExistingDirectory(parent, QString::fromStdString(title),
                                           QString::fromStdString(directory),
                                           QFileDialog::ShowDirsOnly)
      .toStdString();
}

QStringList ToQtNameFilters(const std::string& filter) {
  QStringList out;
  const QStringList pieces = QString::fromStdString(filter).split(QLatin1Char('|'));
  if (filter.empty()) return out;
  for (qsizetype i = 0; i < pieces.size(); i += 2) {
    const QString text = pieces[i].trimmed();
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
  return ToQtNameFilters(filter).join(QStringLiteral(";;"));
}

class SWidgetPrompts : public SPromptService {
public:
  void ShowMessage(QWidget* parent, const std::string& text) override {
    QMessageBox::information(parent, QStringLiteral("Morvask"), QString::fromStdString(text));
  }
  void ShowError(QWidget* parent, const std::string& text) override {
    QMessageBox::critical(parent, QStringLiteral("Morvask"), QString::fromStdString(text));
  }
  Answer Ask(QWidget* parent, const std::string& text, Buttons buttons) override {
    QMessageBox::StandardButtons set = QMessageBox::Ok;
    if (buttons == Buttons::kYesNo) set = QMessageBox::Yes | QMessageBox::No;
    if (buttons == Buttons::kYesNoCancel)
      set = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    switch (QMessageBox::question(parent, QStringLiteral("Morvask"), QString::fromStdString(text),
                                  set)) {
      case QMessageBox::Yes: return Answer::kYes;
      case QMessageBox::No: return Answer::kNo;
      case QMessageBox::Ok: return Answer::kOk;
      default: return Answer::kCancel;
    }
  }
  std::string OpenFileName(QWidget* parent, const std::string& title, const std::string& directory,
                           const std::string& filter) override {
    return QFileDialog::getOpenFileName(parent, QString::fromStdString(title),
                                        QString::fromStdString(directory), QtFilter(filter))
        .toStdString();
  }
  std::string SaveFileName(QWidget* parent, const std::string& title, const std::string& directory,
                           const std::string& filter) override {
    return QFileDialog::getSaveFileName(parent, QString::fromStdString(title),
                                        QString::fromStdString(directory), QtFilter(filter))
        .toStdString();
  }
};

SWidgetPrompts widgetPrompts;
SPromptService* current = &widgetPrompts;  // GUI thread only

}  // namespace

SPromptService& Prompts() { return *current; }

SPromptScope::SPromptScope(SPromptService& service) : previous_(current) { current = &service; }

SPromptScope::~SPromptScope() { current = previous_; }

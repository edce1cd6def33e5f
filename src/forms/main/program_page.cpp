#include "forms/main/program_page.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>
#include <string_view>

#include "controls/spin_edit.h"
#include "experiment/experiment.h"
#include "forms/dialogs/phase_cycle_form.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"

TProgramPage::TProgramPage(QWidget* page, SClientSession& session)
    : QObject(page), session_(session) {
  errorListBox_ = new QListWidget(page);
  errorListBox_->setObjectName(QStringLiteral("ErrorListBox"));
  page->layout()->addWidget(errorListBox_);
  richEditPPL_ = new QPlainTextEdit(page);
  richEditPPL_->setObjectName(QStringLiteral("RichEditPPL"));
  richEditPPL_->setLineWrapMode(QPlainTextEdit::NoWrap);
  page->layout()->addWidget(richEditPPL_);
  connect(richEditPPL_, &QPlainTextEdit::cursorPositionChanged, this,
          [this] { RichEditPPLSelectionChange(); });
  auto* pplRow = new QHBoxLayout();
  buttonCompile_ = new QPushButton(QStringLiteral("Compile"), page);
  buttonCompile_->setObjectName(QStringLiteral("ButtonCompile"));
  buttonCompile_->setToolTip(QStringLiteral("Compile PPL program"));
  connect(buttonCompile_, &QPushButton::clicked, this,
          [this] { Guarded(session_.Link(), "ButtonCompile", [this] { ButtonCompileClick(); }); });
  pplRow->addWidget(buttonCompile_);
  editTriggers_ = new SSpinEdit(page);
  editTriggers_->setObjectName(QStringLiteral("EditTriggers"));
  editTriggers_->setToolTip(
      QStringLiteral("Number of triggers in PPL program and here HAS to be the same"));
  editTriggers_->SetValueType(vtInt);
  editTriggers_->SetMinValue(1);
  editTriggers_->SetMaxValue(10000);
  editTriggers_->SetIncrement(1);
  editTriggers_->SetRefuseOutside(true);
  editTriggers_->SetConfirmedValue(1);
  connect(editTriggers_, &SSpinEdit::OnValueModified, this,
          [this] { Guarded(session_.Link(), "EditTriggers", [this] { ButtonCompileClick(); }); });
  pplRow->addWidget(editTriggers_);
  editPPLline_ = new QLineEdit(page);
  editPPLline_->setObjectName(QStringLiteral("EditPPLline"));
  editPPLline_->setReadOnly(true);
  pplRow->addWidget(editPPLline_);
  auto* phaseCycle = new QPushButton(QStringLiteral("Ph"), page);
  phaseCycle->setObjectName(QStringLiteral("ppl_PhaseCycleBtn"));
  phaseCycle->setToolTip(QStringLiteral("Phase cycling generator"));
  connect(phaseCycle, &QPushButton::clicked, this, [page] {
    TPhaseCycleForm form(page);
    Prompts().RunModal(form);
  });
  pplRow->addWidget(phaseCycle);
  static_cast<QVBoxLayout*>(page->layout())->addLayout(pplRow);
}

void TProgramPage::Update(bool experimentReady, bool editing) {
  // An experiment that is not ready shows why.
  errorListBox_->setVisible(!experimentReady);
  buttonCompile_->setEnabled(editing);
}

bool TProgramPage::IsModified() const { return richEditPPL_->document()->isModified(); }

void TProgramPage::ShowChanges(const SExperiment& e) {
  auto marked = [&e](int id) { return e.itemStates.Get(id) != kItemUnchanged; };
  if (marked(SExperiment::sidProgText) || marked(SExperiment::sidTriggerCount)) {
    std::string text;
    for (const auto& line : e.programText) text += line + "\n";
    richEditPPL_->setPlainText(QString::fromStdString(text));
    richEditPPL_->document()->setModified(false);
    editTriggers_->SetConfirmedValueExt(e.GetTriggers());
  }
  if (marked(SExperiment::sidErrorEx)) {
    errorListBox_->clear();
    std::string_view rest = e.errorText;
    constexpr size_t kLineLimit = 1024;
    int errorLine = 0;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (errorLine == 0) errorLine = ErrorLineOf(line);
      errorListBox_->addItem(QString::fromStdString(std::string(line.substr(0, kLineLimit))));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    MarkErrorLine(errorLine);
  } else if (marked(SExperiment::sidProgText)) {
    // A new text has lost the old mark's place.
    MarkErrorLine(0);
  }
}

int TProgramPage::ErrorLineOf(std::string_view message) {
  const size_t start = message.find_first_not_of(" \t");
  if (start == std::string_view::npos) return 0;
  message.remove_prefix(start);
  constexpr std::string_view kPrefix = "line ";
  if (!message.starts_with(kPrefix)) return 0;
  message.remove_prefix(kPrefix.size());
  int line = 0;
  const auto [end, error] = std::from_chars(message.data(), message.data() + message.size(), line);
  if (error != std::errc() || end == message.data() || end == message.data() + message.size() ||
      *end != ':' || line < 1)
    return 0;
  return line;
}

void TProgramPage::MarkErrorLine(int line) {
  QList<QTextEdit::ExtraSelection> marks;
  QTextDocument* document = richEditPPL_->document();
  errorLine_ = line > 0 && line <= document->blockCount() ? line : 0;
  if (errorLine_ > 0) {
    QTextEdit::ExtraSelection mark;
    mark.format.setBackground(QColor(255, 190, 190));
    mark.format.setProperty(QTextFormat::FullWidthSelection, true);
    mark.cursor = QTextCursor(document->findBlockByNumber(errorLine_ - 1));
    marks.append(mark);
    richEditPPL_->setTextCursor(mark.cursor);
    richEditPPL_->ensureCursorVisible();
  }
  richEditPPL_->setExtraSelections(marks);
}

std::vector<std::string> TProgramPage::EditorLines() const {
  std::vector<std::string> lines;
  const QString text = richEditPPL_->toPlainText();
  if (!text.isEmpty())
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
  // The editor ends its last line with a newline that makes no line.
  if (!lines.empty() && lines.back().empty() && text.endsWith(QLatin1Char('\n'))) lines.pop_back();
  return lines;
}

bool TProgramPage::ButtonCompileClick() {
  // A count the field cannot hold is refused by name, never sent as its limit.
  double triggers = 0;
  if (!ReadSpinEdit(*editTriggers_, "Triggers", triggers)) return false;
  session_.SendProgram(EditorLines(), static_cast<int32_t>(triggers));
  richEditPPL_->document()->setModified(false);
  return true;
}

void TProgramPage::RichEditPPLSelectionChange() {
  editPPLline_->setText(QString::number(richEditPPL_->textCursor().blockNumber() + 1));
}

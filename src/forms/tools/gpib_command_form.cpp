/*
 * Shows a text-command session's traffic in a terminal window and lets the user write, read and
 * query by hand. The session's side logs through SCommandWindowLink, which may run in another
 * thread: it formats each line, puts it in a queue under a mutex and posts a single DrainLog call
 * to the window. DrainLog moves the lines into lines_ in the GUI thread, and ShowLog redraws the
 * text from them. The queue is shared by link and window and also carries the monitor switch and
 * length limit back, so the logging side reads no widget. The option buttons edit the session's
 * default read and write flags in place.
 */
#include "forms/tools/gpib_command_form.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <tuple>

#include "controls/spin_edit.h"
#include "core/atomic_file.h"
#include "core/mail_box.h"
#include "forms/number_field.h"
#include "forms/prompt_service.h"
#include "forms/session/gui_client_interface.h"
#include "framework/text_session.h"

namespace {

const char* const kGpibCommandFormSource = "Terminal";
constexpr int kEnterKey = 13;  // of SSpinEdit::OnEnterPress
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The object name is the key by which Action finds the button later. The action starts unchecked
// and belongs to owner.
QAction* MakeAction(QWidget* owner, const char* name, const char* caption, const char* hint) {
  auto* action = new QAction(QString::fromLatin1(caption), owner);
  action->setObjectName(QString::fromLatin1(name));
  action->setToolTip(QString::fromLatin1(hint));
  action->setCheckable(true);
  return action;
}

// False as well when no QApplication exists, so MakeCommandWindow then returns null.
bool OnGuiThread() {
  return QApplication::instance() && QThread::currentThread() == QApplication::instance()->thread();
}

}  // namespace

// Turns raw bytes into one printable line. In text mode LF and CR become \n and \r, and other
// bytes outside 32 to 126 become a dot and two hex digits, so ESC (27) gives ".1B". In hex mode
// every byte takes that form: "A" gives ".41". Dots and backslashes in the data are not escaped,
// so the result is for display and cannot be turned back reliably.
std::string EscapeLogBytes(const char* bytes, std::size_t length, bool hex) {
  std::string line;
  // Three characters is the longest form of a byte, so the string never has to grow in the loop.
  line.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    // Without the unsigned cast a byte above 127 could be negative where char is signed, and the
    // shift below would index outside kHexDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!hex && b == '\n') {
      line += "\\n";
    } else if (!hex && b == '\r') {
      line += "\\r";
    } else if (hex || b < 32 || b >= 127) {
      line += '.';
      line += kHexDigits[b >> 4];
      line += kHexDigits[b & 15];
    } else {
      line += static_cast<char>(b);
    }
  }
  return line;
}

// --- the window -------------------------------------------------------------------

TGPIBCommandForm::TGPIBCommandForm(STextBasedInterfaceSession& session,
                                   std::shared_ptr<SCommandLogQueue> queue)
    : QWidget(nullptr, Qt::Window), session_(session), queue_(std::move(queue)) {
  setObjectName(QStringLiteral("GPIBCommandForm"));
  // A session that tells nothing of itself (a simulated one) goes by its
  // device's name; empty brackets would say nothing.
  std::string about = session_.GetInfoText();
  if (about.empty()) about = session_.GetName();
  setWindowTitle(about.empty()
                     ? QStringLiteral("Text-Based Command Interface")
                     : QString::asprintf("Text-Based Command Interface (%s)", about.c_str()));
  resize(340, 474);
  setMinimumWidth(338);
  auto* layout = new QVBoxLayout(this);

  auto* toolBar2 = new QToolBar(this);
  toolBar2->setObjectName(QStringLiteral("ToolBar2"));
  actionMonitor_ = MakeAction(this, "ActionMonitor", "Monitor", "Monitoring on/off");
  actionMonitor_->setChecked(true);
  toolBar2->addAction(actionMonitor_);
  auto* clear = toolBar2->addAction(QStringLiteral("Clear"));
  clear->setObjectName(QStringLiteral("ActionClearList"));
  clear->setToolTip(QStringLiteral("Clear the Message List"));
  auto* save = toolBar2->addAction(QStringLiteral("Save"));
  save->setObjectName(QStringLiteral("ActionSaveWindowContent"));
  save->setToolTip(QStringLiteral("Save Window Content"));
  editMaxStringLength_ = new SSpinEdit(toolBar2);
  editMaxStringLength_->setObjectName(QStringLiteral("EditMaxStringLength"));
  editMaxStringLength_->SetValueType(vtInt);
  editMaxStringLength_->SetMinValue(0);
  editMaxStringLength_->SetMaxValue(500);
  editMaxStringLength_->SetIncrement(10);
  // The value is set before textChanged is connected further down, so filling the field does not
  // run TakeLimit.
  editMaxStringLength_->SetConfirmedValue(maxStringLength_);
  editMaxStringLength_->SetRefuseOutside(true);
  editMaxStringLength_->setToolTip(QStringLiteral("Number of symbols to show"));
  toolBar2->addWidget(editMaxStringLength_);
  editMaxLineNumber_ = new SSpinEdit(toolBar2);
  editMaxLineNumber_->setObjectName(QStringLiteral("EditMaxLineNumber"));
  editMaxLineNumber_->SetValueType(vtInt);
  editMaxLineNumber_->SetMinValue(30);
  editMaxLineNumber_->SetMaxValue(1000);
  editMaxLineNumber_->SetIncrement(10);
  editMaxLineNumber_->SetConfirmedValue(maxLineNumber_);
  editMaxLineNumber_->SetRefuseOutside(true);
  editMaxLineNumber_->setToolTip(QStringLiteral("Number of lines in the list"));
  toolBar2->addWidget(editMaxLineNumber_);
  layout->addWidget(toolBar2);

  auto* toolBar1 = new QToolBar(this);
  toolBar1->setObjectName(QStringLiteral("ToolBar1"));
  auto* writeGroup = new QActionGroup(this);  // group 1
  // At most one of lower and upper case can be on, but clicking the checked one again turns both
  // off; a plain exclusive group would not allow that.
  writeGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  auto* readGroup = new QActionGroup(this);  // group 10
  readGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  // Each action is paired with the flag bit it stands for, and the option methods walk these
  // pairs. The two case actions must stay first, because the group takes entries 0 and 1 by index.
  writeActions_ = {
      {MakeAction(this, "ActionWriteLowerCase", "w:a", "Convert to lower case"), kWriteLower},
      {MakeAction(this, "ActionWriteUpperCase", "w:A", "Convert to upper case"), kWriteUpper},
      {MakeAction(this, "ActionWriteAddLF", "+LF", "Add LF (/n or 0xA) symbol at the end"),
       kWriteAddLF},
      {MakeAction(this, "ActionWriteAddCR", "+CR", "Add CR (/r or 0xD) symbol at the end"),
       kWriteAddCR}};
  writeGroup->addAction(writeActions_[0].first);
  writeGroup->addAction(writeActions_[1].first);
  readActions_ = {
      {MakeAction(this, "ActionReadLowerCase", "r:a", "Convert to lower case"), kReadLower},
      {MakeAction(this, "ActionReadUpperCase", "r:A", "Convert to upper case"), kReadUpper},
      {MakeAction(this, "ActionReadRemoveLeadingSpace", "-lead", "Remove leading spaces"),
       kReadLeading},
      {MakeAction(this, "ActionReadRemoveTrailingSpace", "-trail", "Remove trailing spaces"),
       kReadTrailing},
      {MakeAction(this, "ActionReadRemoveLFCR", "-LFCR", "Remove LF and CR"), kReadLFCR}};
  readGroup->addAction(readActions_[0].first);
  readGroup->addAction(readActions_[1].first);
  for (auto& [action, bit] : writeActions_) {
    toolBar1->addAction(action);
    connect(action, &QAction::triggered, this, [this, a = action] { OnWriteOptionsChange(a); });
  }
  toolBar1->addSeparator();
  for (auto& [action, bit] : readActions_) {
    toolBar1->addAction(action);
    connect(action, &QAction::triggered, this, [this, a = action] { OnReadOptionsChange(a); });
  }
  layout->addWidget(toolBar1);

  editHistory_ = new QPlainTextEdit(this);
  editHistory_->setObjectName(QStringLiteral("EditHistory"));
  editHistory_->setReadOnly(true);
  editHistory_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(editHistory_, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel(QStringLiteral("Command:"), this));
  comboCommand_ = new QComboBox(this);
  comboCommand_->setObjectName(QStringLiteral("ComboCommand"));
  comboCommand_->setEditable(true);
  comboCommand_->addItem(QStringLiteral("*IDN?"));
  bottom->addWidget(comboCommand_, 1);
  layout->addLayout(bottom);
  auto* buttons = new QHBoxLayout;
  auto button = [this, buttons](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(QString::fromLatin1(name));
    buttons->addWidget(b);
    return b;
  };
  auto* read = button("ButtonRead", "Read");
  auto* write = button("ButtonWrite", "Write");
  write->setDefault(true);
  auto* query = button("ButtonQuery", "Query");
  bitBtnOk_ = button("BitBtnOk", "OK");
  layout->addLayout(buttons);

  connect(read, &QPushButton::clicked, this, [this] { ButtonReadClick(); });
  connect(write, &QPushButton::clicked, this, [this] { ButtonWriteClick(); });
  connect(query, &QPushButton::clicked, this, [this] { ButtonQueryClick(); });
  connect(bitBtnOk_, &QPushButton::clicked, this, [this] { BitBtnOkClick(); });
  connect(actionMonitor_, &QAction::triggered, this, [this] {
    // The checkable action toggled itself already.
    queue_->Monitor.store(actionMonitor_->isChecked());
  });
  connect(clear, &QAction::triggered, this, [this] { ActionClearListExecute(); });
  connect(save, &QAction::triggered, this, [this] { ActionSaveWindowContentExecute(); });
  // "99999" or "0" lines is refused with the range, never shown as 500 or 30.
  for (const auto& field :
       {std::tuple{editMaxStringLength_, "Number of symbols to show", &maxStringLength_},
        std::tuple{editMaxLineNumber_, "Number of lines in the list", &maxLineNumber_}}) {
    // Named copies, not a structured binding: Clang 14 cannot capture one.
    auto* edit = std::get<0>(field);
    const char* name = std::get<1>(field);
    auto* limit = std::get<2>(field);
    // Typing updates the limit as soon as the text is acceptable and otherwise leaves it alone;
    // the Enter handler below passes refuse as true to use the other reader. The captured limit
    // points into this window, which is also the connection's context, so the two end together.
    connect(edit, &QLineEdit::textChanged, this,
            [this, edit, name, limit] { TakeLimit(*edit, name, *limit, false); });
    connect(edit, &SSpinEdit::OnEnterPress, this, [this, edit, name, limit](int key) {
      if (key == kEnterKey) TakeLimit(*edit, name, *limit, true);
    });
  }
  // The queue must start with the same values as the button and the field, since the link looks
  // only at the queue.
  queue_->Monitor.store(true);
  queue_->MaxStringLength.store(maxStringLength_);
}

TGPIBCommandForm::~TGPIBCommandForm() = default;

// Returns null when no action has that object name.
QAction* TGPIBCommandForm::Action(const char* name) const {
  return findChild<QAction*>(QString::fromLatin1(name));
}

// setChecked does not emit triggered, so showing the flags here does not write them back to the
// session. If both case bits are set, upper case wins: it is checked second and the group then
// unchecks lower case.
void TGPIBCommandForm::SetWriteOptions(uint8_t flags) {
  for (auto& [action, bit] : writeActions_) action->setChecked((flags & bit) != 0);
}

void TGPIBCommandForm::SetReadOptions(int32_t flags) {
  for (auto& [action, bit] : readActions_) action->setChecked((flags & bit) != 0);
}

void TGPIBCommandForm::OnWriteOptionsChange(QAction*) {
  // The action toggled itself (and its group partner) already. Bits the row
  // does not show (the hex dump) stay as the session has them.
  auto* options = session_.DefaultWriteOptions();
  if (!options) return;
  // Clears just the bits this row shows, then sets those of the checked buttons. A session without
  // default options was left untouched above.
  uint8_t flags = options->Flags & ~(kWriteAddLF | kWriteAddCR | kWriteLower | kWriteUpper);
  for (auto& [action, bit] : writeActions_)
    if (action->isChecked()) flags |= bit;
  options->Flags = flags;
}

void TGPIBCommandForm::OnReadOptionsChange(QAction*) {
  auto* options = session_.DefaultReadOptions();
  if (!options) return;
  int32_t flags =
      options->Flags & ~(kReadLeading | kReadTrailing | kReadLFCR | kReadLower | kReadUpper);
  for (auto& [action, bit] : readActions_)
    if (action->isChecked()) flags |= bit;
  options->Flags = flags;
}

// Sends the text as UTF-8 with the session's default options and adds no line ending itself. A
// non-empty command joins the drop-down list once; the search is case-sensitive, so "*idn?" is
// kept beside "*IDN?".
void TGPIBCommandForm::ButtonWriteClick() {
  const QString text = comboCommand_->currentText();
  const std::string bytes = text.toStdString();
  session_.Write(bytes.data(), bytes.size(), session_.DefaultWriteOptions());
  if (!text.isEmpty() && comboCommand_->findText(text) < 0) comboCommand_->addItem(text);
  // Shows lines logged during the call at once. A DrainLog call already posted then finds the
  // queue empty and returns.
  DrainLog();
}

void TGPIBCommandForm::ButtonReadClick() {
  // The buffer only receives the answer and is dropped on return; the window shows what the
  // session logs about the read.
  std::vector<char> buffer(kReadBufferSize);
  std::size_t length = buffer.size();
  session_.Read(buffer.data(), length, session_.DefaultReadOptions());
  DrainLog();
}

void TGPIBCommandForm::ButtonQueryClick() {
  ButtonWriteClick();
  ButtonReadClick();
}

// Toggling from code emits no triggered signal, so the queue's switch has to be stored here too.
void TGPIBCommandForm::ActionMonitorExecute() {
  actionMonitor_->setChecked(!actionMonitor_->isChecked());
  queue_->Monitor.store(actionMonitor_->isChecked());
}

void TGPIBCommandForm::ActionClearListExecute() {
  // Lines still waiting are taken in first, otherwise they would reappear after the list was
  // cleared.
  DrainLog();
  lines_.clear();
  editHistory_->clear();
}

void TGPIBCommandForm::ActionSaveWindowContentExecute() {
  const std::string path = Prompts().SaveFileName(this, "Select File", "",
                                                  "Text files (*.txt)|*.txt|All files (*.*)|*.*");
  if (path.empty()) return;
  std::string text;
  // The file gets the stored lines, each ended by a newline, and not the text of the widget.
  for (const auto& line : lines_) text += line + "\n";
  if (!WriteFileAtomically(path, text))
    SMailBox::Printf(ClientLog(), kGpibCommandFormSource, mlError, "Can't write %s", path.c_str());
}

// Reads one of the two limit fields; if the reader returns false, the old limit stays. A smaller
// line count trims nothing by itself, as the list is cut when the next written line is appended.
void TGPIBCommandForm::TakeLimit(SSpinEdit& edit, const char* name, int& limit, bool refuse) {
  double value = 0;
  if (refuse ? !ReadSpinEdit(edit, name, value) : !PeekFieldNumber(edit, value)) return;
  limit = static_cast<int>(value);
  // Only the string length is used on the link's side; the line count is read by AppendLine in the
  // window alone.
  if (&edit == editMaxStringLength_) queue_->MaxStringLength.store(limit);
}

void TGPIBCommandForm::LogWrite(const char* bytes, std::size_t length, bool hex) {
  if (!actionMonitor_->isChecked()) return;
  const int max = maxStringLength_;
  // The cut is made on raw bytes before escaping, and 0 means no cut. With a limit of 10, a
  // 25-byte binary command keeps 10 bytes and shows as 30 characters.
  const std::size_t n = max > 0 ? std::min(length, static_cast<std::size_t>(max)) : length;
  AppendLine(EscapeLogBytes(bytes, n, hex), true);
  ShowLog();
}

void TGPIBCommandForm::LogRead(const char* bytes, std::size_t length) {
  if (!actionMonitor_->isChecked()) return;
  AppendLine(">> " + EscapeLogBytes(bytes, length, false), false);
  ShowLog();
}

// Errors are shown even when monitoring is off.
void TGPIBCommandForm::LogError(std::string_view text) {
  AppendLine("!! " + std::string(text), false);
  ShowLog();
}

// Only a line with limit set trims the list, so reads and errors can push it past the maximum for
// a while. With a maximum of 30 and a full list, two answers make 32 lines; the next written line
// makes 33 and drops the three oldest.
void TGPIBCommandForm::AppendLine(const std::string& line, bool limit) {
  lines_.push_back(line);
  if (!limit) return;
  const auto max = static_cast<std::size_t>(std::max(1, maxLineNumber_));
  while (lines_.size() > max) lines_.pop_front();
}

void TGPIBCommandForm::ShowLog() {
  QString text;
  for (const auto& line : lines_) {
    if (!text.isEmpty()) text += '\n';
    text += QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
  }
  // Replacing the whole text resets the view, so the cursor is moved to the end to keep the newest
  // line visible.
  editHistory_->setPlainText(text);
  editHistory_->moveCursor(QTextCursor::End);
}

void TGPIBCommandForm::DrainLog() {
  std::vector<std::pair<std::string, bool>> lines;
  {
    std::lock_guard lock(queue_->Mutex);
    // The swap and the reset of Posted share one lock: a line queued later sees Posted false and
    // posts a new call, so none is left waiting. Widget work happens after the lock is released
    // and does not hold up the logging thread.
    lines.swap(queue_->Lines);
    queue_->Posted = false;
  }
  if (lines.empty()) return;
  for (auto& [line, limit] : lines) AppendLine(line, limit);
  ShowLog();
}

std::vector<std::string> TGPIBCommandForm::LogLines() const {
  return {lines_.begin(), lines_.end()};
}

void TGPIBCommandForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // At a width of 340 the box gets at least 212 pixels; the floor of 0 keeps a very narrow window
  // from giving a negative minimum.
  comboCommand_->setMinimumWidth(std::max(0, width() - 48 - 80));
}

// --- the session's side -------------------------------------------------------------

SCommandWindowLink::SCommandWindowLink(STextBasedInterfaceSession& session)
    : queue_(std::make_shared<SCommandLogQueue>()), form_(new TGPIBCommandForm(session, queue_)) {}

// The link owns the window, which has no parent. Widgets must be destroyed in the GUI thread, so
// another thread only schedules the deletion; the window's own share keeps the queue alive until
// then.
SCommandWindowLink::~SCommandWindowLink() {
  if (OnGuiThread())
    delete form_;
  else
    form_->deleteLater();  // a queued call still on its way is dropped with it
}

void SCommandWindowLink::Queue(std::string line, bool limit) {
  bool post = false;
  {
    std::lock_guard lock(queue_->Mutex);
    queue_->Lines.emplace_back(std::move(line), limit);
    // Only the first line since the last drain posts a call. Three lines logged before the GUI
    // thread gets to run cause one DrainLog, which takes all three.
    post = !queue_->Posted;
    queue_->Posted = true;
  }
  // DrainLog is looked up by name at run time, so renaming the method means changing this string
  // as well; the compiler will not notice.
  if (post) QMetaObject::invokeMethod(form_, "DrainLog", Qt::QueuedConnection);
}

void SCommandWindowLink::LogWrite(const char* bytes, std::size_t length, bool binary) {
  if (!queue_->Monitor.load()) return;
  const int max = queue_->MaxStringLength.load();
  const std::size_t n = max > 0 ? std::min(length, static_cast<std::size_t>(max)) : length;
  // The bytes are copied into the line here, in the caller's thread, so the buffer need not
  // outlive the call.
  Queue(EscapeLogBytes(bytes, n, binary), true);
}

// The binary argument is ignored: answers are shown in text form, uncut and without trimming the
// list.
void SCommandWindowLink::LogRead(const char* bytes, std::size_t length, bool) {
  if (!queue_->Monitor.load()) return;
  Queue(">> " + EscapeLogBytes(bytes, length, false), false);
}

void SCommandWindowLink::LogError(std::string_view text) {
  Queue("!! " + std::string(text), false);
}

// In the GUI thread the buttons change before this returns; from another thread the change is
// queued. The lambda copies the form pointer and flags and does not use the link, which may be
// gone by then.
void SCommandWindowLink::SetWriteOptions(uint8_t flags) {
  QMetaObject::invokeMethod(
      form_, [form = form_, flags] { form->SetWriteOptions(flags); },
      OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void SCommandWindowLink::SetReadOptions(int32_t flags) {
  QMetaObject::invokeMethod(
      form_, [form = form_, flags] { form->SetReadOptions(flags); },
      OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void SCommandWindowLink::Show() {
  QMetaObject::invokeMethod(
      form_,
      [form = form_] {
        form->show();
        form->raise();
      },
      OnGuiThread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

// The caller must be ready for a null result. The window keeps a reference to the session, so the
// session must outlive it.
std::unique_ptr<SCommandWindow> MakeCommandWindow(void*, STextBasedInterfaceSession& session) {
  // Widgets are made in the GUI thread only; a device thread gets none.
  if (!OnGuiThread()) return nullptr;
  return std::make_unique<SCommandWindowLink>(session);
}

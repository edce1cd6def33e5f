#include "forms/tools/form_chat.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QSysInfo>
#include <QToolBar>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/atomic_file.h"
#include "core/tcpip_serial_block.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/gui_client_interface.h"

namespace {
const char* const kFormChatSource = "Chat";

// Laying out one long line costs the GUI thread time that grows faster than
// its length: a message is shown cut to kMaxShownChars, in lines of at most
// kLineChars, and the window keeps its last kMaxLines lines.
constexpr qsizetype kMaxShownChars = 4096;
constexpr qsizetype kLineChars = 160;
constexpr int kMaxLines = 5000;
}  // namespace

std::string LoginName() {
  // getpwuid_r: the reentrant form, with a buffer of the size the system asks.
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name)
    return found->pw_name;
  return {};
}

std::string DefaultNickname() {
  std::string name = LoginName();
  if (name.empty()) name = QSysInfo::machineHostName().toStdString();
  return name.empty() ? std::string("Nickname") : name;
}

TFormChat::TFormChat(SClientSession& session, QWidget* owner)
    : QWidget(owner, Qt::Window), session_(session) {
  setObjectName(QStringLiteral("FormChat"));
  setWindowTitle(QStringLiteral("Morvask Chat"));
  resize(322, 400);
  auto* layout = new QVBoxLayout(this);
  auto* splitter = new QSplitter(Qt::Vertical, this);
  layout->addWidget(splitter);
  memoReceive_ = new QPlainTextEdit(splitter);
  memoReceive_->setObjectName(QStringLiteral("MemoReceive"));
  memoReceive_->setReadOnly(true);
  memoReceive_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memoReceive_->setMaximumBlockCount(kMaxLines);
  auto* lower = new QWidget(splitter);
  lower->setMinimumHeight(135);
  auto* lowerLayout = new QVBoxLayout(lower);
  lowerLayout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QToolBar(lower);
  auto* save = bar->addAction(QStringLiteral("Save"));
  save->setObjectName(QStringLiteral("ButtonSave"));
  auto* clear = bar->addAction(QStringLiteral("Clear"));
  clear->setObjectName(QStringLiteral("ButtonClear"));
  bar->addSeparator();
  editNickname_ = new QLineEdit(QString::fromStdString(DefaultNickname()), bar);
  editNickname_->setObjectName(QStringLiteral("EditNickname"));
  bar->addWidget(editNickname_);
  lowerLayout->addWidget(bar);
  memoSend_ = new QPlainTextEdit(lower);
  memoSend_->setObjectName(QStringLiteral("MemoSend"));
  memoSend_->setFixedHeight(100);
  memoSend_->installEventFilter(this);
  lowerLayout->addWidget(memoSend_);
  connect(save, &QAction::triggered, this, [this] { ButtonSaveClick(); });
  connect(clear, &QAction::triggered, this, [this] { ButtonClearClick(); });
}

bool TFormChat::eventFilter(QObject* watched, QEvent* event) {
  if (watched == memoSend_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      MemoSendEnter();
      return true;  // the key is swallowed
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFormChat::MemoSendEnter() {
  session_.Send(STCPIPSerialBlock::WithTwoTexts(tcpChatMessage, 0,
                                                editNickname_->text().toStdString(), 1,
                                                memoSend_->toPlainText().toStdString()));
  memoSend_->clear();
}

void TFormChat::AddMessage(const std::string& nickname, const std::string& text) {
  const std::string whole = nickname + ": " + text;
  // Only the bytes that can be shown are converted.
  const std::size_t take = std::min(whole.size(), static_cast<std::size_t>(kMaxShownChars) * 4);
  QString shown = QString::fromUtf8(whole.data(), static_cast<qsizetype>(take));
  QString tail;
  if (shown.size() > kMaxShownChars || take < whole.size()) {
    shown.truncate(shown[kMaxShownChars - 1].isHighSurrogate() ? kMaxShownChars - 1
                                                               : kMaxShownChars);
    tail = QStringLiteral(" ... (%1 bytes not shown)")
               .arg(static_cast<qulonglong>(whole.size() - shown.toUtf8().size()));
  }
  QString lines;
  lines.reserve(shown.size() + shown.size() / kLineChars + tail.size() + 1);
  qsizetype run = 0;  // characters since the last line break
  for (const QChar c : shown) {
    if (c == QLatin1Char('\n')) {
      run = 0;
    } else if (run == kLineChars && !c.isLowSurrogate()) {
      lines += QLatin1Char('\n');
      run = 0;
    }
    lines += c;
    if (c != QLatin1Char('\n')) ++run;
  }
  memoReceive_->appendPlainText(lines + tail);
}

void TFormChat::ButtonSaveClick() {
  const std::string path = Prompts().SaveFileName(this, "Save messages to ...", "",
                                                  "Log files (*.log)|*.log|All files (*.*)|*.*");
  if (path.empty()) return;
  std::string target = path;
  if (target.find('.', target.find_last_of('/') + 1) == std::string::npos) target += ".log";
  std::string text = memoReceive_->toPlainText().toStdString();
  if (!text.empty()) text += '\n';
  if (!WriteFileAtomically(target, text))
    SMailBox::Printf(ClientLog(), kFormChatSource, mlError, "Can't write %s", target.c_str());
}

void TFormChat::ButtonClearClick() { memoReceive_->clear(); }

void TFormChat::closeEvent(QCloseEvent* event) {
  // The main window deletes the window through the close code, the same
  // way as when its command closes it.
  event->ignore();
  session_.PostWindowClose(kCloseCode);
}

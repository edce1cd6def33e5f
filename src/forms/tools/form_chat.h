#pragma once
// TFormChat: text messages between the users of every interface connected
// to one server. A message goes to the server, which passes it on to all
// clients; the window shows what comes back, its own messages included.
#include <QWidget>

#include <functional>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class SClientSession;

// The user's login name; empty when the system knows none.
std::string LoginName();
// What the chat calls its user before a nickname is typed: the login name,
// else the computer's name.
std::string DefaultNickname();

class TFormChat : public QWidget {
  Q_OBJECT
public:
  static constexpr int kCloseCode = 60;

  TFormChat(SClientSession& session, QWidget* owner);

  // Enter in the send box: sends nickname and text.
  void MemoSendEnter();
  void AddMessage(const std::string& nickname, const std::string& text);
  void ButtonSaveClick();
  void ButtonClearClick();
  QPlainTextEdit* Received() const { return memoReceive_; }
  QPlainTextEdit* SendBox() const { return memoSend_; }
  QLineEdit* Nickname() const { return editNickname_; }

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  SClientSession& session_;
  QPlainTextEdit* memoReceive_ = nullptr;  // children
  QPlainTextEdit* memoSend_ = nullptr;
  QLineEdit* editNickname_ = nullptr;
};

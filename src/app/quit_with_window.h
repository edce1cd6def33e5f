#pragma once
// The program ends with its main window, whatever tool windows (a chat, a
// monitor) are still open: they would otherwise keep the event loop going.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include "forms/main/form_morvask.h"

class SQuitWithWindow : public QObject {
public:
  explicit SQuitWithWindow(TFormMorvask& window) : window_(window) {
    window.installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // exit, not quit: quit first asks every window to close, and a chat
    // window refuses (its close goes through the main window, now closed).
    if (watched == &window_ && event->type() == QEvent::Hide && window_.IsClosed())
      QCoreApplication::exit(0);
    return QObject::eventFilter(watched, event);
  }

private:
  TFormMorvask& window_;
};

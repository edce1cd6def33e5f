#include "controls/take_on_leave.h"

#include "controls/spin_edit.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QPointer>

#include <utility>
#include <vector>

namespace {

class STakeOnLeave final : public QObject {
public:
  STakeOnLeave(QLineEdit& editor, std::function<bool()> take)
      : QObject(&editor), editor_(editor), take_(std::move(take)) {
    setObjectName(QStringLiteral("TakeOnLeave"));
    editor.installEventFilter(this);
  }

  const QLineEdit& Editor() const { return editor_; }

  bool Take() {
    // A take may refuse through a modal message, which moves the focus again.
    // An editor hidden by code is closed, not left; one whose page is hidden
    // (another tab chosen) is left.
    if (taking_ || editor_.isHidden()) return true;
    taking_ = true;
    const QPointer<STakeOnLeave> alive(this);
    const bool taken = take_();
    if (alive) taking_ = false;
    return taken;
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &editor_ || event->type() != QEvent::FocusOut) return false;
    // A menu (the editor's own, or one of the window) leaves the typing unfinished.
    if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) Take();
    return false;
  }

private:
  QLineEdit& editor_;
  std::function<bool()> take_;
  bool taking_ = false;
};

}  // namespace

void TakeOnLeave(QLineEdit& editor, std::function<bool()> take) {
  new STakeOnLeave(editor, std::move(take));
}

bool TakeTypedIn(QWidget& window) {
  std::vector<QPointer<STakeOnLeave>> takers;
  for (QObject* object : window.findChildren<QObject*>(QStringLiteral("TakeOnLeave")))
    if (auto* taker = dynamic_cast<STakeOnLeave*>(object);
        taker && taker->Editor().window() == &window)
      takers.emplace_back(taker);
  // A take may close an editor or rebuild what the window shows.
  for (const QPointer<STakeOnLeave>& taker : takers)
    if (taker && !taker->Take()) return false;
  return SSpinEdit::TakePendingIn(window);
}

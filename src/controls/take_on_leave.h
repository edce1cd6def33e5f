#pragma once
// A field holds what it shows, however it is left. An editor (an in-place
// editor of a grid or tree, a line edit of a page) left with Tab, a click
// elsewhere or the focus moving on takes its typed text as Enter does, or
// refuses it with the reason and shows the value held; and every command that
// reads a window (Run, Save, Copy, Queue) takes what its editors show first.
#include <functional>

class QLineEdit;
class QWidget;

// take does what Enter does with editor's typed text, and nothing when
// nothing was typed: true when taken (or nothing to take), false when
// refused (having said why, the editor showing the value held). It runs when
// editor, shown, loses the focus (not to a menu: the typing goes on there),
// and from TakeTypedIn.
void TakeOnLeave(QLineEdit& editor, std::function<bool()> take);

// Takes what every shown editor of window was typed: those given to
// TakeOnLeave and every spin edit, each as Enter does. False at the first
// refusal: the command that asked acts on nothing then.
bool TakeTypedIn(QWidget& window);

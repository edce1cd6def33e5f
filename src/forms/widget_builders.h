#pragma once
// Builders of the named controls the windows lay out. The object name is
// what tests and saved layouts find a control by; texts are UTF-8.
#include <initializer_list>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QWidget;

QComboBox* Combo(QWidget* parent, const char* name, std::initializer_list<const char*> items,
                 const char* hint = nullptr);
QCheckBox* Check(QWidget* parent, const char* name, const char* caption,
                 const char* hint = nullptr);
QLineEdit* LineEdit(QWidget* parent, const char* name);

// Shows a tool window in front of the window that opened it, with the
// keyboard: a window that opens behind the main one looks as if it never opened.
void ShowInFront(QWidget& window);

#include "forms/widget_builders.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

QComboBox* Combo(QWidget* parent, const char* name, std::initializer_list<const char*> items,
                 const char* hint) {
  auto* c = new QComboBox(parent);
  c->setObjectName(QString::fromUtf8(name));
  for (const char* item : items) c->addItem(QString::fromUtf8(item));
  if (hint) c->setToolTip(QString::fromUtf8(hint));
  return c;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption, const char* hint) {
  auto* c = new QCheckBox(QString::fromUtf8(caption), parent);
  c->setObjectName(QString::fromUtf8(name));
  if (hint) c->setToolTip(QString::fromUtf8(hint));
  return c;
}

QLineEdit* LineEdit(QWidget* parent, const char* name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromUtf8(name));
  return e;
}

void ShowInFront(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

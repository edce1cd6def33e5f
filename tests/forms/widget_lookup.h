#pragma once
// Looking up what a window shows: a child by object name, a tree node by the
// start of its text, an item of a block's list by id.
#include <QString>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>

#include <cstdint>
#include <string>

#include "core/serial_block.h"

template <class T>
T* Child(QWidget& w, const char* name) {
  return w.findChild<T*>(QString::fromLatin1(name));
}

inline QTreeWidgetItem* NodeStartingWith(QTreeWidget* tree, const std::string& prefix) {
  QTreeWidgetItemIterator it(tree);
  for (; *it; ++it)
    if ((*it)->text(0).startsWith(QString::fromStdString(prefix))) return *it;
  return nullptr;
}

inline const SSerialBlock* Find(const SItemList& items, int32_t id) {
  for (const auto& item : items)
    if (item.Id == id) return &item;
  return nullptr;
}

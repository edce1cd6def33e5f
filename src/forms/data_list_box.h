#pragma once
// The list of the experiments held in the buffer: an empty list for now.
#include <QListWidget>

class TDataListBox : public QListWidget {
  Q_OBJECT
public:
  explicit TDataListBox(QWidget* parent);
};

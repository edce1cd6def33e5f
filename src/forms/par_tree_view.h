#pragma once
// The parameter tree of an experiment's axes: an empty tree for now.
#include <QTreeWidget>

class SSpecImage;

class TParTreeView : public QTreeWidget {
  Q_OBJECT
public:
  // tag 0 shows the experiment axes, 1 the setup axes.
  TParTreeView(QWidget* parent, const SSpecImage* spectrometer, int tag);
  int Tag() const { return tag_; }

private:
  const SSpecImage* spectrometer_;
  int tag_;
};

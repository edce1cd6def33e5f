#pragma once
// The parameter tree of an experiment's axes: an empty tree for now.
#include <QTreeWidget>

#include <cstdint>

class SSpecImage;

// What the tree lets the user change.
enum STreeMode : uint8_t { tmEdit = 0, tmRun = 1, tmTune = 2 };

class TParTreeView : public QTreeWidget {
  Q_OBJECT
public:
  // tag 0 shows the experiment axes, 1 the setup axes.
  TParTreeView(QWidget* parent, const SSpecImage* spectrometer, int tag);
  int Tag() const { return tag_; }
  void SetMode(STreeMode mode) { mode_ = mode; }
  STreeMode Mode() const { return mode_; }

private:
  const SSpecImage* spectrometer_;
  int tag_;
  STreeMode mode_ = tmEdit;
};

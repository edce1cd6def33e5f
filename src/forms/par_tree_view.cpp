#include "forms/par_tree_view.h"

TParTreeView::TParTreeView(QWidget* parent, const SSpecImage* spectrometer, int tag)
    : QTreeWidget(parent), spectrometer_(spectrometer), tag_(tag) {
  setHeaderHidden(true);
}

#pragma once
// A window that shows one experiment's information.
#include <QDialog>

#include "core/plot_records.h"

class SExperiment;
class TFrameDataInfo;
struct SPrintOptions;
struct SViewOptions;

class TFormDataInfo : public QDialog {
  Q_OBJECT
public:
  // print may be null, else outlives the window; the experiment is not owned
  // and must outlive it.
  TFormDataInfo(QWidget* owner, const SFloatRect& printBox, const SPrintOptions* print,
                const SViewOptions& view, SExperiment* experiment);

  TFrameDataInfo* Frame() const { return frame_; }

private:
  TFrameDataInfo* frame_;  // child
};

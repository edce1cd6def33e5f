#include "forms/views/form_data_info.h"

#include <QVBoxLayout>

#include "experiment/experiment.h"
#include "forms/views/frame_data_info.h"

TFormDataInfo::TFormDataInfo(QWidget* owner, const SFloatRect& printBox, const SPrintOptions* print,
                             const SViewOptions& view, SExperiment* experiment)
    : QDialog(owner) {
  setObjectName(QStringLiteral("FormDataInfo"));
  resize(344, 430);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  frame_ = new TFrameDataInfo(this, printBox, print, view);
  layout->addWidget(frame_);
  frame_->ShowExperiment(experiment);
  setWindowTitle(experiment ? QString::fromStdString(experiment->GetFileName()) : QString());
}

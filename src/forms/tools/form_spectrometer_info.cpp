#include "forms/tools/form_spectrometer_info.h"

TFormSpecInfo::TFormSpecInfo(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("FormSpecInfo"));
  setWindowTitle(QStringLiteral("Calculator"));
}

#include "forms/dialogs/form_options.h"

TFormOptions::TFormOptions(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormOptions"));
  setWindowTitle(QStringLiteral("Options"));
}

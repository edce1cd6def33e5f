#pragma once
// The options window. It owns every program option (SProgramOptions); its
// controls come with the options window's own work.
#include <QDialog>

#include "forms/program_options.h"

class TFormOptions : public QDialog, public SProgramOptions {
  Q_OBJECT
public:
  explicit TFormOptions(QWidget* parent = nullptr);
};

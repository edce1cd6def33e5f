#pragma once
// The options window. It owns every program option (SProgramOptions); its
// controls come with the options window's own work.
#include <QDialog>

#include "forms/program_options.h"

class TFormOptions : public QDialog, public SProgramOptions {
  Q_OBJECT
public:
  explicit TFormOptions(QWidget* parent = nullptr);

  // The user's access level, handed on by the main window. The network page
  // (role, addresses) and the directory page change what the server serves,
  // so they take the level of the configuration commands; their controls
  // come with the window's own work and follow these.
  void SetAccessLevel(uint8_t level) { accessLevel_ = level; }
  bool NetworkPageEditable() const { return accessLevel_ > 1; }
  bool DirectoryPageEditable() const { return accessLevel_ > 1; }

private:
  uint8_t accessLevel_ = 1;
};

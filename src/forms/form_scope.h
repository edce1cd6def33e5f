#pragma once
// The scope window: a plain window for now that keeps the place and the calls
// the main window makes; its plot and device panel come with their own work.
#include <QWidget>

#include <string_view>

class SIniFileEx;

class TFormScope : public QWidget {
  Q_OBJECT
public:
  explicit TFormScope(QWidget* parent = nullptr);
  // Shown or hidden; the window stays alive.
  void SetActive(bool active);
  // The device panel in the settings section; it holds nothing yet, so the
  // section is left as it is.
  void LoadDevicePanel(SIniFileEx& ini, std::string_view section);
  void SaveDevicePanel(SIniFileEx& ini, std::string_view section);
};

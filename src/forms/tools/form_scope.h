#pragma once
// The scope window: a plain window for now that keeps the place and the calls
// the main window makes; its plot and device panel come with their own work.
#include <QWidget>

#include <cstdint>
#include <string_view>

#include "forms/program_options.h"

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
  // The server's address, for the link of the device panel.
  void SetNetworkOptions(const SNetworkOptions& network) { network_ = network; }
  const SNetworkOptions& NetworkOptions() const { return network_; }

  // Data for the scope: a trace (the payload after the transfer record) and
  // the acquisition engine's state. Shown once the plot exists.
  void ReceiveTrace(const char* data, uint32_t size);
  void ReceiveScopeData(const char* data, uint32_t size);

  // What the user may change here, set with the main window's state display:
  // the acquisition (channels, accumulations, trigger, integration) and the
  // values of the device panel. The edits that come with the window's own
  // work check these before they send anything.
  void SetEditRights(bool acquisition, bool devicePanel);
  bool AcquisitionEditable() const { return acquisitionEditable_; }
  bool DevicePanelEditable() const { return devicePanelEditable_; }

private:
  SNetworkOptions network_;
  bool acquisitionEditable_ = true;
  bool devicePanelEditable_ = true;
};

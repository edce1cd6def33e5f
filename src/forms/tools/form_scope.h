#pragma once
// TFormScope: the live oscilloscope of the spectrometer. It shows the newest
// raw traces of up to two channels of the server's acquisition engine, edits
// the engine (channels, triggers, accumulations) and the experiment's
// integration windows, and processes the traces for the display only
// (scope_trace.h). What it edits on the server it shows as the server
// reports it back, never as typed.
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "controls/print_options.h"
#include "core/plot_records.h"
#include "core/serial_block.h"
#include "forms/program_options.h"
#include "forms/tools/scope_trace.h"
#include "framework/acquisition_engine.h"

class QComboBox;
class QLineEdit;
class SSpinEdit;
class QPaintDevice;
class QTabWidget;
class QToolButton;
class SClientSession;
class SDataBlock;
class SIniFileEx;
class SIntegrationWindows;
class SPlot1D;
class TFrameDeviceControl;

class TFormScope : public QWidget {
  Q_OBJECT
public:
  // Close code of the window's message to the main window.
  static constexpr int kCloseCode = 30;
  // Link states.
  enum : uint8_t { kDisabled = 0, kDisconnected = 1, kWaiting = 2, kConnected = 3 };
  // Trace ids of records 0..3; only the first two are subscribed.
  static constexpr std::array<int32_t, 4> kTraceIds{40, 41, 42, 43};
  static constexpr int kMarkerCount = 8;
  // Panel heights of the controls at the bottom.
  static constexpr int kPanelTall = 134;
  static constexpr int kPanelShort = 28;

  explicit TFormScope(SClientSession& session, QWidget* parent = nullptr);
  ~TFormScope() override;

  // --- called by the main window -----------------------------------------
  void SetActive(bool on);
  void Subscribe();
  void Unsubscribe();
  // The payload of a tcpInfoAcqEngine block.
  void ReceiveScopeData(const char* bytes, uint32_t size);
  // The payload of a tcpDataUpdate block (transfer record, then the trace).
  void ReceiveTrace(const char* bytes, uint32_t size);
  void UpdatePlot();
  void ApplyViewOptions(const SScopeOptions& options, const SPrintOptions* print,
                        const SFloatRect& box);
  void SetRunLock(bool on);
  // What the user may change: the acquisition and integration edits (they
  // change what is stored) and the device panel's values.
  void SetEditRights(bool acquisition, bool devicePanel);
  bool AcquisitionEditable() const { return acquisitionEditable_; }
  bool DevicePanelEditable() const { return devicePanelEditable_; }
  void SetIntFirst(int32_t n);
  void SetIntWidth(int32_t n);
  void SetBkgFirst1(int32_t n);
  void SetBkgWidth1(int32_t n);
  void SetBkgFirst2(int32_t n);
  void SetBkgWidth2(int32_t n);
  void SetBaselineOrder(int32_t mode);
  // All of the experiment's integration settings at once.
  void ShowIntegration(const SIntegrationWindows& windows);
  void SetNetworkOptions(const SNetworkOptions& network);
  const SNetworkOptions& NetworkOptions() const { return network_; }
  void LoadDevicePanel(SIniFileEx& ini, std::string_view section);
  void SaveDevicePanel(SIniFileEx& ini, std::string_view section);
  // A new configuration: the channel list is asked for again.
  void NewConfiguration();

  // --- state, for the main window and tests ------------------------------
  uint8_t LinkState() const { return linkState_; }
  bool IsActive() const { return linkState_ != kDisabled; }
  const SScopeChain& Chain() const { return chain_; }
  const SMarkerDescriptor& Marker(int i) const { return markers_.at(static_cast<size_t>(i)); }
  const SVirtualAcquisitionEngine& Engine() const { return engine_; }
  SPlot1D* Plot() const { return plot_; }
  TFrameDeviceControl* DevicePanel() const { return devicePanel_; }
  int32_t RecordLength() const { return recordLength_; }
  // Range of an integration or baseline edit (0..5 as the item ids).
  std::pair<double, double> IntegrationRange(int item) const;

  // --- the controls' handlers ---------------------------------------------
  void ComboChannelChange(int channel);
  void EditTrigValueModified(int channel);
  void AccumulationValueModified();
  void ScopeProcParsModified(int item);
  void ButtonBaselineClick();
  void ButtonIntWindowClick();
  void ButtonFTClick();
  void CoboFFTUnitChange();
  void ComboFFTShowChange();
  void ComboFFTWindowChange();
  void EditFFTWindowWidthValueModified();
  void EditFFTFirstPointValueModified();
  void EditFFTPhase0ValueModified();
  void ButtonScopeBLClick();
  void ButtonMagnitudeClick();
  void ButtonDPOClick();
  void ButtonVerticalPanelClick();
  void ButtonHorizontalPanelClick();
  void ButtonFullScaleClick();
  void ButtonPrintClick();
  // Prints the plot with the label "Morvask" onto a page.
  void PrintTo(QPaintDevice& device);

protected:
  void closeEvent(QCloseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  // The GUI link reaches a server: over TCP or in this process.
  bool ServerReachable() const;
  void BuildControls();
  QWidget* BuildTopRow();
  QWidget* BuildBaselinePage();
  QWidget* BuildFftPage();
  void SetLinkState(uint8_t state);
  // State 1 because the engine does not run, not because the link is down.
  void SetEngineIdle();
  void UpdateChannels();
  void SendChannelRequest(int channel);
  void SendTriggers(int32_t c1, int32_t t1, int32_t c2, int32_t t2);
  void SendIntegrationItems(const SItemList& inner);
  void Send(std::unique_ptr<SDataBlock> block);
  void SetIntegration(int item, int32_t n, bool overFocus);
  void PlaceMarkers(bool redraw);
  void SetEditMaxima(int32_t length);
  void RefreshEnabled();
  void SetPanelHeight();
  void ShowDataSet(int k);

  SClientSession& session_;
  SScopeChain chain_;
  std::array<SMarkerDescriptor, kMarkerCount> markers_;
  // Last received: window first, width, interval 1 first, width, interval 2
  // first, width (raw points); then the baseline order.
  std::array<int32_t, 6> integration_{0, 1000, 4, 5, 6, 7};
  int32_t baselineOrder_ = -1;
  int32_t recordLength_ = 1;
  int32_t decimation_ = 1;
  // Last accepted trigger numbers as shown (1-based).
  std::array<int32_t, 2> triggers_{1, 1};
  SVirtualAcquisitionEngine engine_;
  uint8_t linkState_ = kDisabled;
  bool runLock_ = false;
  bool acquisitionEditable_ = true;
  bool devicePanelEditable_ = true;
  bool shownOnce_ = false;
  bool fitPending_ = true;  // the next trace sets both axes
  SFloatRect savedBox_;
  const SPrintOptions* printOptions_ = nullptr;
  SFloatRect printBox_;
  SNetworkOptions network_;

  SPlot1D* plot_ = nullptr;
  QWidget* panelTools_ = nullptr;
  QWidget* controlsPanel_ = nullptr;
  QTabWidget* pages_ = nullptr;
  QToolButton* buttonMagnitude_ = nullptr;
  QToolButton* buttonDPO_ = nullptr;
  QToolButton* buttonScopeBL_ = nullptr;
  QToolButton* buttonFT_ = nullptr;
  QToolButton* buttonIntWindow_ = nullptr;
  QToolButton* buttonFullScale_ = nullptr;
  QToolButton* buttonBaseline_ = nullptr;
  QToolButton* buttonZeroOrder_ = nullptr;
  QToolButton* buttonFirstOrder_ = nullptr;
  QToolButton* buttonHorizontalPanel_ = nullptr;
  QToolButton* buttonVerticalPanel_ = nullptr;
  std::array<QComboBox*, 2> comboChannel_{};
  std::array<SSpinEdit*, 2> editTrig_{};
  SSpinEdit* editAccumulations_ = nullptr;
  // EditIntFirst, EditIntWidth, EditBkgFirst1, EditBkgWidth1, EditBkgFirst2, EditBkgWidth2.
  std::array<SSpinEdit*, 6> editIntegration_{};
  QComboBox* comboFFTWindow_ = nullptr;
  QComboBox* comboFFTShow_ = nullptr;
  QComboBox* comboFFTUnit_ = nullptr;
  SSpinEdit* editFFTWidth_ = nullptr;
  SSpinEdit* editFFTFirst_ = nullptr;
  SSpinEdit* editFFTPhase_ = nullptr;
  TFrameDeviceControl* devicePanel_ = nullptr;
};

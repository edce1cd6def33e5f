#pragma once
// TFormDevice: the loaded spectrometer configuration device by device. In
// browse mode it edits the configuration (devices, their state and keys,
// property options); in the assign modes it picks the device property a
// variable or a panel control is bound to. It only ever shows a mirror of
// the server's image: every change goes to the server as a block and is
// shown when the server's image comes back.
#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class SSpinEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;
class SClientSession;
class SPropImage;
class SSpecImage;
class STCPIPSerialBlock;

enum SFormDeviceMode : uint8_t { dmBrowse = 0, dmAssign = 1, dmAssignNew = 2 };

class TFormDevice : public QDialog {
  Q_OBJECT
public:
  // The close code of the window's message to the main window.
  static constexpr int kCloseCode = 10;
  // Tree node images.
  enum : int {
    kImageRoot = 0,
    kImageUnknown = 1,
    kImageDisabled = 2,
    kImageError = 3,
    kImageSuspended = 4,
    kImageActive = 5,
    kImageFirstDevice = 6,
    kImageProperty = 7,
    kImageOutput = 8,
  };
  static constexpr int kImageRole = 0x0100 + 1;  // Qt::UserRole + 1
  static constexpr int kDataRole = 0x0100 + 2;
  static constexpr const char* kAliasPlaceholder = "- enter the name -";

  // session: where blocks go; image: the mirror shown (the session's, or a
  // panel's), kept by the caller while the window lives.
  TFormDevice(SClientSession& session, SSpecImage* image, QWidget* owner = nullptr);
  ~TFormDevice() override;

  void SetMode(SFormDeviceMode mode);
  SFormDeviceMode Mode() const { return mode_; }
  void SetFilter(unsigned bits);
  void SetAccessLevel(int level);
  uint8_t AccessLevel() const { return accessLevel_; }
  void UpdateDeviceTree(bool selectVariable);
  void SetDeviceDescription(const std::string& text);
  // A new configuration loaded: the selection goes and the tree is built
  // again from the image, so that no block names a device of the old one.
  void RebuildFromImage();

  // Caller contract of the assign modes.
  std::string FVariableName;
  std::string FPropertyText;
  uint8_t FVariableKind = 0;

  void FormShow();
  void DeviceTreeViewChange();
  void SpeedButtonApplyNameClick();
  void ButtonCreateDeviceClick();
  void ButtonDeviceCFGDeleteClick();
  void ButonDeviceNameClick();
  void ButtonDeviceStateClick(int8_t state);
  void ButtonSendAllKeysClick();
  // Opens the terminal of the selected device's text-based session (only
  // where this program holds the devices).
  void ButtonTerminalClick();
  void KeyEdited(int row);
  void ComboFlagsChange(int which, int index);
  // Sends the property item of a number editor when its value is set.
  void OnPropertyNumber(SSpinEdit* edit, int32_t item);
  // which: 12 minimum, 11 maximum, 10 safe value, 9 current value.
  void EditValueModified(int which);
  void ButtonLoadConfigClick();
  void ButtonSaveConfigClick();
  void ButtonSaveAsConfigClick();
  // True while a load asked for here waits for the server's image.
  bool Loading() const { return loading_; }

  void done(int result) override;

protected:
  void showEvent(QShowEvent* event) override;

private:
  void BuildControls();
  void BuildToolbarGroup(QWidget* left, QVBoxLayout* l);
  void BuildPropertyGroup(QWidget* left, QVBoxLayout* l);
  void BuildShowGroup(QWidget* left, QVBoxLayout* l);
  void BuildTreeAndButtons(QWidget* left, QVBoxLayout* l);
  void BuildDevicePage(QVBoxLayout* rl);
  void BuildKeysPage(QVBoxLayout* rl);
  void BuildPropertyPage(QVBoxLayout* rl);
  void ConnectControls();
  void UpdateAccessControls(int page);
  void ShowPropertyPage(SPropImage& prop);
  int8_t SelectedDeviceState() const;
  SPropImage* SelectedProperty() const;
  void SendDevice(STCPIPSerialBlock& inner);
  void SendPropertyItem(const std::string& device, int32_t propIndex, int32_t item, double value);
  void SendInfoRequest(const std::string& device, const std::string& property);
  void ClearValueEditors();
  QTreeWidgetItem* Root() const;
  std::string ChooseRemoteFile(bool save);

  SClientSession& session_;
  SSpecImage* image_;
  SFormDeviceMode mode_ = dmAssign;
  unsigned filter_ = 7;
  std::string deviceName_;
  int32_t propIndex_ = -1;
  uint8_t page_ = 1;
  uint8_t accessLevel_ = 1;
  bool filling_ = false;
  bool loading_ = false;

  QTreeWidget* tree_ = nullptr;
  QPlainTextEdit* memoInfo_ = nullptr;
  QGroupBox* groupButtons_ = nullptr;
  QGroupBox* groupProperty_ = nullptr;
  QToolButton *buttonLoad_ = nullptr, *buttonSave_ = nullptr, *buttonSaveAs_ = nullptr;
  QToolButton *toolBasic_ = nullptr, *toolAdvanced_ = nullptr, *toolExpert_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLineEdit *editVariable_ = nullptr, *editProperty_ = nullptr;
  QRadioButton *radioRead_ = nullptr, *radioWrite_ = nullptr, *radioARead_ = nullptr,
               *radioDecision_ = nullptr;
  QCheckBox *checkPulse_ = nullptr, *checkRead_ = nullptr, *checkWrite_ = nullptr;
  QToolButton* buttonTerminal_ = nullptr;
  QPushButton *buttonOk_ = nullptr, *buttonCancel_ = nullptr;
  QWidget* panelAll_ = nullptr;
  QWidget* panelDevice_ = nullptr;
  QWidget* panelKeys_ = nullptr;
  QWidget* panelProperty_ = nullptr;
  QLineEdit* editName_ = nullptr;
  QToolButton* buttonApplyName_ = nullptr;
  QListWidget* listDevice_ = nullptr;
  QLineEdit* editNewDeviceName_ = nullptr;
  QPushButton* buttonCreateDevice_ = nullptr;
  QLineEdit* editDeviceName_ = nullptr;
  QToolButton *buttonDeviceName_ = nullptr, *buttonDisable_ = nullptr, *buttonSuspend_ = nullptr,
              *buttonActivate_ = nullptr, *buttonDelete_ = nullptr;
  QTableWidget* keys_ = nullptr;
  QToolButton *buttonUpdateKeys_ = nullptr, *buttonSendAllKeys_ = nullptr;
  QPlainTextEdit* memoInterface_ = nullptr;
  SSpinEdit *editMin_ = nullptr, *editMax_ = nullptr;
  QComboBox *comboAppearence_ = nullptr, *comboLoad_ = nullptr, *comboUnload_ = nullptr;
  QWidget *panel6_ = nullptr, *panel8_ = nullptr;
  QWidget* valueEditor_ = nullptr;      // child of panel6_
  QWidget* safeValueEditor_ = nullptr;  // child of panel8_
};

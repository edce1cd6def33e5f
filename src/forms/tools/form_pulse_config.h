#pragma once
// TFormPulseConfig: the loaded spectrometer's pulse configuration as a tree
// of commands and patterns with a page for each node kind: general settings
// and the command list, a command's patterns and their settings, a
// pattern's channel grid. It edits by sending blocks only; what it shows
// changes when the server's echo reaches the session's mirror and
// RefreshFromConfig runs. Selections are kept as names and found again in
// the mirror after every refresh.
#include <QDialog>

#include <cstdint>
#include <string>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class SClientSession;
class SPattern;
class SPulseCommand;
class TPulseChannelGrid;

class TFormPulseConfig : public QDialog {
  Q_OBJECT
public:
  // The close code of the window's message to the main window.
  static constexpr int kCloseCode = 20;
  static constexpr const char* kSource = "TFormPulseConfig";
  // Tree node images.
  enum : int { kImageConfig = 0, kImageCommand = 1, kImagePattern = 2 };
  static constexpr int kImageRole = 0x0100 + 1;  // Qt::UserRole + 1
  static constexpr int kNameRole = 0x0100 + 2;   // command or pattern name
  // Buttons of the command and pattern groups.
  enum class SListEdit { kAdd, kDelete, kRename };

  explicit TFormPulseConfig(SClientSession& session, QWidget* owner = nullptr);
  ~TFormPulseConfig() override;

  // 0 observer (looks only), 1 basic, 2 advanced, 3 expert.
  void SetAccessLevel(int level);
  uint8_t AccessLevel() const { return accessLevel_; }
  void BuildTree();
  void RefreshFromConfig();

  // Names of the current command and the shown or picked pattern; empty
  // when none.
  const std::string& CurrentCommand() const { return command_; }
  const std::string& CurrentPattern() const { return pattern_; }
  TPulseChannelGrid* Grid() const { return grid_; }

  void TreeViewCFPChange();
  // A root-page control of item id changed.
  void ConfigOptionChanged(int32_t id);
  void Root_ButtonNameApplyClick();
  void ButtonAssignConfigClick();
  void Root_ButtonCommandsClick(SListEdit edit);
  void Comm_ChangePatterns(SListEdit edit);
  void Comm_ListBoxPatternClick();
  // A pattern-settings control of item id changed.
  void Pattern_OptionsChange(int32_t id);
  void ButtonLoadConfigClick();
  void ButtonSaveConfigClick();
  void ButtonSaveAsConfigClick();
  void ButtonReloadConfigClick();
  void RadioGroupAccessClick(int level);
  void ButtonOkClick();

  void done(int result) override;

protected:
  void showEvent(QShowEvent* event) override;

private:
  void BuildControls();
  void BuildToolbarAndTree(QWidget* splitter);
  void BuildConfigPage();
  QGroupBox* BuildGeneralGroup();
  QGroupBox* BuildRepTimeGroup();
  QGroupBox* BuildCommandsGroup();
  void BuildCommandPage();
  QGroupBox* BuildPatternsGroup();
  QGroupBox* BuildCommandInfoGroup();
  QGroupBox* BuildPatternSettingsGroup();
  QHBoxLayout* BuildButtons();
  void ConnectFields();
  QTreeWidgetItem* Root() const;
  QTreeWidgetItem* AddCommandNode(const SPulseCommand& command, int index);
  void FillCommandNode(QTreeWidgetItem* node, const SPulseCommand& command);
  void FillPatternNode(QTreeWidgetItem* node, const SPattern& pattern);
  void ShowRootValues(bool all);
  void ShowCommandPage();
  void ShowPatternSettings(const SPattern* pattern);
  void UpdateAccessControls();
  void SendConfig(int32_t id, double value, bool extended);
  std::string ChooseRemoteFile(bool save);
  void ConfigFileCommand(int code, bool choose);
  bool CheckListEdit(SListEdit what, const std::string& name, const QListWidgetItem* selected,
                     const char* badName, const char* noneSelected);
  void SetListEntry(QListWidget* list, int index, const QString& text);

  SClientSession& session_;
  uint8_t accessLevel_ = 0;
  bool filling_ = false;
  std::string command_;
  std::string pattern_;

  QTreeWidget* tree_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QWidget* panelConfig_ = nullptr;
  QWidget* panelCommand_ = nullptr;
  TPulseChannelGrid* grid_ = nullptr;
  QToolButton *buttonLoad_ = nullptr, *buttonReload_ = nullptr, *buttonSave_ = nullptr,
              *buttonSaveAs_ = nullptr, *buttonAssign_ = nullptr;
  QToolButton *toolBasic_ = nullptr, *toolAdvanced_ = nullptr, *toolExpert_ = nullptr;
  QLineEdit* editConfigName_ = nullptr;
  QToolButton* buttonNameApply_ = nullptr;
  QComboBox *comboEos_ = nullptr, *comboEor_ = nullptr, *comboRepTime_ = nullptr;
  QLineEdit* editResolution_ = nullptr;
  QCheckBox* checkKeepDwellTime_ = nullptr;
  QComboBox* comboSignificantDigit_ = nullptr;
  QComboBox* comboRepOptimization_ = nullptr;
  QLineEdit *editMinRepTime_ = nullptr, *editMaxRepTime_ = nullptr;
  QCheckBox* checkSoftSynchro_ = nullptr;
  QComboBox* comboSoftSynchroType_ = nullptr;
  QListWidget* listCommands_ = nullptr;
  QComboBox* comboCommandName_ = nullptr;
  QPushButton *buttonAddCommand_ = nullptr, *buttonDeleteCommand_ = nullptr,
              *buttonRenameCommand_ = nullptr;
  QListWidget* listPatterns_ = nullptr;
  QLineEdit* editPatternName_ = nullptr;
  QPushButton *buttonAddPattern_ = nullptr, *buttonDeletePattern_ = nullptr,
              *buttonRenamePattern_ = nullptr;
  QPlainTextEdit* memoCommandSyntax_ = nullptr;
  QGroupBox* groupPatternSettings_ = nullptr;
  QCheckBox* checkMovable_ = nullptr;
  QLineEdit *editOValue_ = nullptr, *editOMin_ = nullptr, *editOMax_ = nullptr;
  QLineEdit *editTValue_ = nullptr, *editTMin_ = nullptr, *editTMax_ = nullptr;
  QLineEdit *editChannels_ = nullptr, *editStates_ = nullptr, *editDefault_ = nullptr;
  QCheckBox* checkBitSelection_ = nullptr;
  QPushButton *buttonOk_ = nullptr, *buttonCancel_ = nullptr;
};

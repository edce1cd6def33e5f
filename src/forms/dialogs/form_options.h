#pragma once
// The options window. It owns every program option (SProgramOptions) and
// edits them on its pages; OK stores the pages and writes the settings file,
// Cancel puts back what the window found when it was shown, except the edits
// that take effect at once (scope colours, view-state toggles, the recent
// configuration list, print borders and fonts, info-field definitions and the
// view colours' working copy).
#include <QDialog>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "forms/number_field.h"
#include "forms/program_options.h"

class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;
class TOptionsActionPage;
class TOptionsInformationPage;
class TOptionsNetworkPage;
class TOptionsPage;
class TOptionsPrintPage;

class TFormOptions : public QDialog, public SProgramOptions {
  Q_OBJECT
public:
  explicit TFormOptions(QWidget* parent = nullptr);
  ~TFormOptions() override;

  // The user's access level, handed on by the main window. The network page
  // (role, addresses) and the directory page change what the server serves,
  // so they take the level of the configuration commands: below it their
  // controls are disabled and OK leaves their values alone.
  void SetAccessLevel(uint8_t level);
  bool NetworkPageEditable() const { return accessLevel_ > 1; }
  bool DirectoryPageEditable() const { return accessLevel_ > 1; }

  // Shows the window modally (through the prompt service); true after OK.
  bool Execute();
  // A client's window shows the server runner's settings instead of its own
  // (null: its own) and OK leaves them in RemoteRunnerEdit() for sending.
  void SetRemoteRunner(const SRunnerSettings* settings);
  const SRunnerSettings& RemoteRunnerEdit() const { return remoteEdit_; }
  // The runner settings the pages show, and those OK stores into.
  const SRunnerSettings& ShownRunner() const { return remote_ ? *remote_ : Runner; }
  SRunnerSettings& EditedRunner() { return remote_ ? remoteEdit_ : Runner; }
  // Asked by OK when the role, host or port changed, with what will happen;
  // false keeps the window open. Unset: the change goes ahead.
  std::function<bool(const std::string&)> ConfirmLinkRestart;
  // Everything the main window hands on when the window has closed; equal
  // before and after: nothing needs applying.
  std::string Fingerprint() const;
  // What OK does to the link with the role and address the page shows;
  // empty when the link stays as it is.
  std::string LinkChangeText() const;
  // The role the network page shows (the stored one below the level).
  int RoleChoice() const;

  // Event handlers (the controls call them; tests may too).
  void FormShow();
  void ButtonOKClick();
  void ButtonDefaultClick();
  void ButtonColors(QPushButton* button);
  int32_t* ColorOfButton(const QObject* button);

  // The pages whose buttons change options at once.
  TOptionsActionPage& ActionPage() const { return *action_; }
  TOptionsPrintPage& PrintPage() const { return *print_; }
  TOptionsInformationPage& InformationPage() const { return *information_; }

  static constexpr const char* kNoFunction = "No function";

protected:
  void done(int result) override;

private:
  // The pages reach the number fields and colour buttons through their base.
  friend class TOptionsPage;

  // A number field with its range; name is what a refusal calls it.
  struct SNumberField {
    QLineEdit* edit = nullptr;
    std::string name;
    double minimum = 0;
    double maximum = 0;
    QString shown;          // the text FormShow put there
    double shownValue = 0;  // the value behind that text
    double read = 0;        // what OK read
  };
  QLineEdit* AddNumber(QWidget* parent, const char* objectName, const char* name, double minimum,
                       double maximum, const SNumberLook& look);
  void ShowNumber(QLineEdit* edit, double value);
  // The value OK read (the value shown when the text was not touched).
  double Number(const QLineEdit* edit) const;
  SNumberField* FieldOf(const QLineEdit* edit);
  const SNumberField* FieldOf(const QLineEdit* edit) const;
  // Reads every enabled number field; false (after the field's message,
  // with its page shown) at the first refusal.
  bool ReadNumbers();
  void ApplyAccessLevel();
  void PaintColorButton(QPushButton* button);
  QPushButton* AddColorButton(QWidget* parent, const char* objectName, const char* caption,
                              const char* hint, int32_t* value);
  void CopyLiveEdits(const SProgramOptions& from);

  uint8_t accessLevel_ = 1;
  std::optional<SProgramOptions> snapshot_;  // the values when the window was shown
  bool defaultPressed_ = false;
  std::optional<SRunnerSettings> remote_;
  SRunnerSettings remoteEdit_;
  std::vector<SNumberField> numbers_;
  std::vector<std::pair<QPushButton*, int32_t*>> colorButtons_;

  QTabWidget* pages_ = nullptr;
  // Children of pages_, in the order of the tabs.
  std::vector<TOptionsPage*> pageList_;
  TOptionsPage* directoriesPage_ = nullptr;
  TOptionsNetworkPage* network_ = nullptr;
  TOptionsActionPage* action_ = nullptr;
  TOptionsPrintPage* print_ = nullptr;
  TOptionsInformationPage* information_ = nullptr;
};

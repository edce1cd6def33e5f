#pragma once
// TPulseChannelGrid: the channels of one pattern of the pulse configuration
// editor, one row each with its state bits and properties. Row 0 and column
// 0 are headers; columns 1..N are the N states, then nine property columns.
// A double click toggles a state bit or a flag; three editors (mode list,
// link text, number) open over the selected cell. Every edit goes to the
// server as a block; the cells show the mirror only.
#include <QTableWidget>

#include <cstdint>
#include <string>

#include "core/serial_block.h"

class QComboBox;
class QLineEdit;
class SClientSession;
class SPattern;
class SSpinEdit;
class SVirtChannel;

class TPulseChannelGrid : public QTableWidget {
  Q_OBJECT
public:
  // Property columns after the states: column = N + one of these.
  enum : int {
    kColType = 1,
    kColLead = 2,
    kColTrail = 3,
    kColMaxLength = 4,
    kColDutyCycle = 5,
    kColLength = 6,
    kColPolarity = 7,
    kColPrt = 8,
    kColLink = 9,
  };
  static constexpr int kPropertyColumns = 9;
  // Kinds of the number editor: the property column minus one.
  enum : int { kNumberLead = 1, kNumberTrail, kNumberMaxLength, kNumberDutyCycle, kNumberLength };
  static constexpr uint32_t kGridColor = 0xC0DCC0;   // money green
  static constexpr uint32_t kFixedColor = 0xA6CAF0;  // sky blue
  static constexpr uint32_t kStateHeaderShade = 0x1E1E1E;

  TPulseChannelGrid(SClientSession& session, QWidget* parent = nullptr);
  ~TPulseChannelGrid() override;

  // Shows the pattern of command (empty names: none) and sets the geometry.
  void ShowPattern(const std::string& command, const std::string& pattern);
  // Fills the cells from the mirror again; the geometry too when the
  // channel or state count changed, or the pattern is gone.
  void RefreshCells();
  void SetAccessLevel(int level);
  const std::string& Command() const { return command_; }
  const std::string& Pattern() const { return pattern_; }
  // N: the state count of the pattern's first channel, 0 without channels.
  int StateCount() const { return states_; }

  void HideEditor();
  QWidget* ShownEditor() const { return shown_; }
  QComboBox* ModeEditor() const { return modeEditor_; }
  QLineEdit* LinkEditor() const { return linkEditor_; }
  SSpinEdit* NumberEditor() const { return numberEditor_; }
  int NumberKind() const { return numberKind_; }

  void GridChannelSelectCell(int row, int column);
  void GridChannelDblClick(int row, int column);
  // The shown list's or number editor's value, sent.
  void Channel_OptionsChange();
  // Enter in the link editor: its text, sent.
  void EditDeviceKeyPress();

protected:
  void scrollContentsBy(int dx, int dy) override;
  // Esc in the mode or link editor closes that editor only.
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  SPattern* ShownPattern() const;
  SVirtChannel* Channel(int row) const;
  void SetGeometry();
  void FillCells();
  void SetCell(int row, int column, const QString& text, uint32_t background, Qt::ItemFlags flags,
               bool red = false);
  Qt::ItemFlags DataFlags(int row, int column) const;
  void ShowEditor(QWidget* editor, int row, int column);
  void PlaceEditor();
  void SendChannel(int row, SItemList items);

  SClientSession& session_;
  std::string command_;
  std::string pattern_;
  int states_ = 0;
  int channels_ = 0;
  int level_ = 0;
  QComboBox* modeEditor_;     // child of the viewport
  QLineEdit* linkEditor_;     // child of the viewport
  SSpinEdit* numberEditor_;   // child of the viewport
  QWidget* shown_ = nullptr;  // one of the three, or none
  int editRow_ = -1;
  int editColumn_ = -1;
  int numberKind_ = 0;
  double numberMin_ = 0;
  double numberMax_ = 0;
  bool filling_ = false;
};

#pragma once
// The parameter tree: one axis vector of the experiment as a two-column grid
// of axis rows and variable rows. Every edit is sent to the server as one
// experiment edit; the tree shows only what the server's update brings back.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QLineEdit;
class QMenu;
class QPainter;
class QTableWidget;
class SAxis;
class SAxisVector;
class SClientSession;
class SDataBlock;
class SObject;
class SSerialBlock;
class SSpecImage;
class SSpinEdit;
class STrackBar;
class SVariable;

// What the tree lets the user change.
enum STreeMode : uint8_t { tmEdit = 0, tmRun = 1, tmTune = 2 };

class TParTreeView : public QWidget {
  Q_OBJECT
public:
  using SBlockSender = std::function<void(std::unique_ptr<SDataBlock>)>;
  // Editors of FEditState.
  enum : int { kEditNone = 0, kEditSize = 1, kEditRepeats = 2 };

  // tag 0 shows the experiment axes, 1 the setup axes.
  TParTreeView(QWidget* parent, SSpecImage* spectrometer, int tag);
  ~TParTreeView() override;

  void SetSender(SBlockSender sender) { sender_ = std::move(sender); }
  // The session the device dialog of the assign commands works with.
  void SetSession(SClientSession* session) { session_ = session; }
  int Tag() const { return tag_; }
  void SetMode(STreeMode mode);
  STreeMode Mode() const { return mode_; }
  void SetShowReps(bool xyz, bool last) {
    showRepsXYZ_ = xyz;
    showRepsLast_ = last;
  }
  // Called with the experiment locked.
  void ShowAxes(SAxisVector* axes);
  void RepaintChangedRows();
  void FrameResize();

  int RowCount() const { return static_cast<int>(rows_.size()); }
  int CurrentRow() const;
  void SelectRow(int row);
  int EditState() const { return editState_; }
  SSpinEdit* SpinEdit() const { return spinEdit_; }
  QLineEdit* TextEdit() const { return textEdit_; }
  STrackBar* TrackBar() const { return trackBar_; }
  QAction* Action(const char* name) const;

  // Handlers of the actions and of the grid.
  void AxisEditSizeExecute();
  void AxisEditRepeatsExecute();
  void ParamChangeValueExecute();
  void AxisExpandExecute();
  void AxisCollapseExecute();
  void GridDoubleClick(int x);
  void GridEnter();

  // Edit commands on the current row; each ends in at most one block.
  void AxisTypeExecute(const char* action);
  void ChangeAxisKind(uint32_t kind);
  void AxisRandomExecute();
  void AxisFlyBackExecute();
  void AxisForce2PauseExecute();
  void ParamEditExecute();
  void ParamAddExecute();
  void ParamDeleteExecute();
  void ParamMoveUpExecute();
  void ParamMoveDnExecute();
  void MagicButtonExecute();
  void ParamListEditExecute();

  // The text of a cell as the painter writes it: the name (column 0) or the
  // value texts joined by "|" (column 1).
  std::string CellText(int row, int column) const;
  // Where the painter writes each value text of a row, from the cell's left.
  std::vector<int> ValueTextLefts(int row) const;
  void DrawCell(QPainter& painter, int column, int row, const QRect& rect, bool selected);

private:
  bool IsAxisRow(int row) const;
  SAxis* AxisOfRow(int row) const;
  SVariable* VariableOfRow(int row) const;
  bool IsLastAxis(const SAxis* axis) const;
  bool IsSweepAxisRow(int row) const;
  void SelectCell(int row);
  void PlaceEditors(int row);
  void HideEditors();
  void CloseSpinEditor();
  void CloseTextEditor();
  void OpenSpinEditor(int row, int left, int tag, int value);
  void SpinValueModified();
  void SpinKey(int key);
  // False when the typed text was refused.
  bool TextKey(int key);
  // What leaving an editor does (a click elsewhere, Tab, the focus moving
  // on, a command reading the window): as Enter, then the editor closes.
  bool TakeSpinEditor();
  bool TakeTextEditor();
  void TrackChanged(int position);
  std::vector<std::string> ValueTexts(int row) const;
  void SendAxisItems(int32_t vectorId, uint32_t kind, std::vector<SSerialBlock> axisItems);
  int32_t VectorId() const;
  void ToggleAxisOption(uint8_t bit);
  void Send(std::unique_ptr<SDataBlock> block);
  // The variable called name in the shown vector, with the lock held by the caller.
  SVariable* FindVariable(const std::string& name) const;
  // The axis kind of the variable called name, found again after a dialog;
  // tells the user and gives nothing when it is gone.
  std::optional<uint32_t> AxisKindOfVariable(const std::string& name);
  void MoveRow(bool up);
  void SendAssign(bool add, const std::string& oldName, const std::string& newName,
                  const std::string& property, uint8_t type, uint32_t kind);
  void BuildActions();
  bool eventFilter(QObject* watched, QEvent* event) override;

  QTableWidget* grid_ = nullptr;  // child widgets
  SSpinEdit* spinEdit_ = nullptr;
  QLineEdit* textEdit_ = nullptr;
  STrackBar* trackBar_ = nullptr;
  QMenu* menu_ = nullptr;
  std::map<std::string, QAction*> actions_;

  SBlockSender sender_;
  SClientSession* session_ = nullptr;
  SSpecImage* spectrometer_;  // the main window's mirror
  int tag_;
  STreeMode mode_ = tmRun;
  SAxisVector* axes_ = nullptr;  // borrowed
  std::vector<SObject*> rows_;   // borrowed
  std::map<const SAxis*, bool> collapsed_;
  bool showRepsXYZ_ = false;
  bool showRepsLast_ = false;
  int editState_ = kEditNone;
  int editedRow_ = -1;
  int trackRow_ = -1;
  int lastRow_ = -1;
  int spinTag_ = 0;
  int mouseX_ = 0;
  int traceLabelWidth_ = 0;
  int scansLabelWidth_ = 0;
  bool filling_ = false;
};

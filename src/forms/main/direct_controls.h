#pragma once
// Direct device controls: a value edited in the device grid goes to the
// server at once, and the devices that declare a control window of their
// own are listed in the "DDI" menu, whose entries open and hide those
// windows (the field window of a swept field controller). A window belongs
// to the configuration it was opened on: a new configuration closes it and
// takes it off the server's list, so that it never commands whatever device
// now has its index.
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <string>
#include <vector>

#include "forms/tools/form_field.h"

class QAction;
class QMenu;
class QWidget;
class SClientSession;
class SSpecImage;

// One declared control, as the spectrometer mirror lists it.
struct SGUIDirectControl {
  int32_t DeviceIndex = -1;
  std::string Type;
  std::string Caption;
  std::string MenuCaption;  // caption, " form, ", the device's name
  bool operator==(const SGUIDirectControl&) const = default;
};

std::vector<SGUIDirectControl> DirectControlEntries(const SSpecImage& image);

class TDirectControls : public QObject {
  Q_OBJECT
public:
  static constexpr const char* kFieldControlType = "FIELDFSWEEP";

  // owner: the main window that owns the control windows; menu: "DDI".
  TDirectControls(QWidget& owner, SClientSession& session, QMenu& menu);
  ~TDirectControls() override;

  // The entries and the menu again from the spectrometer mirror; the open
  // windows are closed and taken off the server's list first. The same
  // configuration reported again (keepSame: the answer to the window's own
  // request, as after OK in Options) keeps its entries and windows; a load,
  // even of the same file, made new devices.
  void RebuildDirectControls(bool keepSame = false);
  // Empties the menu and the list, closing every window.
  void ClearDirectControls();
  // The menu entry's command: opens, hides or shows its window.
  void DirectControlClick(QAction* sender);
  // Closes and forgets every control window (the close message 70).
  void CloseWindows();
  // Observers neither open windows nor command through them.
  void SetAccessLevel(uint8_t level);
  // A value confirmed in the device grid.
  void DevPropertyPropertyChanged(int device, double value, int property);

  size_t Count() const { return entries_.size(); }
  const SGUIDirectControl& Entry(size_t i) const { return entries_.at(i).control; }
  QAction* MenuItem(size_t i) const { return entries_.at(i).item; }
  TFormField* Window(size_t i) const { return entries_.at(i).window.data(); }

private:
  struct SEntry {
    SGUIDirectControl control;
    QAction* item = nullptr;      // child of the menu
    QPointer<TFormField> window;  // child of the owner
  };
  void RegisterClose();

  QWidget& owner_;
  SClientSession& session_;
  QMenu& menu_;
  std::vector<SEntry> entries_;
  uint8_t accessLevel_ = 1;
};

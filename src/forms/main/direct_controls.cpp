#include "forms/main/direct_controls.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

#include <algorithm>

#include "forms/session/client_session.h"
#include "forms/session/device_blocks.h"
#include "forms/tools/form_field.h"
#include "forms/widget_builders.h"
#include "framework/spectrometer_image.h"

std::vector<SGUIDirectControl> DirectControlEntries(const SSpecImage& image) {
  std::vector<SDirectControl> controls;
  image.GetDirectControls(controls);
  std::vector<SGUIDirectControl> entries;
  for (const SDirectControl& c : controls)
    entries.push_back({c.DeviceNumber, c.Keyword, c.Caption,
                       c.Caption + " form, " + image.GetDeviceName(c.DeviceNumber)});
  return entries;
}

// --- the menu and the windows ----------------------------------------------------

TDirectControls::TDirectControls(QWidget& owner, SClientSession& session, QMenu& menu)
    : QObject(&owner), owner_(owner), session_(session), menu_(menu) {}

// The owner closes the windows (CloseWindows) while its session still lives.
TDirectControls::~TDirectControls() = default;

void TDirectControls::RegisterClose() {
  session_.RegisterToolWindow(TFormField::kMsgDirectControls, {[this] { CloseWindows(); }, {}});
}

void TDirectControls::CloseWindows() {
  session_.UnregisterToolWindow(TFormField::kMsgDirectControls);
  for (SEntry& entry : entries_) {
    TFormField* window = entry.window.data();
    entry.window.clear();
    entry.item->setChecked(false);
    if (!window) continue;
    window->Unregister();
    window->hide();
    window->deleteLater();
  }
}

void TDirectControls::ClearDirectControls() {
  CloseWindows();
  for (SEntry& entry : entries_) {
    menu_.removeAction(entry.item);
    entry.item->deleteLater();
  }
  entries_.clear();
}

void TDirectControls::RebuildDirectControls(bool keepSame) {
  std::vector<SGUIDirectControl> controls = DirectControlEntries(session_.Spectrometer());
  if (keepSame &&
      std::equal(controls.begin(), controls.end(), entries_.begin(), entries_.end(),
                 [](const SGUIDirectControl& a, const SEntry& b) { return a == b.control; }))
    return;
  // A whole configuration may have replaced every device: windows bound to
  // the old ones would command whatever device now has their index.
  ClearDirectControls();
  for (const SGUIDirectControl& control : controls) {
    QAction* item = menu_.addAction(QString::fromStdString(control.MenuCaption));
    item->setObjectName(QStringLiteral("DirectControl") + QString::number(entries_.size()));
    item->setEnabled(accessLevel_ > 0);
    // Checked while its window shows.
    item->setCheckable(true);
    connect(item, &QAction::triggered, this, [this, item] { DirectControlClick(item); });
    entries_.push_back({control, item, nullptr});
  }
}

void TDirectControls::DirectControlClick(QAction* sender) {
  if (accessLevel_ == 0) return;
  for (SEntry& entry : entries_) {
    if (entry.item != sender) continue;
    if (entry.window) {
      entry.window->setVisible(entry.window->isHidden());
      entry.item->setChecked(entry.window->isVisible());
      return;
    }
    if (entry.control.Type != kFieldControlType) {
      entry.item->setChecked(false);
      return;
    }
    entry.window = new TFormField(&owner_, session_, entry.control.DeviceIndex);
    entry.window->SetAccessLevel(accessLevel_);
    RegisterClose();
    ShowInFront(*entry.window);
    entry.item->setChecked(true);
    return;
  }
}

void TDirectControls::SetAccessLevel(uint8_t level) {
  accessLevel_ = level;
  for (SEntry& entry : entries_) {
    entry.item->setEnabled(level > 0);
    if (entry.window) entry.window->SetAccessLevel(level);
  }
}

void TDirectControls::DevPropertyPropertyChanged(int device, double value, int property) {
  session_.Send(PropertyChangeBlock(device, property, value));
}

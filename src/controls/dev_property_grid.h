#pragma once
// A three-column table (property, value, experiment info) of the devices of a
// spectrometer image and their settable properties. The grid keeps its own
// mirror of the image, filled from the server's blocks; it never changes a
// device: an edited value goes out through OnPropertyChanged and comes back
// with the server's next block.
#include "framework/device_image.h"
#include "framework/prop_image.h"
#include "framework/spectrometer_image.h"

#include <QColor>
#include <QPointer>
#include <QTableWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QMenu;
class SSerialBlock;
class SSpinEdit;

// A property image with the grid's own marks.
class SPropertyNodeInfo : public SPropImage {
public:
  bool Enabled = true;  // a cleared mark draws the name in red
  std::string ExpInfo;  // the value the loaded experiment records
};

// A device image whose property rows can be folded away.
class SDeviceNodeInfo : public SDeviceImage {
public:
  std::unique_ptr<SPropImage> NewPropImage() override;
  SPropertyNodeInfo* GetPropNode(int32_t index) const;

  bool Collapsed = false;
};

// The grid's mirror of the spectrometer image: only devices with properties.
class SSpecInfo : public SSpecImage {
public:
  std::unique_ptr<SDeviceImage> NewDeviceImage(std::string_view name,
                                               std::string_view type) override;
  uint32_t Deserialize(const SSerialBlock& block) override;
  SDeviceNodeInfo* GetDeviceNode(int32_t index) const;
};

class SDevPropertyGrid : public QTableWidget {
  Q_OBJECT

public:
  // One data row: a device row has no property.
  struct SIndex {
    SDeviceNodeInfo* Device = nullptr;
    SPropertyNodeInfo* Property = nullptr;
  };

  explicit SDevPropertyGrid(QWidget* parent = nullptr);
  ~SDevPropertyGrid() override;

  // Applies a block of the spectrometer image.
  void Deserialize(const SSerialBlock& block);
  void Clear();
  void RebuildIndex();
  SDeviceNodeInfo* GetDeviceNode(int32_t device) const;
  SPropertyNodeInfo* GetPropertyNode(const SDeviceNodeInfo* device, int32_t propIndex) const;
  // Does not repaint: the caller adds every setting and then repaints.
  void AddInfo(std::string_view deviceName, std::string_view propName, std::string_view text);
  void RemoveAllInfo();
  void EnableAllNodes();
  void UpdateAllNodes();
  void ShowExpInfo();
  void HideExpInfo();

  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  int DefaultRowHeight() const { return defaultRowHeight_; }
  void SetDefaultRowHeight(int h);
  int DevIndent() const { return devIndent_; }
  void SetDevIndent(int v);
  int PropIndent() const { return propIndent_; }
  void SetPropIndent(int v);
  QColor DeviceColor() const { return deviceColor_; }
  void SetDeviceColor(const QColor& c);
  QColor PropertyColor() const { return propertyColor_; }
  void SetPropertyColor(const QColor& c);
  QColor HiddenPropColor() const { return hiddenPropColor_; }
  void SetHiddenPropColor(const QColor& c);

  // Asked for the current value of every shown property by UpdateAllNodes.
  std::function<void(SDevPropertyGrid&, int32_t device, int32_t property, double& value)>
      UpdateValue;

  SSpecInfo& Mirror() { return *mirror_; }
  const std::vector<SIndex>& Index() const { return index_; }
  // The open in-place editor (a SSpinEdit or a QComboBox), or none.
  QWidget* Editor() const { return editor_; }
  QMenu* PopupMenu() const { return menu_; }
  // Edits the value of the current row.
  void StartEditValue();
  // Folds a device row, or opens the editor of a property row.
  void ActivateRow(int row);

  // The text a cell shows: a value not known is the grey "not known".
  std::string CellText(int column, int row) const;
  // Draws one cell; row counts data rows (the header is drawn by the header view).
  void DrawCell(QPainter& painter, int column, int row, const QRect& rect, bool selected) const;

signals:
  void OnPropertyChanged(int device, int property, double value);
  // A typed value that does not read or lies outside the range: nothing was
  // sent; reason names the property and why.
  void OnPropertyRefused(int device, int property, const QString& reason);

protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void FreeEditor();
  void HideEditor();
  void PlaceEditor(bool fullCell);
  void OnValueModifiedEvent();
  // The spin editor's text as a value, or false with the refusal told.
  bool ReadTypedValue(SSpinEdit& edit, double& value);
  void OnEditKeyPress(int key);
  void ColWidthsChanged();
  const SIndex* RowEntry(int row) const;

  std::unique_ptr<SSpecInfo> mirror_;
  std::vector<SIndex> index_;
  QMenu* menu_;  // a child: Qt frees it with the grid
  QPointer<QWidget> editor_;
  QPointer<SSpinEdit> spinEditor_;
  std::string editName_;  // the edited property's name, for a refusal
  QPointer<QComboBox> comboEditor_;
  int editDevice_ = -1;  // the device and property the editor reports
  int editProperty_ = -1;
  bool readOnly_ = false;
  bool adjustingColumns_ = false;
  int defaultRowHeight_ = 19;
  int devIndent_ = 14;
  int propIndent_ = 10;
  QColor deviceColor_ = Qt::black;
  QColor propertyColor_ = Qt::black;
  QColor hiddenPropColor_ = Qt::black;
};

#include "forms/dialogs/simple_ftp_browser.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/ftp_dir.h"
#include "core/tcpip_serial_block.h"
#include "forms/session/gui_client_interface.h"
#include "net/client_interface.h"
#include "net/server.h"
#include "net/thread_config.h"

namespace {

// Items of a listing request.
constexpr int32_t kItemListingKind = 0;
constexpr int32_t kItemFolderPath = 1;
constexpr const char* kSeparator = "\\";
constexpr int kImageSize = 20;

// A node that sorts the way the window does.
class SBrowserNode : public QTreeWidgetItem {
public:
  using QTreeWidgetItem::QTreeWidgetItem;
  bool operator<(const QTreeWidgetItem& other) const override {
    return TSimpleFTPBrowser::TreeViewCompare(*this, other);
  }
};

int32_t DataOf(const QTreeWidgetItem& node) {
  return node.data(0, TSimpleFTPBrowser::kDataRole).toInt();
}

bool IsFolder(int32_t data) { return data >= TSimpleFTPBrowser::kUnlistedFolder; }

void DrawFolder(QPainter& p, const QColor& fill, bool open) {
  p.setPen(QColor(120, 90, 0));
  p.setBrush(fill.darker(115));
  p.drawRect(1, 4, 7, 3);  // the tab
  p.setBrush(fill);
  if (open) {
    p.drawRect(1, 6, 16, 11);
    QPainterPath front;
    front.moveTo(4, 10);
    front.lineTo(19, 10);
    front.lineTo(16, 17);
    front.lineTo(1, 17);
    front.closeSubpath();
    p.setBrush(fill.lighter(120));
    p.drawPath(front);
  } else {
    p.drawRect(1, 6, 17, 11);
  }
}

QIcon SimpleFtpBrowserDrawImage(int image) {
  QPixmap pixmap(kImageSize, kImageSize);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  const QColor folder(240, 200, 60);
  switch (image) {
    case TSimpleFTPBrowser::kImageCollapsed: DrawFolder(p, folder, false); break;
    case TSimpleFTPBrowser::kImageExpanded: DrawFolder(p, folder, true); break;
    case TSimpleFTPBrowser::kImageFile: {
      QPainterPath page;
      page.moveTo(4, 1);
      page.lineTo(12, 1);
      page.lineTo(16, 5);
      page.lineTo(16, 18);
      page.lineTo(4, 18);
      page.closeSubpath();
      p.setPen(QColor(80, 80, 80));
      p.setBrush(Qt::white);
      p.drawPath(page);
      p.drawLine(12, 1, 12, 5);
      p.drawLine(12, 5, 16, 5);
      p.setPen(QColor(60, 90, 200));
      for (int y = 8; y <= 15; y += 3) p.drawLine(6, y, 14, y);
      break;
    }
    default: {
      // Not looked into yet: a closed folder with a plus on it.
      DrawFolder(p, folder.lighter(115), false);
      p.setPen(QPen(QColor(0, 120, 0), 2));
      p.drawLine(6, 11, 12, 11);
      p.drawLine(9, 8, 9, 14);
      break;
    }
  }
  return QIcon(pixmap);
}

}  // namespace

TSimpleFTPBrowser::TSimpleFTPBrowser(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("SimpleFTPBrowser"));
  setWindowTitle(QStringLiteral("Select ppl"));
  resize(254, 306);
  setMinimumSize(242, 306);
  for (int i = 0; i < kImageCount; ++i)
    images_[static_cast<std::size_t>(i)] = SimpleFtpBrowserDrawImage(i);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  treeView_ = new QTreeWidget(this);
  treeView_->setObjectName(QStringLiteral("TreeView"));
  treeView_->setColumnCount(1);
  treeView_->setHeaderHidden(true);
  // Long names scroll rather than being cut off.
  treeView_->header()->setStretchLastSection(false);
  treeView_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  treeView_->setIndentation(23);
  treeView_->setRootIsDecorated(false);
  treeView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  treeView_->setSelectionMode(QAbstractItemView::SingleSelection);
  treeView_->setIconSize(QSize(kImageSize, kImageSize));
  layout->addWidget(treeView_, 1);

  memoFileName_ = new QLineEdit(this);
  memoFileName_->setObjectName(QStringLiteral("MemoFileName"));
  memoFileName_->setFixedHeight(22);
  layout->addWidget(memoFileName_);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("PanelButtons"));
  bar->setFixedHeight(28);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(2, 1, 2, 1);
  barLayout->addStretch(1);
  buttonOk_ = new QPushButton(QStringLiteral("OK"), bar);
  buttonOk_->setObjectName(QStringLiteral("ButtonOk"));
  buttonOk_->setFixedSize(75, 25);
  buttonOk_->setAutoDefault(false);
  barLayout->addWidget(buttonOk_);
  buttonCancel_ = new QPushButton(QStringLiteral("Cancel"), bar);
  buttonCancel_->setObjectName(QStringLiteral("ButtonCancel"));
  buttonCancel_->setFixedSize(70, 25);
  buttonCancel_->setAutoDefault(false);
  barLayout->addWidget(buttonCancel_);
  layout->addWidget(bar);

  connect(treeView_, &QTreeWidget::itemExpanded, this,
          [this](QTreeWidgetItem* node) { TreeViewExpanded(node); });
  connect(treeView_, &QTreeWidget::itemCollapsed, this,
          [this](QTreeWidgetItem* node) { TreeViewCollapsed(node); });
  connect(treeView_, &QTreeWidget::itemSelectionChanged, this, [this] { TreeViewChange(); });
  connect(treeView_, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (openMode_ && buttonOk_->isEnabled()) ButtonOkClick();
  });
  connect(buttonOk_, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
  connect(buttonCancel_, &QPushButton::clicked, this, [this] { reject(); });

  SetSaveMode(false);
}

TSimpleFTPBrowser::~TSimpleFTPBrowser() {
  if (link_) link_->Disconnect();
  link_.reset();
}

SClientInterface* TSimpleFTPBrowser::Link() const { return link_.get(); }

void TSimpleFTPBrowser::SetConnection(const std::string& host, int32_t port) {
  host_ = host;
  port_ = port;
}

void TSimpleFTPBrowser::SetSaveMode(bool save) {
  openMode_ = !save;
  QPalette palette = memoFileName_->palette();
  palette.setColor(QPalette::Base, this->palette().color(save ? QPalette::Base : QPalette::Button));
  memoFileName_->setPalette(palette);
  memoFileName_->setReadOnly(!save);
  TreeViewChange();
}

void TSimpleFTPBrowser::FormShow() {
  if (!link_) {
    link_ = std::make_unique<SGUIClientInterface>();
    link_->SetAddress(host_, port_);
    SCommunicationInterface* peer = peerSource_ ? peerSource_->GetPeer() : nullptr;
    if (peer) {
      link_->SetForwardTarget(peer);
    } else {
      link_->Connect();
      // The link's own failure report is shown in the program's log.
      if (!link_->IsConnected()) {
        while (auto block = link_->PopIncoming()) {
          if (block->Code == tcpLogMessage && ClientLog())
            ClientLog()->PushIncoming(std::move(block));
        }
      }
    }
    // Its own link takes the file answers only.
    if (link_->IsConnected() || link_->GetPeer()) {
      link_->Send(
          STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, SThreadConfig::kItemMask, smFiles));
    }
  }
  RequestListing(std::string(), nullptr);
}

void TSimpleFTPBrowser::RequestListing(const std::string& folderPath, QTreeWidgetItem* parent) {
  if (!link_ || (!link_->IsConnected() && !link_->GetPeer())) return;
  auto request = std::make_unique<STCPIPSerialBlock>(tcpFTPdir_request);
  request->Items.push_back(IntItem(kItemListingKind, listingKind_));
  request->Items.push_back(TextItem(kItemFolderPath, folderPath));
  request->PackItems();
  request->BuildDataBlock();
  link_->Send(std::move(request));
  if (parent) qDeleteAll(parent->takeChildren());

  // The user interface waits here on purpose: one listing at a time. The
  // wait ends when the link queues a block, not on a polling tick.
  const auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
  while (link_->WaitIncoming(deadline)) {
    std::unique_ptr<SDataBlock> block = link_->PopIncoming();
    if (!block) continue;
    const bool answer = block->Code == tcpFTPdir;
    if (answer) {
      SFTPDir dir;
      dir.Deserialize(*STCPIPSerialBlock::FromDataBlock(*block));
      HandleListing(dir, folderPath, parent);
    }
    SortTree();
    if (answer) break;
  }
}

void TSimpleFTPBrowser::HandleListing(const SFTPDir& dir, const std::string& folderPath,
                                      QTreeWidgetItem* parent) {
  for (const SFTPData& entry : dir.Entries) {
    // A node's data holds its index below the folder marks; no more fit.
    if (pathList_.size() >= static_cast<std::size_t>(kUnlistedFolder)) return;
    const auto index = static_cast<int32_t>(pathList_.size());
    if (entry.Attributes & SFTPData::kDirectory) {
      if (entry.Name == "." || entry.Name == "..") continue;
      pathList_.push_back(folderPath + kSeparator + entry.Name);
      QTreeWidgetItem* folder = AddNode(parent, entry.Name, kUnlistedFolder + index, kImageNew);
      AddNode(folder, std::string(), kPlaceholder, -1);
    } else {
      pathList_.push_back(folderPath.empty() ? entry.Name : folderPath + kSeparator + entry.Name);
      AddNode(parent, entry.Description, index, kImageFile);
    }
  }
}

QTreeWidgetItem* TSimpleFTPBrowser::AddNode(QTreeWidgetItem* parent, const std::string& text,
                                            int32_t nodeData, int image) {
  auto* node = parent ? new SBrowserNode(parent) : new SBrowserNode(treeView_);
  node->setText(0, QString::fromStdString(text));
  node->setData(0, kDataRole, nodeData);
  if (image >= 0) SetImage(node, image, Image(image));
  return node;
}

void TSimpleFTPBrowser::SetImage(QTreeWidgetItem* node, int image, const QIcon& icon) {
  node->setData(0, kImageRole, image);
  node->setIcon(0, icon);
}

void TSimpleFTPBrowser::SortTree() { treeView_->sortItems(0, Qt::AscendingOrder); }

bool TSimpleFTPBrowser::TreeViewCompare(const QTreeWidgetItem& a, const QTreeWidgetItem& b) {
  const bool folderA = IsFolder(DataOf(a));
  const bool folderB = IsFolder(DataOf(b));
  if (folderA != folderB) return folderA;
  // Byte by byte, so upper case sorts before lower case.
  return a.text(0).toUtf8() < b.text(0).toUtf8();
}

int TSimpleFTPBrowser::PathIndex(const QTreeWidgetItem* node) const {
  if (!node) return -1;
  int32_t index = DataOf(*node);
  if (index >= kListedFolder)
    index -= kListedFolder;
  else if (index >= kUnlistedFolder)
    index -= kUnlistedFolder;
  if (index < 0 || static_cast<std::size_t>(index) >= pathList_.size()) return -1;
  return index;
}

void TSimpleFTPBrowser::TreeViewExpanded(QTreeWidgetItem* node) {
  if (!node) return;
  const int32_t nodeData = DataOf(*node);
  if (!IsFolder(nodeData)) return;
  if (nodeData < kListedFolder) {
    const int32_t index = nodeData - kUnlistedFolder;
    if (static_cast<std::size_t>(index) < pathList_.size()) {
      // Marked first: an unanswered folder is not asked for again.
      node->setData(0, kDataRole, index + kListedFolder);
      RequestListing(pathList_[static_cast<std::size_t>(index)], node);
      node->setExpanded(true);
    }
  }
  SetImage(node, kImageExpanded, Image(kImageExpanded));
}

void TSimpleFTPBrowser::TreeViewCollapsed(QTreeWidgetItem* node) {
  if (node && IsFolder(DataOf(*node))) SetImage(node, kImageCollapsed, Image(kImageCollapsed));
}

QTreeWidgetItem* TSimpleFTPBrowser::SelectedNode() const {
  const QList<QTreeWidgetItem*> selected = treeView_->selectedItems();
  return selected.isEmpty() ? nullptr : selected.front();
}

bool TSimpleFTPBrowser::FileSelected() const {
  const QTreeWidgetItem* node = SelectedNode();
  return node && !IsFolder(DataOf(*node)) && PathIndex(node) >= 0;
}

void TSimpleFTPBrowser::TreeViewChange() {
  const QTreeWidgetItem* node = SelectedNode();
  const bool file = FileSelected();
  buttonOk_->setEnabled(!openMode_ || file);
  const int index = (openMode_ && !file) ? -1 : PathIndex(node);
  memoFileName_->setText(index >= 0
                             ? QString::fromStdString(pathList_[static_cast<std::size_t>(index)])
                             : QStringLiteral(">"));
}

void TSimpleFTPBrowser::ButtonOkClick() {
  if (buttonOk_->isEnabled()) accept();
}

void TSimpleFTPBrowser::done(int result) {
  // OK is the only way to a chosen path.
  if (result == QDialog::Accepted && !buttonOk_->isEnabled()) result = QDialog::Rejected;
  chosenPath_.clear();
  if (result == QDialog::Accepted) {
    if (openMode_) {
      const int index = PathIndex(SelectedNode());
      if (index >= 0) chosenPath_ = pathList_[static_cast<std::size_t>(index)];
    } else {
      chosenPath_ = memoFileName_->text().toStdString();
    }
  }
  QDialog::done(result);
}

void TSimpleFTPBrowser::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TSimpleFTPBrowser::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ButtonOkClick();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

#pragma once
// A small modal window that picks a file (or takes a typed name) among the
// files the server offers. It lists one folder at a time over a link of its
// own and never touches files itself; the caller sends the chosen path in its
// own request.
#include <QDialog>
#include <QIcon>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QKeyEvent;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QTreeWidget;
class QTreeWidgetItem;
class SClientInterface;
class SGUIClientInterface;
class SCommunicationInterface;
class SDataBlock;
class SFTPDir;

class TSimpleFTPBrowser : public QDialog {
  Q_OBJECT
public:
  // What a node's data says it is.
  static constexpr int32_t kPlaceholder = -1;          // makes an unlisted folder expandable
  static constexpr int32_t kUnlistedFolder = 1000000;  // + index in the path list
  static constexpr int32_t kListedFolder = 2000000;    // + index in the path list
  // Node images.
  enum : int { kImageCollapsed = 0, kImageExpanded = 1, kImageFile = 2, kImageNew = 3 };
  static constexpr int kImageCount = 4;
  // Item roles that hold a node's data and its image number.
  static constexpr int kDataRole = Qt::UserRole;
  static constexpr int kImageRole = Qt::UserRole + 1;
  // How long one listing is waited for.
  static constexpr std::chrono::milliseconds kAnswerTimeout{10000};

  explicit TSimpleFTPBrowser(QWidget* owner = nullptr);
  ~TSimpleFTPBrowser() override;

  // Copied from the program's network settings; used when no peer is there.
  void SetConnection(const std::string& host, int32_t port);
  // The link whose peer the own link gets (the GUI link); may be null.
  void SetPeerSource(SCommunicationInterface* link) { peerSource_ = link; }
  void SetSaveMode(bool save);
  bool SaveMode() const { return !openMode_; }
  // Sent with every listing request; the server picks folder and files by it.
  void SetListingKind(int32_t kind) { listingKind_ = kind; }
  int32_t ListingKind() const { return listingKind_; }
  // Set when the window closed with OK, else empty.
  const std::string& ChosenPath() const { return chosenPath_; }
  const std::vector<std::string>& PathList() const { return pathList_; }
  // The own link, none before the window was first shown.
  SClientInterface* Link() const;
  // Shorter waits for tests; kAnswerTimeout otherwise.
  void SetAnswerTimeout(std::chrono::milliseconds timeout) { answerTimeout_ = timeout; }
  const QIcon& Image(int index) const { return images_.at(static_cast<std::size_t>(index)); }

  // Creates the link on the first show and lists the top level.
  void FormShow();
  // Lists one folder under parent (null: the top level) and waits for the answer.
  void RequestListing(const std::string& folderPath, QTreeWidgetItem* parent);
  // Folders before files, then the texts byte by byte.
  static bool TreeViewCompare(const QTreeWidgetItem& a, const QTreeWidgetItem& b);
  void TreeViewExpanded(QTreeWidgetItem* node);
  void TreeViewCollapsed(QTreeWidgetItem* node);
  void TreeViewChange();
  void ButtonOkClick();

  void done(int result) override;

protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void HandleListing(const SFTPDir& dir, const std::string& folderPath, QTreeWidgetItem* parent);
  QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const std::string& text, int32_t data,
                           int image);
  static void SetImage(QTreeWidgetItem* node, int image, const QIcon& icon);
  // The node's index in the path list, -1 for a placeholder or a bad index.
  int PathIndex(const QTreeWidgetItem* node) const;
  QTreeWidgetItem* SelectedNode() const;
  bool FileSelected() const;
  void SortTree();

  QTreeWidget* treeView_;      // child
  QLineEdit* memoFileName_;    // child
  QPushButton* buttonOk_;      // child
  QPushButton* buttonCancel_;  // child
  std::array<QIcon, kImageCount> images_;

  std::string chosenPath_;
  std::vector<std::string> pathList_;  // one entry per node ever listed; never shrinks
  int32_t listingKind_ = 0;
  std::string host_;
  int32_t port_ = 0;
  SCommunicationInterface* peerSource_ = nullptr;
  bool openMode_ = true;
  std::chrono::milliseconds answerTimeout_ = kAnswerTimeout;
  std::unique_ptr<SGUIClientInterface> link_;  // queues blocks and tells when one came
};

// The remote file browser: listings over its own link, the tree, and the path
// it hands back.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ftp_dir.h"
#include "core/tcpip_serial_block.h"
#include "forms/closed_port.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/main/main_window_fixture.h"
#include "net/client_interface.h"

namespace {

using Browser = TSimpleFTPBrowser;

// Packs the entries into a tcpFTPdir block through SFTPDir's own Serialize, so the browser under
// test has to decode a real listing. BuildDataBlock comes last, after the entries have been
// written.
std::unique_ptr<SDataBlock> Listing(const std::vector<SFTPData>& entries) {
  SFTPDir dir;
  dir.Entries = entries;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpFTPdir);
  dir.Serialize(*block);
  block->BuildDataBlock();
  return block;
}

// No description is set, so the tests expect the tree to show a folder under its name.
SFTPData Folder(const std::string& name) {
  SFTPData e;
  e.Name = name;
  e.Attributes = SFTPData::kDirectory;
  return e;
}

// The two strings play different parts: the tree shows the description, while the path handed back
// is built from the name.
SFTPData File(const std::string& name, const std::string& description) {
  SFTPData e;
  e.Name = name;
  e.Description = description;
  e.Attributes = 0x20;
  return e;
}

// Stands in for the server: records each request and answers it with the
// blocks scripted for it (none when the script has run out).
class FakeServer : public SCommunicationInterface {
public:
  // Items 0 and 1 of a block whatever its code, so kind is the listing kind in a listing request
  // and the subscription mask in a tcpPeerThreadConfig block.
  struct Request {
    int code;
    int32_t kind;
    std::string path;
  };
  // Answers arrive within the call: when it returns, the scripted blocks have already been pushed
  // to the link that sent the request. Only a listing request uses up an entry of the script;
  // other blocks are just recorded.
  void PushIncoming(std::unique_ptr<SDataBlock> block) override {
    auto copy = STCPIPSerialBlock::FromDataBlock(*block);
    Request r{block->Code, -1, {}};
    copy->ReadIntAndText(0, r.kind, 1, r.path);
    requests.push_back(r);
    if (block->Code != tcpFTPdir_request || answers.empty()) return;
    for (auto& reply : answers.front()) block->SourceLink->PushIncoming(std::move(reply));
    answers.pop_front();
  }
  // Leaves out the configuration block that the browser sends first, so that tests can count and
  // index the folder requests alone.
  std::vector<Request> ListingRequests() const {
    std::vector<Request> out;
    for (const auto& r : requests)
      if (r.code == tcpFTPdir_request) out.push_back(r);
    return out;
  }
  std::vector<Request> requests;
  // One entry per listing request, holding the blocks sent in reply, in order. An empty entry is a
  // request that gets no answer, which makes the browser wait until its timeout.
  std::deque<std::vector<std::unique_ptr<SDataBlock>>> answers;
};

// Takes separate arguments because the elements of an initializer list are const and a unique_ptr
// cannot be moved out of them. Arguments left null are skipped.
std::vector<std::unique_ptr<SDataBlock>> Blocks(std::unique_ptr<SDataBlock> a,
                                                std::unique_ptr<SDataBlock> b = nullptr,
                                                std::unique_ptr<SDataBlock> c = nullptr) {
  std::vector<std::unique_ptr<SDataBlock>> v;
  for (auto* p : {&a, &b, &c})
    if (*p) v.push_back(std::move(*p));
  return v;
}

QTreeWidget* Tree(QDialog& d) { return d.findChild<QTreeWidget*>("TreeView"); }
QLineEdit* Memo(QDialog& d) { return d.findChild<QLineEdit*>("MemoFileName"); }
QPushButton* Ok(QDialog& d) { return d.findChild<QPushButton*>("ButtonOk"); }

// For a file the number is its index in PathList. A folder has kUnlistedFolder or kListedFolder
// added to its index, depending on whether its contents were already requested, and the empty
// child of an unlisted folder holds kPlaceholder.
int32_t DataOf(const QTreeWidgetItem* node) { return node->data(0, Browser::kDataRole).toInt(); }
int ImageOf(const QTreeWidgetItem* node) { return node->data(0, Browser::kImageRole).toInt(); }

// Direct children only, in the order shown. A placeholder would appear as an empty string.
std::vector<std::string> Texts(const QTreeWidgetItem* parent) {
  std::vector<std::string> texts;
  for (int i = 0; i < parent->childCount(); ++i)
    texts.push_back(parent->child(i)->text(0).toStdString());
  return texts;
}

// Searches at all depths but sees only nodes that exist, so a file inside a folder is found only
// after the folder has been expanded. Returns null when nothing matches, and the first node when
// several do.
QTreeWidgetItem* Find(QTreeWidget* tree, const std::string& text) {
  const auto found =
      tree->findItems(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

// A port on which nobody listens, kept for the whole test program.
int ClosedPort() {
  static const SClosedPort port;
  return port.Port();
}

// The browser on a fake server, shown as a test shows it.
class BrowserOnFake : public ::testing::Test {
protected:
  void SetUp() override { guiLink_.SetForwardTarget(&server_); }
  // All settings are made before the caller shows the browser, because showing it already sends
  // the first request.
  std::unique_ptr<Browser> Make(bool save = false, int32_t kind = 257) {
    auto browser = std::make_unique<Browser>();
    browser->SetPeerSource(&guiLink_);
    browser->SetSaveMode(save);
    browser->SetListingKind(kind);
    // Short, because a test with a silent server has to wait it out in full.
    browser->SetAnswerTimeout(std::chrono::milliseconds(300));
    return browser;
  }
  SCommunicationInterface guiLink_;  // the GUI link, tied to the fake
  FakeServer server_;
};

TEST_F(BrowserOnFake, ListsTheTopLevelSortedAndSkipsDotFolders) {
  server_.answers.push_back(
      Blocks(Listing({File("b.cfg", "b"), Folder("."), File("B.cfg", "B"), Folder("z"),
                      Folder(".."), File("x.cfg", "unknown"), Folder("Y")})));
  auto browser = Make();
  browser->show();

  // Showing the browser sends both blocks, the configuration first and then the request for the
  // top level, which has an empty path.
  ASSERT_EQ(server_.requests.size(), 2u);
  EXPECT_EQ(server_.requests[0].code, tcpPeerThreadConfig);
  EXPECT_EQ(server_.requests[0].kind, 2);  // item 0: the subscription mask
  EXPECT_EQ(server_.requests[1].code, tcpFTPdir_request);
  EXPECT_EQ(server_.requests[1].kind, 257);
  EXPECT_EQ(server_.requests[1].path, "");

  QTreeWidget* tree = Tree(*browser);
  // Folders first, then byte order: upper case before lower case.
  EXPECT_EQ(Texts(tree->invisibleRootItem()),
            (std::vector<std::string>{"Y", "z", "B", "b", "unknown"}));
  // The paths keep the order of the listing, not the sorted order of the tree, and the dot folders
  // take no place. That gives b.cfg 0, B.cfg 1, z 2, x.cfg 3 and Y 4, which are the indexes the
  // nodes carry below.
  EXPECT_EQ(browser->PathList(),
            (std::vector<std::string>{"b.cfg", "B.cfg", "\\z", "x.cfg", "\\Y"}));
  const QTreeWidgetItem* z = Find(tree, "z");
  EXPECT_EQ(DataOf(z), Browser::kUnlistedFolder + 2);
  EXPECT_EQ(ImageOf(z), Browser::kImageNew);
  // By default a tree item without children has no expand arrow, so an unlisted folder needs this
  // empty child to be opened at all.
  ASSERT_EQ(z->childCount(), 1);
  EXPECT_EQ(DataOf(z->child(0)), Browser::kPlaceholder);
  EXPECT_EQ(z->child(0)->text(0), "");
  const QTreeWidgetItem* unknown = Find(tree, "unknown");
  EXPECT_EQ(DataOf(unknown), 3);
  EXPECT_EQ(ImageOf(unknown), Browser::kImageFile);

  // Selecting the file whose description was missing gives its file's path.
  tree->setCurrentItem(Find(tree, "unknown"));
  EXPECT_EQ(Memo(*browser)->text(), "x.cfg");
  EXPECT_TRUE(Ok(*browser)->isEnabled());
  browser->accept();
  EXPECT_EQ(browser->result(), QDialog::Accepted);
  EXPECT_EQ(browser->ChosenPath(), "x.cfg");
}

TEST_F(BrowserOnFake, OtherBlocksAreDiscardedAndALateListingAnswersTheNextRequest) {
  auto logLine = [] { return STCPIPSerialBlock::WithText(tcpLogMessage, 0, "noise"); };
  // Top level: two other blocks before the listing.
  server_.answers.push_back(Blocks(logLine(), STCPIPSerialBlock::WithRawInt(tcpInfoDemon, 0),
                                   Listing({Folder("f1"), Folder("f2")})));
  // f1: no answer in time. f2: f1's listing comes late, then f2's own.
  server_.answers.push_back({});
  // The listing meant for f1 is queued ahead of f2's own, so it is the first one found while f2 is
  // being listed.
  server_.answers.push_back(
      Blocks(Listing({File("late.cfg", "late")}), logLine(), Listing({File("own.cfg", "own")})));
  auto browser = Make();
  browser->show();
  QTreeWidget* tree = Tree(*browser);
  EXPECT_EQ(Texts(tree->invisibleRootItem()), (std::vector<std::string>{"f1", "f2"}));

  QTreeWidgetItem* f1 = Find(tree, "f1");
  const auto start = std::chrono::steady_clock::now();
  f1->setExpanded(true);
  // Expanding blocks until the answer or the timeout, so with a silent server it lasts the whole
  // 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The placeholder goes and the folder counts as listed even though no answer came, which is why
  // opening it again sends nothing.
  EXPECT_EQ(f1->childCount(), 0);
  EXPECT_EQ(DataOf(f1), Browser::kListedFolder + 0);
  EXPECT_EQ(ImageOf(f1), Browser::kImageExpanded);

  QTreeWidgetItem* f2 = Find(tree, "f2");
  f2->setExpanded(true);
  EXPECT_TRUE(f2->isExpanded());
  // A listing does not say which folder it belongs to: the first one to arrive fills the folder
  // being opened. The path is built from that folder too, hence \f2\late.cfg.
  EXPECT_EQ(Texts(f2), std::vector<std::string>{"late"});
  EXPECT_EQ(browser->PathList().back(), "\\f2\\late.cfg");
  // What followed the taken answer is still waiting on the link.
  auto next = browser->Link()->PopIncoming();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Code, tcpLogMessage);

  // Each folder was asked for once, whatever came back.
  f1->setExpanded(false);
  EXPECT_EQ(ImageOf(f1), Browser::kImageCollapsed);
  f1->setExpanded(true);
  f2->setExpanded(false);
  f2->setExpanded(true);
  EXPECT_EQ(ImageOf(f1), Browser::kImageExpanded);
  const auto listed = server_.ListingRequests();
  // One request for the top level and one for each folder; closing and reopening only changes the
  // image.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].path, "\\f1");
  EXPECT_EQ(listed[2].path, "\\f2");
  EXPECT_EQ(Texts(f2), std::vector<std::string>{"late"});
}

TEST_F(BrowserOnFake, SaveModeReturnsTheMemoAndOpenModeNeedsAFile) {
  struct Case {
    bool save;
    std::string select;  // node text; empty: nothing
    std::string typed;   // typed into the memo afterwards; empty: nothing
    std::string memo;    // shown before closing
    bool accepted;
    std::string chosen;
  };
  // The memo shows ">" until something is chosen. Save mode returns whatever the memo holds, even
  // ">" or a folder, and typed text replaces the selection. Open mode needs a file: selecting a
  // folder leaves ">" standing and OK disabled.
  const std::vector<Case> cases = {
      {true, "", "", ">", true, ">"},
      {true, "", "new.cfg", ">", true, "new.cfg"},
      {true, "sub", "", "\\sub", true, "\\sub"},
      {true, "Inner", "", "\\sub\\in.cfg", true, "\\sub\\in.cfg"},
      {false, "", "", ">", false, ""},
      {false, "sub", "", ">", false, ""},
      {false, "Inner", "", "\\sub\\in.cfg", true, "\\sub\\in.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.save ? "save " : "open ") + c.select + " " + c.typed);
    server_.answers.clear();
    server_.answers.push_back(Blocks(Listing({Folder("sub")})));
    server_.answers.push_back(Blocks(Listing({File("in.cfg", "Inner")})));
    auto browser = Make(c.save);
    browser->show();
    QTreeWidget* tree = Tree(*browser);
    // Both listings are used in each row, and "Inner" exists as a node only once its folder has
    // been opened.
    Find(tree, "sub")->setExpanded(true);
    if (!c.select.empty()) tree->setCurrentItem(Find(tree, c.select));
    EXPECT_EQ(Memo(*browser)->text().toStdString(), c.memo);
    EXPECT_EQ(Memo(*browser)->isReadOnly(), !c.save);
    if (!c.typed.empty()) Memo(*browser)->setText(QString::fromStdString(c.typed));
    EXPECT_EQ(Ok(*browser)->isEnabled(), c.accepted);
    // Called directly and not through the button, so the dialog itself must refuse when OK is
    // disabled. The result and the empty path below check that.
    browser->accept();
    EXPECT_EQ(browser->result() == QDialog::Accepted, c.accepted);
    EXPECT_EQ(browser->ChosenPath(), c.chosen);
  }
}

TEST_F(BrowserOnFake, EnterAndDoubleClickCloseWithOkOnlyWhenOkIsEnabled) {
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "open");
    server_.answers.clear();
    // One answer is enough: the browser lists once and "sub" is never expanded here.
    server_.answers.push_back(Blocks(Listing({Folder("sub"), File("a.cfg", "A")})));
    auto browser = Make(save);
    browser->show();
    QTreeWidget* tree = Tree(*browser);
    QTreeWidgetItem* file = Find(tree, "A");
    tree->setCurrentItem(file);
    const QPoint at = tree->visualItemRect(file).center();
    // A press first: the view takes a double-click only on the item pressed.
    QTest::mousePress(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // The double-click closes only in open mode.
    EXPECT_EQ(browser->isVisible(), save);
    EXPECT_EQ(browser->result() == QDialog::Accepted, !save);
    if (!save) {
      EXPECT_EQ(browser->ChosenPath(), "a.cfg");
      // Open mode without a file: Enter leaves the window open.
      browser->show();
      tree->setCurrentItem(Find(tree, "sub"));
      QTest::keyClick(tree, Qt::Key_Return);
      EXPECT_TRUE(browser->isVisible());
      // Back on the file, so that the Enter check below starts from a selected file in both modes.
      tree->setCurrentItem(file);
    }
    QTest::keyClick(tree, Qt::Key_Return);
    EXPECT_FALSE(browser->isVisible());
    EXPECT_EQ(browser->result(), QDialog::Accepted);
    EXPECT_EQ(browser->ChosenPath(), "a.cfg");
  }
}

TEST_F(BrowserOnFake, ListsWhenShownByItsOwnModalLoop) {
  server_.answers.push_back(Blocks(Listing({File("a.cfg", "A")})));
  auto browser = Make();
  // Queued before exec because exec does not return until the dialog closes. The timer fires
  // inside the modal loop, and by then the listing must already be in the tree.
  QTimer::singleShot(0, browser.get(), [&] {
    Tree(*browser)->setCurrentItem(Find(Tree(*browser), "A"));
    Ok(*browser)->click();
  });
  EXPECT_EQ(browser->exec(), QDialog::Accepted);
  EXPECT_EQ(browser->ChosenPath(), "a.cfg");
}

// --- with the main window and its server ------------------------------------

class BrowserInMainWindow : public MainWindowTest {
protected:
  // A server folder with cfg2/a.cfg (the example spectrometer), b.cfg and a
  // file that no listing shows.
  void StartNoNetwork() {
    const auto cfg = dir_ / "cfg";
    std::filesystem::create_directories(cfg / "cfg2");
    std::filesystem::copy_file(ExampleFile("dummy.cfg"), cfg / "cfg2" / "a.cfg");
    std::filesystem::copy_file(ExampleFile("dummy.cfp"), cfg / "cfg2" / "a.cfp");
    // The configname is what the listing shows for this file, so the tests look for "Beta" and get
    // b.cfg back.
    WriteFileBytes(cfg / "b.cfg", "[spectrometer]\nconfigname=Beta\n");
    WriteFileBytes(cfg / "notes.txt", "-");
    // The configuration makes cfg the top folder of the listings, so the files above must exist by
    // the time they are requested.
    Start("Priority=0\n[Network]\nServer=0\n[dir]\ncfgdir=" + cfg.string() + "\n");
  }
  // Runs a browser as the caller does; script plays the user.
  std::string Choose(const std::function<bool(QDialog&)>& script, SCommunicationInterface* peer,
                     int port = 3128) {
    TSimpleFTPBrowser browser(window_.get());
    browser.SetConnection("127.0.0.1", port);
    browser.SetPeerSource(peer);
    browser.setWindowTitle("Select configuration file");
    browser.SetSaveMode(false);
    browser.SetListingKind(0);
    // The script stands in for the modal loop. It therefore has to show the dialog itself, which
    // is what starts the listing, and return whether the dialog was accepted.
    prompts_.modal = script;
    // A marker that is no path keeps a cancelled dialog apart from one accepted with an empty
    // path.
    if (!Prompts().RunModal(browser)) return "<cancelled>";
    return browser.ChosenPath();
  }
};

TEST_F(BrowserInMainWindow, PicksServerFilesThatTheServerThenLoads) {
  StartNoNetwork();
  std::vector<std::string> topLevel;
  std::vector<std::string> inFolder;
  const std::string nested = Choose(
      [&](QDialog& d) {
        d.show();
        QTreeWidget* tree = Tree(d);
        topLevel = Texts(tree->invisibleRootItem());
        QTreeWidgetItem* folder = Find(tree, "cfg2");
        // Leaves before a null node is used. The test then fails on the comparisons below instead
        // of crashing.
        if (!folder) return false;
        // Only the lower bound is checked, because the folder's index depends on the order in
        // which the server lists its entries.
        EXPECT_GE(DataOf(folder), Browser::kUnlistedFolder);
        folder->setExpanded(true);
        inFolder = Texts(folder);
        tree->setCurrentItem(Find(tree, "Dummy spectrometer"));
        d.accept();
        return d.result() == QDialog::Accepted;
      },
      window_->Link());
  // The folder comes first although "Beta" sorts before "cfg2", and notes.txt does not appear.
  EXPECT_EQ(topLevel, (std::vector<std::string>{"cfg2", "Beta"}));
  EXPECT_EQ(inFolder, std::vector<std::string>{"Dummy spectrometer"});
  EXPECT_EQ(nested, "\\cfg2\\a.cfg");

  const std::string top = Choose(
      [&](QDialog& d) {
        d.show();
        Tree(d)->setCurrentItem(Find(Tree(d), "Beta"));
        d.accept();
        return d.result() == QDialog::Accepted;
      },
      window_->Link());
  // A file at the top level has no leading backslash, unlike the nested path above.
  EXPECT_EQ(top, "b.cfg");

  // The server takes the path as the browser gave it.
  window_->Link()->Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, nested));
  // The load finishes some time after Send returns, so events are pumped until the window title
  // names the spectrometer.
  EXPECT_TRUE(PumpUntil([&] { return window_->windowTitle().contains("[Dummy spectrometer]"); }))
      << window_->windowTitle().toStdString();
}

TEST_F(BrowserInMainWindow, WithoutAServerTheTreeStaysEmptyAndOnlyCancelLeaves) {
  StartNoNetwork();
  SCommunicationInterface unlinked;  // a GUI link over TCP: no peer
  // Both start with values the test does not expect, so a script that never ran would fail the
  // checks below.
  bool okEnabled = true;
  int nodes = -1;
  const std::string chosen = Choose(
      [&](QDialog& d) {
        d.show();
        nodes = Tree(d)->topLevelItemCount();
        okEnabled = Ok(d)->isEnabled();
        d.accept();  // refused: OK is disabled
        return d.result() == QDialog::Accepted;
      },
      &unlinked, ClosedPort());
  EXPECT_EQ(chosen, "<cancelled>");
  EXPECT_EQ(nodes, 0);
  EXPECT_FALSE(okEnabled);
  // The link's own report reaches the program's log.
  EXPECT_TRUE(PumpUntil([&] { return Logged("Connection Error"); }))
      << ::testing::PrintToString(LogLines());
}

}  // namespace

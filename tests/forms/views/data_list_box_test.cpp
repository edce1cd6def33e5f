#include "forms/views/data_list_box.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A list whose grid holds exactly rows rows in one column.
class DataListBoxTest : public ::testing::Test {
protected:
  void Fill(int count, int rows) {
    list_.resize(300, rows * TDataListBox::kRowHeight + 60);
    list_.Grid()->resize(250, rows * TDataListBox::kRowHeight);
    for (int i = 0; i < count; ++i) {
      TDataListBox::SItem item;
      item.Name = "e" + std::to_string(i + 1);
      item.FileName = "/data/f" + std::to_string(count - i) + ".exp";
      list_.AddItem(item);
    }
  }
  TDataListBox list_{nullptr};
};

TEST_F(DataListBoxTest, PagesFollowTheEntryCount) {
  struct SCase {
    int count;
    int lastPage;        // 0-based
    int lastShownFirst;  // 1-based number of the last page's first entry
  };
  for (const auto& c : {SCase{25, 2, 21}, SCase{20, 1, 11}, SCase{0, 0, 1}, SCase{1, 0, 1}}) {
    TDataListBox list(nullptr);
    list.Grid()->resize(250, 10 * TDataListBox::kRowHeight);
    for (int i = 0; i < c.count; ++i) list.AddItem({"e" + std::to_string(i + 1), "", "", 0, 0, 0});
    ASSERT_EQ(list.PageSize(), 10);
    list.LastPage();
    EXPECT_EQ(list.LastPageIndex(), c.lastPage) << c.count;
    EXPECT_EQ(list.PageText(), std::to_string(c.lastPage + 1)) << c.count;
    EXPECT_EQ(list.FirstShown() + 1, c.lastShownFirst) << c.count;
    list.NextPage();
    EXPECT_EQ(list.PageText(), std::to_string(c.lastPage + 1)) << c.count;
    list.FirstPage();
    EXPECT_EQ(list.PageText(), "1");
    list.PreviousPage();
    EXPECT_EQ(list.FirstShown(), 0);
  }
}

TEST_F(DataListBoxTest, TheLastOfThreePagesShowsEntries21To25) {
  Fill(25, 10);
  list_.NextPage();
  list_.NextPage();
  EXPECT_EQ(list_.PageText(), "3");
  EXPECT_EQ(list_.ShownItem(static_cast<size_t>(list_.FirstShown())).Name, "e21");
  EXPECT_EQ(list_.Count() - static_cast<size_t>(list_.FirstShown()), 5u);
}

TEST_F(DataListBoxTest, SortingByNameKeepsTheFixedHead) {
  list_.Grid()->resize(250, 220);
  for (const char* name : {"run", "c", "a", "b"})
    list_.AddItem({name, std::string(name) + ".exp", "", 0, 0, 0});
  list_.SetFixedHeadCount(1);
  list_.SetSortMode(TDataListBox::kNamesSorted);
  std::string order;
  for (size_t i = 0; i < list_.Count(); ++i) order += list_.ShownItem(i).Name + " ";
  EXPECT_EQ(order, "run a b c ");
  // Choosing shown cell 1 reports its unsorted index.
  list_.Grid()->Select(1);
  EXPECT_EQ(list_.Selected(), 2);
  // A selection set by the owner is what the grid shows, in sorted order too.
  list_.SetSelected(3);  // "b", shown third
  EXPECT_EQ(list_.Grid()->Chosen(), 2);
  list_.SetSelected(-1);
  EXPECT_EQ(list_.Grid()->Chosen(), -1);
}

TEST_F(DataListBoxTest, ArrowKeysSkipSeparators) {
  list_.Grid()->resize(250, 220);
  for (const char* name : {"a", TDataListBox::kSeparator, "b"})
    list_.AddItem({name, "", "", 0, 0, 0});
  EXPECT_EQ(list_.Grid()->Chosen(), 0);
  list_.Grid()->StepForward();
  EXPECT_EQ(list_.Grid()->Chosen(), 2);
  list_.Grid()->StepBack();
  EXPECT_EQ(list_.Grid()->Chosen(), 0);
}

TEST_F(DataListBoxTest, AUsedColourIsRemovedInsteadOfMoved) {
  list_.Grid()->resize(250, 220);
  for (const char* name : {"a", "b"}) list_.AddItem({name, "", "", 0, 0, 0});
  list_.SetMarkCount(2);
  list_.RebuildMarkButtons();
  list_.Grid()->Select(0);
  list_.ClickMarkButton(0);
  EXPECT_EQ(list_.FirstMarked(), 0);
  list_.Grid()->Select(1);
  list_.ClickMarkButton(0);  // mark 1 is in use: cleared
  EXPECT_EQ(list_.FirstMarked(), -1);
  list_.ClickMarkButton(1);
  EXPECT_EQ(list_.FirstMarked(), 1);
  list_.ClickMarkButton(2);  // the cross clears all
  EXPECT_EQ(list_.FirstMarked(), -1);
}

TEST_F(DataListBoxTest, ALongLabelKeepsItsNumber) {
  list_.Grid()->resize(250, 220);
  list_.AddItem({"name", "/a/very/long/path/to/some/experiment/file.exp", "", 0, 0, 0});
  list_.SetSortMode(TDataListBox::kFileNamesUnsorted);
  EXPECT_EQ(list_.Grid()->Label(1, list_.ShownItem(0)),
            "1  /a/very/long/path/to/some/experiment/file.exp");
}

}  // namespace

#pragma once
// The list of the experiments held by the client: numbered entries on pages
// of columns, sortable, with colour marks.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QLineEdit;
class QToolButton;

class TDataListBox : public QWidget {
  Q_OBJECT
public:
  struct SItem {
    std::string Name;
    std::string FileName;
    std::string Hint;
    int32_t Index = 0;
    int32_t Mark = 0;
    int32_t User = 0;
  };
  // Sort modes.
  enum : uint8_t {
    kNamesUnsorted = 0,
    kFileNamesUnsorted = 1,
    kNamesSorted = 2,
    kFileNamesSorted = 3
  };
  static constexpr int kRowHeight = 22;
  static constexpr const char* kSeparator = "---";

  class SSpecialGrid;

  explicit TDataListBox(QWidget* parent);
  ~TDataListBox() override;

  int AddItem(const SItem& item);
  void Clear();
  // Unsorted indexes of marked entries; -1 at the end.
  int FirstMarked() const;
  int NextMarked(int position) const;
  void SetMarkCount(int n);
  void SetMarkColour(int i, int32_t colour);
  void RebuildMarkButtons();
  void ClickMarkButton(int j);
  void SetSortMode(uint8_t mode);

  int Selected() const { return selected_; }
  // The grid shows the entry chosen when it is on the page.
  void SetSelected(int index);
  int FixedHeadCount() const { return fixedHead_; }
  void SetFixedHeadCount(int n) { fixedHead_ = n; }
  std::function<void(TDataListBox&)> OnSelect;

  // Paging.
  void FirstPage();
  void PreviousPage();
  void NextPage();
  void LastPage();
  int PageSize() const;
  int LastPageIndex() const;
  int FirstShown() const;
  std::string PageText() const;
  size_t Count() const { return items_.size(); }
  const SItem& ShownItem(size_t position) const { return *shown_[position]; }
  SSpecialGrid* Grid() const { return grid_; }

private:
  void RebuildView();
  void GridSelected(int cell);
  void GridClicked();
  void UpdateMarkButtons();
  void ShowPage(int page);

  // Guards items_ while entries are added or removed.
  std::mutex lock_;
  std::vector<std::unique_ptr<SItem>> items_;
  std::vector<SItem*> shown_;
  std::vector<int32_t> colours_{0};
  std::vector<QToolButton*> markButtons_;
  QWidget* panelTools_ = nullptr;  // child widgets
  QLineEdit* editPage_ = nullptr;
  SSpecialGrid* grid_ = nullptr;
  uint8_t sortMode_ = kNamesUnsorted;
  int fixedHead_ = 0;
  int selected_ = -1;
};

class TDataListBox::SSpecialGrid : public QWidget {
  Q_OBJECT
public:
  SSpecialGrid(QWidget* parent, const std::vector<SItem*>& shown,
               const std::vector<int32_t>& colours);
  int RowsPerColumn() const;
  int Columns() const { return columns_; }
  int PageSize() const { return RowsPerColumn() * columns_; }
  QRect CellRect(int cell) const;
  int First() const { return first_; }
  void SetFirst(int first) { first_ = first; }
  int Chosen() const { return chosen_; }
  void Select(int cell);
  // Shows cell as chosen without telling anyone (-1: none).
  void ShowChosen(int cell) {
    chosen_ = cell;
    update();
  }
  void SetDisplayMode(uint8_t mode) { mode_ = mode; }
  std::string Label(int number, const SItem& item) const;
  // Keys: left/up previous, right/down next.
  void StepBack();
  void StepForward();

  std::function<void(int)> OnSelection;
  std::function<void()> OnClick;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  bool IsSeparator(int cell) const;
  int EntriesOnPage() const;

  const std::vector<SItem*>& shown_;
  const std::vector<int32_t>& colours_;
  int columns_ = 1;
  int first_ = 0;
  int chosen_ = -1;
  uint8_t mode_ = 0;
};

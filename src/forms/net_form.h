#pragma once
// TQVNetForm: the base of the windows that receive blocks from the link.
// A block header names its window by a form id: a non-zero int32 that each
// form gets from the registry when it is made and gives back when it goes.
// Id 0 in a header addresses the main window.
#include <QMainWindow>

#include <cstdint>

class SDataBlock;

class TQVNetForm : public QMainWindow {
  Q_OBJECT
public:
  explicit TQVNetForm(QWidget* parent = nullptr);
  ~TQVNetForm() override;

  // Takes one block addressed to this window. The caller keeps the block and
  // deletes it after the call; a handler must not keep it. The base does nothing.
  virtual void ProcessBlock(SDataBlock& block);

  // This form's id, for the window-handle word of a request's header.
  int32_t FormId() const { return formId_; }
  // The open form with that id; none for 0 or an id no open form has.
  static TQVNetForm* FindForm(int32_t id);

private:
  int32_t formId_;
};

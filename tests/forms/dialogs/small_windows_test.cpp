#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "forms/dialogs/about_box.h"
#include "forms/dialogs/rename_form.h"

namespace {

QString Text(const QWidget& w, const char* name) {
  if (auto* b = w.findChild<QPushButton*>(QString::fromLatin1(name))) return b->text();
  if (auto* l = w.findChild<QLabel*>(QString::fromLatin1(name))) return l->text();
  return w.findChild<QLineEdit*>(QString::fromLatin1(name))->text();
}

TEST(RenameWindow, ShowsTheCallersTexts) {
  TFormRename rename(nullptr);
  rename.SetTexts("Copy Experiment to Buffer", "The name of Data", "Create", "Cancel", "echo");
  EXPECT_EQ(rename.windowTitle(), "Copy Experiment to Buffer");
  EXPECT_EQ(Text(rename, "Label1"), "The name of Data");
  EXPECT_EQ(Text(rename, "Button1"), "Create");
  EXPECT_EQ(Text(rename, "Button2"), "Cancel");
  EXPECT_EQ(Text(rename, "EditName"), "echo");
}

TEST(RenameWindow, TakesTheNameBackWhateverClosesIt) {
  struct SCase {
    const char* how;
    int result;
  };
  for (const auto& c : {SCase{"enter", QDialog::Accepted}, SCase{"Button1", QDialog::Accepted},
                        SCase{"Button2", QDialog::Rejected}, SCase{"escape", QDialog::Rejected}}) {
    SCOPED_TRACE(c.how);
    TFormRename rename(nullptr);
    rename.SetTexts("Rename Experiment", "Experiment name", "Rename", "Cancel", "old");
    rename.show();
    auto* edit = rename.findChild<QLineEdit*>(QStringLiteral("EditName"));
    edit->setFocus();
    edit->setText(QStringLiteral("new"));
    const std::string how = c.how;
    if (how == "enter")
      QTest::keyClick(edit, Qt::Key_Return);
    else if (how == "escape")
      QTest::keyClick(edit, Qt::Key_Escape);
    else
      rename.findChild<QPushButton*>(QString::fromStdString(how))->click();
    EXPECT_FALSE(rename.isVisible());
    EXPECT_EQ(rename.result(), c.result);
    EXPECT_EQ(rename.Name(), "new");
  }
}

TEST(AboutBox, ShowsVersionAndUserAndClosesWithOk) {
  TAboutBox about(nullptr);
  about.SetVersion("Version 1.2.0.0");
  about.SetUser("User: ann");
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(Text(about, "Version"), "Version 1.2.0.0");
  EXPECT_EQ(Text(about, "User"), "User: ann");
  about.show();
  about.findChild<QPushButton*>(QStringLiteral("ButtonOk"))->click();
  EXPECT_FALSE(about.isVisible());
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace

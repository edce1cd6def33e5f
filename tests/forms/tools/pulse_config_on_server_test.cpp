// The pulse configuration editor against a real server, in role "No network"
// and as a client over TCP: a rename shows after the echo, save-as and
// reload go through the remote file browser, and another configuration
// closes the editor.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/main/main_window_fixture.h"
#include "forms/tools/form_pulse_config.h"
#include "forms/widget_lookup.h"
#include "net/server.h"

namespace fs = std::filesystem;

namespace {

std::string FileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PulseConfigOnServerTest : public ServerWindowTest {
protected:
  // Settings of a window whose server serves a configuration directory of
  // the test's own: two configurations and the pulse configuration.
  std::string ServerSettings(int role) {
    cfg_ = dir_ / "cfg";
    fs::create_directories(cfg_);
    fs::copy_file(ExampleFile("dummy.cfg"), cfg_ / "dummy.cfg");
    fs::copy_file(ExampleFile("dummy.cfg"), cfg_ / "other.cfg");
    fs::copy_file(ExampleFile("dummy.cfp"), cfg_ / "dummy.cfp");
    return SettingsFor(role, cfg_);
  }

  void LoadConfiguration(TFormMorvask& w, const std::string& file) {
    w.Session().Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, 0, 1, file));
  }

  // Plays the user in the browser: types name and takes it.
  void ChooseInBrowser(const char* name) {
    prompts_.modal = [name](QDialog& d) { return ::ChooseInBrowser(d, name); };
  }

  void RenamePattern(TFormPulseConfig& form, int row, const char* name) {
    auto* list = form.findChild<QListWidget*>("Comm_ListBoxPattern");
    list->setCurrentRow(row);
    form.Comm_ListBoxPatternClick();
    form.findChild<QLineEdit*>("Comm_EditPatternName")->setText(QString::fromLatin1(name));
    form.Comm_ChangePatterns(TFormPulseConfig::SListEdit::kRename);
  }

  void WalkTheEditor(TFormMorvask& w) {
    LoadConfiguration(w, "dummy.cfg");
    ASSERT_TRUE(PumpUntil(w, [&] { return w.Session().PulseConfig().FindCommand("pulse"); }));
    w.SetAccessLevel(3);
    w.PulseConfigExecute();
    TFormPulseConfig* form = w.PulseConfigWindow();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->AccessLevel(), 3);
    auto* tree = form->findChild<QTreeWidget*>("TreeViewCFP");
    tree->setCurrentItem(NodeStartingWith(tree, "pulse"));

    RenamePattern(*form, 1, "ph");
    EXPECT_EQ(NodeStartingWith(tree, "ph "), nullptr);
    ASSERT_TRUE(PumpUntil(w, [&] { return NodeStartingWith(tree, "ph ") != nullptr; }));

    ChooseInBrowser("copy.cfp");
    form->ButtonSaveAsConfigClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return fs::exists(cfg_ / "copy.cfp"); }));
    EXPECT_NE(FileText(cfg_ / "copy.cfp").find("[pulse/ph]"), std::string::npos);

    // Another name, then the saved file again: the editor shows the file's.
    RenamePattern(*form, 1, "zz");
    ASSERT_TRUE(PumpUntil(w, [&] { return NodeStartingWith(tree, "zz ") != nullptr; }));
    ChooseInBrowser("copy.cfp");
    form->ButtonLoadConfigClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return NodeStartingWith(tree, "ph ") != nullptr; }));
    EXPECT_EQ(w.PulseConfigWindow(), form);
    EXPECT_EQ(NodeStartingWith(tree, "zz "), nullptr);

    // Revert reloads the current file.
    RenamePattern(*form, 1, "qq");
    ASSERT_TRUE(PumpUntil(w, [&] { return NodeStartingWith(tree, "qq ") != nullptr; }));
    form->ButtonReloadConfigClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return NodeStartingWith(tree, "ph ") != nullptr; }));
    EXPECT_EQ(w.PulseConfigWindow(), form);

    // Another spectrometer configuration closes it.
    LoadConfiguration(w, "other.cfg");
    ASSERT_TRUE(PumpUntil(w, [&] { return w.PulseConfigWindow() == nullptr; }));
    EXPECT_FALSE(w.Session().HasToolWindow(TFormPulseConfig::kCloseCode));
    prompts_.modal = nullptr;
  }

  fs::path cfg_;
};

TEST_F(PulseConfigOnServerTest, InRoleNoNetwork) {
  Start(ServerSettings(0));
  WalkTheEditor(*window_);
}

TEST_F(PulseConfigOnServerTest, AsAClientOverTcp) {
  Start(ServerSettings(1));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  WalkTheEditor(*client_);
}

}  // namespace

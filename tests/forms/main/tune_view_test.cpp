// The data view while the example experiment tunes, in one process and as a
// client over TCP: every data set of the experiment is drawn, and the live
// transient keeps its own time axis whatever dimension the view's axis box
// names.
#include <QComboBox>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include "controls/plot_1d.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/views/file_dialogs.h"
#include "forms/views/frame_view.h"
#include "main_window_fixture.h"

namespace tune_view_test {

namespace fs = std::filesystem;

// The example's transient: 512 points, 1 ns apart, from 0.
constexpr double kDwell = 1e-9;

class TuneViewTest : public ServerWindowTest {
protected:
  std::string ServerSettings(int role) const {
    return SettingsFor(role, ExampleDir(), "[Action]\nStartupMode=1\n");
  }

  // Loads the example, tunes it, and checks what view 0 draws.
  void TuneTheExample(TFormMorvask& w) {
    const fs::path echo = ExampleFile("echo.exp");
    prompts_.modal = [&](QDialog& d) {
      if (auto* browser = dynamic_cast<TSimpleFTPBrowser*>(&d)) {
        browser->show();
        auto* tree = browser->findChild<QTreeWidget*>("TreeView");
        const auto found = tree->findItems(QStringLiteral("Dummy spectrometer"), Qt::MatchExactly);
        if (found.isEmpty()) return false;
        tree->setCurrentItem(found.front());
        browser->accept();
        return true;
      }
      if (auto* open = dynamic_cast<SOpenFileDialog*>(&d)) {
        open->selectFile(QString::fromStdString(echo.string()));
        open->accept();
        return true;
      }
      d.reject();
      return false;
    };
    w.FileLoadIniExecute();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.windowTitle().contains("[Dummy"); })) << LogOf(w);
    w.FileOpenExpOnlyExecute();
    ASSERT_TRUE(PumpUntil(w, [&] {
      return w.findChild<QPlainTextEdit*>("RichEditPPL")->toPlainText().contains("pulse");
    })) << LogOf(w);
    prompts_.modal = nullptr;
    w.ButtonCompileClick();
    ASSERT_TRUE(PumpUntil(w, [&] { return LoggedIn(w, "Program compiled"); })) << LogOf(w);

    w.findChild<QAction*>("ActionTune")->trigger();
    ASSERT_TRUE(PumpUntil(w, [&] { return w.RunnerState() == SDemonImage::kTuning; })) << LogOf(w);
    TFrameView* view = w.View(0);
    // Both data sets of the experiment (Re and Im), each with data, in the
    // user's window and in the server's own.
    auto allDrawnIn = [](const TFrameView& v) {
      const auto& traces = v.Traces();
      if (traces.size() != 2) return false;
      for (const auto& t : traces)
        if (!t->Trace.Used || t->Trace.Count == 0) return false;
      return true;
    };
    auto allDrawn = [&] {
      if (!allDrawnIn(*view)) return false;
      return std::all_of(others_.begin(), others_.end(),
                         [&](TFormMorvask* o) { return allDrawnIn(*o->View(0)); });
    };
    // What each window shows, for a failure's message.
    auto windows = [&] {
      std::string text;
      for (TFormMorvask* o : others_) {
        text += "other window: runner " + std::to_string(o->RunnerState()) + ", link " +
                (o->Link()->IsConnected() ? "up" : "down") + ", " +
                std::to_string(o->Link()->IncomingCount()) + " waiting, traces";
        for (const auto& t : o->View(0)->Traces())
          text += " " + std::to_string(t->Trace.Used) + "/" + std::to_string(t->Trace.Count);
        text += "\n" + LogOf(*o);
      }
      return text;
    };
    ASSERT_TRUE(PumpUntil(w, allDrawn))
        << view->Traces().size() << " traces of " << view->DataSetCount() << " sets, switches "
        << view->DataSetSwitch(0) << view->DataSetSwitch(1) << " streams "
        << (view->Sources().empty() || !view->Sources()[0].Streams
                ? 0
                : view->Sources()[0].Streams->size())
        << "\n"
        << LogOf(w) << windows();
    EXPECT_EQ(view->Traces()[0]->Trace.Name.substr(view->Traces()[0]->Trace.Name.size() - 4),
              "(V1)");
    EXPECT_EQ(view->Traces()[1]->Trace.Name.substr(view->Traces()[1]->Trace.Name.size() - 4),
              "(V2)");

    // The axis box on tau, the sweep dimension; the transient stays on time.
    auto* combo = view->findChild<QComboBox*>("ComboPar");
    ASSERT_EQ(combo->count(), 2);
    ASSERT_EQ(view->ComboItemLook(1, false).Text, "tau");
    combo->setCurrentIndex(1);
    for (const auto& t : view->Traces()) t->Trace.Used = false;
    ASSERT_TRUE(PumpUntil(w, allDrawn)) << LogOf(w) << windows();
    for (const auto& t : view->Traces()) {
      SCOPED_TRACE(t->Trace.Name);
      const SPlotTrace& shown = t->Trace;
      ASSERT_GE(shown.Count, 2u);
      EXPECT_EQ(shown.XUnit, "s");
      EXPECT_NEAR(shown.X[0], 0.0, kDwell / 100);
      // Thinned or not, the points lie on the transient's 1-ns grid and end
      // within its 512 ns.
      const double step = shown.X[1] - shown.X[0];
      EXPECT_NEAR(step / kDwell, std::round(step / kDwell), 1e-3);
      EXPECT_LT(shown.X[shown.Count - 1], 512 * kDwell);
    }
    EXPECT_EQ(view->Plot()->LabelX, view->ComboItemLook(0, false).Text);

    w.findChild<QAction*>("ActionTerminate")->trigger();
    EXPECT_TRUE(PumpUntil(w, [&] { return w.RunnerState() != SDemonImage::kTuning; })) << LogOf(w);
  }
};

TEST_F(TuneViewTest, InOneProcess) {
  Start(ServerSettings(kRoleNoNetwork));
  TuneTheExample(*window_);
}

TEST_F(TuneViewTest, AClientOverTcpAndTheServersOwnWindow) {
  Start(ServerSettings(kRoleServer));
  ASSERT_NO_FATAL_FAILURE(StartClient());
  TuneTheExample(*client_);
}

}  // namespace tune_view_test

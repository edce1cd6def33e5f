// A number typed into a window and left without Enter (no key, Tab, a click
// elsewhere), then the window's OK, Apply, Set or Test pressed as the lab
// presses it: the value is taken (handed back, sent or used), or refused
// with its text quoted while the window stays open. The parameter dialog's
// cases are beside its other tests.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controls/spin_edit.h"
#include "core/axis.h"
#include "core/axis_vector.h"
#include "core/condition.h"
#include "core/info_field.h"
#include "editor_test_support.h"
#include "forms/dialogs/custom_info_form.h"
#include "forms/dialogs/edit_condition_dialog.h"
#include "forms/dialogs/form_batch_options.h"
#include "forms/dialogs/phase_cycle_form.h"
#include "forms/tools/frame_device_control.h"
#include "framework/device_control_line.h"
#include "framework/prop_image.h"

namespace {

enum class SLeftBy { kNoKey, kTab, kClickElsewhere };

// One window open on its own, and what shows that it took a value.
struct STypedWindow {
  std::unique_ptr<QDialog> dialog;
  std::function<void()> fill;  // after showing (an editor's mode)
};

struct STypedOkCase {
  const char* window;
  const char* field;  // the spin edit's object name
  const char* typed;
  SLeftBy leave;
  const char* button;  // the OK (Apply, Set, Test) pressed
  const char* said;    // the start of the refusal; nullptr: taken
  const char* taken;   // what the window took, as the case's check reads it
};

class TypedThenOkTest : public ::testing::Test {
protected:
  // The window of c, open, and the text that shows what it took.
  STypedWindow Open(const std::string& window) {
    STypedWindow w;
    if (window == "job options") {
      w.dialog = std::make_unique<TFormBatchOptions>(nullptr,
                                                     SJobSettings{1, SJob::kStartAfterEnd, 30, ""});
    } else if (window == "phase cycle") {
      w.dialog = std::make_unique<TPhaseCycleForm>();
    } else if (window == "condition") {
      axes_ = std::make_unique<SAxisVector>();
      SAxis* axis = axes_->CreateAxis(SAxisVector::kLast, nullptr, kAxisX);
      auto* decision = dynamic_cast<SDecision*>(axis->CreateVariable("d", SObject::otDecision));
      decision->SetUnit("V");
      decision->SetThreshold(false, 2.5);
      auto d = std::make_unique<TEditConditionDialog>(nullptr, recorder_.Sender(), 8);
      d->LoadFromDecision(decision);
      w.dialog = std::move(d);
    } else if (window == "device control") {
      prop_.SetUnit("V");
      prop_.SetRange(-10, 10, true);
      record_ = {};
      w.dialog = std::make_unique<TFormDeviceControlOptions>(nullptr, &prop_, record_);
      QDialog* d = w.dialog.get();
      w.fill = [d] { d->findChild<QComboBox*>("ComboControlOptions")->setCurrentIndex(1); };
    } else if (window == "information") {
      sampleDefs_ = {};
      sampleDefs_.options.emplace_back().FromIniText("128,0,1000,mM");
      sampleDefs_.options.back().name = "concentration";
      sample_ = {};
      exp_ = {};
      w.dialog = std::make_unique<TCustomInfoForm>(nullptr, exp_, expDefs_, sample_, sampleDefs_);
    }
    return w;
  }

  // What the window took: handed back, sent, or used.
  std::string Taken(const std::string& window, QDialog& d) {
    if (window == "job options") {
      const SJobSettings& job = static_cast<TFormBatchOptions&>(d).Job();
      return std::to_string(job.RepeatCount) + " x, " + std::to_string(job.Time) + " s";
    }
    if (window == "phase cycle")
      return d.findChild<QPlainTextEdit*>("OutMemo")->toPlainText().toStdString();
    if (window == "condition") {
      if (recorder_.edits.empty()) return "(nothing sent)";
      return std::to_string(recorder_.edits.back().VariableDouble(91));
    }
    if (window == "device control") return std::to_string(record_.ActionValue);
    if (window == "information") {
      static_cast<TCustomInfoForm&>(d).GetInfoFields(sample_, exp_);
      return sample_.fields.empty() ? "(none)" : std::to_string(sample_.fields[0].number);
    }
    return {};
  }

  // The phase cycle's output for a rotation typed with Enter.
  std::string PhaseCycleWithEnter(const char* rotate) {
    TPhaseCycleForm form;
    form.show();
    auto* edit = form.findChild<SSpinEdit*>("SpinEditRotate");
    edit->setText(QString::fromLatin1(rotate));
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::mouseClick(form.findChild<QPushButton*>("BitBtn3"), Qt::LeftButton);
    return form.findChild<QPlainTextEdit*>("OutMemo")->toPlainText().toStdString();
  }

  std::unique_ptr<SAxisVector> axes_;
  SPropImage prop_;
  SDCFrameControlLine record_;
  SInfoFieldOptions sampleDefs_, expDefs_;
  SInfoFields sample_, exp_;
  EditRecorder recorder_;
  EditorPrompts prompts_;
  SPromptScope scope_{prompts_};
};

TEST_F(TypedThenOkTest, EveryWindowTakesOrRefusesWhatWasTypedWithoutEnter) {
  const std::string rotated = PhaseCycleWithEnter("2");
  const std::vector<STypedOkCase> cases = {
      {"job options", "EditRepeat", "7", SLeftBy::kNoKey, "OKButton", nullptr, "7 x, 30 s"},
      {"job options", "EditDelay", "12 s", SLeftBy::kTab, "OKButton", nullptr, "1 x, 12 s"},
      {"job options", "EditRepeat", "2,5", SLeftBy::kClickElsewhere, "OKButton",
       "Number of repetition: \"2,5\" is not a number.", nullptr},
      {"job options", "EditDelay", "12.9 s", SLeftBy::kNoKey, "OKButton",
       "Delay: 12.9 s is not a whole number of seconds.", nullptr},
      {"phase cycle", "SpinEditRotate", "2", SLeftBy::kNoKey, "BitBtn3", nullptr, rotated.c_str()},
      {"phase cycle", "SpinEditRotate", "2.5", SLeftBy::kTab, "BitBtn3",
       "Rotate: 2.5 x is not a whole number.", nullptr},
      {"condition", "EditArg1", "7 mV", SLeftBy::kNoKey, "ButtonOk", nullptr, "0.007000"},
      {"condition", "EditArg1", "7 mV", SLeftBy::kTab, "ButtonOk", nullptr, "0.007000"},
      {"condition", "EditArg1", "abc", SLeftBy::kClickElsewhere, "ButtonOk",
       "First argument: \"abc\" is not a number in V.", nullptr},
      {"device control", "EditValue", "2.5 V", SLeftBy::kNoKey, "BitBtn1", nullptr, "2.500000"},
      {"device control", "EditValue", "2.5", SLeftBy::kClickElsewhere, "BitBtn1", nullptr,
       "2.500000"},
      {"device control", "EditValue", "20 V", SLeftBy::kTab, "BitBtn1",
       "Value: 20 V is outside -10 V .. 10 V.", nullptr},
      {"information", "InfoS1", "12.345", SLeftBy::kNoKey, "ButtonOk", nullptr, "12.345000"},
      {"information", "InfoS1", "2000", SLeftBy::kTab, "ButtonOk",
       "S1. Concentration: 2000 mM is outside 0 mM .. 1000 mM.", nullptr},
  };
  // A click reaches a window through its platform window, or (as QTest's
  // widget clicks) at the widget itself; both take or refuse alike.
  for (const bool viaWindow : {false, true})
    for (const STypedOkCase& c : cases) {
      SCOPED_TRACE(std::string(viaWindow ? "via the window: " : "") + c.window + " " + c.field +
                   " \"" + c.typed + "\"");
      STypedWindow w = Open(c.window);
      ASSERT_NE(w.dialog, nullptr);
      QDialog& d = *w.dialog;
      d.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
      if (w.fill) w.fill();
      recorder_.edits.clear();
      prompts_.messages.clear();
      auto* field = d.findChild<SSpinEdit*>(c.field);
      ASSERT_NE(field, nullptr);
      const std::string before = field->text().toStdString();
      field->setFocus();
      field->selectAll();
      QTest::keyClicks(field, QString::fromLatin1(c.typed));
      if (c.leave == SLeftBy::kTab) QTest::keyClick(field, Qt::Key_Tab);
      if (c.leave == SLeftBy::kClickElsewhere) {
        // A click on a label: nothing there acts on the value.
        auto* label = d.findChild<QLabel*>();
        if (label) QTest::mouseClick(label, Qt::LeftButton);
      }
      auto* button = d.findChild<QPushButton*>(c.button);
      ASSERT_NE(button, nullptr);
      if (viaWindow)
        QTest::mouseClick(d.windowHandle(), Qt::LeftButton, {},
                          button->mapTo(&d, button->rect().center()));
      else
        QTest::mouseClick(button, Qt::LeftButton);
      if (c.said) {
        ASSERT_EQ(prompts_.messages.size(), 1u) << ::testing::PrintToString(prompts_.messages);
        EXPECT_EQ(prompts_.messages[0].rfind(c.said, 0), 0u) << prompts_.messages[0];
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(field->text().toStdString(), before);
        continue;
      }
      EXPECT_EQ(prompts_.messages, std::vector<std::string>{});
      EXPECT_EQ(Taken(c.window, d), c.taken);
      if (std::string(c.button) != "BitBtn3") {
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.result(), QDialog::Accepted);
      }
    }
}

}  // namespace

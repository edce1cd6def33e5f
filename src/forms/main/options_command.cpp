// The main window's "Options" command: the options window, modal, and the
// questions a restart of the link needs first.
#include "forms/dialogs/form_options.h"
#include "forms/main/form_morvask.h"
#include "forms/prompt_service.h"
#include "framework/demon_image.h"

namespace {

constexpr const char* kRunEndsText =
    " The experiment running on this instance's server would end with it; finish or stop it "
    "first.";
constexpr const char* kRunGoesOnQuestion =
    " An experiment is running on this instance's server; it goes on, but its clients lose "
    "their link for a moment. Go on?";
constexpr const char* kSaveUnderWayText =
    "The data are being saved. Press OK again once the save has arrived.";

}  // namespace

void TFormMorvask::OptionsDialogExecute() {
  auto& o = *options_;
  // The window shows the sample information the runner mirror holds.
  o.Runner.SampleInfo = session_->Runner().SampleInfo;
  o.SetAccessLevel(AccessLevel());
  o.ConfirmLinkRestart = [this](const std::string& change) {
    if (session_->LocalServer() && RunnerState() > SDemonImage::kReady) {
      // A client holds no server: the run would be deleted with it.
      if (options_->RoleChoice() == kRoleClient) {
        Prompts().ShowMessage(options_.get(), change + kRunEndsText);
        return false;
      }
      if (Prompts().Ask(options_.get(), change + kRunGoesOnQuestion,
                        SPromptService::Buttons::kYesNo) != SPromptService::Answer::kYes)
        return false;
    }
    if (SExperiment* editor = session_->Editor()) {
      switch (AskSaveUnsavedData(*editor)) {
        case SaveAnswer::kStop: return false;
        case SaveAnswer::kAfterSave:
          // A restart now would cut the save's transfer.
          Prompts().ShowMessage(options_.get(), kSaveUnderWayText);
          return false;
        case SaveAnswer::kGoOn: break;
      }
    }
    return true;
  };
  // A client shows the server runner's settings and sends its edits; what
  // it shows next is the server's answer, never what it sent.
  const SDemonImage& mirror = session_->Runner();
  const bool remote = !session_->LocalServer() && Link()->IsConnected() && mirror.HasSettings;
  const SRunnerSettings shown = mirror.Settings;
  o.SetRemoteRunner(remote ? &shown : nullptr);
  const std::string before = o.Fingerprint();
  const bool ok = o.Execute();
  o.SetRemoteRunner(nullptr);
  if (ok && remote && !(o.RemoteRunnerEdit() == shown))
    session_->SendRunnerSettings(o.RemoteRunnerEdit());
  // Nothing changed: the link, the server and the log stay untouched.
  if (o.Fingerprint() != before) ApplyOptions();
}

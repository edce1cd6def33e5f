#include "forms/main/queue_actions.h"

#include <QAction>
#include <QLineEdit>
#include <QListWidget>
#include <QToolButton>
#include <QWidget>

#include "controls/take_on_leave.h"
#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "core/text_utils.h"
#include "experiment/experiment.h"
#include "forms/dialogs/form_batch_options.h"
#include "forms/main/action_bar.h"
#include "forms/main/run_panel.h"
#include "forms/program_options.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"
#include "forms/session/command_guard.h"
#include "forms/session/queue_commands.h"
#include "framework/demon_image.h"
#include "runner/demon.h"
#include "runner/job_list.h"

namespace {

const char* const kQueueActionsSource = "Morvask";
constexpr int kQueueActionsExperimentAllItems = 0;
// RunQueueAddExpRep: 0 the added job repeats endlessly.
constexpr int32_t kEndlessRepetitions = 0;
constexpr int32_t kRequestQueue = 6;

}  // namespace

TQueueActions::TQueueActions(QWidget& window, SClientSession& session, SProgramOptions& options,
                             TMainActionBar& bar, TRunPanel& panel)
    : QObject(&window),
      window_(window),
      session_(session),
      options_(options),
      bar_(bar),
      panel_(panel) {
  auto guarded = [this](QAction* action, const char* name, void (TQueueActions::*handler)()) {
    connect(action, &QAction::triggered, this,
            [this, name, handler] { Guarded(session_.Link(), name, [&] { (this->*handler)(); }); });
  };
  guarded(bar_.AddToBatchAction(), "ExpAddExpToBatch", &TQueueActions::ExpAddExpToBatchExecute);
  guarded(bar_.RemoveAllFromBatchAction(), "ExpRemoveAllFromBatch",
          &TQueueActions::ExpRemoveAllFromBatchExecute);
  guarded(bar_.RemoveFromBatchAction(), "ExpRemoveFromBatch",
          &TQueueActions::ExpRemoveFromBatchExecute);
  guarded(bar_.expBatchUp, "ExpBatchUp", &TQueueActions::ExpBatchUpExecute);
  guarded(bar_.expBatchDn, "ExpBatchDn", &TQueueActions::ExpBatchDnExecute);
  guarded(bar_.FromBatchAction(), "ExpFromBatch", &TQueueActions::ExpFromBatchExecute);
  guarded(bar_.batchOptions, "BatchOptions", &TQueueActions::BatchOptionsExecute);
  connect(panel_.ListBoxQueue(), &QListWidget::itemDoubleClicked, this, [this] {
    Guarded(session_.Link(), "ListBoxQueueDblClick", [this] { BatchOptionsExecute(); });
  });
  connect(panel_.SpeedButtonQueueBrowse(), &QToolButton::clicked, this, [this] {
    Guarded(session_.Link(), "SpeedButtonQueueBrowse", [this] { ChooseQueueFile(); });
  });
}

int TQueueActions::SelectedRow() const {
  const QListWidget* list = panel_.ListBoxQueue();
  const int row = list->currentRow();
  return row >= 0 && list->currentItem() && list->currentItem()->isSelected() ? row : -1;
}

void TQueueActions::ExpAddExpToBatchExecute() {
  SExperiment* editor = session_.Editor();
  if (!editor || !TakeTypedIn(window_)) return;
  session_.Send(QueueAddBlock(*editor));
  // Said now, not only in the morning: the queue refuses it as Run would.
  std::string name, refusal;
  {
    const SExperimentLock lock(*editor);
    name = editor->GetName();
    // Only a reason the server named: the mirror may not have heard yet.
    if (!editor->errorText.empty()) refusal = SDemon::ExperimentRefusal(*editor);
  }
  if (!refusal.empty())
    SMailBox::Printf(session_.Link(), kQueueActionsSource, mlNotice,
                     "'%s' is queued; the queue will refuse it as it stands. %s", name.c_str(),
                     refusal.c_str());
}

void TQueueActions::ExpRemoveAllFromBatchExecute() {
  session_.Send(QueueIntBlock(SJobList::kItemJobCount, 0));
}

void TQueueActions::ExpRemoveFromBatchExecute() {
  session_.Send(QueueIntBlock(SJobList::kItemDelete, SelectedRow()));
}

void TQueueActions::ExpBatchUpExecute() {
  if (const int row = SelectedRow(); row >= 0)
    session_.Send(QueueIntBlock(SJobList::kItemMoveUp, row));
}

void TQueueActions::ExpBatchDnExecute() {
  if (const int row = SelectedRow(); row >= 0)
    session_.Send(QueueIntBlock(SJobList::kItemMoveDown, row));
}

void TQueueActions::ExpFromBatchExecute() {
  const int row = SelectedRow();
  if (row < 0) return;
  auto block = std::make_unique<STCPIPSerialBlock>(tcpSendTPLEXPfile);
  bool found = false;
  session_.Jobs().WithJob(static_cast<size_t>(row), [&](SJob& job) {
    if (!job.experiment) return;
    const SExperimentLock lock(*job.experiment);
    job.experiment->Serialize(*block, kQueueActionsExperimentAllItems);
    found = true;
  });
  if (!found) return;
  block->BuildDataBlock();
  session_.Send(std::move(block));
}

void TQueueActions::SetRunnerBusy(bool busy) {
  if (openOptions_) openOptions_->SetRunnerBusy(busy);
}

void TQueueActions::BatchOptionsExecute() {
  const int row = SelectedRow();
  if (row < 0) {
    SMailBox::Print(session_.Link(), kQueueActionsSource, mlNotice, kSelectFirst);
    return;
  }
  SJobSettings settings;
  if (!session_.Jobs().WithJob(static_cast<size_t>(row), [&](SJob& job) {
        settings = {job.repeatCount, job.startMode, job.time, job.fileName};
      }))
    return;
  TFormBatchOptions window(&window_, settings);
  window.SetDirectory(options_.LastDirectory);
  window.SetRunnerBusy(session_.RunnerState() > SDemonImage::kReady);
  openOptions_ = &window;
  const bool ok = Prompts().RunModal(window);
  openOptions_ = nullptr;
  if (!ok) return;
  // The runner may have started while the window was open.
  if (session_.RunnerState() > SDemonImage::kReady) {
    SMailBox::Print(session_.Link(), kQueueActionsSource, mlWarning, TFormBatchOptions::kBusyText);
    return;
  }
  options_.LastDirectory = window.Directory();
  SJobSettings chosen = window.Job();
  chosen.FileName = window.FileNameText();
  for (auto& block : JobOptionsBlocks(static_cast<size_t>(row), session_.JobCount(), chosen,
                                      window.ApplyToFollowing(), window.Interval()))
    session_.Send(std::move(block));
}

bool TQueueActions::ChooseQueueFile() {
  const std::string e = options_.ExpExt.empty() ? "exp" : options_.ExpExt;
  const std::string t = options_.TplExt.empty() ? "tpl" : options_.TplExt;
  const std::string filter = "Exp Files (*." + e + ")|*." + e + "|Template Files (*." + t + ")|*." +
                             t + "|All Files (*.*)|*.*";
  QLineEdit* edit = panel_.EditQueueTemplate();
  FillQueueTemplate();
  const std::string chosen = Prompts().SaveFileName(
      &window_, "Open Experiment File", TemplateDirectory(edit->text().toStdString()), filter);
  if (chosen.empty()) return false;
  edit->setText(QString::fromStdString(QueueTemplateFromFile(chosen)));
  return true;
}

void TQueueActions::StartQueue() {
  if (options_.RunQueueFileDialog && !ChooseQueueFile()) return;
  if (options_.RunQueueAddExp && session_.JobCount() == 0) {
    ExpAddExpToBatchExecute();
    if (options_.RunQueueAddExpRep == kEndlessRepetitions)
      session_.Send(QueueEndlessFirstJobBlock());
  }
  FillQueueTemplate();
  session_.Send(QueueTemplateBlock(panel_.EditQueueTemplate()->text().toStdString()));
  session_.SendRunnerRequest(SDemonImage::kItemState, kRequestQueue);
}

void TQueueActions::FillQueueTemplate() {
  QLineEdit* edit = panel_.EditQueueTemplate();
  if (!edit->text().trimmed().isEmpty()) return;
  const SExperiment* editor = session_.Editor();
  std::string name = editor ? std::string(editor->GetName()) : std::string();
  if (name.empty()) name = "Queue";
  edit->setText(QString::fromStdString(JoinPath(options_.DatDir, name)));
}

void TQueueActions::ApplyQueueReport() { panel_.ShowQueueRows(QueueRows(session_.Jobs())); }

bool TQueueActions::QueueAllowed() const {
  return options_.RunQueueAddExp || session_.JobCount() > 0;
}

#pragma once
// TQueueActions: the main window's batch queue commands. They edit the
// server's queue only by sending blocks and show its mirror only as the
// server reports it: add the editor's experiment, remove one job or all,
// move a job, copy a job's experiment to the editor, set a job's options,
// choose the queue's file template and start the queue.
#include <QObject>

class QWidget;
class SClientSession;
class SProgramOptions;
class TFormBatchOptions;
class TMainActionBar;
class TRunPanel;

class TQueueActions : public QObject {
  Q_OBJECT
public:
  static constexpr const char* kSelectFirst = "First select the job then press options.";

  TQueueActions(QWidget& window, SClientSession& session, SProgramOptions& options,
                TMainActionBar& bar, TRunPanel& panel);

  void ExpAddExpToBatchExecute();
  void ExpRemoveAllFromBatchExecute();
  void ExpRemoveFromBatchExecute();
  void ExpBatchUpExecute();
  void ExpBatchDnExecute();
  void ExpFromBatchExecute();
  void BatchOptionsExecute();
  // The queue file dialog; true when a file was chosen.
  bool ChooseQueueFile();
  // Queue start: the optional file dialog and first job, the template, the run.
  void StartQueue();
  // The server's report reached the mirror: the list shows it.
  void ApplyQueueReport();
  // The runner's state: Job Options may not send while it runs.
  void SetRunnerBusy(bool busy);
  // Whether the queue may start as far as the queue goes.
  bool QueueAllowed() const;

private:
  int SelectedRow() const;
  // An empty queue template becomes the data folder and the experiment's name.
  void FillQueueTemplate();

  QWidget& window_;
  SClientSession& session_;
  SProgramOptions& options_;
  TMainActionBar& bar_;
  TRunPanel& panel_;
  TFormBatchOptions* openOptions_ = nullptr;  // the job options window while it runs
};

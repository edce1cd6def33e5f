#include "forms/dialogs/splash_screen.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/tcpip_serial_block.h"
#include "forms/dialogs/simple_ftp_browser.h"
#include "forms/prompt_service.h"
#include "forms/session/client_session.h"

namespace {
constexpr int kChoiceEmpty = 0;
constexpr int kChoiceLoad = 1;
constexpr int kChoiceLoadLast = 2;
}  // namespace

TSplashScreen::TSplashScreen(SClientSession& session, QWidget* owner)
    : QDialog(owner), session_(session) {
  setObjectName(QStringLiteral("SplashScreen"));
  setWindowTitle(QStringLiteral("Welcome to Morvask"));
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* group = new QButtonGroup(this);  // group 15
  group->setExclusive(true);
  const char* names[] = {"SpeedButton1", "SpeedButton2", "ButtonLoadLast"};
  const char* captions[] = {"Empty configuration", "Load configuration", "Load last configuration"};
  for (int tag = 0; tag < 3; ++tag) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromLatin1(names[tag]));
    b->setText(QString::fromLatin1(captions[tag]));
    b->setCheckable(true);
    b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    group->addButton(b, tag);
    row->addWidget(b);
    buttons_[tag] = b;
    connect(b, &QToolButton::clicked, this, [this, tag] { SpeedButton1Click(tag); });
  }
  buttons_[kChoiceEmpty]->setChecked(true);
  layout->addLayout(row);
  listBox1_ = new QListWidget(this);
  listBox1_->setObjectName(QStringLiteral("ListBox1"));
  layout->addWidget(listBox1_);
  connect(listBox1_, &QListWidget::itemClicked, this, [this] { ListBox1Click(); });
  checkBox1_ = new QCheckBox(QStringLiteral("Show this Welcome Screen at startup"), this);
  checkBox1_->setObjectName(QStringLiteral("CheckBox1"));
  checkBox1_->setChecked(true);
  layout->addWidget(checkBox1_);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("BitBtn1"));
  ok->setDefault(true);
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
}

void TSplashScreen::AddHistoryEntry(const std::string& path) {
  listBox1_->addItem(QString::fromStdString(path));
}

void TSplashScreen::SpeedButton1Click(int tag) {
  choice_ = tag;
  if (tag == kChoiceLoadLast && listBox1_->currentRow() < 0 && listBox1_->count() > 0)
    listBox1_->setCurrentRow(0);
}

void TSplashScreen::ListBox1Click() {
  buttons_[kChoiceLoadLast]->setChecked(true);
  SpeedButton1Click(kChoiceLoadLast);
}

void TSplashScreen::BitBtn1Click() {
  result_ = 0;
  int32_t candidate = 0;
  switch (choice_) {
    case kChoiceEmpty: candidate = kStartupEmpty; break;
    case kChoiceLoad: {
      TSimpleFTPBrowser browser(this);
      browser.SetConnection(network_.Host, network_.Port);
      browser.SetPeerSource(session_.Link());
      browser.setWindowTitle(QStringLiteral("Select configuration"));
      browser.SetListingKind(0);
      if (Prompts().RunModal(browser))
        session_.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, browser.ListingKind(),
                                                        1, browser.ChosenPath()));
      // Kept as it always was: a cancelled browser still makes the next
      // start load the last configuration.
      candidate = kStartupLastConfig;
      break;
    }
    case kChoiceLoadLast:
      if (QListWidgetItem* item = listBox1_->currentItem()) {
        session_.Send(STCPIPSerialBlock::WithIntAndText(tcpLoadCFGCFPfile, 0, kLoadConfigAndPulses,
                                                        1, item->text().toStdString()));
        // The last configuration comes with the experiment a start in this
        // mode opens, as that start would.
        if (listBox1_->currentRow() == 0) session_.OpenLastExperiment();
        if (!checkBox1_->isChecked()) result_ = kStartupLastConfig;
      }
      break;
    default: break;
  }
  if (choice_ != kChoiceLoadLast && !checkBox1_->isChecked()) result_ = candidate;
  accept();
}

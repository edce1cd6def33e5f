#include "forms/tools/remote_frame.h"

#include <QMouseEvent>

#include <exception>

#include "core/mail_box.h"
#include "core/tcpip_serial_block.h"
#include "forms/session/gui_client_interface.h"
#include "net/server.h"
#include "net/thread_config.h"

namespace {
const char* const kRemoteFrameSource = "RemoteFrame";
// One tick at a time over every remote frame (a nested message loop may
// deliver another).
bool tickRunning = false;
}  // namespace

TRemoteFrame1::TRemoteFrame1(QWidget* parent)
    : TQVNetForm(parent), link_(std::make_unique<SGUIClientInterface>()) {
  setWindowFlags(Qt::Widget);
  setMouseTracking(true);
  resize(320, 240);
  refreshControlTimer_.setInterval(kRefreshIntervalMs);
  connect(&refreshControlTimer_, &QTimer::timeout, this, [this] { RefreshControlTimerTimer(); });
  refreshControlTimer_.start();
}

TRemoteFrame1::~TRemoteFrame1() {
  refreshControlTimer_.stop();
  link_->SetMonitor(nullptr);
  Disconnect();
  link_.reset();
}

void TRemoteFrame1::Connect(int32_t clientKind, const std::string& host, int32_t port,
                            SCommunicationInterface* peerSource, SLinkMonitor* monitor) {
  clientKind_ = clientKind;
  host_ = host;
  port_ = port;
  link_->SetAddress(host, port);
  link_->SetMonitor(monitor);
  SCommunicationInterface* peer = peerSource ? peerSource->GetPeer() : nullptr;
  if (peer) {
    link_->SetForwardTarget(peer);
    joined_ = true;
  } else {
    joined_ = false;
    link_->SetForwardTarget(nullptr);
    link_->Connect();
    if (!link_->IsConnected()) {
      // The link's own failure report goes to the program's log.
      while (auto block = link_->PopIncoming())
        if (block->Code == tcpLogMessage && ClientLog())
          ClientLog()->PushIncoming(std::move(block));
      return;
    }
  }
  link_->Send(
      STCPIPSerialBlock::WithInt(tcpPeerThreadConfig, SThreadConfig::kItemMask, clientKind));
}

void TRemoteFrame1::Disconnect() {
  if (!link_) return;
  if (joined_) link_->SetForwardTarget(nullptr);
  joined_ = false;
  link_->Disconnect();
}

bool TRemoteFrame1::IsConnected() const { return link_ && (joined_ || link_->IsConnected()); }

void TRemoteFrame1::Send(std::unique_ptr<SDataBlock> block) {
  if (!block || !IsConnected()) return;
  block->WindowHandle = FormId();
  block->WriteHeader();
  link_->Send(std::move(block));
}

void TRemoteFrame1::RefreshControlTimerTimer() {
  if (tickRunning) return;
  tickRunning = true;
  try {
    ProcessIncoming();
  } catch (const std::exception& e) {
    SMailBox::Printf(ClientLog(), kRemoteFrameSource, mlNotice,
                     "Error '%s' during command processing.", e.what());
  }
  tickRunning = false;
}

void TRemoteFrame1::ProcessIncoming() {
  if (held_ > 0) return;
  while (auto block = link_->PopIncoming()) {
    try {
      ProcessBlock(*block);
    } catch (const std::exception& e) {
      SMailBox::Printf(ClientLog(), kRemoteFrameSource, mlNotice,
                       "Error '%s' during '%s' command processing.", e.what(),
                       SServer::CommandName(static_cast<uint8_t>(block->Code)));
    }
  }
}

void TRemoteFrame1::mouseMoveEvent(QMouseEvent* event) {
  mouseX_ = event->position().toPoint().x();
  mouseY_ = event->position().toPoint().y();
  TQVNetForm::mouseMoveEvent(event);
}

void TRemoteFrame1::mousePressEvent(QMouseEvent* event) {
  mouseX_ = event->position().toPoint().x();
  mouseY_ = event->position().toPoint().y();
  TQVNetForm::mousePressEvent(event);
}

#pragma once
// TRemoteFrame1: a panel that talks to the server over a link of its own.
// In role "No network" (and wherever the GUI link has an in-process peer) the
// own link joins that peer; otherwise it connects over TCP. Blocks arriving on
// it are pumped from a timer into ProcessBlock.
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>

#include "forms/net_form.h"

class QMouseEvent;
class SCommunicationInterface;
class SDataBlock;
class SGUIClientInterface;
class SLinkMonitor;

class TRemoteFrame1 : public TQVNetForm {
  Q_OBJECT
public:
  static constexpr int kRefreshIntervalMs = 500;

  explicit TRemoteFrame1(QWidget* parent = nullptr);
  ~TRemoteFrame1() override;

  // peerSource: the link whose in-process peer the own link joins (the GUI
  // link); without a peer the own link connects to host:port.
  void Connect(int32_t clientKind, const std::string& host, int32_t port,
               SCommunicationInterface* peerSource, SLinkMonitor* monitor = nullptr);
  virtual void Disconnect();
  bool IsConnected() const;
  // The own link forwards to the GUI link's in-process peer.
  bool Joined() const { return joined_; }
  // Writes the panel's form id into the header; dropped while disconnected.
  void Send(std::unique_ptr<SDataBlock> block);
  // One timer tick's work (also for tests).
  void ProcessIncoming();
  SGUIClientInterface* Link() const { return link_.get(); }
  int32_t ClientKind() const { return clientKind_; }

protected:
  // While a dialog of the panel holds parts of its mirror, blocks wait in the
  // link: a configuration arriving then would free what the dialog shows.
  class SHoldBlocks {
  public:
    explicit SHoldBlocks(TRemoteFrame1& frame) : frame_(frame) { ++frame_.held_; }
    ~SHoldBlocks() { --frame_.held_; }
    SHoldBlocks(const SHoldBlocks&) = delete;
    SHoldBlocks& operator=(const SHoldBlocks&) = delete;

  private:
    TRemoteFrame1& frame_;
  };
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  int mouseX_ = 0;
  int mouseY_ = 0;

private:
  void RefreshControlTimerTimer();

  int32_t clientKind_ = 0;
  std::string host_;
  int32_t port_ = 0;
  bool joined_ = false;  // the own link forwards to an in-process peer
  int held_ = 0;         // open SHoldBlocks
  std::unique_ptr<SGUIClientInterface> link_;
  QTimer refreshControlTimer_{this};
};

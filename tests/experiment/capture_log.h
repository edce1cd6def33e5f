#pragma once
// Collects what is logged to the server's mailbox while a test runs.
#include "core/mail_box.h"

#include <string>
#include <utility>
#include <vector>

class CaptureLog : public SMailBox {
public:
  explicit CaptureLog(std::uint8_t threshold = 0) : previous_(ServerLog) {
    SetThreshold(threshold);
    ServerLog = this;
  }
  ~CaptureLog() override { ServerLog = previous_; }
  void OnMessage(const SMessage& m) override {
    messages.emplace_back(m.Source, m.Text);
    levels.push_back(m.Level);
  }
  std::vector<std::pair<std::string, std::string>> messages;
  std::vector<std::uint8_t> levels;

private:
  SMailBox* previous_;
};

#pragma once
// Where the runner's objects hand the blocks they broadcast to the clients:
// the server implements it (its Send queues a block for every client whose
// mask matches); tests collect the blocks.
#include <memory>
#include <string>

class SDataBlock;

class SBlockSender {
public:
  virtual ~SBlockSender() = default;
  // Takes the block over.
  virtual void Send(std::unique_ptr<SDataBlock> block) = 0;
  // Tells the client whose request this thread serves why it was refused;
  // false when it serves none (the caller logs the refusal itself).
  virtual bool AnswerRefusal(const std::string& /*text*/) { return false; }
};

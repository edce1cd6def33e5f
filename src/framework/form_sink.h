#pragma once
// The road from a device to one client window. A driver that mirrors itself
// into a control window (the field controllers) builds the block with the
// client id and the window handle that registered for it; the server, which
// knows the clients, installs a sink that sends such blocks, and removes it
// before it goes. Drivers never see the server.
#include <functional>
#include <memory>

class SDataBlock;

class SFormSink {
public:
  virtual ~SFormSink() = default;
  // Queues a block for one client's window: TargetClient names the client,
  // WindowHandle (header offset 14) the window.
  virtual void SendToWindow(std::unique_ptr<SDataBlock> block) = 0;
};

// Makes sink the installed one for the scope's life, then restores the one
// before. The removal waits for a send that is going on, so no send reaches
// a sink that has gone. Scopes end in the reverse order of their start.
class SFormSinkScope {
public:
  explicit SFormSinkScope(SFormSink* sink);
  ~SFormSinkScope();
  SFormSinkScope(const SFormSinkScope&) = delete;
  SFormSinkScope& operator=(const SFormSinkScope&) = delete;

private:
  SFormSink* previous_;
};

// Calls send with the installed sink while holding the lock a removal waits
// for; false (send not called) when none is installed. send must not
// install or remove a sink.
bool WithFormSink(const std::function<void(SFormSink&)>& send);
// Whether a sink is installed now.
bool HasFormSink();

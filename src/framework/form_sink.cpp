#include "framework/form_sink.h"

#include <mutex>

namespace {

// Guards sink: held for each send, so that a removal waits for it.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}
SFormSink* sink = nullptr;

}  // namespace

SFormSinkScope::SFormSinkScope(SFormSink* newSink) {
  const std::lock_guard lock(SinkMutex());
  previous_ = sink;
  sink = newSink;
}

SFormSinkScope::~SFormSinkScope() {
  const std::lock_guard lock(SinkMutex());
  sink = previous_;
}

bool WithFormSink(const std::function<void(SFormSink&)>& send) {
  const std::lock_guard lock(SinkMutex());
  if (sink == nullptr) return false;
  send(*sink);
  return true;
}

bool HasFormSink() {
  const std::lock_guard lock(SinkMutex());
  return sink != nullptr;
}

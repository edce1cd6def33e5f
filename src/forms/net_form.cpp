#include "forms/net_form.h"

#include <mutex>
#include <unordered_map>

namespace {

// Forms live in the GUI thread; the lock only keeps a stray lookup from
// another thread harmless.
std::mutex registryMutex;  // guards forms and lastId
std::unordered_map<int32_t, TQVNetForm*> forms;
int32_t lastId = 0;

int32_t RegisterForm(TQVNetForm* form) {
  std::lock_guard lock(registryMutex);
  do {
    lastId = lastId == INT32_MAX ? 1 : lastId + 1;
  } while (forms.contains(lastId));
  forms.emplace(lastId, form);
  return lastId;
}

}  // namespace

TQVNetForm::TQVNetForm(QWidget* parent) : QMainWindow(parent), formId_(RegisterForm(this)) {}

TQVNetForm::~TQVNetForm() {
  std::lock_guard lock(registryMutex);
  forms.erase(formId_);
}

void TQVNetForm::ProcessBlock(SDataBlock&) {}

TQVNetForm* TQVNetForm::FindForm(int32_t id) {
  std::lock_guard lock(registryMutex);
  const auto it = forms.find(id);
  return it == forms.end() ? nullptr : it->second;
}

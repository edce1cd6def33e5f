#include "forms/tools/form_scope.h"

TFormScope::TFormScope(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("FormScope"));
  setWindowTitle(QStringLiteral("Scope"));
}

void TFormScope::SetActive(bool active) { setVisible(active); }

void TFormScope::LoadDevicePanel(SIniFileEx&, std::string_view) {}

void TFormScope::SaveDevicePanel(SIniFileEx&, std::string_view) {}

void TFormScope::ReceiveTrace(const char*, uint32_t) {}

void TFormScope::ReceiveScopeData(const char*, uint32_t) {}

void TFormScope::SetEditRights(bool acquisition, bool devicePanel) {
  acquisitionEditable_ = acquisition;
  devicePanelEditable_ = devicePanel;
}

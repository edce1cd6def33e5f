#include "forms/main/window_layout.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QSplitter>

#include <string>

#include "core/ini_file.h"

namespace {

constexpr const char* kSection = "MainWindow";
constexpr const char* kGeometryKey = "Geometry";
constexpr const char* kSplitterKey = "Splitter";

std::string Encoded(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

QByteArray Decoded(const std::string& text) {
  return QByteArray::fromBase64(QByteArray::fromStdString(text),
                                QByteArray::AbortOnBase64DecodingErrors);
}

}  // namespace

void SaveWindowLayout(SIniFileEx& ini, const QMainWindow& window, const QSplitter& splitter) {
  ini.WriteString(kSection, kGeometryKey, Encoded(window.saveGeometry()));
  ini.WriteString(kSection, kSplitterKey, Encoded(splitter.saveState()));
}

bool RestoreWindowLayout(SIniFileEx& ini, QMainWindow& window, QSplitter& splitter) {
  const QByteArray geometry = Decoded(ini.ReadString(kSection, kGeometryKey, ""));
  if (!geometry.isEmpty()) {
    const QRect before = window.geometry();
    // Qt keeps a restored window on a screen that is there now.
    if (!window.restoreGeometry(geometry)) window.setGeometry(before);
  }
  const QByteArray state = Decoded(ini.ReadString(kSection, kSplitterKey, ""));
  return !state.isEmpty() && splitter.restoreState(state);
}

void ShareSplitterFirstTime(QSplitter& splitter) {
  const QList<int> sizes = splitter.sizes();
  if (sizes.size() != 2) return;
  const int total = sizes[0] + sizes[1];
  const int pages = total * 2 / 5;
  splitter.setSizes({pages, total - pages});
}

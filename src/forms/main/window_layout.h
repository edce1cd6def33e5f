#pragma once
// The main window's place on the screen and the split between its pages and
// its data view, kept in the settings file from one start to the next.
class QMainWindow;
class QSplitter;
class SIniFileEx;

// What the window and the splitter show now, into the section "MainWindow".
void SaveWindowLayout(SIniFileEx& ini, const QMainWindow& window, const QSplitter& splitter);
// Puts back what SaveWindowLayout kept; a missing or damaged entry leaves
// the window as built, and a place off every screen is not taken. True when
// the splitter got its kept state.
bool RestoreWindowLayout(SIniFileEx& ini, QMainWindow& window, QSplitter& splitter);
// The first start's split, once the splitter has its height: two fifths to
// the pages, the rest to the data view.
void ShareSplitterFirstTime(QSplitter& splitter);

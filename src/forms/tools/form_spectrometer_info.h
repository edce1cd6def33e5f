#pragma once
// The spectrometer calculator window: a plain window for now.
#include <QWidget>

class TFormSpecInfo : public QWidget {
  Q_OBJECT
public:
  explicit TFormSpecInfo(QWidget* parent = nullptr);
};

#pragma once
// What opening a text instrument sends, declared by the driver as rows, and
// the one way it is sent when the device is loaded and when the runner opens
// it again: commands and queries in order, up to the first one the
// instrument does not take (the link has logged it; the rest would only
// fail after it). A query's reply shows that the instrument answers; its
// text is not used.
//
//   constexpr STextOpeningStep kOpening[] = {{.Send = "ACQ:STATE STOP"}, {.Ask = "*IDN?"}};
//   link_.SetSession(OpenTextSession(type, ini));
//   StartTextInstrument(link_, kOpening);
#include <span>

class STextLink;

struct STextOpeningStep {
  // A command written.
  const char* Send = nullptr;
  // A query the instrument must answer.
  const char* Ask = nullptr;
};

// True when the link's session is open and the instrument took every step.
bool RunTextOpening(STextLink& link, std::span<const STextOpeningStep> steps);
// After the driver put its new session on the link: the device is idle when
// the instrument took the opening, else in communication error, so that
// the runner opens it again at the next start. True when it is idle.
bool StartTextInstrument(STextLink& link, std::span<const STextOpeningStep> steps);
// The link's session opened again and the opening sent again: true, the
// device idle, when the instrument took it; the state is left otherwise.
bool ReopenTextInstrument(STextLink& link, std::span<const STextOpeningStep> steps);

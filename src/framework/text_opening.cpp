/*
 * Sends an instrument's opening rows over its text link and turns the outcome into a device state.
 * In a row with both a command and a query the command goes first, and the first refusal skips all
 * later rows.
 */
#include "framework/text_opening.h"

#include "framework/device.h"
#include "framework/text_link.h"

bool RunTextOpening(STextLink& link, std::span<const STextOpeningStep> steps) {
  if (!link.IsOpen()) return false;
  for (const STextOpeningStep& step : steps) {
    if (step.Send && !link.Send(step.Send)) return false;
    if (step.Ask && !link.Query(step.Ask)) return false;
  }
  return true;
}

bool StartTextInstrument(STextLink& link, std::span<const STextOpeningStep> steps) {
  const bool taken = RunTextOpening(link, steps);
  link.Device().SetState(taken ? SDeviceImage::kStateIdle : SDeviceImage::kStateCommError);
  return taken;
}

bool ReopenTextInstrument(STextLink& link, std::span<const STextOpeningStep> steps) {
  if (!link.Reopen() || !RunTextOpening(link, steps)) return false;
  link.Device().SetState(SDeviceImage::kStateIdle);
  return true;
}

#pragma once
// Runs a command of a menu, a button or a queued message: nothing it throws
// may reach the event loop; it is logged instead.
#include <exception>

#include "core/mail_box.h"

template <class F>
void Guarded(SMailBox* log, const char* command, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    SMailBox::Printf(log, "Morvask", mlError, "Error '%s' during '%s' command processing.",
                     e.what(), command);
  }
}

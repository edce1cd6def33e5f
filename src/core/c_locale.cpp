#include "core/c_locale.h"

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Without a C locale object uselocale(0) only queries, so the scope is harmless.
SCLocaleScope::SCLocaleScope() : previous_(uselocale(CLocale())) {}

SCLocaleScope::~SCLocaleScope() { uselocale(previous_); }

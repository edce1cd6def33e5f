#pragma once
// The "C" locale for number conversions that must not follow the process's
// locale (Qt sets LC_NUMERIC from the environment). CLocale() serves the *_l
// conversions; SCLocaleScope switches only the calling thread (uselocale), for
// the few places that must honour a printf/scanf format given as data.
#include <locale.h>

locale_t CLocale();

class SCLocaleScope {
public:
  SCLocaleScope();
  ~SCLocaleScope();
  SCLocaleScope(const SCLocaleScope&) = delete;
  SCLocaleScope& operator=(const SCLocaleScope&) = delete;

private:
  locale_t previous_;
};

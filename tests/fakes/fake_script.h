/* What every fake library shares: the record of calls and the scripted
 * statuses. Included by one fake source each, so every fake library has its
 * own copy. */
#ifndef MORVASK_FAKE_SCRIPT_H
#define MORVASK_FAKE_SCRIPT_H

#include <locale.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define FAKE_MAX_CALLS 4096
#define FAKE_CALL_TEXT 256
#define FAKE_MAX_SCRIPTS 64
#define FAKE_MAX_REPLY 65536

typedef struct {
  char name[48];
  long status;
  int times; /* < 0: every call */
} FakeScriptEntry;

static pthread_mutex_t fake_mutex = PTHREAD_MUTEX_INITIALIZER;
static char fake_calls[FAKE_MAX_CALLS][FAKE_CALL_TEXT];
static int fake_call_count;
static FakeScriptEntry fake_scripts[FAKE_MAX_SCRIPTS];
static int fake_script_count;
static unsigned char fake_reply[FAKE_MAX_REPLY];
static size_t fake_reply_length;

/* Records keep their '.' whatever locale the program under test sets, as
 * the tests that read them expect. */
static void fake_vformat(char* text, size_t size, const char* format, va_list args) {
  static locale_t c_locale;
  locale_t previous = (locale_t)0;
  pthread_mutex_lock(&fake_mutex);
  if (!c_locale) c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  pthread_mutex_unlock(&fake_mutex);
  if (c_locale) previous = uselocale(c_locale);
  vsnprintf(text, size, format, args);
  if (previous) uselocale(previous);
}

static inline void fake_format(char* text, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fake_vformat(text, size, format, args);
  va_end(args);
}

static void fake_record(const char* format, ...) {
  va_list args;
  char text[FAKE_CALL_TEXT];
  int full;
  /* A full record takes no more: a call then costs what the library's own
   * does, not a formatted text nobody reads (the benchmarks time it). */
  pthread_mutex_lock(&fake_mutex);
  full = fake_call_count >= FAKE_MAX_CALLS;
  pthread_mutex_unlock(&fake_mutex);
  if (full) return;
  va_start(args, format);
  fake_vformat(text, sizeof text, format, args);
  va_end(args);
  pthread_mutex_lock(&fake_mutex);
  if (fake_call_count < FAKE_MAX_CALLS) {
    memcpy(fake_calls[fake_call_count], text, sizeof text);
    ++fake_call_count;
  }
  pthread_mutex_unlock(&fake_mutex);
}

/* Whether the next call of name is scripted; its status then. */
static int fake_scripted(const char* name, long* status) {
  int i, found = 0;
  pthread_mutex_lock(&fake_mutex);
  for (i = 0; i < fake_script_count; ++i) {
    FakeScriptEntry* e = &fake_scripts[i];
    if (e->times == 0 || strcmp(e->name, name) != 0) continue;
    *status = e->status;
    if (e->times > 0) --e->times;
    found = 1;
    break;
  }
  pthread_mutex_unlock(&fake_mutex);
  return found;
}

/* The scripted status of the next call of name, else def. */
static long fake_status(const char* name, long def) {
  long status = def;
  return fake_scripted(name, &status) ? status : def;
}

static void fake_script(const char* name, long status, int times) {
  pthread_mutex_lock(&fake_mutex);
  if (fake_script_count < FAKE_MAX_SCRIPTS) {
    FakeScriptEntry* e = &fake_scripts[fake_script_count++];
    snprintf(e->name, sizeof e->name, "%s", name);
    e->status = status;
    e->times = times;
  }
  pthread_mutex_unlock(&fake_mutex);
}

static void fake_reset(void) {
  pthread_mutex_lock(&fake_mutex);
  fake_call_count = 0;
  fake_script_count = 0;
  fake_reply_length = 0;
  pthread_mutex_unlock(&fake_mutex);
}

static const char* fake_call(int index) {
  const char* text = "";
  pthread_mutex_lock(&fake_mutex);
  if (index >= 0 && index < fake_call_count) text = fake_calls[index];
  pthread_mutex_unlock(&fake_mutex);
  return text;
}

static int fake_count(void) {
  int n;
  pthread_mutex_lock(&fake_mutex);
  n = fake_call_count;
  pthread_mutex_unlock(&fake_mutex);
  return n;
}

static void fake_set_reply(const void* bytes, size_t length) {
  pthread_mutex_lock(&fake_mutex);
  if (length > FAKE_MAX_REPLY) length = FAKE_MAX_REPLY;
  memcpy(fake_reply, bytes, length);
  fake_reply_length = length;
  pthread_mutex_unlock(&fake_mutex);
}

/* Copies the reply into buffer (at most room bytes); the number copied. */
static size_t fake_take_reply(void* buffer, size_t room) {
  size_t n;
  pthread_mutex_lock(&fake_mutex);
  n = fake_reply_length < room ? fake_reply_length : room;
  memcpy(buffer, fake_reply, n);
  pthread_mutex_unlock(&fake_mutex);
  return n;
}

static void fake_sleep_ms(unsigned long ms) {
  struct timespec t;
  t.tv_sec = (time_t)(ms / 1000);
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&t, &t) != 0) {}
}

#endif

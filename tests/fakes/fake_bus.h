/* What an instrument on a bus does with its answers, shared by the fake bus
 * libraries (GPIB, VISA): each instrument keeps an output queue of whole
 * response messages, and a read takes one message (or the part of it that
 * fits; the rest stays for the next read), never more. A device clear
 * empties the queue (unless the test has the instrument keep it), and a
 * read after it brings nothing new until a command is written.
 *
 * Every read request stands for the answer to the query before it: when the
 * read starts, that answer (the next scripted one, else the standing reply)
 * joins the instrument's queue, and the read then takes the queue's first
 * message, which is that answer only when nothing older is left. An answer
 * scripted late joins the queue only when its read has ended, so a later
 * read finds it there; an answer scripted slow arrives a given time after
 * its read began. Without a standing reply and with no scripted answer left
 * the instrument says nothing and the read times out.
 *
 * A slow answer whose read gave up first is still being made: it joins the
 * queue at its own time, whatever read is under way then, and a device
 * clear stops it only when the instrument empties its queue there; one
 * that keeps its queue across the clear (outside IEEE 488.2) sends it
 * after the clear too. An answer due while another is still being made
 * comes after it: the instrument answers its queries in turn.
 *
 * An instrument given an identity answers its identity query ("*IDN?",
 * "ID") with it, whatever is scripted for other queries.
 *
 * An instrument may hold one setting the test names: a command "<command>
 * <value>" sets it, its query is answered with the value, and an
 * instrument switched off and on again holds its power-on value. Switched
 * off it takes nothing written and answers nothing; switched on it has
 * forgotten every answer it was making and the query it was asked.
 *
 * Included by one fake source each, after fake_script.h; the caller holds
 * fake_mutex around every bus_ call. */
#ifndef MORVASK_FAKE_BUS_H
#define MORVASK_FAKE_BUS_H

#include <stdlib.h>
#include <time.h>

#define FAKE_BUS_MAX_MESSAGES 256
#define FAKE_BUS_MAX_ANSWERS 64
/* An answer's arrival: on time, late (after its read ended), or after the
 * given milliseconds (> 0). */
#ifndef FAKE_ANSWER_ON_TIME
#define FAKE_ANSWER_ON_TIME 0
#define FAKE_ANSWER_LATE (-1)
#endif

typedef struct {
  long device;
  unsigned char* bytes;
  size_t length;
  size_t offset; /* bytes an earlier read took */
} FakeBusMessage;

typedef struct {
  unsigned char* bytes;
  size_t length;
  long arrival; /* FAKE_ANSWER_ON_TIME, FAKE_ANSWER_LATE or milliseconds */
  int present;  /* 0: the instrument says nothing */
} FakeBusAnswer;

static FakeBusMessage bus_queue[FAKE_BUS_MAX_MESSAGES];
static int bus_queue_count;
static FakeBusAnswer bus_answers[FAKE_BUS_MAX_ANSWERS];
static int bus_answer_count;
static int bus_standing_set;
/* The instrument keeps its output queue across a device clear (outside
 * IEEE 488.2; such instruments exist). */
static int bus_keep_on_clear;
/* A clear came and no command since: a read asks nothing, so it brings no
 * new answer and only takes what is queued. */
static int bus_unasked;
/* Answers the instrument is still making, each with the time it is done. */
typedef struct {
  long device;
  FakeBusAnswer answer;
  struct timespec due;
} FakeBusMaking;
static FakeBusMaking bus_making[FAKE_BUS_MAX_ANSWERS];
static int bus_making_count;
/* The answer to "*IDN?" (none: scripted like any other), and whether the
 * last command written asked for it. */
static char bus_identity_query[16];
static unsigned char* bus_identity;
static size_t bus_identity_length;
static int bus_identity_asked;
/* The one setting the instrument holds, and whether the last command asked for it. */
static char bus_setting_command[32];
static char bus_setting_query[32];
static char bus_setting_value[64];
static char bus_setting_power_on[64];
static int bus_setting_asked;
/* The next answers to the setting's query that come late, and how late. */
static int bus_setting_slow_count;
static long bus_setting_slow_ms;
/* Switched off. */
static int bus_off;

static inline unsigned char* bus_copy(const void* bytes, size_t length) {
  unsigned char* copy = (unsigned char*)malloc(length ? length : 1);
  if (copy && length) memcpy(copy, bytes, length);
  return copy;
}

static inline void bus_forget(FakeBusAnswer* answer) {
  free(answer->bytes);
  answer->bytes = NULL;
  answer->present = 0;
}

static inline void bus_reset(void) {
  int i;
  for (i = 0; i < bus_queue_count; ++i) free(bus_queue[i].bytes);
  for (i = 0; i < bus_answer_count; ++i) free(bus_answers[i].bytes);
  for (i = 0; i < bus_making_count; ++i) free(bus_making[i].answer.bytes);
  bus_making_count = 0;
  free(bus_identity);
  bus_identity = NULL;
  bus_identity_length = 0;
  bus_identity_asked = 0;
  bus_queue_count = 0;
  bus_answer_count = 0;
  bus_standing_set = 0;
  bus_keep_on_clear = 0;
  bus_unasked = 0;
  bus_setting_command[0] = 0;
  bus_setting_query[0] = 0;
  bus_setting_value[0] = 0;
  bus_setting_power_on[0] = 0;
  bus_setting_asked = 0;
  bus_setting_slow_count = 0;
  bus_setting_slow_ms = 0;
  bus_off = 0;
}

/* Nothing stays behind when the library is unloaded. */
__attribute__((destructor)) static void bus_unload(void) { bus_reset(); }

static inline void bus_set_standing(void) { bus_standing_set = 1; }

static inline void bus_set_identity(const char* query, const void* bytes, size_t length) {
  bus_identity_query[0] = 0;
  if (query) strncat(bus_identity_query, query, sizeof bus_identity_query - 1);
  free(bus_identity);
  bus_identity = bytes ? bus_copy(bytes, length) : NULL;
  bus_identity_length = bytes ? length : 0;
}

static inline void bus_copy_text(char* to, size_t room, const char* from, size_t length) {
  if (length >= room) length = room - 1;
  memcpy(to, from, length);
  to[length] = 0;
}

static inline void bus_set_setting(const char* command, const char* query, const char* power_on) {
  bus_copy_text(bus_setting_command, sizeof bus_setting_command, command, strlen(command));
  bus_copy_text(bus_setting_query, sizeof bus_setting_query, query, strlen(query));
  bus_copy_text(bus_setting_power_on, sizeof bus_setting_power_on, power_on, strlen(power_on));
  bus_copy_text(bus_setting_value, sizeof bus_setting_value, power_on, strlen(power_on));
  bus_setting_asked = 0;
}

static inline void bus_script_answer(const void* bytes, size_t length, long arrival) {
  FakeBusAnswer* a;
  if (bus_answer_count >= FAKE_BUS_MAX_ANSWERS) return;
  a = &bus_answers[bus_answer_count++];
  a->present = bytes != NULL;
  a->bytes = bytes ? bus_copy(bytes, length) : NULL;
  a->length = length;
  a->arrival = arrival;
}

/* The answer to the query before the read that starts now. */
static inline FakeBusAnswer bus_next_answer(void) {
  FakeBusAnswer a;
  memset(&a, 0, sizeof a);
  if (bus_unasked || bus_off) return a;
  if (bus_setting_asked) {
    const size_t n = strlen(bus_setting_value);
    bus_setting_asked = 0;
    bus_unasked = 1;
    a.present = 1;
    a.bytes = (unsigned char*)malloc(n + 1);
    if (a.bytes) {
      memcpy(a.bytes, bus_setting_value, n);
      a.bytes[n] = '\n';
    }
    a.length = n + 1;
    if (bus_setting_slow_count > 0) {
      --bus_setting_slow_count;
      a.arrival = bus_setting_slow_ms;
    }
    return a;
  }
  if (bus_identity_asked && bus_identity) {
    /* Answered: a read before the next command asks nothing more. */
    bus_identity_asked = 0;
    bus_unasked = 1;
    a.present = 1;
    a.bytes = bus_copy(bus_identity, bus_identity_length);
    a.length = bus_identity_length;
    return a;
  }
  if (bus_answer_count > 0) {
    a = bus_answers[0];
    memmove(bus_answers, bus_answers + 1, (size_t)(bus_answer_count - 1) * sizeof a);
    --bus_answer_count;
    return a;
  }
  if (bus_standing_set) {
    a.present = 1;
    a.bytes = bus_copy(fake_reply, fake_reply_length);
    a.length = fake_reply_length;
  }
  return a;
}

/* The answer joins the device's queue (the queue owns its bytes then). */
static inline void bus_put(long device, FakeBusAnswer* answer) {
  FakeBusMessage* m;
  if (!answer->present) return;
  if (bus_queue_count >= FAKE_BUS_MAX_MESSAGES) {
    bus_forget(answer);
    return;
  }
  m = &bus_queue[bus_queue_count++];
  m->device = device;
  m->bytes = answer->bytes;
  m->length = answer->length;
  m->offset = 0;
  answer->bytes = NULL;
  answer->present = 0;
}

static inline long bus_ms_until(const struct timespec* due) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long)(due->tv_sec - now.tv_sec) * 1000L + (due->tv_nsec - now.tv_nsec) / 1000000L;
}

/* since plus ms. */
static inline struct timespec bus_deadline(const struct timespec* since, long ms) {
  struct timespec t = *since;
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

/* The answer is done ms milliseconds after since (the queue owns it then). */
static inline void bus_make(long device, FakeBusAnswer* answer, const struct timespec* since,
                            long ms) {
  FakeBusMaking* m;
  if (!answer->present) return;
  if (bus_making_count >= FAKE_BUS_MAX_ANSWERS) {
    bus_forget(answer);
    return;
  }
  m = &bus_making[bus_making_count++];
  m->device = device;
  m->answer = *answer;
  m->due = bus_deadline(since, ms);
  answer->bytes = NULL;
  answer->present = 0;
}

static inline int bus_after(const struct timespec* a, const struct timespec* b) {
  return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec > b->tv_nsec);
}

/* Answers done by now, and by `by` unless it is NULL, join their queues, in
 * the order they were begun; every one when all is set (the test released
 * them). */
static inline void bus_arrive_by(int all, const struct timespec* by) {
  int i = 0;
  while (i < bus_making_count) {
    if (all || (bus_ms_until(&bus_making[i].due) <= 0 &&
                (by == NULL || !bus_after(&bus_making[i].due, by)))) {
      FakeBusAnswer a = bus_making[i].answer;
      const long device = bus_making[i].device;
      memmove(&bus_making[i], &bus_making[i + 1],
              (size_t)(bus_making_count - i - 1) * sizeof bus_making[0]);
      --bus_making_count;
      bus_put(device, &a);
    } else {
      ++i;
    }
  }
}

static inline void bus_arrive(int all) { bus_arrive_by(all, NULL); }

/* The milliseconds until the device's next answer under way is done; -1
 * when none is under way. */
static inline long bus_next_done(long device) {
  int i;
  long least = -1;
  for (i = 0; i < bus_making_count; ++i) {
    long ms;
    if (bus_making[i].device != device) continue;
    ms = bus_ms_until(&bus_making[i].due);
    if (ms < 0) ms = 0;
    if (least < 0 || ms < least) least = ms;
  }
  return least;
}

/* An answer done now joins the queue, behind any the instrument is still
 * making. */
static inline void bus_done_now(long device, FakeBusAnswer* answer) {
  int i, found = -1;
  for (i = 0; i < bus_making_count; ++i)
    if (bus_making[i].device == device) found = i;
  if (found < 0) {
    bus_put(device, answer);
    return;
  }
  {
    const struct timespec after = bus_making[found].due;
    bus_make(device, answer, &after, 0);
  }
}

/* Takes the device's first message into buffer, at most room bytes: the
 * number taken, -1 when the queue holds none; whole says whether the
 * message ended there (the END of the last byte). Only answers done by
 * `by` (unless NULL) join the queues first: a read whose thread lost its
 * core past its time-out takes nothing that was done after it. */
static inline long bus_take_by(long device, void* buffer, size_t room, int* whole,
                               const struct timespec* by) {
  int i;
  bus_arrive_by(0, by);
  for (i = 0; i < bus_queue_count; ++i) {
    FakeBusMessage* m = &bus_queue[i];
    size_t left, n;
    if (m->device != device) continue;
    left = m->length - m->offset;
    n = left < room ? left : room;
    if (n) memcpy(buffer, m->bytes + m->offset, n);
    m->offset += n;
    *whole = m->offset == m->length;
    if (*whole) {
      free(m->bytes);
      memmove(m, m + 1, (size_t)(bus_queue_count - i - 1) * sizeof *m);
      --bus_queue_count;
    }
    return (long)n;
  }
  *whole = 0;
  return -1;
}

static inline long bus_take(long device, void* buffer, size_t room, int* whole) {
  return bus_take_by(device, buffer, room, whole, NULL);
}

/* A command reached the instrument: the next read answers it. */
static inline void bus_written(const void* bytes, size_t length) {
  const size_t n = strlen(bus_identity_query);
  const unsigned char* b = (const unsigned char*)bytes;
  size_t end = length;
  /* The query, ended by the line end the session adds. */
  while (end > 0 && (b[end - 1] == '\n' || b[end - 1] == '\r')) --end;
  if (bus_off) return;
  bus_unasked = 0;
  bus_identity_asked = n > 0 && end == n && memcmp(bytes, bus_identity_query, n) == 0;
  {
    const size_t c = strlen(bus_setting_command);
    const size_t q = strlen(bus_setting_query);
    bus_setting_asked = q > 0 && end == q && memcmp(bytes, bus_setting_query, q) == 0;
    if (c > 0 && end > c + 1 && memcmp(bytes, bus_setting_command, c) == 0 && b[c] == ' ')
      bus_copy_text(bus_setting_value, sizeof bus_setting_value, (const char*)b + c + 1,
                    end - c - 1);
  }
}

/* The device clear: the instrument's output queue is emptied (unless it
 * keeps it), and it has no query to answer until the next command. */
static inline void bus_clear(long device) {
  int i = 0;
  bus_unasked = 1;
  if (bus_keep_on_clear) return;
  while (i < bus_making_count) {
    if (bus_making[i].device == device) {
      free(bus_making[i].answer.bytes);
      memmove(&bus_making[i], &bus_making[i + 1],
              (size_t)(bus_making_count - i - 1) * sizeof bus_making[0]);
      --bus_making_count;
    } else {
      ++i;
    }
  }
  i = 0;
  while (i < bus_queue_count) {
    if (bus_queue[i].device == device) {
      free(bus_queue[i].bytes);
      memmove(&bus_queue[i], &bus_queue[i + 1],
              (size_t)(bus_queue_count - i - 1) * sizeof bus_queue[0]);
      --bus_queue_count;
    } else {
      ++i;
    }
  }
}

/* Off, or on again at its power-on setting with nothing in the making. */
static inline void bus_power(int on) {
  int i;
  bus_off = !on;
  if (!on) return;
  for (i = 0; i < bus_queue_count; ++i) free(bus_queue[i].bytes);
  for (i = 0; i < bus_making_count; ++i) free(bus_making[i].answer.bytes);
  bus_queue_count = 0;
  bus_making_count = 0;
  bus_unasked = 1;
  bus_identity_asked = 0;
  bus_setting_asked = 0;
  strcpy(bus_setting_value, bus_setting_power_on);
}

static inline int bus_pending(long device) {
  int i, n = 0;
  bus_arrive(0);
  for (i = 0; i < bus_queue_count; ++i) n += bus_queue[i].device == device;
  return n;
}

#endif

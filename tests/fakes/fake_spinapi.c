/* A stand-in for the PulseBlaster library (see fake_spinapi.h). */
#include "fake_spinapi.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Keeps scripted results and a call log in static state behind the pb_ entries: a test sets the
   controls, runs the code that drives the board, then reads back the counts and the register and
   value pairs. pb_outp does most of the work, checking the failure threshold, storing the pair and
   counting the call. The state lasts as long as the loaded library, so one test's settings reach
   the next unless FakeSpinapiReset runs between them. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; /* guards everything below */
static int countBoards = 1;
static int initResult = 0;
static long failFrom = -1;
static int failResult = 0;
static char errorText[256] = "fake error";
static int recording = 1;
static long outpCount = 0;
static int* calls = NULL; /* register, value pairs */
static long capacity = 0;
static int initCount = 0;
static int closeCount = 0;
static int selectedBoard = -1;

void FakeSpinapiClearCalls(void) {
  pthread_mutex_lock(&lock);
  /* The buffer is kept for reuse; old pairs become unreachable because FakeSpinapiOutpAt stops at
     outpCount. A set failure threshold stays and counts from zero again. */
  outpCount = 0;
  pthread_mutex_unlock(&lock);
}

void FakeSpinapiReset(void) {
  pthread_mutex_lock(&lock);
  countBoards = 1;
  initResult = 0;
  failFrom = -1;
  failResult = 0;
  strcpy(errorText, "fake error");
  recording = 1;
  outpCount = 0;
  initCount = 0;
  closeCount = 0;
  selectedBoard = -1;
  pthread_mutex_unlock(&lock);
}

void FakeSpinapiSetCountBoards(int result) {
  pthread_mutex_lock(&lock);
  countBoards = result;
  pthread_mutex_unlock(&lock);
}

void FakeSpinapiSetInit(int result) {
  pthread_mutex_lock(&lock);
  initResult = result;
  pthread_mutex_unlock(&lock);
}

void FakeSpinapiSetOutpFailure(long from, int result) {
  pthread_mutex_lock(&lock);
  failFrom = from;
  failResult = result;
  pthread_mutex_unlock(&lock);
}

void FakeSpinapiSetError(const char* text) {
  pthread_mutex_lock(&lock);
  strncpy(errorText, text ? text : "", sizeof errorText - 1);
  /* strncpy writes no terminator when text has 255 characters or more; such text is cut to 255. */
  errorText[sizeof errorText - 1] = 0;
  pthread_mutex_unlock(&lock);
}

void FakeSpinapiSetRecording(int on) {
  pthread_mutex_lock(&lock);
  recording = on;
  pthread_mutex_unlock(&lock);
}

long FakeSpinapiOutpCount(void) {
  pthread_mutex_lock(&lock);
  long n = outpCount;
  pthread_mutex_unlock(&lock);
  return n;
}

int FakeSpinapiOutpAt(long index, int* address, int* value) {
  int found = 0;
  pthread_mutex_lock(&lock);
  /* The capacity check covers calls that were counted but not stored because the buffer could not
     grow. */
  if (recording && index >= 0 && index < outpCount && index < capacity) {
    *address = calls[2 * index];
    *value = calls[2 * index + 1];
    found = 1;
  }
  pthread_mutex_unlock(&lock);
  return found;
}

int FakeSpinapiInitCount(void) { return initCount; }
int FakeSpinapiCloseCount(void) { return closeCount; }
int FakeSpinapiSelectedBoard(void) { return selectedBoard; }

int pb_count_boards(void) {
  pthread_mutex_lock(&lock);
  int n = countBoards;
  pthread_mutex_unlock(&lock);
  return n;
}

int pb_select_board(int board) {
  pthread_mutex_lock(&lock);
  selectedBoard = board;
  pthread_mutex_unlock(&lock);
  return 0;
}

int pb_init(void) {
  pthread_mutex_lock(&lock);
  ++initCount;
  int rc = initResult;
  pthread_mutex_unlock(&lock);
  return rc;
}

int pb_close(void) {
  pthread_mutex_lock(&lock);
  ++closeCount;
  pthread_mutex_unlock(&lock);
  return 0;
}

const char* pb_get_error(void) { return errorText; }

#if !MORVASK_FAKE_PARTIAL
int pb_outp(unsigned int address, unsigned char value) {
  int rc = 0;
  pthread_mutex_lock(&lock);
  /* Compared before the increment, so numbering is zero-based: with failFrom 3, three calls return
     0 and the fourth returns failResult. */
  if (failFrom >= 0 && outpCount >= failFrom) rc = failResult;
  if (recording) {
    if (outpCount >= capacity) {
      long grown = capacity ? 2 * capacity : 4096;
      /* capacity counts pairs, so 4096 means 8192 ints. A failed realloc leaves the old buffer and
         its pairs intact. */
      int* more = (int*)realloc(calls, (size_t)grown * 2 * sizeof(int));
      if (more) {
        calls = more;
        capacity = grown;
      }
    }
    if (outpCount < capacity) {
      calls[2 * outpCount] = (int)address;
      calls[2 * outpCount + 1] = value;
    }
  }
  /* Failed and unrecorded calls count too. */
  ++outpCount;
  pthread_mutex_unlock(&lock);
  return rc;
}
#endif

/* The recorded calls go with the library. */
__attribute__((destructor)) static void FakeSpinapiUnload(void) {
  free(calls);
  calls = NULL;
  capacity = 0;
}

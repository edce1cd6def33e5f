/* A stand-in for the PulseBlaster library: records every pb_outp and takes
 * scripted results. The partial build leaves out pb_outp. */
#ifndef MORVASK_FAKE_SPINAPI_H
#define MORVASK_FAKE_SPINAPI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own entries. */
int pb_count_boards(void);
int pb_select_board(int board);
int pb_init(void);
int pb_close(void);
const char* pb_get_error(void);
int pb_outp(unsigned int address, unsigned char value);

/* Controls. Reset clears the calls and restores the results: one board,
 * every call succeeds, error text "fake error". */
void FakeSpinapiReset(void);
void FakeSpinapiClearCalls(void);
void FakeSpinapiSetCountBoards(int result);
void FakeSpinapiSetInit(int result);
/* pb_outp calls from number `from` on (counted from the last reset or
 * clear) return result; from < 0 never. */
void FakeSpinapiSetOutpFailure(long from, int result);
void FakeSpinapiSetError(const char* text);
/* Off: pb_outp only counts. */
void FakeSpinapiSetRecording(int on);
long FakeSpinapiOutpCount(void);
/* 1 and the call's register and value, or 0 past the recorded calls. */
int FakeSpinapiOutpAt(long index, int* address, int* value);
int FakeSpinapiInitCount(void);
int FakeSpinapiCloseCount(void);
int FakeSpinapiSelectedBoard(void);

#ifdef __cplusplus
}
#endif

#endif

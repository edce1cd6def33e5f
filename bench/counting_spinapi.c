/* Stands in for the PulseBlaster library in the benchmarks: every call
 * succeeds and pb_outp only counts. */
static long outpCalls = 0;

int pb_count_boards(void) { return 1; }
int pb_select_board(int board) { return board < 0 ? -1 : 0; }
int pb_init(void) { return 0; }
int pb_close(void) { return 0; }
const char* pb_get_error(void) { return ""; }
int pb_outp(unsigned int address, unsigned char value) {
  (void)address;
  (void)value;
  ++outpCalls;
  return 0;
}
long CountingSpinapiCalls(void) { return outpCalls; }

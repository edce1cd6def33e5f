/* A stand-in vendor library: the loader tests bind these by name. */
int FakeVendorAdd(int a, int b) { return a + b; }

const char* FakeVendorName(void) { return "fake vendor"; }

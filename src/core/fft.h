#pragma once
// Complex radix-2 FFT and the power-of-two helpers around it.

// X[k] = sum_t x[t] exp(-2 pi i k t / n); the inverse uses exp(+2 pi i k t / n)
// and divides by n. All arrays hold n doubles; input and output arrays are
// distinct; imIn may be null (imaginary parts 0). False, writing nothing,
// when n is not a power of two of at least 2.
bool FftRadix2(const double* reIn, const double* imIn, double* reOut, double* imOut, unsigned n, bool inverse);

// True for n >= 2 with a single bit set.
bool IsPowerOfTwo(unsigned n);
// Index of the lowest set bit of n; 0 for n below 2.
int Log2OfPowerOfTwo(unsigned n);
// The lowest bitCount bits of index in reverse order.
int ReverseBits(int index, int bitCount);
// The largest power of two not above n; 0 for 0, 1 for 1.
unsigned FloorPowerOfTwo(unsigned n);

// Which implementation of the hot loops runs (the crypto kernels, base64
// encoding): the AVX2 one when the processor and the operating system support
// it, otherwise the portable one. Both compute exactly the same values, so
// keys and expanded forms made by one may be used by the other, and text
// encoded by one is byte for byte what the other writes.
//
// The AVX2 code lives in files of its own (*_avx2.cc) whose functions carry
// ULVANE_AVX2, so the rest of the program stays portable; it is only called
// after UseAvx2() said yes.
#pragma once

// Marks a function compiled for AVX2.
#define ULVANE_AVX2 [[gnu::target("avx2")]]

namespace util::cpu {

// True when the AVX2 code may run and has not been switched off.
bool UseAvx2();

// For tests only: runs the portable code from now on (portable = true) or
// goes back to what the processor supports (false). The product never calls
// it; the test programs do, so that each code path is checked on one machine.
void ForcePortableForTesting(bool portable = true);

}  // namespace util::cpu

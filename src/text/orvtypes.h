// Basic types of the whole system: the 16-bit text unit and the byte.
#pragma once

#include <cstddef>
#include <cstdint>

// One UTF-16 code unit: the character type of all text in the system.
typedef char16_t ORV_UTF16;
// One byte: binary data and 8-bit text.
typedef unsigned char ORV_RAW;

// A 16-bit literal: cU("text").
#define cU(s) u##s

#define ORV_O_K 0

// Marks a function or global that another component may call or use across a
// layer boundary inside the library; it stays hidden from the shared
// library's exports (which are the JNI entries, JNIEXPORT). Hidden, it is
// reached directly from position-independent code, not through the global
// offset table: one load less at every use of a global (5 % of the C pair's
// instructions, bench_lockroad --callgrind-pairs).
#define ORV_API __attribute__((visibility("hidden")))

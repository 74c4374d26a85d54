#pragma once

// Workarounds for bugs of the compilers this tree is built with, one pair of
// macros per bug, named after it so that each can go when the compiler is
// fixed. A pair closes what it opens, so it can wrap one function or, opened
// after a unit's includes and closed at its end, the whole unit:
//
//   #include "base/compiler_bugs.h"
//
//   QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
//   asio::awaitable<void> run(...) { ... co_await ...; }
//   QUILLORY_GCC12_COROUTINE_FRAMES_END
//
// They expand to nothing for other compilers.

#if defined(__GNUC__) && !defined(__clang__)

// g++ 12 reports the frame deallocation of inlined coroutine calls as a
// mismatched delete (GCC bug 109224, -Wmismatched-new-delete): it inlines
// Asio's frame allocator into a coroutine's ramp and then takes the release
// of what aligned_alloc gave for a mismatch. The frames are Asio's own.
#define QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QUILLORY_GCC12_COROUTINE_FRAMES_END _Pragma("GCC diagnostic pop")

#else

#define QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN
#define QUILLORY_GCC12_COROUTINE_FRAMES_END

#endif

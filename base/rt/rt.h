#pragma once

// Everything of the async runtime toolkit in one include:
//
//   #include "base/rt/rt.h"
//   namespace rt = quillory_base::rt;
//   rt::Runtime runtime;
//   auto [tx, rx] = rt::Channel<int>::bounded(8);
//   auto task = rt::spawn(runtime, consume(std::move(rx)), "consume");
//
// g++ 12 destroys a closure temporary that appears inside a co_await
// expression twice (a double free when it captures anything with a
// destructor). Name such lambdas first:
//
//   auto job = [path] { return read_file(path); };        // not inline in co_await
//   auto text = co_await rt::spawn_blocking(std::move(job));
//
// Captureless lambdas and plain values are safe. It also miscompiles some
// coroutines with a co_await inside an `if` condition (they trap at run
// time): await into a named local, then test it.
//
//   const bool ok = co_await try_login();   // not: if (!co_await try_login())
//   if (!ok) co_return;
//
// Prefer the single headers (runtime.h, task.h, channel.h, broadcast.h, task_set.h, sync.h, select.h, pipe.h,
// time.h, thread.h, thread_queue.h, clock.h, counted_mutex.h) in widely included headers.

#include "base/rt/broadcast.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/counted_mutex.h"
#include "base/rt/pipe.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/task_set.h"
#include "base/rt/thread.h"
#include "base/rt/thread_queue.h"
#include "base/rt/time.h"

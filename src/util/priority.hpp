// Background work (imports, re-embedding, subscription syncs) gives way to the thread that
// serves the web interface when both want the CPU.
#pragma once

namespace bracken::util {

// How much lower than the program background threads run.
inline constexpr int BACKGROUND_NICENESS = 10;

// Lowers the calling thread's scheduling priority by BACKGROUND_NICENESS (at most to 19, the
// lowest). Linux applies nice per thread, so the rest of the process keeps its priority. Where
// the priority cannot be changed the thread runs on as it is.
void lower_this_threads_priority();

// True on a thread that called lower_this_threads_priority (even where the priority could not
// be changed): work started there is background work. Work that spreads over threads of its
// own (the model's) asks this to run those at the same priority or not at all.
bool this_thread_is_background();

}  // namespace bracken::util

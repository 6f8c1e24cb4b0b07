/*
 * Hands each log line to a replaceable sink shared under a mutex, or to stderr when none is set.
 */
#include "rns/log.hpp"

#include "rns/thread_annotations.hpp"

#include <cstdio>
#include <string>

namespace rns {
namespace {
Mutex sink_mutex;
LogSink the_sink GUARDED_BY(sink_mutex);
}  // namespace

void set_log_sink(LogSink sink) {
  MutexLock lock(sink_mutex);
  the_sink = std::move(sink);
}

void log_line(std::string_view line) {
  LogSink sink;
  {
    MutexLock lock(sink_mutex);
    // Copied so that the sink runs unlocked and may itself log.
    sink = the_sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  const std::string text = std::string(line) + "\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace rns

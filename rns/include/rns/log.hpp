// Console lines from the stack about things its user should know and cannot see otherwise (an
// interface refused by its device). Thread-safe; lines go to stderr unless a sink is set.
#pragma once

#include <functional>
#include <string_view>

namespace rns {

using LogSink = std::function<void(std::string_view line)>;
// Replaces the sink (an empty one restores stderr). The sink is called without any stack lock
// held, from the thread that logs; it must not call back into log_line().
void set_log_sink(LogSink sink);
// Writes one line (without its newline).
void log_line(std::string_view line);

}  // namespace rns

// event_log: where the plugin's lines go. The setting and the writer are
// set at init and read without a lock (the setting as a relaxed atomic,
// since tests change it between runs); the flood guard has its own lock.
// Lines are written with no lock of the caller's held, since the writer is
// the broker's own log.
#pragma once

#include <atomic>

#include "log/line_limiter.h"
#include "log/log_line.h"
#include "log/log_setting.h"

namespace bx {

// The levels of the broker's log the plugin writes at; the plugin's entry
// layer translates them into the broker's codes.
enum class log_level : uint8_t { info, notice, warning };

using log_writer = void (*)(log_level level, const char* text);

struct event_log {
    std::atomic<log_setting> setting{log_setting::off};
    log_writer writer = nullptr;  // null: nothing is written
    line_limiter limiter{};
};

// Whether refusals, denials and revocations are logged.
inline bool logs_refusals(const event_log& log) {
    return log.setting.load(std::memory_order_relaxed) != log_setting::off && log.writer != nullptr;
}
// Whether accepted logins, snapshot loads and identity changes are logged too.
inline bool logs_everything(const event_log& log) {
    return log.setting.load(std::memory_order_relaxed) == log_setting::all && log.writer != nullptr;
}

// Asks the flood guard for one line at `now` and writes the line about held
// back lines when one is due. True when the caller may write its line;
// callers ask before they build a dear line, so a flood costs little.
bool begin_log_line(event_log& log, uint64_t now);
// Writes a line begun with begin_log_line.
void write_log_line(event_log& log, log_level level, const log_line& line);
// begin_log_line, then write_log_line when allowed.
void log_event(event_log& log, log_level level, const log_line& line, uint64_t now);
// Writes past the flood guard: for the one warning of init.
void write_unlimited(event_log& log, log_level level, const log_line& line);
// Writes the line about lines still held back, if any: at shut-down.
void flush_suppressed(event_log& log);

}  // namespace bx

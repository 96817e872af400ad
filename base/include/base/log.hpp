// Logging facade: every library logs through it under a target naming its module
// ("kiln::pagecache::logger", "wendex::indexer", "vetchdb::wal", ...).
//
// Silent by default: nothing is formatted or written until a host installs a sink. The Python
// module installs none; the vector index's C interface installs the environment-configured
// sink; tests install a CaptureSink. Sinks may be called from any thread and must be
// thread-safe; install and remove them while no other thread is logging heavily (records that
// race with a change go to either the old or the new sink, never nowhere and never twice).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` for records at `max_level` or more severe; a null sink silences everything.
void set_sink(std::shared_ptr<const Sink> sink, Level max_level);

// Sink that writes "LEVEL target: message" lines to standard error, with the maximum level and
// per-target filters read from VETCH_LOG (e.g. "info", "kiln=trace,wendex=warn"). Returns false
// when the variable does not parse; nothing is installed then.
bool install_env_logger();

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void write(Level level, std::string_view target, std::string message);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<std::uint8_t>(level) <=
           detail::g_max_level.load(std::memory_order_relaxed);
}

// A record owned by a CaptureSink.
struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
};

// Test helper: captures every record while alive (restores silence when destroyed).
class CaptureSink {
public:
    explicit CaptureSink(Level max_level = Level::Trace);
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<CapturedRecord> records() const;
    // True when some record's message contains `needle` (and, if given, has this level).
    bool contains(std::string_view needle) const;
    bool contains(Level level, std::string_view needle) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace base::log

#define VLOG_AT(level, target, ...)                                                      \
    do {                                                                                 \
        if (::base::log::enabled(level)) [[unlikely]]                                    \
            ::base::log::detail::write(level, target, ::fmt::format(__VA_ARGS__));       \
    } while (0)
#define VLOG_ERROR(target, ...) VLOG_AT(::base::log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::base::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::base::log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::base::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG_AT(::base::log::Level::Trace, target, __VA_ARGS__)

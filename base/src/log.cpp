/*
 * Passes log records to one process-wide sink, held in g_sink behind a mutex, with the most
 * verbose level wanted kept beside it in an atomic. detail::write takes a reference to the sink
 * under the lock and calls it after releasing the lock. Two sinks are built here: one prints to
 * stderr, filtered by an environment variable, and one collects records in memory for CaptureSink.
 * Installing either replaces the sink before it.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

namespace base::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
}

namespace {

std::mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;  // guarded by g_sink_mutex

// The returned reference keeps the sink alive through a call even if set_sink replaces it
// meanwhile.
std::shared_ptr<const Sink> current_sink() {
    std::lock_guard lock(g_sink_mutex);
    return g_sink;
}

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace}};
    for (auto [name, level] : kNames)
        if (name == text) return level;
    return std::nullopt;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Off: return "OFF";
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

void set_sink(std::shared_ptr<const Sink> sink, Level max_level) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
    // Without a sink the level is 0, whatever was passed. Relaxed order is enough, as the sink
    // itself is read under the mutex.
    detail::g_max_level.store(g_sink ? static_cast<std::uint8_t>(max_level) : 0,
                              std::memory_order_relaxed);
}

void detail::write(Level level, std::string_view target, std::string message) {
    if (auto sink = current_sink()) (*sink)(Record{level, target, message});
}

// Reads a comma-separated list such as "warn,net=debug": a bare level is the default, and
// name=level applies to targets starting with that name. A faulty item returns false before
// set_sink, so the sink in place stays.
bool install_env_logger() {
    const char* env = std::getenv("VETCH_LOG");
    std::string_view spec = env ? env : "error";
    Level default_level = Level::Off;
    std::map<std::string, Level, std::less<>> per_target;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view item = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(item);
            if (!level) return false;
            default_level = *level;
        } else {
            auto level = parse_level(item.substr(eq + 1));
            if (!level) return false;
            // emplace keeps the first level given for a name, while for the default the last one
            // wins.
            per_target.emplace(std::string(item.substr(0, eq)), *level);
        }
    }
    // The shared maximum must let through the most verbose level of any target; the sink then
    // filters each record itself.
    Level max = default_level;
    for (auto& [_, level] : per_target) max = std::max(max, level);
    auto sink = std::make_shared<const Sink>([default_level, per_target](const Record& r) {
        Level allowed = default_level;
        std::size_t best = 0;
        for (auto& [prefix, level] : per_target) {
            // The longest matching prefix wins: with "net=debug,net.http=off", target
            // "net.http.client" is off. Matching is by characters, so "net" also covers "network".
            if (r.target.starts_with(prefix) && prefix.size() >= best) {
                best = prefix.size();
                allowed = level;
            }
        }
        if (r.level > allowed) return;
        std::fprintf(stderr, "%.*s %.*s: %.*s\n", int(level_name(r.level).size()),
                     level_name(r.level).data(), int(r.target.size()), r.target.data(),
                     int(r.message.size()), r.message.data());
    });
    set_sink(std::move(sink), max);
    return true;
}

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

CaptureSink::CaptureSink(Level max_level) : state_(std::make_shared<State>()) {
    // The sink shares ownership of the state and does not point at the CaptureSink, so a write
    // still running when the CaptureSink is destroyed has a valid list to append to.
    set_sink(std::make_shared<const Sink>([state = state_](const Record& r) {
                 std::lock_guard lock(state->mutex);
                 state->records.push_back(
                     {r.level, std::string(r.target), std::string(r.message)});
             }),
             max_level);
}

// Leaves no sink installed; one that was there before the capture is not put back.
CaptureSink::~CaptureSink() { set_sink(nullptr, Level::Off); }

std::vector<CapturedRecord> CaptureSink::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool CaptureSink::contains(std::string_view needle) const {
    std::lock_guard lock(state_->mutex);
    for (auto& r : state_->records)
        if (r.message.find(needle) != std::string::npos) return true;
    return false;
}

// The level must be equal, not merely as severe, and a single record must satisfy both conditions.
bool CaptureSink::contains(Level level, std::string_view needle) const {
    std::lock_guard lock(state_->mutex);
    for (auto& r : state_->records)
        if (r.level == level && r.message.find(needle) != std::string::npos) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(state_->mutex);
    state_->records.clear();
}

}  // namespace base::log

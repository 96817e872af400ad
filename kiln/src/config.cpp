// Config: defaults, setters, validation, the persisted `conf` file, temporary directories and
// the file steps of opening (blobs/, conf, db and its exclusive lock).
#include "kiln/config.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <system_error>

#include "base/durable_dirs.hpp"
#include "base/log.hpp"
#include "file_io.hpp"
#include "pagecache/iterator.hpp"
#include "serialization.hpp"
#include "sys_limits.hpp"

namespace kiln {

namespace {
constexpr const char* kTarget = "kiln::config";
std::atomic<std::uint64_t> g_salt_counter{0};

// std::to_string takes no 128-bit integer, so digits are split off from the lowest up and each is
// put in front: 205 grows as "5", "05", "205". Zero has its own case because the loop would leave
// the string empty.
std::string u128_to_string(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

// Parses an unsigned decimal with an optional leading '+'.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // ec catches text without digits and values beyond 64 bits; the end check catches trailing
    // text, so "12a" is refused instead of being read as 12.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

// ---- GlobalErrorSlot -----------------------------------------------------------------------

void GlobalErrorSlot::record(const Error& error) {
    std::lock_guard lock(mu_);
    // The first error is kept until clear(); later ones are dropped, so check() keeps reporting
    // the same one.
    if (error_) return;
    error_ = error;
    set_.store(true, std::memory_order_release);
}

// Without an error this costs one atomic load and no lock. error_ is looked at again under the
// lock because clear() may have run since the load.
Result<void> GlobalErrorSlot::check() const {
    if (!set_.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(mu_);
    if (!error_) return {};
    return base::fail(error_->shared_copy());
}

void GlobalErrorSlot::clear() {
    std::lock_guard lock(mu_);
    error_.reset();
    set_.store(false, std::memory_order_release);
}

TempDirOwner::~TempDirOwner() {
    VLOG_DEBUG(kTarget, "removing temporary storage file {}", dir_.string());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // a symbolic link at dir_ is removed, not followed
}

// ---- ConfigInner ---------------------------------------------------------------------------

std::filesystem::path fresh_tmp_path() {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The nanoseconds take up to 64 bits and move up by 48, which needs the 128-bit type. Below
    // them the process id starts at bit 16 and the counter at bit 0: process 5 with counter 3 adds
    // 5 * 65536 + 3 = 327683.
    unsigned __int128 salt = static_cast<unsigned __int128>(static_cast<std::uint64_t>(nanos)) << 48;
    salt += g_salt_counter.fetch_add(1, std::memory_order_relaxed);
    salt += static_cast<unsigned __int128>(static_cast<std::uint64_t>(::getpid())) << 16;
    std::error_code ec;
    auto base_dir = std::filesystem::temp_directory_path(ec);
    if (ec) base_dir = "/tmp";
    return base_dir / ("pagecache.tmp." + u128_to_string(salt));
}

std::filesystem::path ConfigInner::get_path() const {
    // Only a temporary config that still has the default path is redirected to tmp_path; a
    // temporary one with a path of its own lives there.
    if (!temporary) return path;
    // Component-wise comparison: "default.kiln/" is the default path too.
    auto normal = path.lexically_normal();
    // "./default.kiln/" normalizes to "default.kiln/", whose filename is empty; its parent path is
    // "default.kiln", which then compares equal.
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal == std::filesystem::path("default.kiln") ? tmp_path : path;
}

std::filesystem::path ConfigInner::blob_path(std::int64_t lsn) const {
    return get_path() / "blobs" / std::to_string(lsn);
}

Result<void> ConfigInner::check_directory_in_place() const {
    // data_file is set when a non-temporary database is opened, so temporary and not yet opened
    // configs pass without a look at the disk.
    if (!data_file) return {};
    const auto found = base::identity_of(db_path());
    // Compares the file now at the path with the one locked at opening. Comparing path names would
    // not notice a directory swapped for another of the same name.
    if (found == data_file) return {};
    return base::fail(Error::io_custom(
        IoErrorKind::NotFound,
        fmt::format("the database directory {} was moved, removed or replaced while open; reopen the database "
                    "where it is now",
                    get_path().string())));
}

Result<void> ConfigInner::validate() const {
    auto unsupported = [](const char* text) { return base::fail(Error::unsupported(text)); };
    // n & (n - 1) clears the lowest set bit, so it is 0 for a power of two: 4096 & 4095 is 0, 6 &
    // 5 is 4. Zero would pass that test too, hence its own check.
    if (segment_size == 0 || (segment_size & (segment_size - 1)) != 0)
        return unsupported("segment_size should be a power of 2");
    if (segment_size < 256)
        return unsupported(
            "segment_size should be hundreds of kb at minimum, and we won't start if below 256");
    if (segment_size > 16 * 1024 * 1024) return unsupported("segment_size should be <= 16mb");
    if (use_compression) return unsupported("the 'compression' feature must be enabled");
    if (compression_factor < 1) return unsupported("compression_factor must be >= 1");
    if (compression_factor > 22) return unsupported("compression_factor must be <= 22");
    if (idgen_persist_interval == 0) return unsupported("idgen_persist_interval must be above 0");
    // The page cache divides its budget among 256 shards.
    if (cache_capacity < 256)
        return unsupported("Please configure the cache capacity to be at least 256 bytes");
    return {};
}

// ---- Config --------------------------------------------------------------------------------

Config::Config() : inner_(std::make_shared<ConfigInner>()) { inner_->tmp_path = fresh_tmp_path(); }

// Only logs; the change still goes ahead. It must run before make_mut(), which leaves this Config
// with a record of its own and so a count of 1.
void Config::warn_if_shared() const {
    if (inner_.use_count() > 1)
        VLOG_ERROR(kTarget,
                   "config has already been used to start the system and probably should not be "
                   "mutated");
}

// Copy on write: with a count of 2 or more this Config moves to a copy, and the other holders keep
// the old record unchanged. An open database therefore does not see later setter calls on the
// caller's Config.
ConfigInner& Config::make_mut() {
    if (inner_.use_count() > 1) inner_ = std::make_shared<ConfigInner>(*inner_);
    return *inner_;
}

Config& Config::cache_capacity(std::uint64_t bytes) {
    warn_if_shared();
    make_mut().cache_capacity = bytes;
    return *this;
}
Config& Config::flush_every_ms(std::optional<std::uint64_t> ms) {
    warn_if_shared();
    make_mut().flush_every_ms = ms;
    return *this;
}
Config& Config::temporary(bool temporary) {
    warn_if_shared();
    make_mut().temporary = temporary;
    return *this;
}
// The remaining setters copy on write like the others; path is meant for a fresh record.
Config& Config::path(std::filesystem::path path) {
    make_mut().path = std::move(path);
    return *this;
}
Config& Config::segment_size(std::uint64_t bytes) {
    make_mut().segment_size = bytes;
    return *this;
}
Config& Config::create_new(bool create_new) {
    make_mut().create_new = create_new;
    return *this;
}
Config& Config::use_compression(bool use) {
    make_mut().use_compression = use;
    return *this;
}
Config& Config::compression_factor(std::int32_t factor) {
    make_mut().compression_factor = factor;
    return *this;
}
Config& Config::idgen_persist_interval(std::uint64_t interval) {
    make_mut().idgen_persist_interval = interval;
    return *this;
}
Config& Config::version(std::uint64_t major, std::uint64_t minor) {
    make_mut().version = {major, minor};
    return *this;
}

// ---- conf ----------------------------------------------------------------------------------

std::string PersistedParameters::text() const {
    return fmt::format("segment_size: {}\nuse_compression: {}\nversion: {}.{}\n", segment_size,
                       use_compression ? "true" : "false", version.first, version.second);
}

std::vector<std::uint8_t> PersistedParameters::file_bytes() const {
    std::string t = text();
    std::vector<std::uint8_t> out(t.begin(), t.end());
    // Taken over the text alone, before its own 4 bytes are appended, because
    // read_persisted_config() checks all but the last 4 bytes.
    std::uint32_t crc = crc32(out);
    out.resize(out.size() + 4);
    write_u32_le(crc, out.data() + out.size() - 4);
    return out;
}

// Expects the text without its checksum. Lines are first gathered by key, so their order does not
// matter, unknown keys are ignored and a repeated key keeps its last value. Empty input fails as
// corruption, since segment_size is missing.
Result<PersistedParameters> PersistedParameters::parse(std::span<const std::uint8_t> bytes) {
    std::map<std::string, std::string> pairs;
    std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto corrupt = [](std::string message) {
        VLOG_ERROR(kTarget, "{}", message);
        return base::fail(Error::corruption());
    };
    // Checks the shape of each sequence: the lead byte gives the length, and the bytes after it
    // must begin with the bits 10. 0xC3 0xA9 passes as two bytes (0xC3 >> 5 is 6, 0xA9 >> 6 is 2);
    // a lone 0xA9 matches no lead pattern and gives n = 0.
    auto valid_utf8 = [](std::string_view s) {
        std::size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (n == 0 || i + n > s.size()) return false;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
            i += n;
        }
        return true;
    };
    while (!all.empty()) {
        auto nl = all.find('\n');
        // A last line without a newline still counts. With one, nothing remains after it and the
        // loop ends; an empty line in the middle has no separator and is refused below.
        std::string_view line = nl == std::string_view::npos ? all : all.substr(0, nl);
        all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Tested before the separator, so binary content is reported as an older format instead of
        // as corruption.
        if (!valid_utf8(line)) {
            VLOG_ERROR(kTarget,
                       "failed to parse persisted config as UTF-8. This changed in kiln version 0.29");
            return base::fail(Error::unsupported(
                "failed to open database that may have been created using a kiln version earlier "
                "than 0.29"));
        }
        auto sep = line.find(": ");
        if (sep == std::string_view::npos)
            return corrupt(fmt::format("failed to parse persisted config line: {}", line));
        std::string_view value = line.substr(sep + 2);
        // Only the part up to a second separator is kept: "a: b: c" stores "b".
        auto second = value.find(": ");
        if (second != std::string_view::npos) value = value.substr(0, second);
        pairs[std::string(line.substr(0, sep))] = std::string(value);
    }

    PersistedParameters p;
    auto it = pairs.find("segment_size");
    if (it == pairs.end())
        return corrupt("failed to retrieve required configuration parameter: segment_size");
    auto ss = parse_u64(it->second);
    if (!ss) return corrupt(fmt::format("failed to parse segment_size value: {}", it->second));
    p.segment_size = *ss;

    it = pairs.find("use_compression");
    if (it == pairs.end())
        return corrupt("failed to retrieve required configuration parameter: use_compression");
    if (it->second == "true") p.use_compression = true;
    else if (it->second == "false") p.use_compression = false;
    else return corrupt(fmt::format("failed to parse use_compression value: {}", it->second));

    it = pairs.find("version");
    if (it == pairs.end())
        return corrupt("failed to retrieve required configuration parameter: version");
    const std::string& v = it->second;
    std::string_view rest = v;
    auto dot = rest.find('.');
    std::string_view major = rest.substr(0, dot);
    // Splitting always yields a first part, possibly empty.
    auto maj = parse_u64(major);
    // parse_u64() takes a leading plus sign, which segment_size may have but a version part may
    // not: "+1.2" is refused.
    if (!maj || (!major.empty() && major.front() == '+'))
        return corrupt(fmt::format("failed to parse major version value from line: {}", v));
    if (dot == std::string_view::npos)
        return corrupt(fmt::format("failed to parse minor version value: {}", v));
    rest = rest.substr(dot + 1);
    // Text after a second dot is ignored: "1.2.9" leaves "2.9", then "2", and gives version {1,
    // 2}. An empty part, as in "1.", fails in parse_u64().
    std::string_view minor = rest.substr(0, rest.find('.'));
    auto min = parse_u64(minor);
    if (!min || (!minor.empty() && minor.front() == '+'))
        return corrupt(fmt::format("failed to parse minor version value from line: {}", v));
    p.version = {*maj, *min};
    return p;
}

// An empty optional means that there is no usable conf, and open_running_config() then writes a
// new one; an error stops the open.
Result<std::optional<PersistedParameters>> read_persisted_config(const ConfigInner& config) {
    auto path = config.conf_path();
    auto bytes = read_whole_file(path);
    if (!bytes) {
        const IoError* io = bytes.error().io_error();
        // Only a missing file counts as no conf. Another read failure, such as a denied
        // permission, is passed on, because treating it as missing would let the caller replace a
        // conf that exists.
        if (io && io->kind() == IoErrorKind::NotFound) return std::optional<PersistedParameters>{};
        return base::fail(bytes.error());
    }
    // Handled like a missing file. The test also keeps the size() - 4 below from wrapping around.
    if (bytes->size() <= 8) {
        VLOG_WARN(kTarget, "empty/corrupt configuration file found");
        return std::optional<PersistedParameters>{};
    }
    std::span<const std::uint8_t> body(bytes->data(), bytes->size() - 4);
    std::uint32_t stored = read_u32_le(bytes->data() + bytes->size() - 4);
    if (crc32(body) != stored)
        VLOG_WARN(kTarget, "crc for settings file {} failed! can't verify that config is safe",
                  path.string());
    return std::optional<PersistedParameters>{TRY(PersistedParameters::parse(body))};
}

Result<void> write_persisted_config(const ConfigInner& config) {
    PersistedParameters p{config.segment_size, config.use_compression, config.version};
    auto bytes = p.file_bytes();
    // Written beside the target, synced, then renamed over it: a crash leaves either the old
    // conf or the new one, never a torn file.
    auto dir = config.get_path();
    auto tmp = dir / "conf.tmp";
    const bool sync = !config.temporary;
    TRY(write_whole_file(tmp, bytes, 0666, false, sync));
    if (::rename(tmp.c_str(), config.conf_path().c_str()) != 0)
        return base::fail(Error::io_errno(errno));
    if (sync) TRY(fsync_dir(dir));
    return {};
}

// ---- opening -------------------------------------------------------------------------------

namespace {

// Creates a fresh temporary directory with mode 0700, never reusing an existing one.
Result<void> create_temp_dir(ConfigInner& inner) {
    const bool default_location = inner.get_path() == inner.tmp_path;
    for (int attempt = 0;; ++attempt) {
        auto dir = inner.get_path();
        if (default_location) {
            // mkdir fails on a name that exists, so success means that this call made the
            // directory.
            if (::mkdir(dir.c_str(), 0700) == 0) break;
            int err = errno;
            // Happens for instance when one temporary Config is opened twice: the first open
            // changed its own copy, so the second starts with the same tmp_path, finds the
            // directory there and takes a new name. Attempts 0 to 99 may retry; attempt 100
            // returns the error.
            if (err == EEXIST && attempt < 100) {
                inner.tmp_path = fresh_tmp_path();
                continue;
            }
            return base::fail(Error::io_errno(err));
        }
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return base::fail(Error::io_errno(ec.value()));
        break;
    }
    // Set only once the directory exists: the owner's destructor deletes the directory with its
    // contents, so a failed attempt must not leave an owner for somebody else's directory.
    inner.temp_dir_owner = std::make_shared<TempDirOwner>(inner.get_path());
    return {};
}

}  // namespace

// Settings are validated and compared with a stored conf before the data file is opened or
// created. The data file is locked before a conf is written, so of several openers at most one
// writes it at a time. The result carries the adjusted config together with the locked file.
Result<RunningConfig> open_running_config(const Config& caller_config) {
    TRY(caller_config->validate());

    // The database's own holder of the record.
    Config config = caller_config;

    // Lowered, not refused: 1 GiB under a limit of 512 MiB goes on with 512 MiB. The caller still
    // holds the record, so make_mut() copies it and the caller's own value stays.
    if (auto limit = sys_limits::memory_limit(); limit && config->cache_capacity > *limit) {
        VLOG_ERROR(kTarget, "cache capacity is limited to the cgroup memory limit: {} bytes", *limit);
        config.make_mut().cache_capacity = *limit;
    }

    if (config->temporary && !config->temp_dir_owner) TRY(create_temp_dir(config.make_mut()));

    // Read after create_temp_dir(), which may have changed tmp_path.
    const auto dir = config->get_path();
    std::error_code ec;
    const auto blobs = dir / "blobs";
    if (!std::filesystem::exists(blobs, ec)) {
        // Each new directory's entry is synced into its parent: the database directory itself
        // may be new, and a blob synced inside an unsynced "blobs" could vanish with it.
        if (config->temporary) {
            std::filesystem::create_directories(blobs, ec);
            if (ec) return base::fail(Error::io_errno(ec.value()));
        } else if (int err = base::create_directories_durably(blobs); err != 0) {
            return base::fail(Error::io_errno(err));
        }
    }

    auto stored = TRY(read_persisted_config(*config));
    // Stored values are compared, not adopted: the caller has to ask for the values the database
    // was made with.
    if (stored) {
        if (stored->use_compression != config->use_compression)
            return base::fail(Error::unsupported(fmt::format(
                "cannot change compression values across restarts. old value of use_compression "
                "loaded from disk: {}, currently set value: {}.",
                stored->use_compression, config->use_compression)));
        if (stored->segment_size != config->segment_size)
            return base::fail(Error::unsupported(fmt::format(
                "cannot change the io buffer size across restarts. please change it back to {}",
                stored->segment_size)));
        if (stored->version != config->version)
            return base::fail(Error::unsupported(fmt::format(
                "This database was created using pagecache version {}.{}, but our pagecache "
                "version is {}.{}. Please perform an upgrade using the kiln::Db::export and "
                "kiln::Db::import methods.",
                stored->version.first, stored->version.second, config->version.first,
                config->version.second)));
    }

    const auto db_path = config->db_path();
    // Opened exclusively first, so that a data file made here is known to be new.
    bool created = true;
    int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // With create_new set, an existing data file is not opened and its EEXIST is returned below.
    if (fd < 0 && errno == EEXIST && !config->create_new) {
        created = false;
        fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) return base::fail(Error::io_errno(errno));
    auto file = std::make_shared<DataFile>(fd, db_path);
    // LOCK_NB makes a second open fail at once instead of waiting. The lock belongs to the open
    // file, not to the process, so a second open within the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        IoError os = IoError::from_errno(errno);
        return base::fail(Error::io_custom(
            IoErrorKind::Other,
            fmt::format("could not acquire lock on {}: {}", db_path.string(), os.display())));
    }
    if (!config->temporary) {
        // Taken from the locked descriptor, not from the path, so that check_directory_in_place()
        // later compares with the file really held.
        auto held = base::identity_of(fd);
        if (!held) return base::fail(Error::io_errno(errno));
        config.make_mut().data_file = *held;
    }
    if (!stored) {
        // Without a conf nothing vouches for the caller's segment size: a data file written
        // with another one is refused before recovery reads it as torn and cuts it down.
        TRY(check_segment_size(*file, config->segment_size));
        // Its directory sync also makes a new data file's entry durable.
        TRY(write_persisted_config(*config));
    } else if (created && !config->temporary) {
        // A conf was there already, so nothing else syncs the directory: until it is synced a
        // power loss could take the new data file away with everything later synced in it.
        if (int err = base::sync_directory(dir); err != 0) return base::fail(Error::io_errno(err));
    }
    return RunningConfig{std::move(config), std::move(file)};
}

}  // namespace kiln

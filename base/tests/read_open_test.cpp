// open_for_reading: files and directories open; a FIFO without a writer and a device are refused at
// once with ESPIPE instead of blocking or reading for ever.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/read_open.hpp"

namespace {

namespace fs = std::filesystem;

TEST(OpenForReading, FilesOpenAndSpecialFilesAreRefused) {
    const fs::path dir = fs::temp_directory_path() / ("read-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "file") << "abc"; }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const int file = base::open_for_reading((dir / "file").c_str());
    ASSERT_GE(file, 0);
    char buf[8];
    EXPECT_EQ(::read(file, buf, sizeof buf), 3);  // blocking again, reads as before
    EXPECT_EQ(::fcntl(file, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
    ::close(file);

    const int folder = base::open_for_reading(dir.c_str());
    ASSERT_GE(folder, 0);
    EXPECT_EQ(::read(folder, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EISDIR);
    ::close(folder);

    for (const fs::path& special : {dir / "fifo", fs::path("/dev/zero")}) {
        SCOPED_TRACE(special.string());
        errno = 0;
        EXPECT_EQ(base::open_for_reading(special.c_str()), -1);
        EXPECT_EQ(errno, ESPIPE);
    }
    errno = 0;
    EXPECT_EQ(base::open_for_reading((dir / "missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    fs::remove_all(dir);
}

}  // namespace

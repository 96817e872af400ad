// create_temp_file: every call gets a new file of its own beside the target, of a fixed-length
// name, and a missing folder is an errno, not a file elsewhere. A path holding a NUL byte is
// refused by every helper before the OS sees it cut at the NUL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_target.hpp"

namespace {

namespace fs = std::filesystem;

// The set holds the returned paths, so a name given twice would collapse into one entry and leave
// fewer than 20.
TEST(CreateTempFile, EachWriterGetsAFreshFileOfItsOwn) {
    const fs::path dir = fs::temp_directory_path() / ("file-target-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::set<fs::path> made;
    for (int i = 0; i < 20; ++i) {
        auto created = base::create_temp_file(dir, "stem");
        ASSERT_TRUE(created) << created.error();
        // One byte goes in through the returned descriptor and the size is then read through the
        // returned path, which ties the two to the same file.
        EXPECT_EQ(::write(created->first, "x", 1), 1);
        ::close(created->first);
        const std::string name = created->second.filename().string();
        // The hex digits only supply a length: 6 characters for ".stem-", 16 for the varying part
        // and 4 for ".tmp", 26 in all.
        EXPECT_EQ(name.size(), std::string(".stem-0123456789abcdef.tmp").size()) << name;
        EXPECT_TRUE(name.starts_with(".stem-") && name.ends_with(".tmp")) << name;
        EXPECT_EQ(fs::file_size(created->second), 1u);
        made.insert(created->second);
    }
    EXPECT_EQ(made.size(), 20u);

    auto missing = base::create_temp_file(dir / "missing", "stem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    fs::remove_all(dir);
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(FileTarget, APathHoldingANulIsRefusedAndTheFileBeforeTheNulIsUntouched) {
    const fs::path dir = fs::temp_directory_path() / ("file-target-nul-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path precious = dir / "precious.txt";
    { std::ofstream(precious) << "keep me"; }
    // The NUL is appended as a char, since inside a C string literal it would end the text. Passed
    // on as a C string, this path would name precious.txt, which exists.
    const fs::path cut = dir.native() + "/precious.txt" + '\0' + ".csv";
    ASSERT_NE(cut.native().find('\0'), std::string::npos);

    // Each lambda folds its differently typed result into one int, 0 for success or the error
    // code, so one loop can check them all. The stem is given with length 5 because a view made
    // from the bare literal would stop after "st".
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"write_file_whole", [&] { auto r = base::write_file_whole(cut, "new", "stem"); return r ? 0 : r.error(); }},
        {"follow_links", [&] { auto r = base::follow_links(cut); return r ? 0 : r.error(); }},
        {"open_in_place", [&] { auto r = base::open_in_place(cut); return r ? 0 : r.error(); }},
        {"create_temp_file (folder)",
         [&] { auto r = base::create_temp_file(fs::path(dir.native() + '\0' + "x"), "stem"); return r ? 0 : r.error(); }},
        {"create_temp_file (stem)",
         [&] { auto r = base::create_temp_file(dir, std::string_view("st\0em", 5)); return r ? 0 : r.error(); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), base::kEmbeddedNul) << name;
        EXPECT_EQ(read_whole(precious), "keep me") << name;
    }
    // Just precious.txt may be in the folder; a temporary file left behind by a refused call would
    // make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "no file was made";
    EXPECT_EQ(base::file_error_text(base::kEmbeddedNul), "embedded null byte");
    EXPECT_EQ(base::file_error_text(ENOENT), "No such file or directory");
    fs::remove_all(dir);
}

}  // namespace

// Numbers read the same whatever LC_NUMERIC the host process has set: under a locale with a
// decimal comma the C library's strtod stops at the '.' of "1.5e999".
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/c_locale.hpp"
#include "base/json_scan.hpp"

namespace {

// Sets LC_NUMERIC to a locale with a decimal comma, built into a scratch directory from the
// system's locale sources; restores "C" at the end.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vetch-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const std::string build = "localedef -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
        ::setenv("LOCPATH", dir_.c_str(), 1);
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE.UTF-8 not loadable";
        if (std::strtod("1.5", nullptr) != 1.0) GTEST_SKIP() << "the locale does not read '.' as a stop";
    }
    void TearDown() override {
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

TEST_F(CommaLocale, NumbersReadAsInTheCLocale) {
    EXPECT_EQ(base::strtod_c("1.5"), 1.5);
    EXPECT_EQ(base::strtod_c("-2.25e-3"), -2.25e-3);
    EXPECT_TRUE(std::isinf(base::strtod_c("1.5e999")));

    // A JSON number beyond a double's range is refused, not read as the zero of an underflow.
    base::json::Number n;
    const std::string big = "1.5e999";
    auto scanned = base::json::scan_number(big, 0, n, {});
    ASSERT_FALSE(scanned);
    EXPECT_STREQ(scanned.error().message, "number out of range");
    const std::string tiny = "1.5e-999";
    ASSERT_TRUE(base::json::scan_number(tiny, 0, n, {}));
    EXPECT_EQ(n.kind, base::json::Number::Kind::Float);
    EXPECT_EQ(n.f, 0.0);
}

}  // namespace

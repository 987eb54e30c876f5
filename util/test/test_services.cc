/*
 * Checks file lookup along a search path, unit values, binning and readable type names. The lookup
 * test changes the environment and temporary files of the whole process, so it cleans up both at
 * its end.
 */
#include "VarnexUtil/Binning.h"
#include "VarnexUtil/Persist.h"
#include "VarnexUtil/Type.h"
#include "VarnexUtil/Units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace Varnex;
namespace fs = std::filesystem;

TEST(Persist, ResolveAsGivenThenAlongTheSearchPath)
{
    const fs::path dir = fs::temp_directory_path() / "varnex-persist-test";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "data.json") << "{}";

    // A value inherited from the shell would otherwise let the bare file name below be found.
    unsetenv(Persist::search_path_variable);
    EXPECT_EQ(Persist::resolve((dir / "sub" / "data.json").string()),
              (dir / "sub" / "data.json").string());
    EXPECT_EQ(Persist::resolve("data.json"), "");

    // The first folder does not exist: the search must move on to the next entry instead of
    // failing.
    const std::string path = "/nonexistent:" + (dir / "sub").string();
    setenv(Persist::search_path_variable, path.c_str(), 1);
    EXPECT_EQ(Persist::resolve("data.json"), (dir / "sub" / "data.json").string());
    EXPECT_EQ(Persist::resolve("missing.json"), "");
    EXPECT_EQ(Persist::resolve(""), "");
    unsetenv(Persist::search_path_variable);
    fs::remove_all(dir);
}

TEST(Services, UnitsBinningAndNames)
{
    EXPECT_DOUBLE_EQ(units::microsecond, 1000.0);
    EXPECT_DOUBLE_EQ(units::millivolt, 1e-9);
    EXPECT_DOUBLE_EQ(0.5 * units::us, 500.0);

    const Binning bins(10, 0.0, 5.0);
    EXPECT_DOUBLE_EQ(bins.binsize(), 0.5);
    // Bins are 0.5 wide and numbered from 0: 0.49 / 0.5 = 0.98 falls in bin 0, and 4.99 / 0.5 =
    // 9.98 in bin 9.
    EXPECT_EQ(bins.bin(0.49), 0);
    EXPECT_EQ(bins.bin(4.99), 9);

    EXPECT_EQ(type_name<std::string>(),
              "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
    EXPECT_EQ(demangle("not-a-mangled-name"), "not-a-mangled-name");
}

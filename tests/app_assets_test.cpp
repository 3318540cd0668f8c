// The image lookup: working directory, then beside the executable, then the
// install data directory; a name found nowhere comes back bare.
#include "app/assets.h"
#include "standins/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

class AssetLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* d : {"work", "beside", "data"})
            fs::create_directory(root_ / d);
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "work");
    }
    void TearDown() override
    {
        fs::current_path(old_cwd_);
    }
    void put(const char* dir, const char* name) { std::ofstream(root_ / dir / name) << "x"; }
    // The working directory is the empty path, as asset_dirs() gives it.
    std::vector<fs::path> dirs() const { return {fs::path(), root_ / "beside", root_ / "data"}; }

    const standin::TempDir temp_{"tavroai-assets"};
    const fs::path& root_ = temp_.path();
    fs::path old_cwd_;
};

} // namespace

TEST_F(AssetLookup, TheFirstDirectoryHoldingTheFileWins)
{
    struct Case {
        std::vector<const char*> holders;
        const char* expected_dir; // nullptr: the working directory
    };
    const Case cases[] = {
        {{"work", "beside", "data"}, nullptr},
        {{"work", "data"}, nullptr},
        {{"beside", "data"}, "beside"},
        {{"data"}, "data"},
    };
    for (const Case& test : cases) {
        for (const char* dir : {"work", "beside", "data"})
            fs::remove(root_ / dir / "TavroAI.ico");
        for (const char* dir : test.holders)
            put(dir, "TavroAI.ico");
        const fs::path found = find_asset("TavroAI.ico", dirs());
        const fs::path expected =
            test.expected_dir ? root_ / test.expected_dir / "TavroAI.ico" : fs::path("TavroAI.ico");
        EXPECT_EQ(found, expected) << "first holder " << test.holders.front();
    }
}

TEST_F(AssetLookup, ANameFoundNowhereComesBackBare)
{
    put("beside", "TavroAI.jpg");
    EXPECT_EQ(find_asset("TavroAI.ico", dirs()), fs::path("TavroAI.ico"));
}

TEST_F(AssetLookup, ADirectoryOfThatNameIsNotAnImage)
{
    fs::create_directory(root_ / "work" / "TavroAI.ico");
    put("data", "TavroAI.ico");
    EXPECT_EQ(find_asset("TavroAI.ico", dirs()), root_ / "data" / "TavroAI.ico");
}

TEST(AssetDirs, WorkingDirectoryThenBesideTheExecutableThenTheDataDirectory)
{
    const std::vector<fs::path> dirs = asset_dirs();
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], fs::path());
    EXPECT_EQ(dirs[1], fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_TRUE(dirs[2].is_absolute()) << dirs[2];
    EXPECT_EQ(dirs[2].filename(), "tavroai");
    EXPECT_EQ(dirs[2].parent_path().filename(), "share");
    // Found from the executable: bin/ and share/ are siblings under one prefix.
    EXPECT_EQ(dirs[2], dirs[1].parent_path() / "share" / "tavroai");
}

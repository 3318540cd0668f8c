// The temporary folder every test and bench makes: private, fresh each
// time, under $TMPDIR, and gone with all it holds when it goes.
#include "standins/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Points $TMPDIR somewhere for the life of this, then puts it back.
class TmpdirSetTo {
public:
    explicit TmpdirSetTo(const fs::path& dir)
    {
        // The value is copied into a string before setenv runs, because setenv may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv("TMPDIR"))
            previous_ = old;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirSetTo()
    {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was not set at all, so the destructor can tell "unset it" from "put back
    // an empty value".
    std::optional<std::string> previous_;
};

TEST(TempDir, IsAFreshPrivateFolderUnderTmpdirNamedForItsOwner)
{
    const standin::TempDir outer("tavroai-outer");
    // Order matters: outer is made under the real TMPDIR, and going in reverse, first and second
    // are removed before TMPDIR is restored and outer is deleted.
    const TmpdirSetTo tmpdir(outer.path());
    const standin::TempDir first("tavroai-owner"), second("tavroai-owner");

    EXPECT_NE(first.path(), second.path());
    for (const standin::TempDir* dir : {&first, &second}) {
        EXPECT_EQ(dir->path().parent_path(), outer.path());
        EXPECT_TRUE(dir->path().filename().string().starts_with("tavroai-owner-")) << dir->path();
        struct stat st{};
        ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "only its owner may look in";
        EXPECT_EQ(dir->entries(), 0u);
    }
    EXPECT_EQ(outer.entries(), 2u);
}

TEST(TempDir, GoesWithEverythingInIt)
{
    fs::path kept;
    {
        const standin::TempDir dir;
        // Copied out because dir, and its path with it, ends at the closing brace.
        kept = dir.path();
        fs::create_directories(dir / "a" / "b");
        std::ofstream(dir / "a" / "b" / "file") << "x";
        std::ofstream(dir / "top") << "x";
        // Only the top level counts: "a" and "top" make 2, while "b" and the file below it add
        // nothing.
        EXPECT_EQ(dir.entries(), 2u);
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, SaysWhenItCannotBeMade)
{
    const standin::TempDir outer;
    // The "missing" folder is not created, so nothing can be made inside it.
    const TmpdirSetTo tmpdir(outer / "missing");
    try {
        const standin::TempDir dir("tavroai-owner");
        FAIL() << "made " << dir.path();
    } catch (const std::runtime_error& e) {
        // The message must name the folder that was tried, so that a wrong TMPDIR can be spotted
        // from the error alone.
        EXPECT_NE(std::string(e.what()).find((outer / "missing").string()), std::string::npos) << e.what();
    }
}

}  // namespace

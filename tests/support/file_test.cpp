// W6_File against real files in a private temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/W6_File.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("w6_support_file_" + std::to_string(getpid()));
        fs::create_directories(dir);
        thirty = make("thirty.bin", 30);
        missing = (dir / "missing.cfg").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Bytes 0, 1, 2, ... so a read shows where it started.
    std::string make(const char* name, int size) {
        const std::string path = (dir / name).string();
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < size; ++i) out.put(char(i));
        return path;
    }

    fs::path dir;
    std::string thirty;
    std::string missing;
};

TEST_F(FileTest, FreshObject) {
    W6_File f;
    EXPECT_EQ(f.file, nullptr);
    EXPECT_STREQ(f.path, "");
    EXPECT_STREQ(f.mode, "");
    EXPECT_EQ(f.getSize(), 0);   // tries the empty path
    f.close();
    EXPECT_EQ(f.file, nullptr);
}

TEST_F(FileTest, MissingPath) {
    W6_File f;
    EXPECT_FALSE(f.open(missing.c_str(), "rb"));
    EXPECT_EQ(f.file, nullptr);
    EXPECT_EQ(f.path, missing.c_str());   // stored even though the open failed
    EXPECT_STREQ(f.mode, "rb");
    EXPECT_EQ(f.getSize(), 0);
    EXPECT_FALSE(f.exists(missing.c_str()));
    uint8_t buf[4];
    EXPECT_EQ(f.read(buf, 1, 4), 0);   // closed: no stream to read
    EXPECT_EQ(f.write(buf, 1, 4), 0);
}

TEST_F(FileTest, SizeInTheMiddleOfAReadKeepsThePosition) {
    W6_File f;
    ASSERT_TRUE(f.open(thirty.c_str(), "rb"));
    uint8_t buf[40] = {};
    EXPECT_EQ(f.read(buf, 3, 4), 3);
    EXPECT_EQ(f.getSize(), 30);
    EXPECT_EQ(f.read(buf, 1, 1), 1);
    EXPECT_EQ(buf[0], 12);   // continues after the 12 bytes already read
}

TEST_F(FileTest, ReadCountsWholeItems) {
    struct ReadCase {
        int32_t count, size, items;
    };
    const ReadCase cases[] = {{10, 4, 7}, {1, 30, 1}, {1, 31, 0}, {30, 1, 30}, {0, 4, 0}, {-1, 4, 0}, {4, -1, 0}};
    for (const auto& c : cases) {
        W6_File f;
        ASSERT_TRUE(f.open(thirty.c_str(), "rb"));
        uint8_t buf[64] = {};
        EXPECT_EQ(f.read(buf, c.count, c.size), c.items) << c.count << " x " << c.size;
    }
}

TEST_F(FileTest, SizeOfAClosedObjectUsesTheLastPath) {
    W6_File f;
    ASSERT_TRUE(f.open(thirty.c_str(), "rb"));
    f.close();
    EXPECT_EQ(f.getSize(), 30);
    EXPECT_EQ(f.file, nullptr);   // measured without opening the object
    f.close();                    // a second close does nothing
    EXPECT_EQ(f.file, nullptr);
}

TEST_F(FileTest, Exists) {
    W6_File f;
    EXPECT_FALSE(f.exists(missing.c_str()));
    EXPECT_TRUE(f.exists(thirty.c_str()));
    EXPECT_FALSE(f.exists(nullptr));
    EXPECT_EQ(f.file, nullptr);   // the probe stream is gone again
    EXPECT_STREQ(f.path, "");     // and its argument not stored
    ASSERT_TRUE(f.open(thirty.c_str(), "rb"));
    EXPECT_TRUE(f.exists(missing.c_str()));   // an open object exists, whatever is asked
}

// What a path may name besides a file: none opens for reading, and none waits (a FIFO
// without a writer blocks a plain open forever; the alarm turns a hang into a failure).
TEST_F(FileTest, OnlyRegularFilesOpenForReadingAndNothingWaits) {
    const std::string fifo = (dir / "fifo.cfg").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir / "link.cfg").string();
    fs::create_symlink(thirty, link);
    struct KindCase {
        const char* what;
        std::string path;
        bool opens;
    };
    const KindCase cases[] = {
        {"regular file", thirty, true},         {"link to a regular file", link, true},
        {"FIFO without a writer", fifo, false}, {"directory", dir.string(), false},
        {"/dev/zero", "/dev/zero", false},      {"/dev/null", "/dev/null", false},
    };
    alarm(10);
    for (const auto& c : cases) {
        W6_File f;
        EXPECT_EQ(f.exists(c.path.c_str()), c.opens) << c.what;
        EXPECT_EQ(f.open(c.path.c_str(), "rb"), c.opens) << c.what;
        EXPECT_EQ(f.getSize(), c.opens ? 30 : 0) << c.what;
        f.close();
        EXPECT_EQ(f.getSize(), c.opens ? 30 : 0) << c.what << " (closed)";
    }
    alarm(0);
}

TEST_F(FileTest, WrittenDataReachesTheFile) {
    const std::string out = (dir / "out.bin").string();
    const uint32_t words[3] = {1, 2, 3};
    {
        W6_File f;
        ASSERT_TRUE(f.open(out.c_str(), "wb"));
        EXPECT_EQ(f.write(words, 3, 4), 3);
        // destroyed while open: the stream is closed and flushed
    }
    EXPECT_EQ(fs::file_size(out), 12u);

    // Opening again while open closes the first stream instead of losing its buffered data.
    W6_File f;
    ASSERT_TRUE(f.open(out.c_str(), "ab"));
    EXPECT_EQ(f.write(words, 2, 4), 2);
    ASSERT_TRUE(f.open(thirty.c_str(), "rb"));
    EXPECT_EQ(fs::file_size(out), 20u);
    EXPECT_EQ(f.getSize(), 30);
}

}   // namespace

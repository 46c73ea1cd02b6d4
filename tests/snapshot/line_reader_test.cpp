// line_reader: the file read into one block piece by piece, lines handed out
// in place and kept there, and a file whose size changes between the open
// and the reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "snapshot/line_reader.h"
#include "snapshot_files.h"
#include "util/alloc.h"

namespace {

class LineReaderTest : public ::testing::Test {
protected:
    void TearDown() override {
        bx::alloc_testing::reset();
        bx::release_line_buffer(reader_);
        if (file_ != nullptr) std::fclose(file_);
        EXPECT_EQ(bx::alloc_testing::live_blocks(), live_at_start_);
    }
    // Writes `text` and opens the reader on it as if the file had had
    // `size_at_open` bytes when opened.
    bool open(const std::string& name, const std::string& text, size_t size_at_open) {
        const std::string path = snapshot_test::temp_file(name);
        snapshot_test::write_file(path, text);
        file_ = std::fopen(path.c_str(), "rb");
        return file_ != nullptr && bx::open_line_buffer(reader_, file_, size_at_open);
    }
    std::vector<std::string> all_lines() {
        std::vector<std::string> lines;
        size_t length = 0;
        while (char* line = bx::read_line(reader_, &length)) lines.emplace_back(line, length);
        return lines;
    }
    long live_at_start_ = bx::alloc_testing::live_blocks();
    bx::line_reader reader_{};
    std::FILE* file_ = nullptr;
};

// Lines of a few hundred KiB each, so the file spans several read pieces.
std::vector<std::string> big_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("F u" + std::to_string(i) + std::string(bx::line_read_piece * 2 / 7 + i, 'x'));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The size at open is what the block is made for; the file read is what the
// open handle gives up to its end, whatever its size became meanwhile.
TEST_F(LineReaderTest, ReadsTheFileAsItIsWhateverItsSizeAtOpen) {
    const std::vector<std::string> lines = big_lines(12);
    const std::string text = joined(lines);
    struct size_case {
        const char* name;
        size_t size_at_open;
    };
    for (const size_case& c : {size_case{"the size at open", text.size()}, size_case{"grew from empty", 0},
                               size_case{"grew by much", text.size() / 3},
                               size_case{"grew by a byte", text.size() - 1},
                               size_case{"shrank", 3 * text.size()}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(open("reader_size.txt", text, c.size_at_open));
        EXPECT_EQ(all_lines(), lines);
        EXPECT_EQ(reader_.block->length, text.size());
        EXPECT_FALSE(reader_.too_large);
        bx::release_line_buffer(reader_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

// No read takes more than a piece, so a load that stops between lines has
// read little more than the lines it parsed; lines handed out stay in the
// block, NUL-terminated, while later pieces are read behind them.
TEST_F(LineReaderTest, ReadsPieceByPieceAndKeepsTheLines) {
    const std::vector<std::string> lines = big_lines(12);
    const std::string text = joined(lines);
    ASSERT_TRUE(open("reader_pieces.txt", text, text.size()));
    size_t length = 0;
    std::vector<const char*> kept;
    size_t read_before = 0;
    while (char* line = bx::read_line(reader_, &length)) {
        EXPECT_LE(reader_.end - read_before, bx::line_read_piece) << "one read_line reads at most a piece";
        EXPECT_LE(reader_.end, static_cast<size_t>(line - reader_.block->bytes) + length + 1 + bx::line_read_piece);
        read_before = reader_.end;
        kept.push_back(line);
    }
    ASSERT_EQ(kept.size(), lines.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], lines[i]) << "line " << i;
    bx::text_block* block = bx::take_line_block(reader_);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(bx::read_line(reader_, &length), nullptr) << "a reader whose block was taken reads no more";
    EXPECT_STREQ(block->bytes + text.size() - lines.back().size() - 1, lines.back().c_str());
    bx::release_text_block(block);
}

// A file that grew past its block needs a larger one; when that cannot be
// had, the file is read no further: the lines read so far stay, and what
// was read of the line being read is the last line.
TEST_F(LineReaderTest, FailedGrowthEndsTheFile) {
    const std::vector<std::string> lines = big_lines(3);
    const std::string text = joined(lines);
    ASSERT_TRUE(open("reader_no_growth.txt", text, lines[0].size() + 1));
    size_t length = 0;
    char* first = bx::read_line(reader_, &length);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first, length), lines[0]);
    bx::alloc_testing::fail_at(1);
    char* cut = bx::read_line(reader_, &length);
    ASSERT_NE(cut, nullptr);
    EXPECT_LT(length, lines[1].size());
    EXPECT_EQ(std::string(cut, length), lines[1].substr(0, length));
    EXPECT_EQ(bx::read_line(reader_, &length), nullptr);
    EXPECT_EQ(bx::read_line(reader_, &length), nullptr) << "the end stays the end";
}

// Offsets into the block are 32 bits: a file larger than that is not read.
TEST_F(LineReaderTest, FileTooLargeForOffsetsIsRefused) {
    EXPECT_FALSE(open("reader_huge.txt", "F a x\n", bx::text_block_max + 1));
    EXPECT_TRUE(reader_.too_large);
    EXPECT_EQ(reader_.block, nullptr);
    size_t length = 0;
    EXPECT_EQ(bx::read_line(reader_, &length), nullptr);
}

// The bytes behind every line, up to the read-ahead, are readable and
// defined, also behind a last line without a line feed.
TEST_F(LineReaderTest, ReadAheadBehindEveryLine) {
    for (const std::string text : {std::string("F a b"), std::string("F a b\n"), std::string("F a\nF b\r\n")}) {
        ASSERT_TRUE(open("reader_ahead.txt", text, text.size()));
        size_t length = 0;
        while (char* line = bx::read_line(reader_, &length)) {
            const size_t end = static_cast<size_t>(line - reader_.block->bytes) + length;
            EXPECT_LE(end + 1 + bx::line_read_ahead, reader_.block->capacity);
            EXPECT_EQ(line[length], '\0');
        }
        bx::release_line_buffer(reader_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace

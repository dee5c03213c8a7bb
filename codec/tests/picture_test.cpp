#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "canvas.hpp"
#include "picture.hpp"

namespace {

using orvik5::CellRect;
using orvik5::PaintedCells;
using orvik5::PictureView;
using orvik5::SavedCells;
using orvik5_test::Canvas;

// ---------------------------------------------------------------------------
// clip_cell

TEST(ClipCell, EdgesAndOutside) {
    struct Case {
        std::uint64_t width, height, bx, by, size;
        std::size_t offset, cols, rows;  // rows 0: empty
    };
    constexpr std::uint64_t HUGE_POS = std::uint64_t{1} << 61;  // bx * size wraps to 0
    const Case cases[] = {
        {20, 13, 0, 0, 8, 0, 8, 8},
        {20, 13, 1, 0, 8, 8 * 3, 8, 8},
        {20, 13, 2, 0, 8, 16 * 3, 4, 8},             // right edge
        {20, 13, 0, 1, 8, 8 * 20 * 3, 8, 5},         // bottom edge
        {20, 13, 2, 1, 8, (8 * 20 + 16) * 3, 4, 5},  // both
        {20, 13, 3, 0, 8, 0, 0, 0},                  // beyond the width
        {20, 13, 0, 2, 8, 0, 0, 0},                  // beyond the height
        {20, 13, 255, 255, 8, 0, 0, 0},
        {20, 13, HUGE_POS, 0, 8, 0, 0, 0},
        {20, 13, 0, HUGE_POS, 8, 0, 0, 0},
        {1, 1, 0, 0, 16, 0, 1, 1},
        {17, 16, 1, 0, 16, 16 * 3, 1, 16},
        {0, 16, 0, 0, 16, 0, 0, 0},
        {16, 0, 0, 0, 16, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Canvas pic(c.width, c.height);
        const CellRect cell = orvik5::clip_cell(pic.view(), c.bx, c.by, c.size);
        SCOPED_TRACE(::testing::Message()
                     << c.width << "x" << c.height << " cell (" << c.bx << ", " << c.by << ") of " << c.size);
        EXPECT_EQ(cell.rows, c.rows);
        EXPECT_EQ(cell.empty(), c.rows == 0);
        if (c.rows == 0) continue;
        EXPECT_EQ(cell.cols, c.cols);
        EXPECT_EQ(cell.stride, c.width * 3);
        EXPECT_EQ(cell.origin, pic.buf.data() + c.offset);
    }
}

// ---------------------------------------------------------------------------
// PaintedCells

using CellRun = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // row, first, end

std::vector<CellRun> runs_of(const PaintedCells& p, bool painted) {
    std::vector<CellRun> runs;
    p.for_each_run(painted, [&](std::uint64_t y, std::uint64_t b, std::uint64_t e) { runs.emplace_back(y, b, e); });
    return runs;
}

// The runs of a set of cells, found cell by cell.
std::vector<CellRun> expected_runs(const std::set<std::pair<std::uint64_t, std::uint64_t>>& marked, std::uint64_t cols,
                                   std::uint64_t rows, bool painted) {
    std::vector<CellRun> runs;
    for (std::uint64_t y = 0; y < rows; ++y) {
        for (std::uint64_t x = 0; x < cols;) {
            if (marked.count({x, y}) != 0 ? !painted : painted) {
                ++x;
                continue;
            }
            std::uint64_t end = x;
            while (end < cols && (marked.count({end, y}) != 0) == painted) ++end;
            runs.emplace_back(y, x, end);
            x = end;
        }
    }
    return runs;
}

TEST(PaintedCells, MarkAndTest) {
    PaintedCells p;
    p.reset(65, 3);
    EXPECT_EQ(p.cols(), 65u);
    EXPECT_EQ(p.rows(), 3u);
    EXPECT_TRUE(p.mark(64, 0));
    EXPECT_FALSE(p.mark(64, 0)) << "marked twice";
    EXPECT_TRUE(p.mark(0, 1));  // the bit after (64, 0), in the same word
    EXPECT_TRUE(p.test(64, 0));
    EXPECT_TRUE(p.test(0, 1));
    EXPECT_FALSE(p.test(63, 0));
    EXPECT_FALSE(p.test(1, 1));
    EXPECT_FALSE(p.test(64, 1));
    // Outside the grid: never marked, and no cell inside changes.
    EXPECT_FALSE(p.mark(65, 0));
    EXPECT_FALSE(p.mark(0, 3));
    EXPECT_FALSE(p.mark(255, 255));
    EXPECT_FALSE(p.test(65, 0));
    EXPECT_FALSE(p.test(0, 3));
    EXPECT_EQ(runs_of(p, true), (std::vector<CellRun>{{0, 64, 65}, {1, 0, 1}}));
    // A reset starts the next frame with nothing painted.
    p.reset(65, 3);
    EXPECT_FALSE(p.test(64, 0));
    EXPECT_TRUE(runs_of(p, true).empty());
    EXPECT_EQ(runs_of(p, false), (std::vector<CellRun>{{0, 0, 65}, {1, 0, 65}, {2, 0, 65}}));
}

// Runs of painted and unpainted cells, for grids whose rows share 64-bit
// words (65, 63 and 130 columns) or fill them exactly (64), with fixed
// patterns at the word boundaries and random ones.
TEST(PaintedCells, RunsMatchTheCells) {
    using Cells = std::set<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* name;
        std::uint64_t cols, rows;
        Cells cells;
    };
    std::vector<Case> cases = {
        {"none", 65, 3, {}},
        {"1 x 1 painted", 1, 1, {{0, 0}}},
        {"row 0 whole, row 1 first cell", 65, 2,
         [] {
             Cells c;
             for (std::uint64_t x = 0; x < 65; ++x) c.insert({x, 0});
             c.insert({0, 1});
             return c;
         }()},
        {"last of a row and first of the next", 63, 3, {{62, 0}, {0, 1}, {62, 1}, {0, 2}}},
        {"across the word boundary inside a row", 130, 2, {{62, 0}, {63, 0}, {64, 0}, {127, 0}, {128, 0}, {0, 1}}},
        {"whole words", 64, 2, {{0, 0}, {63, 0}, {0, 1}, {63, 1}}},
    };
    std::mt19937 rng(3u);
    for (const auto& [cols, rows] : {std::pair{65u, 7u}, std::pair{64u, 3u}, std::pair{130u, 5u}, std::pair{3u, 40u}}) {
        Cells c;
        for (std::uint64_t y = 0; y < rows; ++y) {
            for (std::uint64_t x = 0; x < cols; ++x) {
                if (rng() % 3 == 0) c.insert({x, y});
            }
        }
        cases.push_back({"random", cols, rows, c});
    }
    for (const auto& c : cases) {
        PaintedCells p;
        p.reset(c.cols, c.rows);
        for (const auto& [x, y] : c.cells) p.mark(x, y);
        SCOPED_TRACE(::testing::Message() << c.name << ", " << c.cols << " x " << c.rows);
        for (std::uint64_t y = 0; y < c.rows; ++y) {
            for (std::uint64_t x = 0; x < c.cols; ++x)
                ASSERT_EQ(p.test(x, y), c.cells.count({x, y}) != 0) << x << "," << y;
        }
        EXPECT_EQ(runs_of(p, true), expected_runs(c.cells, c.cols, c.rows, true));
        EXPECT_EQ(runs_of(p, false), expected_runs(c.cells, c.cols, c.rows, false));
    }
}

// ---------------------------------------------------------------------------
// SavedCells

// Saved cells, among them cells clipped at the right and bottom edges, are
// put back byte for byte after being overwritten; the bytes around them and
// past the picture are never touched.
TEST(SavedCells, RestoreUndoesWrites) {
    for (const std::uint64_t size : {8u, 16u}) {
        Canvas pic(2 * size + 5, size + 3);
        std::mt19937 rng(static_cast<unsigned>(size));
        for (std::size_t i = 0; i < pic.len(); ++i) pic.buf[i] = static_cast<std::uint8_t>(rng());
        const std::vector<std::uint8_t> before = pic.buf;
        SavedCells saved;
        const std::pair<std::uint64_t, std::uint64_t> cells[] = {{0, 0}, {2, 0}, {1, 1}, {2, 1}};
        for (const auto& [bx, by] : cells) {
            const CellRect cell = pic.cell(bx, by, size);
            saved.save(pic.view(), cell);
            for (std::size_t r = 0; r < cell.rows; ++r) {
                for (std::size_t i = 0; i < cell.cols * 3; ++i) cell.origin[r * cell.stride + i] ^= 0xFF;
            }
        }
        ASSERT_NE(pic.buf, before);
        saved.restore(pic.view());
        EXPECT_EQ(pic.buf, before) << "cells of " << size;
        EXPECT_TRUE(pic.guard_intact());

        // Once cleared, nothing is put back.
        saved.clear();
        pic.buf[0] ^= 1;
        saved.restore(pic.view());
        EXPECT_NE(pic.buf, before);
    }
}

// for_each_changed names exactly the saved cells whose bytes differ now,
// by their first byte, whole or clipped, a single changed byte in any row
// being enough; a cell changed and changed back is not named.
TEST(SavedCells, ChangedCellsAreThoseWhoseBytesDiffer) {
    for (const std::uint64_t size : {8u, 16u}) {
        Canvas pic(2 * size + 5, size + 3);
        std::mt19937 rng(static_cast<unsigned>(size) + 7);
        for (std::size_t i = 0; i < pic.len(); ++i) pic.buf[i] = static_cast<std::uint8_t>(rng());
        SavedCells saved;
        const std::pair<std::uint64_t, std::uint64_t> cells[] = {{0, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 0}};
        std::set<std::size_t> want;
        for (std::size_t c = 0; c < std::size(cells); ++c) {
            const CellRect cell = pic.cell(cells[c].first, cells[c].second, size);
            saved.save(pic.view(), cell);
            const std::size_t row = c % cell.rows, byte = (7 * c) % (cell.cols * 3);
            cell.origin[row * cell.stride + byte] ^= 0x10;
            if (c == 3) {
                cell.origin[row * cell.stride + byte] ^= 0x10;  // changed back
            } else {
                want.insert(static_cast<std::size_t>(cell.origin - pic.buf.data()));
            }
        }
        std::set<std::size_t> got;
        saved.for_each_changed(pic.view(), [&](std::size_t offset) { EXPECT_TRUE(got.insert(offset).second); });
        EXPECT_EQ(got, want) << "cells of " << size;
        saved.restore(pic.view());
        got.clear();
        saved.for_each_changed(pic.view(), [&](std::size_t offset) { got.insert(offset); });
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(pic.guard_intact());
    }
}

// A store given back holds nothing and has no room left; the next cells
// saved grow it again and are put back as before.
TEST(SavedCells, ReleaseGivesBackTheStore) {
    Canvas pic(40, 24);
    for (std::size_t i = 0; i < pic.len(); ++i) pic.buf[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> before = pic.buf;
    SavedCells saved;
    for (std::uint64_t y = 0; y < 3; ++y) {
        for (std::uint64_t x = 0; x < 5; ++x) saved.save(pic.view(), pic.cell(x, y, 8));
    }
    EXPECT_EQ(saved.size(), 15u * 8 * 8 * 3);
    EXPECT_GE(saved.capacity(), saved.size());
    saved.release();
    EXPECT_EQ(saved.size(), 0u);
    EXPECT_EQ(saved.capacity(), 0u);
    std::fill(pic.buf.begin(), pic.buf.begin() + 8, std::uint8_t{0});
    saved.restore(pic.view());  // nothing saved: nothing put back
    EXPECT_NE(pic.buf, before);

    pic.buf = before;
    const CellRect cell = pic.cell(4, 2, 8);
    saved.save(pic.view(), cell);
    EXPECT_EQ(saved.size(), 8u * 8 * 3);
    cell.origin[0] ^= 0xFF;
    saved.restore(pic.view());
    EXPECT_EQ(pic.buf, before);
    EXPECT_TRUE(pic.guard_intact());
}

TEST(PaintedCells, CountsEachCellOnce) {
    PaintedCells p;
    p.reset(70, 3);
    EXPECT_EQ(p.count(), 0u);
    for (const auto& [x, y] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 0}, {63, 0}, {64, 0}, {69, 2}, {0, 0}, {70, 0}, {0, 3}}) {
        p.mark(x, y);
    }
    EXPECT_EQ(p.count(), 4u);
}

}  // namespace

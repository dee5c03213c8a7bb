// The picture that a frame is painted onto, and what painting one frame
// records: which cells it painted and, when asked for, what they held before.
//
// Every write of a cell into the picture goes through `clip_cell`, the one
// place that decides which of a cell's pixels lie inside the picture: columns
// below its width, rows below its height. A cell outside the picture has
// nothing inside it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "format.hpp"
#include "pixel_format.hpp"

// Cache-bypassing stores of 16 bytes, on x86-64.
#if defined(__x86_64__) && defined(__SSE2__)
#define ORVIK5_STREAM_STORES 1
#include <emmintrin.h>
#else
#define ORVIK5_STREAM_STORES 0
#endif

namespace orvik5 {

// width x height pixels of a layout, row-major from the top: the pixel at
// column x, row y starts at byte y * stride() + x * pixel_size. Borrowed,
// never owned.
struct PictureView {
    std::uint8_t* data = nullptr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    Layout layout = Layout::rgb;
    std::size_t pixel_size = 3;  // bytes per pixel, pixel_size(layout)
    std::size_t row_stride = 0;  // bytes from one row to the next, at least width * pixel_size

    PictureView() = default;

    // Rows one after another, with nothing between them (a picture that
    // fits in memory: width * pixel_size does not wrap).
    PictureView(std::uint8_t* pixels, std::uint64_t w, std::uint64_t h, Layout l = Layout::rgb) noexcept
        : PictureView(pixels, w, h, l, static_cast<std::size_t>(w) * orvik5::pixel_size(l)) {}

    // Rows `stride` bytes apart.
    PictureView(std::uint8_t* pixels, std::uint64_t w, std::uint64_t h, Layout l, std::size_t stride) noexcept
        : data(pixels), width(w), height(h), layout(l), pixel_size(orvik5::pixel_size(l)), row_stride(stride) {}

    std::size_t stride() const noexcept { return row_stride; }
};

// The part of cell (bx, by), `size` pixels square, that lies inside the
// picture: `rows` rows of `cols` pixels from `origin`, `stride` bytes apart.
// Empty (rows 0) for a cell outside the picture.
struct CellRect {
    std::uint8_t* origin = nullptr;
    std::size_t cols = 0;
    std::size_t rows = 0;
    std::size_t stride = 0;

    bool empty() const noexcept { return rows == 0; }
};

[[gnu::always_inline]] inline CellRect clip_cell(const PictureView& picture, std::uint64_t bx, std::uint64_t by,
                                                 std::uint64_t size) {
    // A cell position is at most 255 or inside the grid, so these products
    // cannot wrap for any picture that fits in memory; the comparisons keep
    // every write inside the picture regardless.
    const std::uint64_t x0 = bx * size, y0 = by * size;
    if (bx >= picture.width || by >= picture.height || x0 >= picture.width || y0 >= picture.height) return {};
    return {picture.data + y0 * picture.row_stride + x0 * picture.pixel_size,
            static_cast<std::size_t>(std::min(size, picture.width - x0)),
            static_cast<std::size_t>(std::min(size, picture.height - y0)), picture.stride()};
}

// Writes a cell from rows of pixels made for it: pixel row r of the cell
// takes the first cell.cols pixels of rows[r / Repeat].
template <typename Format, std::size_t Size, std::size_t Repeat = 1, std::size_t N>
[[gnu::always_inline]] inline void put_rows(const CellRect& cell, const std::uint8_t (&rows)[Size / Repeat][N]) {
    constexpr std::size_t ROW = Format::SIZE * Size;
    static_assert(N >= ROW);
    if (cell.cols == Size) {  // a copy of constant length, made inline
        for (std::size_t r = 0; r < cell.rows; ++r) std::memcpy(cell.origin + r * cell.stride, rows[r / Repeat], ROW);
    } else {
        for (std::size_t r = 0; r < cell.rows; ++r) {
            std::memcpy(cell.origin + r * cell.stride, rows[r / Repeat], Format::SIZE * cell.cols);
        }
    }
}

// Two words as one 16-byte vector, made in registers (GCC and Clang
// vectors: element 0 lowest in memory on either byte order).
using WordPair = std::uint64_t __attribute__((vector_size(16)));

// Stores N words one after another at dst, two at a time: word(i) gives
// word i.
template <std::size_t N, typename Word>
[[gnu::always_inline]] inline void store_words(std::uint8_t* dst, const Word& word) {
#pragma GCC unroll 8
    for (std::size_t i = 0; i + 1 < N; i += 2) {
        const WordPair pair = {word(i), word(i + 1)};
        std::memcpy(dst + 8 * i, &pair, 16);
    }
    if constexpr (N % 2 == 1) {
        const std::uint64_t last = word(N - 1);
        std::memcpy(dst + 8 * (N - 1), &last, 8);
    }
}

// Writes rows [begin, end) of a cell, as far as it has them, each the same
// row of a Size-pixel cell, whose word i (of Format::SIZE * Size / 8) is
// word(i): stored from registers in a whole row, copied as far as the cell
// reaches in a cut one.
template <typename Format, std::size_t Size, typename Word>
[[gnu::always_inline]] inline void put_row_words(const CellRect& cell, std::size_t begin, std::size_t end,
                                                 const Word& word) {
    constexpr std::size_t N = Format::SIZE * Size / 8;
    end = std::min(end, cell.rows);
    if (cell.cols == Size) {
        for (std::size_t r = begin; r < end; ++r) store_words<N>(cell.origin + r * cell.stride, word);
    } else {
        // The row goes through memory only here: a copy from the words
        // themselves would keep them out of registers on the whole path too.
        alignas(16) std::uint8_t row[8 * N];
        store_words<N>(row, word);
        for (std::size_t r = begin; r < end; ++r) {
            std::memcpy(cell.origin + r * cell.stride, row, Format::SIZE * cell.cols);
        }
    }
}

// A cell of one packed pixel value.
template <typename Format, std::size_t Size>
[[gnu::always_inline]] inline void fill_cell(const CellRect& cell, std::uint32_t pixel) {
    const auto run = eight_pixels<Format>(pixel);
    put_row_words<Format, Size>(cell, 0, Size, [&](std::size_t i) { return run[i % Format::SIZE]; });
}

// One bit per cell of a frame's grid, row by row: set once the frame has
// painted the cell (every pixel of it inside the picture written).
class PaintedCells {
public:
    // Sizes the record for a grid of cols x rows cells, none painted. The
    // grid has at most one cell per pixel of a picture that fits in memory.
    // Throws std::bad_alloc.
    void reset(std::uint64_t cols, std::uint64_t rows) {
        cols_ = cols;
        rows_ = rows;
        cell_ = 0;
        bits_.assign(static_cast<std::size_t>((cols * rows + 63) / 64), 0);
    }

    // Sizes the record for the grid of `cell`-pixel cells that covers the
    // picture, none painted. Throws std::bad_alloc.
    void reset_for(const PictureView& picture, std::uint64_t cell) {
        reset(ceil_div(picture.width, cell), ceil_div(picture.height, cell));
        cell_ = cell;
    }

    std::uint64_t cols() const noexcept { return cols_; }
    std::uint64_t rows() const noexcept { return rows_; }
    // The side of a cell in pixels, as reset_for was given it (0 after reset).
    std::uint64_t cell() const noexcept { return cell_; }

    // Marks a cell inside the grid; returns whether it was not marked yet.
    // A cell outside the grid is never marked (nothing of it is painted).
    [[gnu::always_inline]] bool mark(std::uint64_t x, std::uint64_t y) noexcept {
        if (x >= cols_ || y >= rows_) return false;
        const std::uint64_t i = y * cols_ + x;
        std::uint64_t& word = bits_[static_cast<std::size_t>(i >> 6)];
        const std::uint64_t bit = std::uint64_t{1} << (i & 63);
        const bool fresh = (word & bit) == 0;
        word |= bit;
        return fresh;
    }

    // The number of cells marked.
    std::uint64_t count() const noexcept {
        std::uint64_t n = 0;
        for (const std::uint64_t word : bits_) n += static_cast<std::uint64_t>(std::popcount(word));
        return n;
    }

    bool test(std::uint64_t x, std::uint64_t y) const noexcept {
        if (x >= cols_ || y >= rows_) return false;
        const std::uint64_t i = y * cols_ + x;
        return (bits_[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1;
    }

    // Calls f(y, x_begin, x_end) for every horizontal run of cells whose
    // mark is `painted`, rows from the top and runs from the left.
    template <typename F>
    void for_each_run(bool painted, F&& f) const {
        // A grid without columns has no cells, however many rows it has.
        if (cols_ == 0) return;
        for (std::uint64_t y = 0; y < rows_; ++y) {
            std::uint64_t x = 0;
            while (x < cols_) {
                x = next_with(y, x, painted);
                if (x >= cols_) break;
                const std::uint64_t end = next_with(y, x, !painted);
                f(y, x, end);
                x = end;
            }
        }
    }

private:
    // The first cell at or after x in row y whose mark is `painted`, or cols_.
    std::uint64_t next_with(std::uint64_t y, std::uint64_t x, bool painted) const noexcept {
        const std::uint64_t row = y * cols_;
        std::uint64_t i = row + x;
        const std::uint64_t end = row + cols_;
        while (i < end) {
            std::uint64_t word = bits_[static_cast<std::size_t>(i >> 6)];
            if (!painted) word = ~word;
            word >>= (i & 63);
            if (word != 0) return std::min(i + static_cast<std::uint64_t>(__builtin_ctzll(word)), end) - row;
            i = (i | 63) + 1;
        }
        return cols_;
    }

    std::vector<std::uint64_t> bits_;
    std::uint64_t cols_ = 0;
    std::uint64_t rows_ = 0;
    std::uint64_t cell_ = 0;
};

// The pixels of cells as they were before a frame first painted them, so
// that a frame that fails can be undone.
//
// The cells are kept one after another in the order they were saved. A
// whole cell is 16 x 16 or 8 x 8 pixels of 1, 3 or 4 bytes, a multiple of 64
// bytes, so the store of whole cells stays aligned and, on x86-64, bypasses
// the caches: the saved bytes
// are read again only if the frame fails, and a full frame's worth would
// otherwise push the picture out of the caches that it is painted through.
class SavedCells {
public:
    void clear() noexcept {
        used_ = 0;
        cells_.clear();
        sized_.clear();
    }

    // The bytes of saved pixels held, and those the store holds room for.
    std::size_t size() const noexcept { return used_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Clears it and gives back its storage, which the next cell saved
    // grows again from nothing.
    void release() noexcept {
        clear();
        bytes_.reset();
        capacity_ = 0;
        std::vector<std::uint64_t>().swap(cells_);
        std::vector<Size>().swap(sized_);
    }

    // Saves the pixels of a cell (its part inside the picture). Throws
    // std::bad_alloc; what was saved before stays saved.
    void save(const PictureView& picture, const CellRect& cell) {
        const std::size_t row_bytes = cell.cols * picture.pixel_size;
        const std::size_t need = used_ + row_bytes * cell.rows;
        if (need > capacity_) grow(need);
        const auto offset = static_cast<std::uint64_t>(cell.origin - picture.data);
        const bool aligned = used_ % 64 == 0;
        const Kind kind = aligned && cell.rows == 16 && cell.cols == 16 ? Kind::whole_16
                          : aligned && cell.rows == 8 && cell.cols == 8 ? Kind::whole_8
                                                                        : Kind::sized;
        if (kind == Kind::sized) sized_.push_back({cell.cols, cell.rows});
        cells_.push_back(offset << 2 | static_cast<std::uint64_t>(kind));
        std::uint8_t* dst = bytes_.get() + used_;
        used_ = need;
        if (kind != Kind::sized) {
            switch (row_bytes) {
                case 48: return copy_cell<48, 16>(dst, cell.origin, cell.stride);
                case 24: return copy_cell<24, 8>(dst, cell.origin, cell.stride);
                case 64: return copy_cell<64, 16>(dst, cell.origin, cell.stride);
                case 32: return copy_cell<32, 8>(dst, cell.origin, cell.stride);
                case 16: return copy_cell<16, 16>(dst, cell.origin, cell.stride);
                case 8: return copy_cell<8, 8>(dst, cell.origin, cell.stride);
                default: break;
            }
        }
        for (std::size_t r = 0; r < cell.rows; ++r) {
            std::memcpy(dst + r * row_bytes, cell.origin + r * cell.stride, row_bytes);
        }
    }

    // Puts every saved cell back, the picture then as it was before them.
    void restore(const PictureView& picture) const noexcept {
        for_each_saved(picture, [](const CellRect& cell, const std::uint8_t* saved, std::size_t row_bytes) {
            for (std::size_t r = 0; r < cell.rows; ++r) {
                std::memcpy(cell.origin + r * cell.stride, saved + r * row_bytes, row_bytes);
            }
        });
    }

    // Calls f(offset) for every saved cell whose bytes in the picture now
    // differ from its saved ones, in the order they were saved; `offset` is
    // the cell's first byte in the picture. A comparison of bytes, whatever
    // a pixel holds.
    template <typename F>
    void for_each_changed(const PictureView& picture, F&& f) const {
        for_each_saved(picture, [&](const CellRect& cell, const std::uint8_t* saved, std::size_t row_bytes) {
            for (std::size_t r = 0; r < cell.rows; ++r) {
                if (std::memcmp(cell.origin + r * cell.stride, saved + r * row_bytes, row_bytes) != 0) {
                    f(static_cast<std::size_t>(cell.origin - picture.data));
                    return;
                }
            }
        });
    }

    // Orders the saved bytes before anything another thread may do next.
    void finish() const noexcept {
#if ORVIK5_STREAM_STORES
        _mm_sfence();
#endif
    }

private:
    // Each saved cell is one word, its first pixel's offset in the picture
    // times 4 plus its kind (a picture's offsets are below 2^62): a whole
    // cell saved at a 64-byte boundary, or one of any other size (clipped at
    // the picture's edge, or stored unaligned after one), whose size is kept
    // beside, in the order of the cells.
    enum class Kind : std::uint8_t { whole_8, whole_16, sized };
    struct Size {
        std::size_t cols;
        std::size_t rows;
    };

    // Calls f(cell, saved, row_bytes) for every saved cell, in the order
    // saved: its place in the picture, and its saved rows of `row_bytes`
    // bytes, one after another.
    template <typename F>
    void for_each_saved(const PictureView& picture, F&& f) const {
#if ORVIK5_STREAM_STORES
        _mm_sfence();  // the cache-bypassing stores, ahead of the loads below
#endif
        std::size_t at = 0, sized = 0;
        for (const std::uint64_t record : cells_) {
            const auto kind = static_cast<Kind>(record & 3);
            std::size_t cols = kind == Kind::whole_16 ? 16 : 8, rows = cols;
            if (kind == Kind::sized) {
                cols = sized_[sized].cols;
                rows = sized_[sized++].rows;
            }
            const CellRect cell{picture.data + static_cast<std::size_t>(record >> 2), cols, rows, picture.stride()};
            const std::size_t row_bytes = cols * picture.pixel_size;
            f(cell, bytes_.get() + at, row_bytes);
            at += row_bytes * rows;
        }
    }

    // A whole cell, Rows rows of RowBytes, to 64-byte aligned storage.
    template <std::size_t RowBytes, std::size_t Rows>
    static void copy_cell(std::uint8_t* dst, const std::uint8_t* src, std::size_t stride) noexcept {
#if ORVIK5_STREAM_STORES
        static_assert(RowBytes % 16 == 0 || RowBytes == 24 || RowBytes == 8);
        for (std::size_t r = 0; r < Rows; ++r) {
            const std::uint8_t* from = src + r * stride;
            std::uint8_t* to = dst + r * RowBytes;
            if constexpr (RowBytes % 16 == 0) {  // rows 16-byte aligned, as the cell is 64
                for (std::size_t i = 0; i < RowBytes; i += 16) {
                    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
                }
            } else if constexpr (RowBytes == 8) {
                // Rows of 8 bytes two at a time.
                if (r % 2 != 0) continue;
                _mm_stream_si128(reinterpret_cast<__m128i*>(to),
                                 _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)),
                                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + stride))));
            } else {
                // Rows of 24 bytes two at a time: 48 bytes, 16-byte aligned.
                static_assert(RowBytes == 24 && Rows % 2 == 0);
                if (r % 2 != 0) continue;
                const std::uint8_t* next = from + stride;
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
                const __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + 16)),
                                                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(next)));
                const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(next + 8));
                _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), d);
            }
        }
#else
        for (std::size_t r = 0; r < Rows; ++r) std::memcpy(dst + r * RowBytes, src + r * stride, RowBytes);
#endif
    }

    // Storage that grows without writing what it will be given: 64-byte
    // aligned, at least double the size each time.
    void grow(std::size_t need) {
        const std::size_t capacity = std::max(need, 2 * capacity_) + 63;
        std::unique_ptr<std::uint8_t[], AlignedFree> bigger(
            static_cast<std::uint8_t*>(std::aligned_alloc(64, capacity / 64 * 64)));
        if (!bigger) throw std::bad_alloc();
        if (used_ > 0) std::memcpy(bigger.get(), bytes_.get(), used_);
        bytes_ = std::move(bigger);
        capacity_ = capacity / 64 * 64;
        cells_.reserve(capacity_ / 192);
    }

    struct AlignedFree {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };

    std::unique_ptr<std::uint8_t[], AlignedFree> bytes_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::uint64_t> cells_;
    std::vector<Size> sized_;
};

// Where a frame is painted: the picture, the record of the cells that the
// frame paints (reset by every frame to its grid) and, when `saved` is set,
// the cells' old pixels, which undo the frame's painting if it fails.
struct Target {
    PictureView picture;
    PaintedCells painted;
    SavedCells* saved = nullptr;
};

}  // namespace orvik5

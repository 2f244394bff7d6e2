// The no-camera picture; see placeholder.hpp.
#include "capture/placeholder.hpp"

#include <dlfcn.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/shared_library.hpp"

namespace camstream {
namespace {

// ---------------------------------------------------------------- the font

// Glyphs of 5x9 cells: rows 0-1 hold the ascenders, 2-6 the lower-case body (the baseline is
// under row 6), 7-8 the descenders. Each sheet draws its characters side by side, one space
// between them, '#' for ink.
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 9;
constexpr int kAdvance = kGlyphWidth + 1;

struct Sheet {
  std::string_view characters;
  std::array<std::string_view, kGlyphHeight> rows;
};

constexpr Sheet kSheets[] = {
    {"abcdefghijklm",
     {
         // a     b     c     d     e     f     g     h     i     j     k     l     m
         "..... #.... ..... ....# ..... ..##. ..... #.... ..#.. ...#. #.... .##.. .....",
         "..... #.... ..... ....# ..... .#..# ..... #.... ..... ..... #.... ..#.. .....",
         ".###. #.##. .###. .##.# .###. .#... .#### #.##. .##.. ..##. #..#. ..#.. ##.#.",
         "....# ##..# #.... #..## #...# ###.. #...# ##..# ..#.. ...#. #.#.. ..#.. #.#.#",
         ".#### #...# #.... #...# ##### .#... #...# #...# ..#.. ...#. ##... ..#.. #.#.#",
         "#...# #...# #...# #...# #.... .#... #...# #...# ..#.. ...#. #.#.. ..#.. #...#",
         ".#### ####. .###. .#### .###. .#... .#### #...# .###. ...#. #..#. .###. #...#",
         "..... ..... ..... ..... ..... ..... ....# ..... ..... #..#. ..... ..... .....",
         "..... ..... ..... ..... ..... ..... .###. ..... ..... .##.. ..... ..... .....",
     }},
    {"nopqrstuvwxyz",
     {
         // n     o     p     q     r     s     t     u     v     w     x     y     z
         "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
         "..... ..... ..... ..... ..... ..... .#... ..... ..... ..... ..... ..... .....",
         "#.##. .###. ####. .#### #.##. .#### ####. #...# #...# #...# #...# #...# #####",
         "##..# #...# #...# #...# ##..# #.... .#... #...# #...# #...# .#.#. #...# ...#.",
         "#...# #...# #...# #...# #.... .###. .#... #...# #...# #.#.# ..#.. #...# ..#..",
         "#...# #...# #...# #...# #.... ....# .#..# #..## .#.#. #.#.# .#.#. #...# .#...",
         "#...# .###. ####. .#### #.... ####. ..##. .##.# ..#.. .#.#. #...# .#### #####",
         "..... ..... #.... ....# ..... ..... ..... ..... ..... ..... ..... ....# .....",
         "..... ..... #.... ....# ..... ..... ..... ..... ..... ..... ..... .###. .....",
     }},
    {"0123456789.-:/ ",
     {
         // 0     1     2     3     4     5     6     7     8     9     .     -     :     /   space
         ".###. ..#.. .###. ##### ...#. ##### ..##. ##### .###. .###. ..... ..... ..... ....# .....",
         "#...# .##.. #...# ...#. ..##. #.... .#... ....# #...# #...# ..... ..... ..... ....# .....",
         "#..## ..#.. ....# ..#.. .#.#. ####. #.... ...#. #...# #...# ..... ..... .##.. ...#. .....",
         "#.#.# ..#.. ...#. ...#. #..#. ....# ####. ..#.. .###. .#### ..... ..... .##.. ..#.. .....",
         "##..# ..#.. ..#.. ....# ##### ....# #...# .#... #...# ....# ..... .###. ..... .#... .....",
         "#...# ..#.. .#... #...# ...#. #...# #...# .#... #...# ...#. .##.. ..... .##.. #.... .....",
         ".###. .###. ##### .###. ...#. .###. .###. .#... .###. .##.. .##.. ..... .##.. #.... .....",
         "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
         "..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... ..... .....",
     }},
};

// Every row of a sheet is as wide as its characters, of ink and blanks only.
constexpr bool wellFormed(const Sheet& sheet) {
  const std::size_t width = sheet.characters.size() * kAdvance - 1;
  for (std::string_view row : sheet.rows) {
    if (row.size() != width) return false;
    for (std::size_t x = 0; x < row.size(); ++x) {
      const bool gap = x % kAdvance == kGlyphWidth;
      if (gap ? row[x] != ' ' : row[x] != '.' && row[x] != '#') return false;
    }
  }
  return true;
}
static_assert(std::all_of(std::begin(kSheets), std::end(kSheets), wellFormed));

struct Glyph {
  const Sheet* sheet = nullptr;
  std::size_t column = 0;  // of its left edge in the sheet

  [[nodiscard]] bool ink(int row, int x) const {
    return sheet->rows[static_cast<std::size_t>(row)][column + static_cast<std::size_t>(x)] == '#';
  }
};

constexpr Glyph glyphOf(char character) {
  for (const Sheet& sheet : kSheets) {
    const std::size_t at = sheet.characters.find(character);
    if (at != std::string_view::npos) return {&sheet, at * kAdvance};
  }
  return {};
}

constexpr bool drawable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return glyphOf(c).sheet != nullptr; });
}

// ---------------------------------------------------------------- the picture

constexpr std::string_view kHeadline = "camera unavailable";
constexpr std::string_view kSubline = "waiting for the camera to come back";
static_assert(drawable(kHeadline) && drawable(kSubline));

// Full-range luma: a dark grey ground, the headline near white, the second line dimmer.
constexpr std::uint8_t kGround = 48;
constexpr std::uint8_t kHeadlineInk = 235;
constexpr std::uint8_t kSublineInk = 170;
constexpr std::uint8_t kNoChroma = 128;
constexpr int kQuality = 80;

constexpr int widthAt(std::string_view text, int scale) {
  return (static_cast<int>(text.size()) * kAdvance - 1) * scale;
}

// The glyph scales of the two lines, 0 for a line left out.
struct Layout {
  int headline = 0;
  int subline = 0;
  [[nodiscard]] int gap() const { return 4 * subline; }
  [[nodiscard]] int height() const {
    return kGlyphHeight * headline + (subline > 0 ? gap() + kGlyphHeight * subline : 0);
  }
};

// The headline spans up to 70% of the width (up to 90% where that is what it takes to show it
// at all), the second line half its scale, rounded up, within 90% of the width. Both stay off
// the top and bottom tenths; where they do not fit they shrink together, and then the second
// line goes.
Layout layOut(int width, int height) {
  int widest = width * 7 / 10 / widthAt(kHeadline, 1);
  if (widest == 0 && width * 9 / 10 >= widthAt(kHeadline, 1)) widest = 1;
  const int sublineWidest = width * 9 / 10 / widthAt(kSubline, 1);
  const int room = height - 2 * (height / 10);
  for (int scale = widest; scale >= 1; --scale) {
    const Layout both{scale, std::min((scale + 1) / 2, sublineWidest)};
    if (both.subline >= 1 && both.height() <= room) return both;
  }
  return Layout{std::min(widest, room / kGlyphHeight), 0};
}

// One plane of bytes, drawn on with clipping.
class Plane {
 public:
  Plane(int width, int height, std::uint8_t value)
      : width_(width), height_(height), bytes_(static_cast<std::size_t>(width) * height, value) {}

  void fill(int x0, int y0, int x1, int y1, std::uint8_t value) {
    x0 = std::clamp(x0, 0, width_);
    x1 = std::clamp(x1, 0, width_);
    y0 = std::clamp(y0, 0, height_);
    y1 = std::clamp(y1, 0, height_);
    if (x0 >= x1) return;
    for (int y = y0; y < y1; ++y)
      std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(y) * width_ + x0, x1 - x0, value);
  }

  // `text` with its left edge at `x`, the top of its cells at `y`.
  void text(int x, int y, int scale, std::string_view text, std::uint8_t value) {
    for (char character : text) {
      const Glyph glyph = glyphOf(character);
      for (int row = 0; row < kGlyphHeight && glyph.sheet != nullptr; ++row)
        for (int column = 0; column < kGlyphWidth; ++column)
          if (glyph.ink(row, column)) {
            const int left = x + column * scale;
            const int top = y + row * scale;
            fill(left, top, left + scale, top + scale, value);
          }
      x += kAdvance * scale;
    }
  }

  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] int width() const { return width_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

// ---------------------------------------------------------------- the encoder

// libjpeg-turbo's TurboJPEG, loaded for the one picture and unloaded after it: encoding touches
// most of the library, some 600 KiB that would otherwise stay resident for the life of the
// process, and a process that never needs the placeholder never maps it at all.
constexpr const char* kLibrary = "libturbojpeg.so.0";  // Debian's libturbojpeg0, the ABI of turbojpeg.h

struct Unload {
  void operator()(void* library) const { ::dlclose(library); }
};

struct TurboJpeg {
  std::unique_ptr<void, Unload> library;
  decltype(&::tjInitCompress) initCompress = nullptr;
  decltype(&::tjDestroy) destroy = nullptr;
  decltype(&::tjCompressFromYUVPlanes) compressFromYuvPlanes = nullptr;
  decltype(&::tjFree) free = nullptr;
  decltype(&::tjGetErrorStr2) errorText = nullptr;
  decltype(&::tjPlaneWidth) planeWidth = nullptr;
  decltype(&::tjPlaneHeight) planeHeight = nullptr;
};

Result<TurboJpeg> loadTurboJpeg() {
  using shared_library::find;
  Result<void*> opened = shared_library::open(kLibrary);
  if (!opened) return opened.error();
  TurboJpeg turbo;
  turbo.library.reset(opened.value());
  void* library = turbo.library.get();
  if (!find(library, "tjInitCompress", turbo.initCompress) || !find(library, "tjDestroy", turbo.destroy) ||
      !find(library, "tjCompressFromYUVPlanes", turbo.compressFromYuvPlanes) ||
      !find(library, "tjFree", turbo.free) || !find(library, "tjGetErrorStr2", turbo.errorText) ||
      !find(library, "tjPlaneWidth", turbo.planeWidth) || !find(library, "tjPlaneHeight", turbo.planeHeight))
    return shared_library::lacking(kLibrary);
  return turbo;
}

Result<std::vector<std::uint8_t>> encode(int width, int height) {
  Result<TurboJpeg> loaded = loadTurboJpeg();
  if (!loaded.ok()) return loaded.error();
  const TurboJpeg& turbo = loaded.value();  // outlives everything below that calls into it

  // The planes as TurboJPEG reads them for 4:2:0: luma padded to even sides, chroma half that.
  Plane luma(turbo.planeWidth(0, width, TJSAMP_420), turbo.planeHeight(0, height, TJSAMP_420), kGround);
  const Plane chroma(turbo.planeWidth(1, width, TJSAMP_420), turbo.planeHeight(1, height, TJSAMP_420),
                     kNoChroma);

  const Layout layout = layOut(width, height);
  if (layout.headline > 0) {
    int top = (height - layout.height()) / 2;
    luma.text((width - widthAt(kHeadline, layout.headline)) / 2, top, layout.headline, kHeadline,
              kHeadlineInk);
    top += kGlyphHeight * layout.headline + layout.gap();
    if (layout.subline > 0)
      luma.text((width - widthAt(kSubline, layout.subline)) / 2, top, layout.subline, kSubline, kSublineInk);
  }

  const std::unique_ptr<void, decltype(&::tjDestroy)> compressor(turbo.initCompress(), turbo.destroy);
  if (compressor == nullptr)
    return Error(std::string("cannot start the JPEG encoder: ") + turbo.errorText(nullptr));
  const unsigned char* planes[3] = {luma.data(), chroma.data(), chroma.data()};
  const int strides[3] = {luma.width(), chroma.width(), chroma.width()};
  unsigned char* jpeg = nullptr;  // TurboJPEG's own buffer, grown as the scan is written
  unsigned long size = 0;
  const int failed = turbo.compressFromYuvPlanes(compressor.get(), planes, width, strides, height, TJSAMP_420,
                                                 &jpeg, &size, kQuality, 0);
  const std::unique_ptr<unsigned char, decltype(&::tjFree)> owned(jpeg, turbo.free);
  if (failed != 0)
    return Error(std::string("cannot encode the placeholder: ") + turbo.errorText(compressor.get()));
  return std::vector<std::uint8_t>(jpeg, jpeg + size);
}

}  // namespace

Result<std::vector<std::uint8_t>> makePlaceholderJpeg(int width, int height) {
  if (width < 1 || height < 1 || width > kPlaceholderMaxSide || height > kPlaceholderMaxSide)
    return Error("cannot make a placeholder of " + std::to_string(width) + "x" + std::to_string(height) +
                 ": each side must be from 1 to " + std::to_string(kPlaceholderMaxSide));
  try {
    return encode(width, height);
  } catch (const std::bad_alloc&) {
    return Error::withErrno("cannot make a placeholder of " + std::to_string(width) + "x" +
                                std::to_string(height) + ": out of memory",
                            ENOMEM);
  }
}

}  // namespace camstream

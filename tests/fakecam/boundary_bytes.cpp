// CR LF "--" inside a JPEG's entropy-coded data without changing its picture.
//
// A JPEG codes whole MCUs (16x16 pixels at 4:2:0), so a 1080-line picture is
// coded as 68 MCU rows, 1088 lines: the luma blocks of the last 8 lines are
// coded like any other and every decoder drops them. The encoder makes them
// flat (the previous block's DC, no AC). The first such block gets AC
// coefficients instead whose Huffman codes and extra bits spell the bytes on
// a byte boundary. Its DC stays, so the DC prediction of every later block,
// and with it every pixel of the picture, stays as it was; the rest of the
// scan moves by the bits this adds and is byte-stuffed again.
#include "boundary_bytes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "fakecam_frame.hpp"

namespace fakecam {
namespace {

using camstream::Error;
using camstream::Result;

constexpr int kMaxCodeLength = 16;
constexpr int kLastCoefficient = 63;

uint32_t bigEndian16(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{bytes[at]} << 8 | bytes[at + 1];
}

// One table of a DHT segment, both ways: canonical decoding (ITU-T T.81
// F.2.2.3) and each symbol's code for encoding.
struct HuffmanTable {
  bool present = false;
  std::array<int32_t, kMaxCodeLength + 1> maxCode{};  // -1: no code of that length
  std::array<int32_t, kMaxCodeLength + 1> firstCode{};
  std::array<int32_t, kMaxCodeLength + 1> firstIndex{};
  std::vector<uint8_t> symbols;  // in code order: the shortest codes first
  std::array<uint32_t, 256> code{};
  std::array<int, 256> length{};  // 0: the symbol has no code
};

struct ScanComponent {
  uint8_t id = 0;
  int h = 1;
  int v = 1;
  int dcTable = 0;
  int acTable = 0;
  int blockColumns = 0;  // the blocks that hold picture
  int blockRows = 0;
};

struct Scan {
  int width = 0;
  int height = 0;
  std::vector<ScanComponent> components;  // in the frame header's order, which the scan must keep
  int mcuColumns = 0;
  int mcuRows = 0;
  std::array<HuffmanTable, 4> dc;
  std::array<HuffmanTable, 4> ac;
  size_t dataBegin = 0;  // the first byte after the SOS header
  size_t dataEnd = 0;    // the marker that ends the entropy-coded data
};

// ------------------------------------------------------------ headers

Result<bool> readHuffmanTables(std::span<const uint8_t> payload, Scan& scan) {
  while (!payload.empty()) {
    if (payload.size() < 17) return Error("a DHT segment is cut short");
    const int tableClass = payload[0] >> 4;
    const int id = payload[0] & 15;
    if (tableClass > 1 || id > 3) return Error("a DHT segment names table " + std::to_string(payload[0]));
    HuffmanTable& table = tableClass == 0 ? scan.dc[id] : scan.ac[id];
    table = HuffmanTable{};
    size_t count = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) count += payload[l];
    if (count > 256 || payload.size() < 17 + count) return Error("a DHT segment is cut short");
    table.symbols.assign(payload.begin() + 17, payload.begin() + 17 + static_cast<ptrdiff_t>(count));
    int32_t code = 0;
    int32_t index = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
      table.firstCode[l] = code;
      table.firstIndex[l] = index;
      for (int i = 0; i < payload[l]; ++i, ++code, ++index) {
        table.code[table.symbols[index]] = static_cast<uint32_t>(code);
        table.length[table.symbols[index]] = l;
      }
      if (code > (1 << l)) return Error("a Huffman table has more codes than its lengths allow");
      table.maxCode[l] = payload[l] != 0 ? code - 1 : -1;
      code <<= 1;
    }
    table.present = true;
    payload = payload.subspan(17 + count);
  }
  return true;
}

int ceilDivide(int value, int by) { return (value + by - 1) / by; }

Result<bool> readFrameHeader(std::span<const uint8_t> payload, Scan& scan) {
  if (payload.size() < 6 || payload[0] != 8) return Error("only 8-bit samples are handled");
  scan.height = static_cast<int>(bigEndian16(payload, 1));
  scan.width = static_cast<int>(bigEndian16(payload, 3));
  const size_t count = payload[5];
  if (scan.width == 0 || scan.height == 0 || count == 0 || payload.size() < 6 + 3 * count) {
    return Error("a broken frame header");
  }
  int hMax = 1;
  int vMax = 1;
  scan.components.clear();
  for (size_t i = 0; i < count; ++i) {
    ScanComponent component;
    component.id = payload[6 + 3 * i];
    component.h = payload[7 + 3 * i] >> 4;
    component.v = payload[7 + 3 * i] & 15;
    if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) {
      return Error("a broken sampling factor");
    }
    hMax = std::max(hMax, component.h);
    vMax = std::max(vMax, component.v);
    scan.components.push_back(component);
  }
  for (ScanComponent& component : scan.components) {
    component.blockColumns = ceilDivide(ceilDivide(scan.width * component.h, hMax), 8);
    component.blockRows = ceilDivide(ceilDivide(scan.height * component.v, vMax), 8);
  }
  scan.mcuColumns = ceilDivide(scan.width, 8 * hMax);
  scan.mcuRows = ceilDivide(scan.height, 8 * vMax);
  return true;
}

// An interleaved scan of every component in the frame header's order, the
// only kind that has padding blocks.
Result<bool> readScanHeader(std::span<const uint8_t> payload, Scan& scan) {
  const size_t count = payload.empty() ? 0 : payload[0];
  if (scan.components.empty()) return Error("the scan comes before the frame header");
  if (count != scan.components.size() || count < 2 || payload.size() < 4 + 2 * count) {
    return Error("only one scan of all components together is handled");
  }
  for (size_t i = 0; i < count; ++i) {
    ScanComponent& component = scan.components[i];
    if (payload[1 + 2 * i] != component.id) return Error("the scan codes the components in another order");
    component.dcTable = payload[2 + 2 * i] >> 4;
    component.acTable = payload[2 + 2 * i] & 15;
    if (component.dcTable > 3 || component.acTable > 3 || !scan.dc[component.dcTable].present ||
        !scan.ac[component.acTable].present) {
      return Error("the scan uses a Huffman table the JPEG does not define");
    }
  }
  return true;
}

// The end of the entropy-coded data: the first marker that is not a stuffed 0xFF.
Result<size_t> findDataEnd(std::span<const uint8_t> jpeg, size_t from) {
  for (size_t at = from; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] != 0xFF || jpeg[at + 1] == 0x00) continue;
    if (jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7) return Error("restart markers are not handled");
    return at;
  }
  return Error("the scan has no end marker");
}

Result<bool> readSegment(uint8_t marker, std::span<const uint8_t> payload, Scan& scan) {
  if (marker == 0xC4) return readHuffmanTables(payload, scan);
  if (marker == 0xC0) return readFrameHeader(payload, scan);
  if (marker == 0xDA) return readScanHeader(payload, scan);
  if (marker == 0xDD && (payload.size() < 2 || bigEndian16(payload, 0) != 0)) {
    return Error("restart markers are not handled");
  }
  if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC) {
    return Error("only baseline Huffman JPEG is handled");
  }
  return true;
}

Result<Scan> readScan(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return Error("not a JPEG: no SOI");
  Scan scan;
  for (size_t at = 2;;) {
    if (at + 4 > jpeg.size() || jpeg[at] != 0xFF) return Error("no marker at byte " + std::to_string(at));
    const uint8_t marker = jpeg[at + 1];
    const size_t length = bigEndian16(jpeg, at + 2);
    if (length < 2 || at + 2 + length > jpeg.size()) return Error("a segment runs past the end");
    auto read = readSegment(marker, jpeg.subspan(at + 4, length - 2), scan);
    if (!read) return read.error();
    at += 2 + length;
    if (marker != 0xDA) continue;
    auto end = findDataEnd(jpeg, at);
    if (!end) return end.error();
    scan.dataBegin = at;
    scan.dataEnd = end.value();
    return scan;
  }
}

bool hasPaddingBlock(const Scan& scan) {
  return std::any_of(scan.components.begin(), scan.components.end(), [&](const ScanComponent& component) {
    return component.blockRows < scan.mcuRows * component.v ||
           component.blockColumns < scan.mcuColumns * component.h;
  });
}

// ------------------------------------------------------------ bits

std::vector<uint8_t> unstuff(std::span<const uint8_t> data) {
  std::vector<uint8_t> bytes;
  bytes.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    bytes.push_back(data[i]);
    if (data[i] == 0xFF) ++i;  // the 0x00 after it
  }
  return bytes;
}

void appendStuffed(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) {
    out.push_back(byte);
    if (byte == 0xFF) out.push_back(0x00);
  }
}

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] size_t position() const { return position_; }
  void seek(size_t position) { position_ = position; }
  [[nodiscard]] bool overrun() const { return position_ > bytes_.size() * 8; }
  // The next `count` (at most 24) bits, first bit highest; past the end come
  // 1 bits, like the padding before a marker.
  [[nodiscard]] uint32_t peek(int count) const {
    if (count == 0) return 0;
    const size_t byte = position_ >> 3;
    uint32_t window = 0;
    for (size_t i = 0; i < 4; ++i)
      window = window << 8 | (byte + i < bytes_.size() ? bytes_[byte + i] : 0xFFU);
    return (window << (position_ & 7)) >> (32 - count);
  }
  void skip(int count) { position_ += static_cast<size_t>(count); }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

class BitWriter {
 public:
  void put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      pending_ = static_cast<uint8_t>(pending_ << 1 | ((bits >> i) & 1));
      if (++pendingBits_ == 8) flush();
    }
  }
  // The bits [from, to) of `in`; whole bytes at once while both sides are on a byte boundary.
  void copy(BitReader& in, size_t from, size_t to) {
    in.seek(from);
    while (to - in.position() >= 8 && pendingBits_ == 0 && in.position() % 8 == 0) {
      bytes_.push_back(static_cast<uint8_t>(in.peek(8)));
      in.skip(8);
    }
    while (in.position() < to) {
      const int count = static_cast<int>(std::min<size_t>(16, to - in.position()));
      put(in.peek(count), count);
      in.skip(count);
    }
  }
  // Ones up to the next byte boundary, as the end of a scan is padded.
  void padWithOnes() {
    while (pendingBits_ != 0) put(1, 1);
  }
  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void flush() {
    bytes_.push_back(pending_);
    pending_ = 0;
    pendingBits_ = 0;
  }
  std::vector<uint8_t> bytes_;
  uint8_t pending_ = 0;
  int pendingBits_ = 0;
};

std::optional<uint8_t> decodeSymbol(BitReader& in, const HuffmanTable& table) {
  const uint32_t bits = in.peek(kMaxCodeLength);
  for (int l = 1; l <= kMaxCodeLength; ++l) {
    const auto code = static_cast<int32_t>(bits >> (kMaxCodeLength - l));
    if (code <= table.maxCode[l]) {
      in.skip(l);
      return table.symbols[static_cast<size_t>(table.firstIndex[l] + code - table.firstCode[l])];
    }
  }
  return std::nullopt;
}

// Where one coded block lies in the scan, in bits.
struct BlockBits {
  size_t acBegin = 0;  // after its DC code and DC bits
  size_t end = 0;
};

// Reads over one block's codes; nullopt when they are not a valid block.
std::optional<BlockBits> skipBlock(BitReader& in, const HuffmanTable& dc, const HuffmanTable& ac) {
  auto dcSize = decodeSymbol(in, dc);
  if (!dcSize || *dcSize > 11) return std::nullopt;
  in.skip(*dcSize);
  BlockBits block{in.position(), 0};
  for (int k = 1; k <= kLastCoefficient;) {
    auto symbol = decodeSymbol(in, ac);
    if (!symbol) return std::nullopt;
    const int run = *symbol >> 4;
    const int size = *symbol & 15;
    if (size == 0 && run != 15) break;  // EOB
    k += run + 1;                       // the zeros before it and the coefficient; ZRL: sixteen zeros
    if (k > kLastCoefficient + 1) return std::nullopt;
    in.skip(size);
  }
  block.end = in.position();
  return block;
}

struct ScanWalk {
  BlockBits padding;         // the first padding block
  const HuffmanTable* ac{};  // its AC table
  size_t end = 0;            // the bit after the last block
};

// Reads over every block of the scan (T.81 A.2.3: MCU by MCU, in each the
// blocks of each component row by row) and notes the first padding block.
Result<ScanWalk> walkScan(const Scan& scan, BitReader& in, size_t dataBits) {
  ScanWalk walk;
  for (int mcu = 0; mcu < scan.mcuColumns * scan.mcuRows; ++mcu) {
    for (const ScanComponent& component : scan.components) {
      for (int y = 0; y < component.v; ++y) {
        for (int x = 0; x < component.h; ++x) {
          auto block = skipBlock(in, scan.dc[component.dcTable], scan.ac[component.acTable]);
          if (!block || in.overrun())
            return Error("the entropy-coded data breaks off in MCU " + std::to_string(mcu));
          const int row = mcu / scan.mcuColumns * component.v + y;
          const int column = mcu % scan.mcuColumns * component.h + x;
          if (walk.ac == nullptr && (row >= component.blockRows || column >= component.blockColumns)) {
            walk.padding = *block;
            walk.ac = &scan.ac[component.acTable];
          }
        }
      }
    }
  }
  if (in.position() > dataBits) return Error("the entropy-coded data ends inside the last MCU");
  walk.end = in.position();
  return walk;
}

// ------------------------------------------------------------ spelling

struct Bits {
  uint32_t value;
  int count;
};

// Finds AC codes with their extra bits that put kBoundaryBytes on the
// first byte boundary `lead` bits or more after where they start: a
// depth-first search over the table's symbols, each code having to agree
// with the bytes where it overlaps them, the extra bits taking them (any
// extra bits are a valid coefficient of their size).
class Speller {
 public:
  Speller(const HuffmanTable& ac, int lead) : ac_(ac), lead_(lead) {}

  bool spell() {
    codes_.clear();
    return search(0, 1);
  }
  [[nodiscard]] const std::vector<Bits>& codes() const { return codes_; }
  [[nodiscard]] bool filledTheBlock() const { return nextCoefficient_ > kLastCoefficient; }

 private:
  static constexpr int kBits = 8 * static_cast<int>(kBoundaryBytes.size());

  [[nodiscard]] int wanted(int at) const {
    if (at < lead_ || at >= lead_ + kBits) return -1;  // free
    return kBoundaryBytes[static_cast<size_t>(at - lead_) / 8] >> (7 - (at - lead_) % 8) & 1;
  }
  [[nodiscard]] bool agrees(Bits bits, int at) const {
    for (int i = 0; i < bits.count; ++i) {
      const int want = wanted(at + i);
      if (want >= 0 && static_cast<uint32_t>(want) != (bits.value >> (bits.count - 1 - i) & 1)) return false;
    }
    return true;
  }
  [[nodiscard]] Bits extraBits(int count, int at) const {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | static_cast<uint32_t>(std::max(0, wanted(at + i)));
    return {value, count};
  }
  bool search(int at, int coefficient) {
    if (at >= lead_ + kBits) {
      nextCoefficient_ = coefficient;
      return true;
    }
    if (failed_[static_cast<size_t>(at)][static_cast<size_t>(coefficient)]) return false;
    for (uint8_t symbol : ac_.symbols) {
      const int run = symbol >> 4;
      const int size = symbol & 15;
      const Bits code{ac_.code[symbol], ac_.length[symbol]};
      if (size == 0 || coefficient + run > kLastCoefficient || !agrees(code, at)) continue;
      codes_.push_back(code);
      codes_.push_back(extraBits(size, at + code.count));
      if (search(at + code.count + size, coefficient + run + 1)) return true;
      codes_.resize(codes_.size() - 2);
    }
    failed_[static_cast<size_t>(at)][static_cast<size_t>(coefficient)] = true;
    return false;
  }

  const HuffmanTable& ac_;
  int lead_;
  std::vector<Bits> codes_;
  int nextCoefficient_ = 1;
  // A position (bits after the start; below lead + kBits < 64) and
  // coefficient from which no spelling was found.
  std::array<std::array<bool, kLastCoefficient + 2>, 64> failed_{};
};

// The bits of a block's AC part, beginning at bit `start` of the scan, that
// carry kBoundaryBytes on a byte boundary, ending with EOB where needed.
std::optional<std::vector<Bits>> spellBoundaryBytes(const HuffmanTable& ac, size_t start) {
  const int toBoundary = static_cast<int>((8 - start % 8) % 8);
  for (int lead = toBoundary; lead <= toBoundary + 16; lead += 8) {
    Speller speller(ac, lead);
    if (!speller.spell()) continue;
    std::vector<Bits> codes = speller.codes();
    if (!speller.filledTheBlock()) {
      if (ac.length[0x00] == 0) return std::nullopt;
      codes.push_back({ac.code[0x00], ac.length[0x00]});  // EOB
    }
    return codes;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<uint8_t>> hideBoundaryBytes(std::span<const uint8_t> jpeg) {
  auto scan = readScan(jpeg);
  if (!scan) return scan.error();
  if (!hasPaddingBlock(*scan)) {
    return Error(
        "a " + std::to_string(scan->width) + "x" + std::to_string(scan->height) +
        " picture fills its last MCU row and column: no block outside the picture to hold the bytes");
  }
  const std::vector<uint8_t> data = unstuff(jpeg.subspan(scan->dataBegin, scan->dataEnd - scan->dataBegin));
  BitReader in(data);
  auto walk = walkScan(*scan, in, data.size() * 8);
  if (!walk) return walk.error();
  auto codes = spellBoundaryBytes(*walk->ac, walk->padding.acBegin);
  if (!codes) return Error("the JPEG's AC Huffman table cannot spell the bytes");

  BitWriter scanBits;
  scanBits.copy(in, 0, walk->padding.acBegin);
  for (const Bits& code : *codes) scanBits.put(code.value, code.count);
  scanBits.copy(in, walk->padding.end, walk->end);
  scanBits.padWithOnes();

  std::vector<uint8_t> out;
  out.reserve(jpeg.size() + scanBits.bytes().size() / 64 + 64);
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(scan->dataBegin));
  appendStuffed(out, scanBits.bytes());
  out.insert(out.end(), jpeg.begin() + static_cast<ptrdiff_t>(scan->dataEnd), jpeg.end());
  return out;
}

}  // namespace fakecam

/*
 * Measures gathered pieces and trims them in place after a partial write.
 */
#include "http/response_writer.hpp"

namespace camstream {

std::size_t sizeOf(std::span<const ConstBuffer> pieces) {
  std::size_t total = 0;
  for (const ConstBuffer& piece : pieces) total += piece.size();
  return total;
}

std::span<ConstBuffer> withoutSent(std::span<ConstBuffer> pieces, std::size_t sent) {
  std::size_t first = 0;
  // With pieces of 100 and 50 bytes and 120 sent, the first is dropped and the second loses 20,
  // leaving 30.
  for (; first < pieces.size() && sent >= pieces[first].size(); ++first) sent -= pieces[first].size();
  if (first < pieces.size()) pieces[first] += sent;
  return pieces.subspan(first);
}

}  // namespace camstream

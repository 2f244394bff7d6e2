// Error values with wrapping; see error.hpp.
#include "base/error.hpp"

#include <cstring>

namespace camstream {

Error Error::fromErrno(int errnum) {
  // strerrordesc_np is thread-safe and never formats "Unknown error N" into
  // a shared buffer; fall back to that wording for numbers it does not know.
  const char* description = strerrordesc_np(errnum);
  std::string text = description != nullptr ? description : "Unknown error " + std::to_string(errnum);
  return withErrno(std::move(text), errnum);
}

Error Error::withErrno(std::string text, int errnum) {
  Error error(std::move(text));
  error.errnum_ = errnum;
  return error;
}

Error Error::wrap(std::string_view layout) const {
  Error outer(substitute(layout, "%w", text_));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::flatten(std::string_view layout) const { return Error(substitute(layout, "%s", text_)); }

bool Error::is(int errnum) const {
  if (errnum == 0) return false;
  for (const Error* layer = this; layer != nullptr; layer = layer->cause()) {
    if (layer->errnum_ == errnum) return true;
  }
  return false;
}

std::string substitute(std::string_view layout, std::string_view placeholder, std::string_view value) {
  std::string out(layout);
  if (auto at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

}  // namespace camstream

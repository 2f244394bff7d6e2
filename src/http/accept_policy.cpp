#include "http/accept_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "status/service_counters.hpp"

namespace camstream::serving {

AcceptOutcome classifyAcceptError(int errnum) {
  switch (errnum) {
    // Out of descriptors or kernel memory: it passes once connections end.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::RetryAfterPause;
    // The client gave up before we took the connection, or a signal interrupted us. accept(2)
    // also hands on errors pending on the new connection (EPROTO, ENETDOWN, ...) and asks
    // callers to retry those like EAGAIN; EPERM comes from firewall rules.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
    case ETIMEDOUT:
      return AcceptOutcome::Retry;
    default:
      return AcceptOutcome::Fail;
  }
}

std::optional<Status> afterAcceptFailure(const ServerState& state, const ErrorCode& ec,
                                         std::optional<std::string>& shortage) {
  if (state.listenerFailure) return Status(*state.listenerFailure);
  if (state.stopping) return Status(Error("http: Server closed"));
  switch (classifyAcceptError(ec.value())) {
    case AcceptOutcome::Fail:
      return Status(errorFrom(ec).wrap("accept tcp " + state.address + ": %w"));
    case AcceptOutcome::RetryAfterPause:
      shortage = errorFrom(ec).text();
      break;
    case AcceptOutcome::Retry:
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> ShortagePacer::wait(std::string_view reason) {
  if (!waiting_) logQuietly("http: accept error: ", reason, "; retrying");
  waiting_ = true;
  timer_.expires_after(delay_);
  ErrorCode ec;
  co_await timer_.async_wait(withError(ec));
  delay_ = std::min(delay_ * 2, kLongest);
}

bool makeRoom(ServerState& state) {
  if (state.openConnections - state.dropping < state.maxConnections) return true;
  state.connectionCap.tell([&state] {
    return "http: connection limit of " + std::to_string(state.maxConnections) +
           " reached: closing idle or new connections";
  });
  if (state.idle.empty()) {
    status::counters.refused(status::Refusal::AtLimit);
    return false;
  }
  status::counters.refused(status::Refusal::Displaced);
  ConnectionWatch& oldest = *state.idle.front();
  state.idle.pop_front();
  oldest.idleEntry.reset();
  oldest.dropped = true;
  ++state.dropping;
  // Its descriptor goes now; its wait ends with the close and frees the rest on the loop.
  ErrorCode ec;
  oldest.socket->close(ec);
  return true;
}

}  // namespace camstream::serving

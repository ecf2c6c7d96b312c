/*
 * Builds transports and clients in layers: the pooled transport holds the full set of settings,
 * the non-pooled one is derived from it, and each client just wraps a new transport.
 */
#include "httpclient/transport_defaults.h"

#include <sched.h>
#include <unistd.h>

namespace httpclient {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it can be smaller than the online count, as when a
  // process is pinned to 2 of 8 processors.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::shared_ptr<Transport> DefaultPooledTransport() {
  auto t = std::make_shared<Transport>();
  t->proxy = ProxyFromEnvironment();
  t->dial_timeout = std::chrono::seconds(30);
  t->dial_keep_alive = std::chrono::seconds(30);
  t->dual_stack = true;
  t->max_idle_conns = 100;
  t->idle_conn_timeout = std::chrono::seconds(90);
  t->tls_handshake_timeout = std::chrono::seconds(10);
  t->expect_continue_timeout = std::chrono::seconds(1);
  t->max_idle_conns_per_host = UsableProcessors() + 1;
  return t;
}

std::shared_ptr<Transport> DefaultTransport() {
  auto t = DefaultPooledTransport();
  // Changes to the pooled settings also reach this transport, except for the two fields
  // overwritten here.
  t->disable_keep_alives = true;
  t->max_idle_conns_per_host = -1;
  return t;
}

std::shared_ptr<HTTPClient> DefaultPooledClient() {
  auto c = std::make_shared<HTTPClient>();
  c->transport = DefaultPooledTransport();
  return c;
}

std::shared_ptr<HTTPClient> DefaultClient() {
  auto c = std::make_shared<HTTPClient>();
  c->transport = DefaultTransport();
  return c;
}

}  // namespace httpclient

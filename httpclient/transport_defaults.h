// New transports and clients with fixed, explicit settings. Every call makes new objects;
// nothing is shared between the transports made here (never the process-wide default).
//
// Settings of both transports: proxy from the environment (read when the transport is made),
// 30 s connect timeout, 30 s TCP keep-alive period, dual-stack dialling, at most 100 idle
// connections, 90 s idle timeout, 10 s TLS handshake timeout, 1 s expect-continue timeout.
// The pooled transport keeps connections alive, at most (usable processors + 1) idle per host,
// the processors counted when it is made; the non-pooled one opens a connection per request.
#pragma once

#include <memory>

#include "httpclient/http.h"

namespace httpclient {

std::shared_ptr<Transport> DefaultPooledTransport();
std::shared_ptr<Transport> DefaultTransport();
// A client over a new transport of the kind above, with no other settings.
std::shared_ptr<HTTPClient> DefaultPooledClient();
std::shared_ptr<HTTPClient> DefaultClient();

// The number of processors this process may run on now (at least 1).
int UsableProcessors();

}  // namespace httpclient

/*
 * Turns a connection and an optional config into a running session. Both public entry points go
 * through one builder, differing only in the client flag: it fills in defaults, checks the config,
 * picks the log function, then constructs and starts the session. The checks come first because
 * the logger choice relies on exactly one log destination being set.
 */
#include "muxer/mux.h"

#include "logging/global.h"
#include "muxer/session.h"

namespace muxer {
namespace {

// Standard error through the process-wide plain logger: each write is one message.
class PlainLogSink : public iox::Writer {
 public:
  fault::Error Write(std::string_view bytes) override {
    logging::PlainLog(bytes);
    return {};
  }
};

LogFunc MakeLogger(const Config& config) {
  if (config.Logger) return config.Logger;
  // Compares pointers, not behaviour: this matches only the shared default sink, whose lines skip
  // the LineLogger built below.
  if (config.LogOutput == DefaultLogOutput()) {
    return [](std::string_view line) { logging::PlainLog(line); };
  }
  auto logger = std::make_shared<logging::LineLogger>(
      config.LogOutput, "", logging::LineLogger::kDate | logging::LineLogger::kTime);
  // Capturing the shared_ptr keeps the LineLogger alive as long as any copy of the returned
  // function.
  return [logger](std::string_view line) { logger->Print(line); };
}

}  // namespace

std::shared_ptr<iox::Writer> DefaultLogOutput() {
  // Created once, on first call; MakeLogger's comparison depends on every call returning this same
  // object.
  static const std::shared_ptr<iox::Writer> kSink = std::make_shared<PlainLogSink>();
  return kSink;
}

Config DefaultConfig() {
  Config config;
  config.LogOutput = DefaultLogOutput();
  return config;
}

fault::Error VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return fault::New("backlog must be positive");
  if (config.KeepAliveInterval <= std::chrono::nanoseconds::zero()) {
    return fault::New("keep-alive interval must be positive");
  }
  if (config.max_streams <= 0) return fault::New("the stream limit must be positive");
  // The bound is inclusive: 262144 passes, 262143 fails.
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return fault::Errorf("MaxStreamWindowSize must be larger than %d", kInitialStreamWindow);
  }
  // DefaultConfig already sets LogOutput, so a caller adding a Logger to it must also clear
  // LogOutput.
  if (config.LogOutput && config.Logger) {
    return fault::New("both Logger and LogOutput may not be set, select one");
  }
  if (!config.LogOutput && !config.Logger) {
    return fault::New("one of Logger or LogOutput must be set, select one");
  }
  return {};
}

fault::Result<std::shared_ptr<Session>> NewSession(std::shared_ptr<Conn> conn,
                                                   std::optional<Config> config, bool client) {
  Config cfg = config ? std::move(*config) : DefaultConfig();
  if (fault::Error err = VerifyConfig(cfg)) return err;
  // Must run before cfg is moved into the session below.
  LogFunc logger = MakeLogger(cfg);
  std::shared_ptr<Session> session(
      new Session(std::move(conn), std::move(cfg), std::move(logger), client));
  session->start();
  return session;
}

fault::Result<std::shared_ptr<Session>> Server(std::shared_ptr<Conn> conn,
                                               std::optional<Config> config) {
  return NewSession(std::move(conn), std::move(config), false);
}

fault::Result<std::shared_ptr<Session>> Client(std::shared_ptr<Conn> conn,
                                               std::optional<Config> config) {
  return NewSession(std::move(conn), std::move(config), true);
}

}  // namespace muxer

// Copying the plugin's output streams: on the plugin side from the output pipes to the output
// streams, on the host side from the output streams to the host's writers.
//
// `CopyStream` copies from `read` to `write` until the source ends; an error other than end of
// input (on either side) is logged through the plain line logger as
// "[ERR] plugin: stream copy '<label>' error: <text>".
//
// `PipeReader` reads a descriptor it does not own and can be stopped from another thread: after
// `Stop` (or once it was called) `Read` returns end of input, so a copy ends without a log line.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "muxer/conn.h"
#include "pluginframework/listener.h"

namespace plugin {

using ReadFunc = std::function<muxer::IoResult(std::span<char>)>;
using WriteFunc = std::function<fault::Error(std::string_view)>;

void CopyStream(const std::string& label, const ReadFunc& read, const WriteFunc& write);

class PipeReader {
 public:
  explicit PipeReader(int fd);
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  muxer::IoResult Read(std::span<char> buf);
  void Stop();

 private:
  const int fd_;
  UniqueFd stop_;  // eventfd
};

}  // namespace plugin

// Byte streams used as request and response bodies.
//
// A `Reader` yields bytes until it reports the end (a read of 0 bytes). Streams that know how
// many bytes are left also implement `LenReader`; streams that can be repositioned implement
// `Seeker`. `Close` releases what a stream holds; the default does nothing, so every stream can
// be closed. Streams are not thread-safe: one thread reads a stream at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helper/fault/error.h"

namespace httpclient {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf` and returns how many were read; 0 means the end of the
  // stream (a stream never returns 0 for n > 0 before its end).
  virtual fault::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the stream. Calling it again does nothing.
  virtual fault::Error Close() { return {}; }
};

// A stream that knows how many unread bytes it holds.
class LenReader {
 public:
  virtual ~LenReader() = default;
  virtual int64_t Len() const = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// A stream that can be repositioned.
class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves to `offset` relative to `whence`; returns the new offset from the start.
  virtual fault::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
};

// An in-memory reader over its own copy of some bytes. Seekable and length-aware.
class BytesReader : public Reader, public LenReader, public Seeker {
 public:
  explicit BytesReader(std::string bytes) : data_(std::move(bytes)) {}
  fault::Result<size_t> Read(char* buf, size_t n) override;
  int64_t Len() const override { return static_cast<int64_t>(data_.size() - pos_); }
  fault::Result<int64_t> Seek(int64_t offset, Whence whence) override;
  // The bytes not yet read.
  std::string_view Remaining() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A growable buffer: writes append, reads consume from the front.
class ByteBuffer : public Reader, public LenReader {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string initial) : data_(std::move(initial)) {}
  void Write(std::string_view bytes) { data_.append(bytes); }
  fault::Result<size_t> Read(char* buf, size_t n) override;
  int64_t Len() const override { return static_cast<int64_t>(data_.size() - pos_); }
  // The unread bytes (not consumed).
  std::string_view Bytes() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Forwards reads to another stream; `Close` does nothing (the inner stream stays open).
class NopCloser : public Reader {
 public:
  explicit NopCloser(std::shared_ptr<Reader> inner) : inner_(std::move(inner)) {}
  fault::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  const std::shared_ptr<Reader>& inner() const { return inner_; }

 private:
  std::shared_ptr<Reader> inner_;
};

// Reads `reader` to its end. A read error is returned (the bytes read so far are dropped).
fault::Result<std::string> ReadAll(Reader& reader);

// Reads at most `limit` bytes and discards them; returns how many were read.
fault::Result<int64_t> Discard(Reader& reader, int64_t limit);

}  // namespace httpclient

// The stand-in's database file: one JSON document shared by every process that loads the
// stand-in (or runs the oracle-standin tool).
//
// `StateFile::Open` takes a lock on the file (exclusive for changes, shared for reading) and
// loads it; `Save` replaces the file atomically (a sibling temporary file renamed over it), so
// a reader that takes no lock never sees a half-written document. The lock is released when
// the object is destroyed. Not thread-safe per object; separate objects may be used from
// several threads and processes at once (each holds its own open file).
//
// A process keeps the last document it read or wrote with its text, and takes a copy of it
// instead of parsing when the file still holds exactly that text.
//
// The side log: when the document names a `log_file`, `Save` moves the statements that were
// added to `log` since the file was opened into that file, one JSON object a line, and
// `AppendToLog` adds a line there at once; the document itself then stops growing with the
// statements it receives. A relative name is taken from the state file's directory.
#pragma once

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace standin {

class StateFile {
 public:
  // Locks and loads `path`. A missing file loads as an empty object (and `exists()` is false;
  // saving it creates the file only when `create` was true). Returns null with `*err` set
  // when the file cannot be opened, locked or parsed.
  static std::unique_ptr<StateFile> Open(const std::string& path, bool exclusive, bool create,
                                         std::string* err);
  // The value of the top-level `key` of `path`, read without taking the lock (a save replaces
  // the file whole, so what is read is a document that was saved); null when absent, or when
  // the file cannot be read or is no JSON object (a writer that does not rename, such as a test
  // rewriting the file in place, may be caught halfway).
  static nlohmann::json PeekKey(const std::string& path, const char* key);
  // The same for several keys in one read: an object holding those of `keys` that are present,
  // or null when the file cannot be read or is no JSON object.
  static nlohmann::json PeekKeys(const std::string& path, std::initializer_list<const char*> keys);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  nlohmann::json& data() { return data_; }
  bool exists() const { return fd_ >= 0; }
  // Writes the document back (atomic replacement); the lock stays held until destruction.
  bool Save(std::string* err);
  // Appends `line` to the side log, when the document names one; otherwise does nothing.
  void AppendToLog(const nlohmann::json& line);

 private:
  StateFile() = default;
  std::string path_;
  int fd_ = -1;
  bool exclusive_ = false;
  bool create_ = false;
  nlohmann::json data_;
  size_t log_at_open_ = 0;  // entries of `log` when the file was loaded
};

// Fills in the keys every state document has (users, sessions, log, faults, latency_ms,
// connect), leaving present ones alone.
void Normalize(nlohmann::json& doc);

}  // namespace standin

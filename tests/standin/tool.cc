// oracle-standin: seeds and inspects the Oracle stand-in's state file (see README.md).
//
//   oracle-standin init FILE --root USER PASSWORD [--connect ID]... [--external USER]
//                       [--cdb NAME [--pdb NAME]...]
//   oracle-standin show FILE [KEY]
//   oracle-standin add-user FILE [--container PDB] NAME PASSWORD [PRIVILEGE]...
//   oracle-standin set FILE KEY JSON
//   oracle-standin run-due FILE [--at TIME]
//
// Every command takes the file's lock like the library does, so it may run while processes
// use the stand-in.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/standin/engine.h"
#include "tests/standin/plsql.h"
#include "tests/standin/scheduler.h"
#include "tests/standin/state.h"

namespace {

using nlohmann::json;

// Exit status 2 marks a command line that does not fit; Fail's 1 marks a command that was
// understood but could not be carried out.
int Usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  oracle-standin init FILE --root USER PASSWORD [--connect ID]... "
               "[--external USER] [--cdb NAME [--pdb NAME]...]\n"
               "  oracle-standin show FILE [KEY]\n"
               "  oracle-standin add-user FILE [--container PDB] NAME PASSWORD [PRIVILEGE]...\n"
               "  oracle-standin set FILE KEY JSON\n"
               "  oracle-standin run-due FILE [--at TIME]\n");
  return 2;
}

int Fail(const std::string& msg) {
  std::fprintf(stderr, "oracle-standin: %s\n", msg.c_str());
  return 1;
}

int Init(const std::string& path, const std::vector<std::string>& args) {
  std::string root, password, external, cdb;
  json connect = json::array();
  std::vector<std::string> pdbs;
  // Each option takes its operands by moving `i` past them. One with too few operands left falls
  // through to Usage, as a final "--root SCOTT" does. A repeated --root, --cdb or --external
  // replaces the earlier value; --connect and --pdb add up.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--root" && i + 2 < args.size()) {
      root = standin::LoginName(args[i + 1]);
      password = args[i + 2];
      i += 2;
    } else if (args[i] == "--connect" && i + 1 < args.size()) {
      connect.push_back(args[++i]);
    } else if (args[i] == "--cdb" && i + 1 < args.size()) {
      cdb = args[++i];
    } else if (args[i] == "--pdb" && i + 1 < args.size()) {
      pdbs.push_back(args[++i]);
    } else if (args[i] == "--external" && i + 1 < args.size()) {
      external = standin::LoginName(args[++i]);
    } else {
      return Usage();
    }
  }
  // PDBs without a container database have nowhere to go in the document, so they are refused
  // here, before the file is opened.
  if (root.empty() || password.empty() || (cdb.empty() && !pdbs.empty())) return Usage();
  std::string err;
  auto sf = standin::StateFile::Open(path, true, true, &err);
  if (!sf) return Fail(err);
  json doc = json::object();
  standin::Normalize(doc);
  doc["users"][root] = {{"password", password}, {"privileges", {"DBA", "CREATE SESSION"}}};
  doc["connect"] = connect;
  if (!cdb.empty()) {
    // A container database: the root user is a common user; PDBs are numbered from 3.
    json p = json::object();
    // The number follows the position on the command line: the first PDB gets 3, the second 4.
    // Naming one twice keeps a single entry with the later number, so `--pdb A --pdb A` leaves A
    // with 4.
    for (size_t i = 0; i < pdbs.size(); ++i)
      p[standin::LoginName(pdbs[i])] = {{"con_id", static_cast<int>(3 + i)},
                                        {"users", json::object()}};
    doc["cdb"] = {{"name", standin::LoginName(cdb)}, {"pdbs", p}};
  }
  if (!external.empty()) {
    // An existing entry is kept: when the external user is also the root user, it must not lose
    // its password and DBA privilege to this one with a null password.
    if (!doc["users"].contains(external))
      doc["users"][external] = {{"password", nullptr}, {"privileges", {"CREATE SESSION"}}};
    doc["external_user"] = external;
  }
  // The new document replaces whatever data() held instead of being merged into it, so users and
  // keys from before do not survive an init.
  sf->data() = doc;
  if (!sf->Save(&err)) return Fail(err);
  return 0;
}

int Show(const std::string& path, const std::vector<std::string>& args) {
  std::string err;
  auto sf = standin::StateFile::Open(path, false, false, &err);
  if (!sf) return Fail(err);
  if (!sf->exists()) return Fail("no state file " + path);
  const json& doc = sf->data();
  if (args.empty()) {
    // With the `replace` handler, bytes that are not valid UTF-8 print as U+FFFD; the default
    // handler would throw and nothing would be shown.
    std::printf("%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    return 0;
  }
  if (args.size() != 1) return Usage();
  // `doc` is const, and operator[] on a const json must not be given a missing key, so this test
  // has to come first. KEY is a top-level key, not a path.
  if (!doc.contains(args[0])) return Fail("no key " + args[0]);
  std::printf("%s\n", doc[args[0]].dump(2, ' ', false, json::error_handler_t::replace).c_str());
  return 0;
}

// `args` is a copy because the --container pair is erased from it; after that NAME is at 0,
// PASSWORD at 1 and the privileges start at 2, with or without the option.
int AddUser(const std::string& path, std::vector<std::string> args) {
  std::string container;
  if (!args.empty() && args[0] == "--container") {
    if (args.size() < 2) return Usage();
    container = standin::LoginName(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return Usage();
  std::string err;
  auto sf = standin::StateFile::Open(path, true, false, &err);
  if (!sf) return Fail(err);
  if (!sf->exists()) return Fail("no state file " + path + " (run init first)");
  // Starting from an explicit array makes a user without privileges get [] and not null.
  json privs = json::array();
  for (size_t i = 2; i < args.size(); ++i) privs.push_back(args[i]);
  json* users = &sf->data()["users"];
  if (!container.empty()) {
    // operator[] adds missing keys as null in the document in memory, so a file without a
    // container database arrives at the is_object() test below and fails there, before Save.
    json& pdbs = sf->data()["cdb"]["pdbs"];
    if (!pdbs.is_object() || !pdbs.contains(container) || !pdbs[container].is_object())
      return Fail("no pluggable database " + container);
    users = &pdbs[container]["users"];
  }
  (*users)[standin::LoginName(args[0])] = {{"password", args[1]}, {"privileges", privs}};
  // A user of the same name has been replaced as a whole: privileges that were not given again are
  // gone.
  if (!sf->Save(&err)) return Fail(err);
  return 0;
}

int Set(const std::string& path, const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage();
  // Parsing without exceptions gives a discarded value on bad input. Text needs its JSON quotes:
  // 19.3 is stored as a number, which ServerRelease passes over for its default, while "19.3" in
  // quotes is taken as a release.
  json v = json::parse(args[1], nullptr, false);
  if (v.is_discarded()) return Fail("not JSON: " + args[1]);
  std::string err;
  auto sf = standin::StateFile::Open(path, true, false, &err);
  if (!sf) return Fail(err);
  if (!sf->exists()) return Fail("no state file " + path + " (run init first)");
  // The value replaces the whole top-level key, and its shape is not checked against what readers
  // of that key expect.
  sf->data()[args[0]] = v;
  if (!sf->Save(&err)) return Fail(err);
  return 0;
}

// Runs the scheduler jobs due at TIME (default the database's clock) and prints each.
int RunDue(const std::string& path, const std::vector<std::string>& args) {
  std::string err;
  auto sf = standin::StateFile::Open(path, true, false, &err);
  if (!sf) return Fail(err);
  if (!sf->exists()) return Fail("no state file " + path + " (run init first)");
  json& doc = sf->data();
  standin::Normalize(doc);
  std::int64_t at = standin::DatabaseNowMs(doc);
  if (args.size() == 2 && args[0] == "--at") {
    standin::DateTime t;
    if (!standin::ParseDateTime(args[1], &t)) return Fail("not a point in time: " + args[1]);
    at = standin::EpochMs(t);
  } else if (!args.empty()) {
    return Usage();
  }
  std::string why;
  const std::vector<standin::JobRun> runs = standin::RunDueJobs(doc, at, &why);
  // A reason for running nothing is an answer, not a failure: it goes to stdout with status 0, and
  // the return comes before Save.
  if (!why.empty()) {
    std::printf("no job runs: %s\n", why.c_str());
    return 0;
  }
  // A failed job is only reported and does not change the exit status. Its error is cut at the
  // first newline; without one, find() gives npos and substr keeps the whole text.
  for (const standin::JobRun& r : runs) {
    if (r.error.empty())
      std::printf("%s succeeded\n", r.job.c_str());
    else
      std::printf("%s failed: %s\n", r.job.c_str(), r.error.substr(0, r.error.find('\n')).c_str());
  }
  if (!sf->Save(&err)) return Fail(err);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  std::string path = argv[2];
  // With only a command and a file, argc is 3 and both pointers are equal, which gives an empty
  // list.
  std::vector<std::string> args(argv + 3, argv + argc);
  // The json library throws when a value has another type than the code asks for, for example
  // after `set` stored an odd shape; that ends here as a message and status 1.
  try {
    if (cmd == "init") return Init(path, args);
    if (cmd == "show") return Show(path, args);
    if (cmd == "add-user") return AddUser(path, args);
    if (cmd == "set") return Set(path, args);
    if (cmd == "run-due") return RunDue(path, args);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return Usage();
}

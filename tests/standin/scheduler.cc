/*
 * Carries out the DBMS_SCHEDULER procedures on the job array in the document, lists the jobs in
 * two views and runs those that are due. SchedulerCall binds the arguments by name, commits the
 * caller's work, performs the procedure, commits again and adds the package's stack lines to an
 * error. A job is created as SCHEDULED or DISABLED and a background run ends it as SUCCEEDED or
 * FAILED, or removes it. RunDueJobs and RUN_JOB outside the current session both go through
 * RunJob, which acts as the owner. Jobs sit in an array, so a pointer from FindJob is good only
 * until a job is added or erased, and code that runs a block looks the job up again.
 */
#include "tests/standin/scheduler.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>

#include "tests/standin/audit.h"
#include "tests/standin/containers.h"
#include "tests/standin/privileges.h"

namespace standin {

using nlohmann::json;

// Turns a date and time into milliseconds since 1970 in UTC with integer arithmetic alone. The
// year is counted from March, which puts the leap day at its end. For 1970-01-01 y is 1969, era 4,
// yoe 369, mp 10, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives day 0.
std::int64_t EpochMs(const DateTime& t) {
  // Days from 1970-01-01 of a proleptic Gregorian date.
  const int y = t.year - (t.month <= 2 ? 1 : 0);
  // Integer division rounds towards zero, so negative years are shifted first to round down. Year
  // -1 gives era -1 and yoe 399, which keeps yoe between 0 and 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // March becomes 0 and February 11.
  const int mp = (t.month + 9) % 12;
  // Month lengths from March on repeat every five months with 153 days, which this formula spreads
  // correctly. The first of April has mp 1, and 155 / 5 gives day 31, just after the 31 days of
  // March.
  const int doy = (153 * mp + 2) / 5 + t.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Widened before the multiplication so that the product and the seconds derived from it are
  // computed in 64 bits.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t secs =
      days * 86400 + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second;
  // Subtracts the offset to reach UTC: 12:00 with zone_minutes 120 becomes 10:00. A value without
  // a zone is taken as UTC already.
  if (t.has_zone) secs -= static_cast<std::int64_t>(t.zone_minutes) * 60;
  return secs * 1000 + t.nanos / 1000000;
}

namespace {

// The procedures, with their parameters in order (for positional notation).
const std::map<std::string, std::vector<std::string>>& Procedures() {
  // The order of the names is what positional arguments rely on. The keys also decide which
  // procedures exist at all, and Raised needs a line pair for each, so a new procedure needs an
  // entry in both maps.
  static const std::map<std::string, std::vector<std::string>> kM = {
      {"CREATE_JOB",
       {"JOB_NAME", "JOB_TYPE", "JOB_ACTION", "NUMBER_OF_ARGUMENTS", "START_DATE",
        "REPEAT_INTERVAL", "END_DATE", "JOB_CLASS", "ENABLED", "AUTO_DROP", "COMMENTS"}},
      {"SET_ATTRIBUTE", {"NAME", "ATTRIBUTE", "VALUE"}},
      {"DROP_JOB", {"JOB_NAME", "FORCE", "DEFER", "COMMIT_SEMANTICS"}},
      {"ENABLE", {"NAME", "COMMIT_SEMANTICS"}},
      {"DISABLE", {"NAME", "FORCE", "COMMIT_SEMANTICS"}},
      {"RUN_JOB", {"JOB_NAME", "USE_CURRENT_SESSION"}},
  };
  return kM;
}

// Where each procedure raises, as the package stacks it (line numbers of the stand-in's own).
OraError Raised(const std::string& proc, const OraError& e) {
  static const std::map<std::string, std::pair<int, int>> kLines = {
      {"CREATE_JOB", {135, 288}}, {"SET_ATTRIBUTE", {3018, 2950}}, {"DROP_JOB", {227, 907}},
      {"ENABLE", {3717, 2996}},   {"DISABLE", {3756, 3018}},       {"RUN_JOB", {242, 566}},
  };
  // `at` throws for an unknown name, so only names from Procedures may be passed in.
  const auto [isched, sched] = kLines.at(proc);
  // The last field marks the text as complete. SchedulerCall tests it and returns such errors
  // unchanged, so the stack lines are not added twice.
  return OraError{e.code,
                  e.Formatted() + "\nORA-06512: at \"SYS.DBMS_ISCHED\", line " +
                      std::to_string(isched) + "\nORA-06512: at \"SYS.DBMS_SCHEDULER\", line " +
                      std::to_string(sched),
                  true};
}

OraError WrongArguments(const std::string& proc) {
  return OraError{6550,
                  "ORA-06550: line 1, column 7:\nPLS-00306: wrong number or types of arguments "
                  "in call to '" +
                      proc + "'",
                  true};
}

OraError NotModelled(const std::string& what) {
  return OraError{6550, "ORA-06550: not modelled by the stand-in: " + what, true};
}

std::string Text(const Value& v) {
  if (v.kind == Value::kInt) return std::to_string(v.i);
  return v.s;
}

// The arguments by parameter name; false when one is unknown, given twice or the wrong kind.
bool Bind(const std::string& proc, const std::vector<CallArg>& args,
          std::map<std::string, const CallArg*>* out) {
  // The procedure must exist, because `at` throws otherwise. The output map holds pointers into
  // `args`, so the arguments have to outlive it.
  const std::vector<std::string>& params = Procedures().at(proc);
  bool named = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i].name;
    if (name.empty()) {
      if (named || i >= params.size()) return false;  // positional after named
      name = params[i];
    } else {
      named = true;
      if (std::find(params.begin(), params.end(), name) == params.end()) return false;
    }
    // Catches a parameter given twice, also once by position and once by name: a first positional
    // argument of DROP_JOB already fills JOB_NAME, so JOB_NAME => ... after it fails.
    if (!out->emplace(name, &args[i]).second) return false;
  }
  return true;
}

// A job's [schema.]name as the SQL naming rules read it: each part upper-cased unless quoted.
struct JobName {
  // Both parts are held in their final form, without quotes, and compare directly with the stored
  // job fields.
  std::string owner, name;
  std::string Full() const { return owner + "." + name; }
};

// Reads one part per pass of the loop, with an optional second part after a dot. The text hr."My
// Job" gives owner HR and name My Job; a single part belongs to the session's user.
OraError ParseJobName(const json& doc, const Session& s, const std::string& text, JobName* out) {
  std::vector<std::string> parts;
  size_t i = 0;
  OraError invalid = Ora(27452, "\"" + text + "\" is an invalid name for a database object.");
  while (true) {
    std::string part;
    // Between quotes the text is taken as it stands, with its case, blanks and dots. A missing
    // closing quote or an empty pair makes the name invalid.
    if (i < text.size() && text[i] == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string::npos || end == i + 1) return invalid;
      part = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t j = i;
      // Stops at a blank as well as at a dot. A blank is neither the end nor a dot, so the test
      // after the part rejects it; callers have to trim names first.
      while (j < text.size() && text[j] != '.' &&
             !std::isspace(static_cast<unsigned char>(text[j])))
        ++j;
      part = text.substr(i, j - i);
      if (part.empty() || !std::isalpha(static_cast<unsigned char>(part[0]))) return invalid;
      for (char& c : part) {
        // The character functions need a value in the range of unsigned char; a negative char
        // would be undefined behaviour. Bytes from 0x80 up are let through after the first
        // character, so multi-byte letters are accepted there.
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '$' && c != '#' && u < 0x80) return invalid;
        c = static_cast<char>(std::toupper(u));
      }
      i = j;
    }
    // The limit counts bytes and holds for each part separately, quoted ones included.
    const size_t limit = doc.value("long_identifiers", false) ? 128 : 30;
    if (part.size() > limit) return Ora(972, "identifier is too long");
    parts.push_back(part);
    if (i == text.size()) break;
    // Anything but a dot after a part is an error, and so is a third part. After a trailing dot
    // the loop runs once more, finds an empty part and rejects the name.
    if (text[i] != '.' || parts.size() == 2) return invalid;
    ++i;
  }
  out->owner = parts.size() == 2 ? parts[0] : s.user;
  out->name = parts.back();
  return {};
}

// Creates the array on first use, so callers can loop over it or append without testing for the
// key.
json& Jobs(json& doc) {
  json& jobs = doc["scheduler_jobs"];
  if (!jobs.is_array()) jobs = json::array();
  return jobs;
}

// The pointer leads into the array. Appending or erasing a job can move the elements, so it must
// be fetched again after that.
json* FindJob(json& doc, const JobName& n) {
  for (json& j : Jobs(doc))
    if (j.is_object() && j.value("owner", "") == n.owner && j.value("job_name", "") == n.name)
      return &j;
  return nullptr;
}

// CREATE JOB for one's own schema, CREATE ANY JOB for another's (not SYS's unless SYS), each
// granted directly: the package does not count privileges that come through roles.
bool MayCreateIn(json& doc, const Session& s, const std::string& owner) {
  if (s.sysdba) return true;
  // Comes before the privilege tests, so CREATE ANY JOB does not reach into the SYS schema.
  if (owner == "SYS" && s.user != "SYS") return false;
  // The flag is set on a copy so that it affects these checks and not the caller's session.
  Session direct = s;
  direct.direct_grants_only = true;
  if (SessionHas(doc, direct, "CREATE ANY JOB")) return true;
  return owner == s.user && SessionHas(doc, direct, "CREATE JOB");
}

// The owner acts on its own jobs; others need CREATE ANY JOB.
bool MayAlter(json& doc, const Session& s, const JobName& n) {
  return n.owner == s.user || MayCreateIn(doc, s, n.owner);
}

OraError NoPrivileges() { return Ora(27486, "insufficient privileges"); }

OraError Missing(const JobName& n) {
  return Ora(27476, "\"" + n.owner + "\".\"" + n.name + "\" does not exist");
}

// A TIMESTAMP WITH TIME ZONE argument, from a point in time or a text in the engine's form.
OraError StartDate(const CallArg* a, json* out) {
  // A missing argument and an explicit NULL both store JSON null, which RunDueJobs reads as due at
  // once.
  if (!a || a->value.kind == Value::kNull) {
    *out = nullptr;
    return {};
  }
  DateTime t;
  if ((a->value.kind != Value::kDateTime && a->value.kind != Value::kText) ||
      !ParseDateTime(a->value.s, &t))
    return Ora(1861, "literal does not match format string");
  // Stores every start date in one form, a timestamp with a zone, whatever form the argument had.
  // RunDueJobs and the view can then rely on it.
  t.is_timestamp = true;
  t.has_zone = true;  // a value without a zone takes the session's, UTC
  *out = FormatDateTime(t);
  return {};
}

// The default applies to an omitted argument only. One that was given but is not a BOOLEAN returns
// -1, which CreateJob rejects.
int Boolean(const CallArg* a, int def) {
  if (!a) return def;
  return a->boolean;
}

bool SchedulerUnavailable(const json& doc, std::string* why) {
  // A missing setting or one that is not a number counts as available; only an explicit 0 switches
  // jobs off.
  const json& jqp = doc.value("job_queue_processes", json());
  if (jqp.is_number() && jqp.get<double>() == 0) {
    *why = "JOB_QUEUE_PROCESSES is 0";
    return true;
  }
  if (DatabaseRole(doc) == "PHYSICAL STANDBY") {
    *why = "a physical standby runs no jobs";
    return true;
  }
  return false;
}

// Runs one job's action as its owner, with the owner's direct grants, and records the outcome.
// `job` may be the entry in `doc` itself, which the action can change or drop: all that is needed
// of it is read before the action runs.
JobRun RunJob(json& doc, const json& job) {
  const std::string job_name = job.value("job_name", "");
  JobRun run{job.value("owner", "") + "." + job_name, ""};
  // A new session rather than the caller's: the job sees its owner's container and grants, and a
  // job without con_id runs in container 0.
  Session owner;
  owner.user = job.value("owner", "");
  owner.con_id = job.value("con_id", 0);
  owner.direct_grants_only = true;
  Transaction txn;
  const std::string action = job.value("job_action", "");
  // A job can outlive its owner's entry. Its action is then not run, and the run counts as failed
  // with ORA-01435.
  OraError e = FindUser(doc, owner, owner.user) ? RunBlock(doc, owner, txn, action, {})
                                                : Ora(1435, "user does not exist");
  if (e) {
    Rollback(doc, owner, txn);
    run.error = e.Formatted();
  } else {
    Commit(doc, owner, txn);  // a job's work commits when it ends
  }
  // Both outcomes are logged, with null as the error on success. The `job` field is what names the
  // run as a job's.
  doc["log"].push_back({{"user", owner.user},
                        {"sql", action},
                        {"error", e ? json(run.error) : json(nullptr)},
                        {"job", run.job}});
  // The job may have dropped itself or been changed by its own action.
  JobName n{owner.user, job_name};
  json* now = FindJob(doc, n);
  // With the entry gone there is no state to update, but the caller still gets the outcome.
  if (!now) return run;
  // A failed job is kept and disabled even with auto_drop, so its error can be read and RunDueJobs
  // does not repeat it. A successful one is removed unless auto_drop is false, in which case it
  // stays, disabled, with its run counted.
  if (e) {
    (*now)["state"] = "FAILED";
    (*now)["enabled"] = false;
    (*now)["failure_count"] = now->value("failure_count", 0) + 1;
    (*now)["last_error"] = run.error;
  } else if (now->value("auto_drop", true)) {
    json& jobs = Jobs(doc);
    jobs.erase(std::remove(jobs.begin(), jobs.end(), *now), jobs.end());
  } else {
    (*now)["state"] = "SUCCEEDED";
    (*now)["enabled"] = false;
    (*now)["run_count"] = now->value("run_count", 0) + 1;
  }
  return run;
}

OraError CreateJob(json& doc, const Session& s, const std::map<std::string, const CallArg*>& a) {
  auto arg = [&](const char* n) -> const CallArg* {
    auto it = a.find(n);
    return it == a.end() ? nullptr : it->second;
  };
  // These three have no default. Whether they were given is tested before any value is read,
  // because `arg` returns null for an omitted one.
  if (!arg("JOB_NAME") || !arg("JOB_TYPE") || !arg("JOB_ACTION"))
    return WrongArguments("CREATE_JOB");
  JobName n;
  if (OraError e = ParseJobName(doc, s, Text(arg("JOB_NAME")->value), &n)) return e;
  // Permission is checked before the existence of the job, so a session without rights on a schema
  // does not learn which jobs are in it.
  if (!MayCreateIn(doc, s, n.owner)) return NoPrivileges();
  std::string type = Text(arg("JOB_TYPE")->value);
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type != "PLSQL_BLOCK") return NotModelled("job_type " + type);
  // NULL and the number 0 pass, since they ask for nothing beyond what is modelled:
  // NUMBER_OF_ARGUMENTS => 0 is accepted, 1 is not.
  for (const char* unmodelled : {"REPEAT_INTERVAL", "END_DATE", "NUMBER_OF_ARGUMENTS"})
    if (const CallArg* x = arg(unmodelled);
        x && x->value.kind != Value::kNull && !(x->value.kind == Value::kInt && x->value.i == 0))
      return NotModelled(std::string(unmodelled) + " of CREATE_JOB");
  if (FindJob(doc, n)) return Ora(27477, "\"" + n.Full() + "\" already exists");
  json start;
  if (OraError e = StartDate(arg("START_DATE"), &start)) return e;
  // Without these arguments a job starts disabled and is dropped after a successful run.
  const int enabled = Boolean(arg("ENABLED"), 0), auto_drop = Boolean(arg("AUTO_DROP"), 1);
  if (enabled < 0 || auto_drop < 0) return WrongArguments("CREATE_JOB");
  // `enabled` and `state` are set together because RunDueJobs requires both to agree before it
  // runs a job.
  json job = {{"owner", n.owner},
              {"job_name", n.name},
              {"job_type", "PLSQL_BLOCK"},
              {"job_action", Text(arg("JOB_ACTION")->value)},
              {"start_date", start},
              {"enabled", enabled == 1},
              {"state", enabled == 1 ? "SCHEDULED" : "DISABLED"},
              {"auto_drop", auto_drop == 1},
              {"comments", arg("COMMENTS") ? json(Text(arg("COMMENTS")->value)) : json(nullptr)},
              {"run_count", 0},
              {"failure_count", 0}};
  const std::string client = ClientIdentifier(doc, s);
  job["client_id"] = client.empty() ? json(nullptr) : json(client);
  // Container 0 is left out; readers of the field use 0 as their default.
  if (s.con_id) job["con_id"] = s.con_id;
  // The one change to the job list, made after all checks have passed, so a failed call adds no
  // job.
  Jobs(doc).push_back(job);
  return {};
}

// A comma list of job names (DROP_JOB, ENABLE, DISABLE): stops at the first that fails.
OraError EachJob(json& doc, const Session& s, const std::string& list,
                 const std::function<OraError(const JobName&, json&)>& act) {
  size_t i = 0;
  // The end is included so that an empty item at the end is seen. For "A," the second pass reads
  // an empty name, which ParseJobName refuses, after A has already been handled. Work done on
  // earlier names stays.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(i, comma - i);
    // Trims blanks around a name, so "A, B" works although ParseJobName accepts none.
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    JobName n;
    if (OraError e = ParseJobName(doc, s, item, &n)) return e;
    // Looked up for each item in turn, because the action for the previous one may have erased a
    // job and moved the rest.
    json* job = FindJob(doc, n);
    if (!job) return Missing(n);
    if (!MayAlter(doc, s, n)) return NoPrivileges();
    if (OraError e = act(n, *job)) return e;
    i = comma + 1;
  }
  return {};
}

}  // namespace

// An exact match against upper-case names, so the caller has to pass the name in upper case.
bool SchedulerProcedure(const std::string& proc) { return Procedures().count(proc) > 0; }

OraError SchedulerCall(json& doc, const Session& s, Transaction& txn, const std::string& proc,
                       const std::vector<CallArg>& args) {
  std::map<std::string, const CallArg*> a;
  // Wrong arguments and a read-only database both return before the commit, so such a call leaves
  // the caller's transaction open.
  if (!Bind(proc, args, &a)) return WrongArguments(proc);
  auto arg = [&](const char* n) -> const CallArg* {
    auto it = a.find(n);
    return it == a.end() ? nullptr : it->second;
  };
  if (ReadOnlyDatabase(doc))
    return Raised(proc, Ora(16000, "database or pluggable database open for read-only access"));
  // Treated like DDL: the caller's transaction commits before and after.
  Commit(doc, s, txn);
  OraError e;
  if (proc == "CREATE_JOB") {
    e = CreateJob(doc, s, a);
  } else if (proc == "SET_ATTRIBUTE") {
    if (!arg("NAME") || !arg("ATTRIBUTE") || !arg("VALUE")) return WrongArguments(proc);
    JobName n;
    e = ParseJobName(doc, s, Text(arg("NAME")->value), &n);
    // After a name that did not parse there is nothing to look up; the empty first branch below
    // then keeps that error.
    json* job = e ? nullptr : FindJob(doc, n);
    std::string attr = Text(arg("ATTRIBUTE")->value);
    for (char& c : attr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e) {
    } else if (!job) {
      e = Missing(n);
    } else if (!MayAlter(doc, s, n)) {
      e = NoPrivileges();
    } else if (attr == "start_date") {
      json start;
      e = StartDate(arg("VALUE"), &start);
      // A date that cannot be read leaves the old one in place. The job's state is not touched, so
      // a new date does not revive a finished job.
      if (!e) (*job)["start_date"] = start;
    } else if (attr == "comments" || attr == "job_action") {
      (*job)[attr] = Text(arg("VALUE")->value);
    } else if (attr == "auto_drop" && arg("VALUE")->boolean >= 0) {
      (*job)["auto_drop"] = arg("VALUE")->boolean == 1;
    } else {
      return NotModelled("SET_ATTRIBUTE of " + attr);
    }
  } else if (proc == "DROP_JOB") {
    if (!arg("JOB_NAME")) return WrongArguments(proc);
    // FORCE stops a running job first; no job runs while a call holds the database here.
    e = EachJob(doc, s, Text(arg("JOB_NAME")->value), [&](const JobName& n, json&) -> OraError {
      json& jobs = Jobs(doc);
      jobs.erase(std::remove(jobs.begin(), jobs.end(), *FindJob(doc, n)), jobs.end());
      return {};
    });
    // DROP_JOB reports a missing job under another code than the other procedures, so the common
    // ORA-27476 from EachJob is replaced here.
    if (e.code == 27476) {
      JobName n;
      ParseJobName(doc, s, Text(arg("JOB_NAME")->value), &n);
      e = Ora(27475, "\"" + n.Full() + "\" must be a job");
    }
  } else if (proc == "ENABLE" || proc == "DISABLE") {
    if (!arg("NAME")) return WrongArguments(proc);
    const bool on = proc == "ENABLE";
    e = EachJob(doc, s, Text(arg("NAME")->value), [&](const JobName&, json& job) -> OraError {
      // Both fields change together whatever the state was before. Enabling a FAILED or SUCCEEDED
      // job thus makes it eligible for RunDueJobs again, at once if its start date has passed.
      job["enabled"] = on;
      job["state"] = on ? "SCHEDULED" : "DISABLED";
      return {};
    });
  } else if (proc == "RUN_JOB") {
    if (!arg("JOB_NAME")) return WrongArguments(proc);
    JobName n;
    e = ParseJobName(doc, s, Text(arg("JOB_NAME")->value), &n);
    json* job = e ? nullptr : FindJob(doc, n);
    std::string why;
    if (e) {
    } else if (!job) {
      e = Missing(n);
    } else if (!MayAlter(doc, s, n)) {
      e = NoPrivileges();
    } else if (Boolean(arg("USE_CURRENT_SESSION"), 1) == 1) {
      // Runs now in the caller's session, with its privileges; errors reach the caller.
      e = RunBlock(doc, s, txn, job->value("job_action", ""), {});
      // The block may have dropped the job or moved it in the array, hence the new lookup. A run
      // in the caller's session only raises the count on success; state, enabled and auto_drop are
      // left alone.
      if (json* still = FindJob(doc, n); still && !e)
        (*still)["run_count"] = still->value("run_count", 0) + 1;
    } else if (SchedulerUnavailable(doc, &why)) {
      // Only the background path depends on the scheduler. A run in the current session works even
      // with JOB_QUEUE_PROCESSES at 0.
      e = Ora(27492,
              "unable to run job \"" + n.owner + "\".\"" + n.name + "\": scheduler unavailable");
    } else {
      // The result is dropped on purpose: a failure in the action is recorded in the job and the
      // log, and the caller's RUN_JOB still succeeds.
      RunJob(doc, *job);
    }
  }
  Commit(doc, s, txn);
  // An error from a block that already has its full text passes through unchanged; the others get
  // the package's stack lines.
  if (e) return e.full ? e : Raised(proc, e);
  return {};
}

bool SchedulerView(json& doc, const Session& s, const std::string& view,
                   std::vector<Column>* columns, std::vector<std::vector<Value>>* rows,
                   OraError* err) {
  const bool dba = view == "DBA_SCHEDULER_JOBS";
  if (!dba && view != "USER_SCHEDULER_JOBS") return false;
  // As with the privilege views, true with an error means the view exists but this session may not
  // see it.
  if (dba && !MayReadDictionary(doc, s, view)) {
    *err = Ora(942, "table or view does not exist");
    return true;
  }
  Column start{"START_DATE", false, 13, ColumnType::kTimestampTz};
  // Six fractional digits, set apart because the initializer ends at the type.
  start.scale = 6;
  *columns = {{"JOB_NAME", false, 128},    {"JOB_TYPE", false, 16},
              {"JOB_ACTION", false, 4000}, start,
              {"ENABLED", false, 5},       {"STATE", false, 15},
              {"AUTO_DROP", false, 5},     {"CLIENT_ID", false, 64},
              {"COMMENTS", false, 240},    {"RUN_COUNT", true, 22},
              {"FAILURE_COUNT", true, 22}};
  // OWNER goes in front for the DBA view only. The rows below push their values in the same order
  // and under the same condition, so a new column needs a change in both places.
  if (dba) columns->insert(columns->begin(), Column{"OWNER", false, 128});
  auto text = [](const json& v) {
    return v.is_string() ? Value::Text(v.get<std::string>()) : Value::Null();
  };
  for (const json& j : Jobs(doc)) {
    // Only jobs of the session's own container are shown, also in the DBA view.
    if (!j.is_object() || j.value("con_id", 0) != s.con_id) continue;
    if (!dba && j.value("owner", "") != s.user) continue;
    std::vector<Value> row;
    if (dba) row.push_back(text(j.value("owner", json())));
    row.push_back(text(j.value("job_name", json())));
    row.push_back(text(j.value("job_type", json())));
    row.push_back(text(j.value("job_action", json())));
    const json& sd = j.value("start_date", json());
    // The stored text is handed on as a date value, so the column keeps its type instead of
    // becoming a string.
    row.push_back(sd.is_string() ? Value{Value::kDateTime, 0, sd.get<std::string>()}
                                 : Value::Null());
    row.push_back(Value::Text(j.value("enabled", false) ? "TRUE" : "FALSE"));
    row.push_back(text(j.value("state", json())));
    row.push_back(Value::Text(j.value("auto_drop", true) ? "TRUE" : "FALSE"));
    row.push_back(text(j.value("client_id", json())));
    row.push_back(text(j.value("comments", json())));
    row.push_back(Value::Int(j.value("run_count", 0)));
    row.push_back(Value::Int(j.value("failure_count", 0)));
    rows->push_back(std::move(row));
  }
  return true;
}

std::vector<JobRun> RunDueJobs(json& doc, std::int64_t at_ms, std::string* why) {
  std::vector<JobRun> out;
  if (SchedulerUnavailable(doc, why)) return out;
  // Holds copies, not pointers: an action can add, change or drop jobs, which would disturb a loop
  // over the array itself. What is due is settled before the first one runs, so a job created by
  // another has to wait for the next call.
  std::vector<std::pair<std::int64_t, json>> due;
  for (const json& j : Jobs(doc)) {
    if (!j.is_object() || !j.value("enabled", false) || j.value("state", "") != "SCHEDULED")
      continue;
    std::int64_t when = 0;  // no start date: as soon as it is enabled
    const json& sd = j.value("start_date", json());
    DateTime t;
    if (sd.is_string() && ParseDateTime(sd.get<std::string>(), &t)) when = EpochMs(t);
    // The moment itself counts as due: a start of 5000 runs at at_ms 5000 but not at 4999.
    if (when <= at_ms) due.emplace_back(when, j);
  }
  // Earliest first, with ties in the order of the array. Starts of 500, 0 and 500 run as the
  // second job, then the first, then the third.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [when, job] : due) out.push_back(RunJob(doc, job));
  return out;
}

}  // namespace standin

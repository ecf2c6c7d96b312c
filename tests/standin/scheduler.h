// DBMS_SCHEDULER for one-time PL/SQL jobs as the stand-in models it (README.md, "Scheduler
// jobs"): CREATE_JOB, SET_ATTRIBUTE, ENABLE, DISABLE, DROP_JOB and RUN_JOB called from a block,
// the job list in the state's "scheduler_jobs", the *_SCHEDULER_JOBS views, and the runs that
// `oracle-standin run-due` makes.
//
// Internal to the stand-in; like engine.h every function works on the document it is given and
// nothing throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/standin/engine.h"
#include "tests/standin/plsql.h"

namespace standin {

// Whether DBMS_SCHEDULER.`proc` (upper case) is one the stand-in runs.
bool SchedulerProcedure(const std::string& proc);

// Runs DBMS_SCHEDULER.`proc` for session `s`. Errors come as Oracle stacks them below the
// package ("ORA-06512: at "SYS.DBMS_ISCHED" ..."), as a full text.
OraError SchedulerCall(nlohmann::json& doc, const Session& s, Transaction& txn,
                       const std::string& proc, const std::vector<CallArg>& args);

// DBA_SCHEDULER_JOBS and USER_SCHEDULER_JOBS. Returns false when `view` is neither; else fills
// `columns` and `rows`, or `*err` (ORA-00942 for a reader that may not see the DBA_ view).
bool SchedulerView(nlohmann::json& doc, const Session& s, const std::string& view,
                   std::vector<Column>* columns, std::vector<std::vector<Value>>* rows,
                   OraError* err);

// One job that `RunDueJobs` ran: "OWNER.NAME", and its error ("" when it succeeded).
struct JobRun {
  std::string job;
  std::string error;
};

// Runs the enabled jobs whose start date is at or before `at_ms` (milliseconds since 1970, UTC),
// in start-date order, as their owners with the owners' direct grants. Returns what ran; `*why`
// says why nothing could run (JOB_QUEUE_PROCESSES 0, a physical standby) when so.
std::vector<JobRun> RunDueJobs(nlohmann::json& doc, std::int64_t at_ms, std::string* why);

// The milliseconds since 1970 (UTC) of a point in time; a value without a zone counts as UTC.
std::int64_t EpochMs(const DateTime& t);

}  // namespace standin

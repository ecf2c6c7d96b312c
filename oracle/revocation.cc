#include "oracle/revocation.h"

#include <algorithm>
#include <map>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "dbhelper/dbtxn/dbtxn.h"
#include "oracle/hints.h"
#include "oracle/ora_codes.h"
#include "oracle/statements.h"

namespace oracle {

namespace {

// The user name is bound, never spliced into the text.
constexpr const char* kClusterSessionLookup =
    "SELECT inst_id, sid, serial#, status FROM gv$session WHERE username = UPPER(:1)";
constexpr const char* kSessionLookup =
    "SELECT sid, serial#, status FROM v$session WHERE username = UPPER(:1)";

constexpr const char* kKilled = "KILLED";  // v$session.STATUS of a session marked to end

// Sessions ended by one PL/SQL block: one nested block each, a size any release compiles.
constexpr size_t kSessionsPerBlock = 100;

constexpr auto kFirstPause = std::chrono::milliseconds(20);
constexpr auto kLongestPause = std::chrono::seconds(1);

// The time kept before the caller's deadline for the answer to reach it: a tenth of the time
// the call had when the revocation began, within these bounds.
constexpr auto kLeastAnswerTime = std::chrono::milliseconds(100);
constexpr auto kMostAnswerTime = std::chrono::seconds(1);

// "2 KILLED on instance 1, 1 ACTIVE on instance 2": the sessions counted by instance, then state.
std::string Breakdown(const std::vector<Revocation::Session>& sessions) {
  std::map<std::pair<std::optional<int64_t>, std::string>, int> counts;
  for (const Revocation::Session& s : sessions) ++counts[{s.inst_id, s.status}];
  std::vector<std::string> parts;
  for (const auto& [key, n] : counts) {
    const auto& [inst, status] = key;
    parts.push_back(absl::StrFormat(
        "%d %s on %s", n, status.empty() ? "(no status)" : status,
        inst ? absl::StrCat("instance ", *inst) : std::string("the connected instance")));
  }
  return absl::StrJoin(parts, ", ");
}

}  // namespace

Revocation::Revocation(const callctx::Context& ctx, sql::DB& db, std::string username,
                       const Settings& settings, logging::Logger& log)
    : ctx_(ctx),
      db_(db),
      username_(std::move(username)),
      settings_(settings),
      log_(log),
      backoff_(kFirstPause) {
  const auto now = callctx::Clock::now();
  wait_until_ = now + settings.revocation_timeout;
  if (const std::optional<callctx::Clock::time_point> deadline = ctx.Deadline()) {
    const auto answer = std::clamp<callctx::Clock::duration>((*deadline - now) / 10,
                                                             kLeastAnswerTime, kMostAnswerTime);
    if (*deadline - answer < wait_until_) {
      wait_until_ = *deadline - answer;
      deadline_bounds_wait_ = true;
    }
  }
  disconnect_after_ = std::max<callctx::Clock::duration>(wait_until_ - now, {}) / 3;
}

fault::Error Revocation::Run(const std::vector<std::string>& statements) {
  if (settings_.disconnect_sessions) {
    bool absent = false;
    if (fault::Error e = LockAccount(&absent)) return e;
    // An account that is gone has no session to end.
    if (!absent) {
      if (fault::Error e = EndSessions()) return e;
    }
  }
  return RunStatements(statements);
}

fault::Error Revocation::LockAccount(bool* absent) {
  auto name = SqlUserName(username_);
  if (!name.ok()) return name.error();
  std::string lock = "ALTER USER " + *name + " ACCOUNT LOCK";
  if (!settings_.lock_statement.empty()) {
    // The operator's statement may hold the name inside a text literal, where a quote in it
    // would end the literal.
    if (name->find('\'') != std::string::npos) {
      return fault::Errorf(
          "user name %s holds a single quote, which lock_statement cannot carry safely", *name);
    }
    lock = absl::StrReplaceAll(settings_.lock_statement, {{"{{name}}", *name}});
  }
  fault::Error e = db_.Exec(ctx_, lock);
  if (OraCode(e) == ora::kNoSuchUser) {
    log_.Debug("revocation: no such user, no session to end", {"user", username_});
    *absent = true;
    return {};
  }
  if (!e) log_.Debug("revocation: account locked", {"user", username_});
  return e;
}

fault::Result<std::vector<Revocation::Session>> Revocation::ReadSessions(bool cluster) {
  // Every row is read and the query released before anything else needs a connection. The
  // operator's query returns the rows of the cluster's view.
  const std::string& custom = settings_.session_query;
  if (!custom.empty()) cluster = true;
  auto stmt = db_.Prepare(
      ctx_, !custom.empty() ? custom.c_str() : (cluster ? kClusterSessionLookup : kSessionLookup),
      {.prefetch_rows = 100});  // many sessions per round trip
  if (!stmt.ok()) return stmt.error();
  auto rows = stmt->Query(ctx_, {sql::Value(username_)});
  if (!rows.ok()) {
    (void)stmt->Close();
    return rows.error();
  }
  std::vector<Session> sessions;
  fault::Error failure;
  while (!failure && rows->Next()) {
    Session s;
    int64_t inst = 0;
    std::optional<std::string> status;
    failure = cluster ? rows->Scan({&inst, &s.sid, &s.serial, &status})
                      : rows->Scan({&s.sid, &s.serial, &status});
    if (cluster) s.inst_id = inst;
    s.status = status.value_or("");
    if (!failure) sessions.push_back(s);
  }
  if (!failure) failure = rows->Err();
  // The sessions are known, or a read error is reported: failing to release the lookup changes
  // neither, and the pool sets aside a connection that broke on it.
  (void)rows->Close();
  (void)stmt->Close();
  if (failure) return failure;
  return sessions;
}

fault::Result<std::vector<Revocation::Session>> Revocation::Lookup() {
  for (;;) {
    auto sessions = ReadSessions(cluster_view_);
    if (sessions.ok()) return sessions;
    const int code = OraCode(sessions.error());
    if (!cluster_view_ || !settings_.session_query.empty() ||
        (code != ora::kNoTable && code != ora::kInsufficientPrivileges)) {
      return sessions;
    }
    cluster_view_ = false;  // a single instance, or an account that may read v$session only
  }
}

void Revocation::LogKilled(const Session& s, const std::string& answer) {
  log_.Debug("revocation: session killed",
             {"user", username_, "session", absl::StrFormat("%d,%d", s.sid, s.serial), "instance",
              s.inst_id ? absl::StrCat(*s.inst_id) : std::string("connected"), "answer", answer});
}

std::string Revocation::SessionName(const Session& s) const {
  return absl::StrFormat("session %d,%d%s of user %s", s.sid, s.serial,
                         s.inst_id ? absl::StrCat(" on instance ", *s.inst_id) : std::string(),
                         username_);
}

fault::Error Revocation::KillAll(const std::vector<Session>& sessions) {
  for (size_t first = 0; first < sessions.size(); first += kSessionsPerBlock) {
    const size_t count = std::min(kSessionsPerBlock, sessions.size() - first);
    // One nested block a line, each killing one session: ORA-00030 (gone) and ORA-00031 (marked
    // for kill) are its answers, any other error ends the whole block at that line. Only the
    // looked-up numbers are written into the text.
    std::string block = absl::StrFormat(
        "DECLARE\n"
        "  gone EXCEPTION;\n"
        "  PRAGMA EXCEPTION_INIT(gone, -30);\n"
        "  marked EXCEPTION;\n"
        "  PRAGMA EXCEPTION_INIT(marked, -31);\n"
        "  done VARCHAR2(%d);\n"
        "BEGIN\n",
        count);
    constexpr int kFirstSessionLine = 8;
    for (size_t i = first; i < first + count; ++i) {
      const Session& s = sessions[i];
      const std::string id = s.inst_id ? absl::StrFormat("%d,%d,@%d", s.sid, s.serial, *s.inst_id)
                                       : absl::StrFormat("%d,%d", s.sid, s.serial);
      absl::StrAppendFormat(&block,
                            "  BEGIN EXECUTE IMMEDIATE 'ALTER SYSTEM KILL SESSION ''%s'' "
                            "IMMEDIATE'; done := done || 'k'; EXCEPTION WHEN gone THEN done := "
                            "done || 'g'; WHEN marked THEN done := done || 'm'; END;\n",
                            id);
    }
    block += "  :1 := done;\nEND;";
    std::vector<sql::OutText> report = {{.max_bytes = count}};
    if (fault::Error e = db_.ExecOut(ctx_, block, {}, report)) {
      // The error's "ORA-06512: at line N" names the line, and so the session, it came from.
      int line = 0;
      const std::string text = e.Text();
      if (const size_t at = text.find("ORA-06512: at line "); at != std::string::npos) {
        (void)absl::SimpleAtoi(
            text.substr(at + 19, text.find_first_not_of("0123456789", at + 19) - at - 19), &line);
      }
      const int index = line - kFirstSessionLine;
      if (index >= 0 && static_cast<size_t>(index) < count) {
        return fault::Wrapf("killing " + SessionName(sessions[first + index]) + ": {{err}}", e);
      }
      return fault::Wrapf(
          absl::StrFormat("killing %d session(s) of user %s: {{err}}", count, username_), e);
    }
    const std::string done = report[0].value.value_or("");
    if (done.size() != count) {
      return fault::Errorf(
          "killing %d session(s) of user %s: the kill block reported %d answer(s) instead of one "
          "per session (were its statements run?)",
          count, username_, done.size());
    }
    for (size_t i = 0; i < count; ++i) {
      LogKilled(sessions[first + i], done[i] == 'k'   ? "killed"
                                     : done[i] == 'g' ? "already gone"
                                                      : "marked for kill");
    }
  }
  return {};
}

fault::Error Revocation::Kill(const Session& s) {
  const std::string& custom = settings_.kill_statement;
  // Only numbers the session query returned reach the statement.
  if (!s.inst_id && custom.find("{{inst_id}}") != std::string::npos) {
    return fault::Errorf(
        "kill_statement names {{inst_id}}, but the instance of session %d,%d of user %s is "
        "unknown: gv$session could not be read (grant SELECT on SYS.GV_$SESSION, or give a "
        "session_query that returns it)",
        s.sid, s.serial, username_);
  }
  const std::string kill =
      absl::StrReplaceAll(custom, {{"{{sid}}", absl::StrCat(s.sid)},
                                   {"{{serial}}", absl::StrCat(s.serial)},
                                   {"{{inst_id}}", absl::StrCat(s.inst_id.value_or(0))}});
  fault::Error e = db_.Exec(ctx_, kill);
  const int code = OraCode(e);
  // Gone already, or going: either way it is on its way out.
  if (!e || code == ora::kNoSuchSession || code == ora::kMarkedForKill) {
    LogKilled(s, code == 0                     ? std::string("killed")
                 : code == ora::kNoSuchSession ? std::string("already gone")
                                               : std::string("marked for kill"));
    return {};
  }
  return fault::Wrapf("killing " + SessionName(s) + ": {{err}}", e);
}

Revocation::SessionKey Revocation::KeyOf(const Session& s) {
  return {s.inst_id.value_or(-1), s.sid, s.serial};
}

fault::Error Revocation::EndSessions() {
  std::string waiting_for;  // set once the revocation is waiting for sessions to go
  // A call cut short by the context while waiting ends the wait like the pause would.
  auto failed = [&](const fault::Error& e) {
    if (waiting_for.empty() || !ctx_.Done()) return e;
    return Stopped(waiting_for, ctx_.Err().Text());
  };
  for (int round = 0;; ++round) {
    auto sessions = Lookup();
    if (!sessions.ok()) return failed(sessions.error());
    log_.Debug("revocation: sessions found",
               {"user", username_, "round", round + 1, "count", sessions->size(), "sessions",
                sessions->empty() ? std::string("none") : Breakdown(*sessions)});
    if (sessions->empty()) return {};
    const auto now = callctx::Clock::now();
    std::vector<Session> overdue, to_kill;
    for (const Session& s : *sessions) {
      if (s.status == kKilled) {
        const auto since = killed_since_.try_emplace(KeyOf(s), now).first->second;
        if (now - since >= disconnect_after_ && !disconnect_tried_.contains(KeyOf(s))) {
          overdue.push_back(s);
        }
        continue;
      }
      to_kill.push_back(s);
    }
    if (!to_kill.empty()) {
      // The operator's statement runs once a session; the plugin's own kills all in one block.
      if (!settings_.kill_statement.empty()) {
        for (const Session& s : to_kill) {
          if (fault::Error e = Kill(s)) return failed(e);
          killed_since_.try_emplace(KeyOf(s), now);
        }
      } else {
        if (fault::Error e = KillAll(to_kill)) return failed(e);
        for (const Session& s : to_kill) killed_since_.try_emplace(KeyOf(s), now);
      }
    }
    int disconnected = 0;
    // DISCONNECT SESSION is an ALTER SYSTEM statement: with the operator's kill statement the
    // sessions are left to end in the server's time.
    if (!overdue.empty() && settings_.kill_statement.empty()) {
      if (fault::Error e = Disconnect(overdue, &disconnected)) return failed(e);
    }
    // The first look after the kills, or after a disconnection, comes at once; later ones wait,
    // as the server ends killed sessions in its own time.
    if (round > 0 && disconnected == 0) {
      const auto unreachable =
          std::count_if(sessions->begin(), sessions->end(),
                        [&](const Session& s) { return beyond_reach_.contains(KeyOf(s)); });
      waiting_for = absl::StrFormat("%d session(s) of user %s still open (%s", sessions->size(),
                                    username_, Breakdown(*sessions));
      if (unreachable > 0) {
        absl::StrAppendFormat(&waiting_for,
                              "; DISCONNECT SESSION cannot reach the %d on other instances than "
                              "the plugin's connection",
                              unreachable);
      }
      waiting_for += ")";
      log_.Debug("revocation: waiting for sessions to end",
                 {"user", username_, "waiting_for", waiting_for});
      if (fault::Error e = Pause(waiting_for)) return e;
    }
  }
}

fault::Error Revocation::Disconnect(const std::vector<Session>& overdue, int* done) {
  for (const Session& s : overdue) disconnect_tried_.insert(KeyOf(s));
  // DISCONNECT SESSION acts on the instance of the session that runs it: the sessions are looked
  // for in that instance's view on the same connection, which the transaction holds.
  auto begun = db_.BeginTx(ctx_);
  if (!begun.ok()) return begun.error();
  sql::Tx tx = std::move(begun).value();
  auto rows = tx.Query(ctx_, kSessionLookup, {sql::Value(username_)});
  if (!rows.ok()) {
    (void)tx.Rollback();
    const int code = OraCode(rows.error());
    // Without the instance's view the sessions are left to end in the server's time.
    if (code == ora::kNoTable || code == ora::kInsufficientPrivileges) return {};
    return rows.error();
  }
  std::vector<Session> local;
  fault::Error failure;
  while (!failure && rows->Next()) {
    Session s;
    std::optional<std::string> status;
    failure = rows->Scan({&s.sid, &s.serial, &status});
    s.status = status.value_or("");
    if (!failure) local.push_back(s);
  }
  if (!failure) failure = rows->Err();
  (void)rows->Close();
  for (const Session& s : overdue) {
    if (failure) break;
    const bool here = std::any_of(local.begin(), local.end(), [&](const Session& l) {
      return l.sid == s.sid && l.serial == s.serial && l.status == kKilled;
    });
    if (!here) {
      // Gone meanwhile, or on another instance, which no DISCONNECT from here reaches.
      if (s.inst_id) beyond_reach_.insert(KeyOf(s));
      continue;
    }
    fault::Error e = tx.Exec(
        ctx_,
        absl::StrFormat("ALTER SYSTEM DISCONNECT SESSION '%d,%d' IMMEDIATE", s.sid, s.serial));
    const int code = OraCode(e);
    if (e && code != ora::kNoSuchSession && code != ora::kMarkedForKill) failure = e;
    if (!e) {
      log_.Debug("revocation: session disconnected",
                 {"user", username_, "session", absl::StrFormat("%d,%d", s.sid, s.serial)});
      ++*done;
    }
  }
  // Nothing was changed in the transaction; it only held the connection.
  (void)tx.Rollback();
  return failure;
}

fault::Error Revocation::Stopped(const std::string& what, const std::string& why) {
  return fault::Errorf("%s when the revocation stopped waiting: %s", what, why);
}

fault::Error Revocation::Pause(const std::string& what) {
  if (fault::Error e = ctx_.Err()) return Stopped(what, e.Text());
  const auto now = callctx::Clock::now();
  if (now >= wait_until_) {
    if (deadline_bounds_wait_) return Stopped(what, "the call's deadline is near");
    return Stopped(
        what, "revocation_timeout of " + DurationText(settings_.revocation_timeout) + " passed");
  }
  const auto pause = std::min<callctx::Clock::duration>(backoff_, wait_until_ - now);
  backoff_ = std::min<callctx::Clock::duration>(backoff_ * 2, kLongestPause);
  if (ctx_.WaitFor(pause)) return Stopped(what, ctx_.Err().Text());
  return {};
}

fault::Error Revocation::RunStatements(const std::vector<std::string>& statements) {
  const dbtxn::Params params = {{"name", username_}};
  auto begun = db_.BeginTx(ctx_);
  if (!begun.ok()) return begun.error();
  std::optional<sql::Tx> tx(std::move(begun).value());
  const bool drops = std::any_of(statements.begin(), statements.end(), [&](const std::string& s) {
    return DropsUser(dbtxn::parseQuery(&params, s), username_);
  });
  int drop_attempts = 0;
  for (size_t i = 0; i < statements.size();) {
    const std::string place = absl::StrFormat("%d of %d", i + 1, statements.size());
    log_.Debug("revocation: running statement", {"user", username_, "statement", place});
    fault::Error e = dbtxn::ExecuteTxQuery(ctx_, *tx, params, statements[i]);
    const int code = OraCode(e);
    if (!e || NothingToTakeAway(e, drops)) {
      if (e) {
        log_.Debug("revocation: statement found nothing to take away",
                   {"user", username_, "statement", place, "answer", e.Text()});
      } else if (DropsUser(dbtxn::parseQuery(&params, statements[i]), username_)) {
        log_.Debug("revocation: user dropped", {"user", username_});
      }
      ++i;
      continue;
    }
    if (code != ora::kUserConnected || !settings_.disconnect_sessions) {
      return Reworded(
          e, "revocation " +
                 StatementPlace(i, statements.size(), dbtxn::parseQuery(&params, statements[i])) +
                 ": " + e.Text());
    }
    // A session slipped in, or had not gone yet: end the transaction (its connection is needed
    // for the lookup), end the sessions, and try the statement again.
    if (fault::Error c = CommitWithin(ctx_, *tx)) return c;
    tx.reset();
    if (drop_attempts++ > 0) {
      if (fault::Error p =
              Pause("a session of user " + username_ + " (" + e.Text() + ") still open")) {
        return p;
      }
    }
    if (fault::Error s = EndSessions()) return s;
    auto again = db_.BeginTx(ctx_);
    if (!again.ok()) return again.error();
    tx.emplace(std::move(again).value());
  }
  // Left uncommitted, the transaction rolls back when it goes.
  return CommitWithin(ctx_, *tx);
}

}  // namespace oracle

// The Oracle error numbers (ORA-NNNNN) the backend decides on, read from a failure with
// `OraCode` (statements.h). Codes that only appear in texts are not listed.
#pragma once

namespace oracle::ora {

// ALTER SYSTEM KILL SESSION: the session is gone already.
inline constexpr int kNoSuchSession = 30;  // user session ID does not exist
// ALTER SYSTEM KILL SESSION: the session was marked and ends when its current call does.
inline constexpr int kMarkedForKill = 31;  // session marked for kill
// The session lookup: gv$session is not visible to the account.
inline constexpr int kNoTable = 942;                  // table or view does not exist
inline constexpr int kInsufficientPrivileges = 1031;  // insufficient privileges
// Revocation statements that find nothing to take away.
inline constexpr int kNoSuchUserOrRole = 1917;     // user or role 'NAME' does not exist
inline constexpr int kNoSuchUser = 1918;           // user 'NAME' does not exist
inline constexpr int kNotGrantedByYou = 1927;      // cannot REVOKE privileges you did not grant
inline constexpr int kRoleNotGranted = 1951;       // ROLE 'NAME' not granted to 'USER'
inline constexpr int kPrivilegeNotGranted = 1952;  // system privileges not granted to 'NAME'
// DROP USER while the account still has a session.
inline constexpr int kUserConnected = 1940;  // cannot drop a user that is currently connected
// DBMS_SCHEDULER.DROP_JOB and SET_ATTRIBUTE of a job that already ran (and dropped itself) or
// was dropped.
inline constexpr int kNotAJob = 27475;       // "OWNER.NAME" must be a job
inline constexpr int kNoSuchObject = 27476;  // "OWNER"."NAME" does not exist

// Hints added to errors (hints.h).
inline constexpr int kUnknownStatement = 900;  // invalid SQL statement
inline constexpr int kLogonDenied = 1017;      // invalid username/password; logon denied
inline constexpr int kAccountLocked = 28000;   // the account is locked
inline constexpr int kPasswordVerify = 28003;  // password verification for the specified password
                                               // failed
inline constexpr int kNoListener = 12541;      // TNS:no listener
inline constexpr int kUnknownService = 12514;  // TNS:listener does not currently know of service
// The TNS range of the client's network layer.
inline constexpr int kFirstTnsCode = 12150;
inline constexpr int kLastTnsCode = 12699;

}  // namespace oracle::ora

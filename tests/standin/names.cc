/*
 * Answers whether a word is reserved and supplies the full keyword list from two constant tables,
 * one for reserved words and one for the rest. The reserved test reads its table directly, while
 * the list merges both, tags each word with its origin and is built once, on first use. A word
 * added to either table therefore reaches the list without further changes.
 */
#include "tests/standin/names.h"

#include <algorithm>

namespace standin {

namespace {

// The reserved words of the SQL Language Reference's list of Oracle SQL reserved words.
constexpr std::string_view kReserved[] = {
    "ACCESS",    "ADD",     "ALL",        "ALTER",      "AND",        "ANY",       "AS",
    "ASC",       "AUDIT",   "BETWEEN",    "BY",         "CHAR",       "CHECK",     "CLUSTER",
    "COLUMN",    "COMMENT", "COMPRESS",   "CONNECT",    "CREATE",     "CURRENT",   "DATE",
    "DECIMAL",   "DEFAULT", "DELETE",     "DESC",       "DISTINCT",   "DROP",      "ELSE",
    "EXCLUSIVE", "EXISTS",  "FILE",       "FLOAT",      "FOR",        "FROM",      "GRANT",
    "GROUP",     "HAVING",  "IDENTIFIED", "IMMEDIATE",  "IN",         "INCREMENT", "INDEX",
    "INITIAL",   "INSERT",  "INTEGER",    "INTERSECT",  "INTO",       "IS",        "LEVEL",
    "LIKE",      "LOCK",    "LONG",       "MAXEXTENTS", "MINUS",      "MLSLABEL",  "MODE",
    "MODIFY",    "NOAUDIT", "NOCOMPRESS", "NOT",        "NOWAIT",     "NULL",      "NUMBER",
    "OF",        "OFFLINE", "ON",         "ONLINE",     "OPTION",     "OR",        "ORDER",
    "PCTFREE",   "PRIOR",   "PUBLIC",     "RAW",        "RENAME",     "RESOURCE",  "REVOKE",
    "ROW",       "ROWID",   "ROWNUM",     "ROWS",       "SELECT",     "SESSION",   "SET",
    "SHARE",     "SIZE",    "SMALLINT",   "START",      "SUCCESSFUL", "SYNONYM",   "SYSDATE",
    "TABLE",     "THEN",    "TO",         "TRIGGER",    "UID",        "UNION",     "UNIQUE",
    "UPDATE",    "USER",    "VALIDATE",   "VALUES",     "VARCHAR",    "VARCHAR2",  "VIEW",
    "WHENEVER",  "WHERE",   "WITH",
};

// Keywords that may be identifiers.
constexpr std::string_view kUnreserved[] = {
    "ACCOUNT", "CASCADE", "CONTAINER", "EXPIRE", "KILL",       "PASSWORD", "PROFILE",
    "QUOTA",   "REPLACE", "ROLE",      "SYSTEM", "TABLESPACE", "UNLOCK",
};

}  // namespace

bool ReservedWord(std::string_view upper) {
  // The search is linear and exact, so the table needs no particular order, but a lower-case
  // "select" is not found.
  return std::find(std::begin(kReserved), std::end(kReserved), upper) != std::end(kReserved);
}

const std::vector<std::pair<std::string_view, bool>>& Keywords() {
  // Initialisation of a local static runs once even when threads race to it. The views point at
  // string literals, so they stay valid for the life of the program.
  static const std::vector<std::pair<std::string_view, bool>> kAll = [] {
    std::vector<std::pair<std::string_view, bool>> v;
    for (std::string_view w : kReserved) v.emplace_back(w, true);
    for (std::string_view w : kUnreserved) v.emplace_back(w, false);
    // Pairs compare by word first, which puts the two tables into one alphabetical sequence.
    std::sort(v.begin(), v.end());
    return v;
  }();
  return kAll;
}

}  // namespace standin

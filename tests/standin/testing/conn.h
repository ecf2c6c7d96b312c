// One client connection to the stand-in's library, for tests that drive it as the driver would
// (through testing/client_api.h): log in, run statements with text binds, read rows as texts,
// run a block with one in/out placeholder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "oci/oci_api.h"
#include "tests/standin/testing/client_api.h"

namespace standin::testing {

using namespace oci;  // NOLINT: OCI's types and constants, as OCI's own documentation names them

// How a query is fetched: the prefetch attributes set on the statement, and the rows its
// execute fetches itself.
struct Fetch {
  ub4 prefetch_rows = 0, prefetch_memory = 0;
  bool set_rows = false, set_memory = false;
  ub4 iters = 0;
};

// One connection; every call answers "" or the error text: all its lines, each ending in a
// newline, or only the first line, without its newline, when made with `kFirstLine`.
class Conn {
 public:
  enum ErrorLines { kAllLines, kFirstLine };
  explicit Conn(ErrorLines lines = kAllLines) : first_line_(lines == kFirstLine) {
    const Api& a = Oci();
    a.EnvNlsCreate(&env_, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 873, 873);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&err_), OCI_HTYPE_ERROR, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&srv_), OCI_HTYPE_SERVER, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&svc_), OCI_HTYPE_SVCCTX, 0, nullptr);
    a.HandleAlloc(env_, reinterpret_cast<void**>(&ses_), OCI_HTYPE_SESSION, 0, nullptr);
  }
  ~Conn() {
    const Api& a = Oci();
    if (begun_) a.SessionEnd(svc_, err_, ses_, OCI_DEFAULT);
    if (attached_) a.ServerDetach(srv_, err_, OCI_DEFAULT);
    a.HandleFree(env_, OCI_HTYPE_ENV);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  std::string Open(const std::string& user, const std::string& pw,
                   const std::string& connect = "db", ub4 mode = OCI_DEFAULT) {
    const Api& a = Oci();
    if (a.ServerAttach(srv_, err_, reinterpret_cast<const OraText*>(connect.data()),
                       static_cast<sb4>(connect.size()), OCI_DEFAULT) != OCI_SUCCESS)
      return Error();
    attached_ = true;
    a.AttrSet(svc_, OCI_HTYPE_SVCCTX, srv_, 0, OCI_ATTR_SERVER, err_);
    SessionAttr(OCI_ATTR_USERNAME, user);
    SessionAttr(OCI_ATTR_PASSWORD, pw);
    a.AttrSet(svc_, OCI_HTYPE_SVCCTX, ses_, 0, OCI_ATTR_SESSION, err_);
    if (a.SessionBegin(svc_, err_, ses_, OCI_CRED_RDBMS, mode) != OCI_SUCCESS) return Error();
    begun_ = true;
    return "";
  }

  void SessionAttr(ub4 attr, const std::string& value) {
    Oci().AttrSet(ses_, OCI_HTYPE_SESSION, const_cast<char*>(value.data()),
                  static_cast<ub4>(value.size()), attr, err_);
  }

  std::string Exec(const std::string& sql, const std::vector<std::string>& binds = {},
                   ub4 mode = OCI_DEFAULT) {
    std::string error;
    Rows(sql, &error, binds, mode);
    return error;
  }

  // Every row of a statement, each column as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql, std::string* error,
                                             const std::vector<std::string>& binds = {},
                                             ub4 mode = OCI_DEFAULT, const Fetch& f = {}) {
    const Api& a = Oci();
    std::vector<std::vector<std::string>> rows;
    OCIStmt* st = nullptr;
    *error = "";
    if (a.StmtPrepare2(svc_, &st, err_, reinterpret_cast<const OraText*>(sql.data()),
                       static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX,
                       OCI_DEFAULT) != OCI_SUCCESS) {
      *error = Error();
      return rows;
    }
    for (size_t i = 0; i < binds.size(); ++i) {
      OCIBind* b = nullptr;
      a.BindByPos(st, &b, err_, static_cast<ub4>(i + 1), const_cast<char*>(binds[i].data()),
                  static_cast<sb4>(binds[i].size()), SQLT_CHR, nullptr, nullptr, nullptr, 0,
                  nullptr, OCI_DEFAULT);
    }
    if (f.set_rows) {
      ub4 v = f.prefetch_rows;
      a.AttrSet(st, OCI_HTYPE_STMT, &v, sizeof v, OCI_ATTR_PREFETCH_ROWS, err_);
    }
    if (f.set_memory) {
      ub4 v = f.prefetch_memory;
      a.AttrSet(st, OCI_HTYPE_STMT, &v, sizeof v, OCI_ATTR_PREFETCH_MEMORY, err_);
    }
    ub2 type = 0;
    a.AttrGet(st, OCI_HTYPE_STMT, &type, nullptr, OCI_ATTR_STMT_TYPE, err_);
    const bool query = type == OCI_STMT_SELECT;
    std::vector<std::array<char, 256>> bufs;
    std::vector<sb2> inds;
    ub4 n = 0;
    if (query && f.iters > 0) {
      // Defines before an execute that fetches: describe first.
      if (a.StmtExecute(svc_, st, err_, 0, 0, nullptr, nullptr, OCI_DESCRIBE_ONLY) != OCI_SUCCESS) {
        *error = Error();
        a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
        return rows;
      }
      Define(st, &bufs, &inds, &n);
    }
    sword rc = a.StmtExecute(svc_, st, err_, query ? f.iters : 1, 0, nullptr, nullptr, mode);
    if (rc != OCI_SUCCESS && rc != OCI_NO_DATA) {
      *error = Error();
    } else if (query) {
      auto take = [&] {
        rows.emplace_back();
        for (ub4 i = 0; i < n; ++i)
          rows.back().push_back(inds[i] == OCI_IND_NULL ? "<null>" : std::string(bufs[i].data()));
      };
      if (f.iters > 0 && rc == OCI_SUCCESS) take();
      if (f.iters == 0) Define(st, &bufs, &inds, &n);
      if (rc == OCI_SUCCESS) {
        while ((rc = a.StmtFetch2(st, err_, 1, OCI_FETCH_NEXT, 0, OCI_DEFAULT)) == OCI_SUCCESS)
          take();
        if (rc != OCI_NO_DATA) *error = Error();
      }
    }
    a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
    return rows;
  }

  // The first column of every row of a query (or the error text as the only entry).
  std::vector<std::string> Column(const std::string& sql,
                                  const std::vector<std::string>& binds = {}) {
    std::string error;
    std::vector<std::string> out;
    for (const auto& row : Rows(sql, &error, binds)) out.push_back(row.at(0));
    if (!error.empty()) return {error};
    return out;
  }

  std::string Commit() {
    return Oci().TransCommit(svc_, err_, OCI_DEFAULT) == OCI_SUCCESS ? "" : Error();
  }

  // Runs a block whose one placeholder is bound to a text buffer of `room` bytes holding `in`
  // (NULL when absent), its length through alenp. Answers the error; `*out` is what the buffer
  // holds afterwards, as its length and indicator say ("<null>" for NULL).
  std::string ExecInOut(const std::string& sql, size_t room, std::optional<std::string> in,
                        std::string* out) {
    const Api& a = Oci();
    OCIStmt* st = nullptr;
    if (a.StmtPrepare2(svc_, &st, err_, reinterpret_cast<const OraText*>(sql.data()),
                       static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX,
                       OCI_DEFAULT) != OCI_SUCCESS)
      return Error();
    std::string buf(room, '#');
    sb2 ind = in ? OCI_IND_NOTNULL : OCI_IND_NULL;
    ub2 len = in ? static_cast<ub2>(in->size()) : 0;
    if (in) buf.replace(0, in->size(), *in);
    OCIBind* b = nullptr;
    std::string error;
    if (a.BindByPos(st, &b, err_, 1, buf.data(), static_cast<sb4>(room), SQLT_CHR, &ind, &len,
                    nullptr, 0, nullptr, OCI_DEFAULT) != OCI_SUCCESS ||
        a.StmtExecute(svc_, st, err_, 1, 0, nullptr, nullptr, OCI_DEFAULT) != OCI_SUCCESS)
      error = Error();
    *out = ind == OCI_IND_NULL ? "<null>" : buf.substr(0, len);
    a.StmtRelease(st, err_, nullptr, 0, OCI_DEFAULT);
    return error;
  }

 private:
  void Define(OCIStmt* st, std::vector<std::array<char, 256>>* bufs, std::vector<sb2>* inds,
              ub4* n) {
    const Api& a = Oci();
    a.AttrGet(st, OCI_HTYPE_STMT, n, nullptr, OCI_ATTR_PARAM_COUNT, err_);
    bufs->assign(*n, {});
    inds->assign(*n, 0);
    for (ub4 i = 0; i < *n; ++i) {
      OCIDefine* d = nullptr;
      a.DefineByPos(st, &d, err_, i + 1, (*bufs)[i].data(), 256, SQLT_STR, &(*inds)[i], nullptr,
                    nullptr, OCI_DEFAULT);
    }
  }

  std::string Error() {
    char buf[4096] = {};
    sb4 code = 0;
    if (Oci().ErrorGet(err_, 1, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf,
                       OCI_HTYPE_ERROR) != OCI_SUCCESS)
      return "(no error)";
    std::string text = buf;
    if (size_t nl = text.find('\n'); first_line_ && nl != std::string::npos) text.resize(nl);
    return text;
  }

  OCIEnv* env_ = nullptr;
  OCIError* err_ = nullptr;
  OCIServer* srv_ = nullptr;
  OCISvcCtx* svc_ = nullptr;
  OCISession* ses_ = nullptr;
  bool attached_ = false;
  bool begun_ = false;
  const bool first_line_;
};

}  // namespace standin::testing

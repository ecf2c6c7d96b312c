// Our own declarations of the part of the Oracle Call Interface (OCI) that the "oci8" driver
// uses, written from the public documentation of the C API (no vendor header is copied).
//
// The driver never links against the client library: it dlopen()s it and resolves each
// function with dlsym into a pointer of the matching `*_fn` type below. The Oracle stand-in
// (tests/standin) defines the same functions with C linkage, so both sides are checked
// against this one list of signatures.
//
// The types and constants live in namespace `oci`; the functions have C linkage, so their
// symbol names are the plain OCI names whatever the namespace. Header only, no state.
#pragma once

#include <cstddef>
#include <cstdint>

// NOLINTBEGIN(readability-identifier-naming): OCI's own names
namespace oci {

// ---- Integer types (fixed widths on every supported platform) ----
using ub1 = std::uint8_t;
using sb1 = std::int8_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;
using ub8 = std::uint64_t;
using sb8 = std::int64_t;
using sword = int;
using uword = unsigned int;
using eword = int;
using OraText = unsigned char;
using OCIInd = sb2;

// ---- Opaque handles ----
struct OCIEnv;
struct OCIError;
struct OCISvcCtx;
struct OCIServer;
struct OCISession;
struct OCIStmt;
struct OCIBind;
struct OCIDefine;
struct OCIParam;
struct OCISnapshot;
struct OCITrans;
struct OCILobLocator;
struct OCIDateTime;

// The client-side DATE (SQLT_ODT), as laid out by the library: 8 bytes with one of padding.
struct OCITime {
  ub1 OCITimeHH;
  ub1 OCITimeMI;
  ub1 OCITimeSS;
};
struct OCIDate {
  sb2 OCIDateYYYY;
  ub1 OCIDateMM;
  ub1 OCIDateDD;
  OCITime OCIDateTime;
};
static_assert(sizeof(OCIDate) == 8);

// ---- Return codes of every call ----
inline constexpr sword OCI_SUCCESS = 0;
inline constexpr sword OCI_SUCCESS_WITH_INFO = 1;
inline constexpr sword OCI_NEED_DATA = 99;
inline constexpr sword OCI_NO_DATA = 100;
inline constexpr sword OCI_ERROR = -1;
inline constexpr sword OCI_INVALID_HANDLE = -2;
inline constexpr sword OCI_STILL_EXECUTING = -3123;
// What a dynamic-define callback returns to go on.
inline constexpr sb4 OCI_CONTINUE = -24200;

// ---- Modes and flags (each value only means something for the call it belongs to) ----
inline constexpr ub4 OCI_DEFAULT = 0x00000000;
// OCIEnvNlsCreate / OCIEnvCreate mode
inline constexpr ub4 OCI_THREADED = 0x00000001;
inline constexpr ub4 OCI_OBJECT = 0x00000002;
// OCIStmtPrepare2 language
inline constexpr ub4 OCI_NTV_SYNTAX = 1;
// OCIStmtExecute mode
inline constexpr ub4 OCI_DESCRIBE_ONLY = 0x00000010;
inline constexpr ub4 OCI_COMMIT_ON_SUCCESS = 0x00000020;
inline constexpr ub4 OCI_BATCH_ERRORS = 0x00000080;
inline constexpr ub4 OCI_PARSE_ONLY = 0x00000100;
// OCISessionBegin mode
inline constexpr ub4 OCI_STMT_CACHE = 0x00000040;
// OCIStmtFetch2 orientation
inline constexpr ub2 OCI_FETCH_NEXT = 0x02;
inline constexpr ub2 OCI_FETCH_FIRST = 0x04;
// OCIDefineByPos mode: the value is handed over through the OCIDefineDynamic callback
inline constexpr ub4 OCI_DYNAMIC_FETCH = 0x00000002;
// OCILobRead2 piece (only the one-piece read is used)
inline constexpr ub1 OCI_ONE_PIECE = 0;
inline constexpr ub1 OCI_FIRST_PIECE = 1;
inline constexpr ub1 OCI_NEXT_PIECE = 2;
inline constexpr ub1 OCI_LAST_PIECE = 3;
// OCIStmtRelease mode
inline constexpr ub4 OCI_STRLS_CACHE_DELETE = 0x0010;
// OCITransStart flags
inline constexpr ub4 OCI_TRANS_NEW = 0x00000001;
inline constexpr ub4 OCI_TRANS_READONLY = 0x00000100;
inline constexpr ub4 OCI_TRANS_READWRITE = 0x00000200;
inline constexpr ub4 OCI_TRANS_SERIALIZABLE = 0x00000400;

// ---- Handle and descriptor types ----
inline constexpr ub4 OCI_HTYPE_ENV = 1;
inline constexpr ub4 OCI_HTYPE_ERROR = 2;
inline constexpr ub4 OCI_HTYPE_SVCCTX = 3;
inline constexpr ub4 OCI_HTYPE_STMT = 4;
inline constexpr ub4 OCI_HTYPE_BIND = 5;
inline constexpr ub4 OCI_HTYPE_DEFINE = 6;
inline constexpr ub4 OCI_HTYPE_SERVER = 8;
inline constexpr ub4 OCI_HTYPE_SESSION = 9;
inline constexpr ub4 OCI_HTYPE_AUTHINFO = OCI_HTYPE_SESSION;
inline constexpr ub4 OCI_HTYPE_TRANS = 10;
inline constexpr ub4 OCI_DTYPE_LOB = 50;
inline constexpr ub4 OCI_DTYPE_PARAM = 53;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP = 68;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP_TZ = 69;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP_LTZ = 70;

// ---- Attributes (meaning depends on the handle type they are read from or set on) ----
// parameter descriptor (OCI_DTYPE_PARAM)
inline constexpr ub4 OCI_ATTR_DATA_SIZE = 1;      // ub2, bytes
inline constexpr ub4 OCI_ATTR_DATA_TYPE = 2;      // ub2, SQLT_* code
inline constexpr ub4 OCI_ATTR_NAME = 4;           // OraText* and ub4 length
inline constexpr ub4 OCI_ATTR_PRECISION = 5;      // sb2
inline constexpr ub4 OCI_ATTR_SCALE = 6;          // sb1
inline constexpr ub4 OCI_ATTR_IS_NULL = 7;        // ub1
inline constexpr ub4 OCI_ATTR_CHARSET_FORM = 32;  // ub1, SQLCS_*
inline constexpr ub4 OCI_ATTR_CHAR_SIZE = 286;    // ub2, characters
// service context (OCI_HTYPE_SVCCTX)
inline constexpr ub4 OCI_ATTR_SERVER = 6;           // OCIServer*, size 0
inline constexpr ub4 OCI_ATTR_SESSION = 7;          // OCISession*, size 0
inline constexpr ub4 OCI_ATTR_TRANS = 8;            // OCITrans*
inline constexpr ub4 OCI_ATTR_STMTCACHESIZE = 176;  // ub4
inline constexpr ub4 OCI_ATTR_CALL_TIMEOUT = 531;   // ub4 milliseconds
// statement (OCI_HTYPE_STMT)
inline constexpr ub4 OCI_ATTR_ROW_COUNT = 9;         // ub4
inline constexpr ub4 OCI_ATTR_PREFETCH_ROWS = 11;    // ub4
inline constexpr ub4 OCI_ATTR_PREFETCH_MEMORY = 13;  // ub4 bytes
inline constexpr ub4 OCI_ATTR_PARAM_COUNT = 18;      // ub4
inline constexpr ub4 OCI_ATTR_STMT_TYPE = 24;        // ub2, OCI_STMT_*
inline constexpr ub4 OCI_ATTR_ROWS_FETCHED = 197;    // ub4
// session (OCI_HTYPE_SESSION)
inline constexpr ub4 OCI_ATTR_USERNAME = 22;            // OraText, size = byte length
inline constexpr ub4 OCI_ATTR_PASSWORD = 23;            // OraText, size = byte length
inline constexpr ub4 OCI_ATTR_MODULE = 366;             // OraText
inline constexpr ub4 OCI_ATTR_ACTION = 367;             // OraText
inline constexpr ub4 OCI_ATTR_CLIENT_INFO = 368;        // OraText
inline constexpr ub4 OCI_ATTR_CLIENT_IDENTIFIER = 278;  // OraText, at most 64 bytes
inline constexpr ub4 OCI_ATTR_DRIVER_NAME = 424;        // OraText, set before OCISessionBegin
// environment (OCI_HTYPE_ENV)
inline constexpr ub4 OCI_ATTR_CHARSET_ID = 31;    // ub2
inline constexpr ub4 OCI_ATTR_NCHARSET_ID = 262;  // ub2
// server (OCI_HTYPE_SERVER)
inline constexpr ub4 OCI_ATTR_SERVER_STATUS = 143;  // ub4, OCI_SERVER_*
inline constexpr ub4 OCI_SERVER_NOT_CONNECTED = 0x0;
inline constexpr ub4 OCI_SERVER_NORMAL = 0x1;
// error handle (OCI_HTYPE_ERROR)
inline constexpr ub4 OCI_ATTR_PARSE_ERROR_OFFSET = 129;  // ub2

// ---- Credentials and privileged session modes (OCISessionBegin) ----
inline constexpr ub4 OCI_CRED_RDBMS = 1;  // user name and password
inline constexpr ub4 OCI_CRED_EXT = 2;    // external credentials, no user name or password
inline constexpr ub4 OCI_SYSDBA = 0x00000002;
inline constexpr ub4 OCI_SYSOPER = 0x00000004;
inline constexpr ub4 OCI_PRELIM_AUTH = 0x00000008;
inline constexpr ub4 OCI_SYSASM = 0x00008000;
inline constexpr ub4 OCI_SYSBKP = 0x00020000;
inline constexpr ub4 OCI_SYSDGD = 0x00040000;
inline constexpr ub4 OCI_SYSKMT = 0x00080000;
inline constexpr ub4 OCI_SYSRAC = 0x00100000;

// ---- Statement types (OCI_ATTR_STMT_TYPE) ----
inline constexpr ub2 OCI_STMT_UNKNOWN = 0;
inline constexpr ub2 OCI_STMT_SELECT = 1;
inline constexpr ub2 OCI_STMT_UPDATE = 2;
inline constexpr ub2 OCI_STMT_DELETE = 3;
inline constexpr ub2 OCI_STMT_INSERT = 4;
inline constexpr ub2 OCI_STMT_CREATE = 5;
inline constexpr ub2 OCI_STMT_DROP = 6;
inline constexpr ub2 OCI_STMT_ALTER = 7;
inline constexpr ub2 OCI_STMT_BEGIN = 8;
inline constexpr ub2 OCI_STMT_DECLARE = 9;
inline constexpr ub2 OCI_STMT_CALL = 10;
inline constexpr ub2 OCI_STMT_MERGE = 16;

// ---- External data types (dty of bind and define) ----
inline constexpr ub2 SQLT_CHR = 1;          // VARCHAR2 bytes, length from value_sz / alenp
inline constexpr ub2 SQLT_NUM = 2;          // 22-byte Oracle NUMBER
inline constexpr ub2 SQLT_VNU = 6;          // NUMBER with a leading length byte
inline constexpr ub2 SQLT_INT = 3;          // signed integer of 1, 2, 4 or 8 bytes
inline constexpr ub2 SQLT_FLT = 4;          // float or double
inline constexpr ub2 SQLT_STR = 5;          // NUL-terminated string (value_sz counts the NUL)
inline constexpr ub2 SQLT_LNG = 8;          // LONG
inline constexpr ub2 SQLT_VCS = 9;          // 2-byte length prefix, then the bytes
inline constexpr ub2 SQLT_DAT = 12;         // 7-byte DATE
inline constexpr ub2 SQLT_BFLOAT = 21;      // native float
inline constexpr ub2 SQLT_BDOUBLE = 22;     // native double
inline constexpr ub2 SQLT_BIN = 23;         // RAW
inline constexpr ub2 SQLT_LBI = 24;         // LONG RAW
inline constexpr ub2 SQLT_UIN = 68;         // unsigned integer
inline constexpr ub2 SQLT_AFC = 96;         // CHAR, blank-padded
inline constexpr ub2 SQLT_AVC = 97;         // CHARZ
inline constexpr ub2 SQLT_IBFLOAT = 100;    // BINARY_FLOAT
inline constexpr ub2 SQLT_IBDOUBLE = 101;   // BINARY_DOUBLE
inline constexpr ub2 SQLT_CLOB = 112;       // CLOB/NCLOB locator
inline constexpr ub2 SQLT_BLOB = 113;       // BLOB locator
inline constexpr ub2 SQLT_BFILE = 114;      // BFILE locator
inline constexpr ub2 SQLT_ODT = 156;        // OCIDate
inline constexpr ub2 SQLT_TIMESTAMP = 187;  // OCIDateTime* descriptors from here on
inline constexpr ub2 SQLT_TIMESTAMP_TZ = 188;
inline constexpr ub2 SQLT_TIMESTAMP_LTZ = 232;

// ---- Character set forms (OCI_ATTR_CHARSET_FORM, the csfrm of LOB reads) ----
inline constexpr ub1 SQLCS_IMPLICIT = 1;  // the database character set
inline constexpr ub1 SQLCS_NCHAR = 2;     // the national character set

// ---- Indicators ----
inline constexpr sb2 OCI_IND_NOTNULL = 0;
inline constexpr sb2 OCI_IND_NULL = -1;

// ---- Character sets and buffer sizes ----
inline constexpr ub2 OCI_CHARSET_US7ASCII = 1;
inline constexpr ub2 OCI_CHARSET_AL32UTF8 = 873;
inline constexpr ub2 OCI_UTF16ID = 1000;
inline constexpr ub4 OCI_NLS_MAXBUFSZ = 100;
inline constexpr ub4 OCI_ERROR_MAXMSG_SIZE = 1024;
inline constexpr ub4 OCI_ERROR_MAXMSG_SIZE2 = 3072;

// ---- Functions ----
extern "C" {

// environment
sword OCIEnvNlsCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                      void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                      size_t xtramem_sz, void** usrmempp, ub2 charset, ub2 ncharset);
sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                   void* (*ralocfp)(void*, void*, size_t), void (*mfreefp)(void*, void*),
                   size_t xtramem_sz, void** usrmempp);

// handles, descriptors, attributes, errors
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz,
                     void** usrmempp);
sword OCIHandleFree(void* hndlp, ub4 type);
sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type, size_t xtramem_sz,
                         void** usrmempp);
sword OCIDescriptorFree(void* descp, ub4 type);
sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size, ub4 attrtype,
                 OCIError* errhp);
sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep, ub4 attrtype,
                 OCIError* errhp);
sword OCIParamGet(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp, ub4 pos);
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type);

// connection
sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink, sb4 dblink_len,
                      ub4 mode);
sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode);
sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt, ub4 mode);
sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode);

// statements
sword OCIStmtPrepare2(OCISvcCtx* svchp, OCIStmt** stmthp, OCIError* errhp, const OraText* stmt,
                      ub4 stmt_len, const OraText* key, ub4 key_len, ub4 language, ub4 mode);
sword OCIStmtRelease(OCIStmt* stmthp, OCIError* errhp, const OraText* key, ub4 key_len, ub4 mode);
sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmthp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
sword OCIStmtFetch2(OCIStmt* stmthp, OCIError* errhp, ub4 nrows, ub2 orientation, sb4 fetchOffset,
                    ub4 mode);
sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp, ub4 position, void* valuep,
                   sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep, ub4 maxarr_len,
                   ub4* curelep, ub4 mode);
sword OCIBindByName(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp, const OraText* placeholder,
                    sb4 placeh_len, void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* alenp,
                    ub2* rcodep, ub4 maxarr_len, ub4* curelep, ub4 mode);
sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position,
                     void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep,
                     ub4 mode);
// The callback of a dynamic define: hands out the buffer for the next piece of row `iter`'s
// value (`*alenpp` holds its size going in, the bytes written once filled) and returns
// OCI_CONTINUE.
using OCICallbackDefine = sb4 (*)(void* octxp, OCIDefine* defnp, ub4 iter, void** bufpp,
                                  ub4** alenpp, ub1* piecep, void** indpp, ub2** rcodepp);
sword OCIDefineDynamic(OCIDefine* defnp, OCIError* errhp, void* octxp, OCICallbackDefine ocbfp);

// LOBs (offsets 1-based; amounts in characters for CLOB/NCLOB, bytes for BLOB)
using OCICallbackLobRead2 = sb4 (*)(void* ctxp, const void* bufp, ub8 len, ub1 piece,
                                    void** changed_bufpp, ub8* changed_lenp);
sword OCILobGetLength2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* lenp);
sword OCILobRead2(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub8* byte_amtp,
                  ub8* char_amtp, ub8 offset, void* bufp, ub8 bufl, ub1 piece, void* ctxp,
                  OCICallbackLobRead2 cbfp, ub2 csid, ub1 csfrm);
sword OCILobIsTemporary(OCIEnv* envhp, OCIError* errhp, OCILobLocator* locp, int* is_temporary);
sword OCILobFreeTemporary(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp);

// TIMESTAMP descriptors (fsec in nanoseconds)
sword OCIDateTimeGetDate(void* hndl, OCIError* err, const OCIDateTime* datetime, sb2* year,
                         ub1* month, ub1* day);
sword OCIDateTimeGetTime(void* hndl, OCIError* err, OCIDateTime* datetime, ub1* hour, ub1* min,
                         ub1* sec, ub4* fsec);
sword OCIDateTimeGetTimeZoneOffset(void* hndl, OCIError* err, const OCIDateTime* datetime,
                                   sb1* hour, sb1* min);

// transactions
sword OCITransStart(OCISvcCtx* svchp, OCIError* errhp, uword timeout, ub4 flags);
sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);

// miscellaneous
sword OCIPing(OCISvcCtx* svchp, OCIError* errhp, ub4 mode);
sword OCIBreak(void* hndlp, OCIError* errhp);
sword OCIReset(void* hndlp, OCIError* errhp);
sword OCIServerVersion(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype);
void OCIClientVersion(sword* major_version, sword* minor_version, sword* update_num,
                      sword* patch_num, sword* port_update_num);
ub2 OCINlsCharSetNameToId(void* hndl, const OraText* name);
sword OCINlsCharSetIdToName(void* hndl, OraText* buf, size_t buflen, ub2 id);
sword OCITerminate(ub4 mode);

}  // extern "C"

// ---- Function-pointer types for dlsym ----
using OCIEnvNlsCreate_fn = decltype(&OCIEnvNlsCreate);
using OCIEnvCreate_fn = decltype(&OCIEnvCreate);
using OCIHandleAlloc_fn = decltype(&OCIHandleAlloc);
using OCIHandleFree_fn = decltype(&OCIHandleFree);
using OCIDescriptorAlloc_fn = decltype(&OCIDescriptorAlloc);
using OCIDescriptorFree_fn = decltype(&OCIDescriptorFree);
using OCIAttrSet_fn = decltype(&OCIAttrSet);
using OCIAttrGet_fn = decltype(&OCIAttrGet);
using OCIParamGet_fn = decltype(&OCIParamGet);
using OCIErrorGet_fn = decltype(&OCIErrorGet);
using OCIServerAttach_fn = decltype(&OCIServerAttach);
using OCIServerDetach_fn = decltype(&OCIServerDetach);
using OCISessionBegin_fn = decltype(&OCISessionBegin);
using OCISessionEnd_fn = decltype(&OCISessionEnd);
using OCIStmtPrepare2_fn = decltype(&OCIStmtPrepare2);
using OCIStmtRelease_fn = decltype(&OCIStmtRelease);
using OCIStmtExecute_fn = decltype(&OCIStmtExecute);
using OCIStmtFetch2_fn = decltype(&OCIStmtFetch2);
using OCIBindByPos_fn = decltype(&OCIBindByPos);
using OCIBindByName_fn = decltype(&OCIBindByName);
using OCIDefineByPos_fn = decltype(&OCIDefineByPos);
using OCIDefineDynamic_fn = decltype(&OCIDefineDynamic);
using OCILobGetLength2_fn = decltype(&OCILobGetLength2);
using OCILobRead2_fn = decltype(&OCILobRead2);
using OCILobIsTemporary_fn = decltype(&OCILobIsTemporary);
using OCILobFreeTemporary_fn = decltype(&OCILobFreeTemporary);
using OCIDateTimeGetDate_fn = decltype(&OCIDateTimeGetDate);
using OCIDateTimeGetTime_fn = decltype(&OCIDateTimeGetTime);
using OCIDateTimeGetTimeZoneOffset_fn = decltype(&OCIDateTimeGetTimeZoneOffset);
using OCITransStart_fn = decltype(&OCITransStart);
using OCITransCommit_fn = decltype(&OCITransCommit);
using OCITransRollback_fn = decltype(&OCITransRollback);
using OCIPing_fn = decltype(&OCIPing);
using OCIBreak_fn = decltype(&OCIBreak);
using OCIReset_fn = decltype(&OCIReset);
using OCIServerVersion_fn = decltype(&OCIServerVersion);
using OCIClientVersion_fn = decltype(&OCIClientVersion);
using OCINlsCharSetNameToId_fn = decltype(&OCINlsCharSetNameToId);
using OCINlsCharSetIdToName_fn = decltype(&OCINlsCharSetIdToName);
using OCITerminate_fn = decltype(&OCITerminate);

}  // namespace oci
// NOLINTEND(readability-identifier-naming)

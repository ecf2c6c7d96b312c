// The OCI functions of the stand-in's library, for tests that drive it as a client would: the
// library at STANDIN_LIB_PATH (a compile definition of the test) opened once, its functions
// looked up by name, with the stand-in's own counters of open handles and waiting calls.
// `Oci().lib` is null when the library or one of the functions is missing.
#pragma once

#include <dlfcn.h>

#include "oci/oci_api.h"

namespace standin::testing {

// NOLINTBEGIN(readability-identifier-naming): members named after the OCI functions they hold
struct Api {
  // Doubles as the success flag: test it before calling through a member below, since after a
  // partial lookup some of them are set and others null.
  void* lib = nullptr;
  // Each member's type is what `Sym` casts the looked-up address to, and nothing checks it against
  // the library: a wrong type still compiles and loads, and goes wrong only at the call.
  oci::OCIEnvNlsCreate_fn EnvNlsCreate = nullptr;
  oci::OCIHandleAlloc_fn HandleAlloc = nullptr;
  oci::OCIHandleFree_fn HandleFree = nullptr;
  oci::OCIAttrSet_fn AttrSet = nullptr;
  oci::OCIAttrGet_fn AttrGet = nullptr;
  oci::OCIParamGet_fn ParamGet = nullptr;
  oci::OCIDescriptorFree_fn DescriptorFree = nullptr;
  oci::OCIErrorGet_fn ErrorGet = nullptr;
  oci::OCIServerAttach_fn ServerAttach = nullptr;
  oci::OCIServerDetach_fn ServerDetach = nullptr;
  oci::OCISessionBegin_fn SessionBegin = nullptr;
  oci::OCISessionEnd_fn SessionEnd = nullptr;
  oci::OCIStmtPrepare2_fn StmtPrepare2 = nullptr;
  oci::OCIStmtRelease_fn StmtRelease = nullptr;
  oci::OCIStmtExecute_fn StmtExecute = nullptr;
  oci::OCIStmtFetch2_fn StmtFetch2 = nullptr;
  oci::OCIBindByPos_fn BindByPos = nullptr;
  oci::OCIDefineByPos_fn DefineByPos = nullptr;
  oci::OCITransStart_fn TransStart = nullptr;
  oci::OCITransCommit_fn TransCommit = nullptr;
  oci::OCITransRollback_fn TransRollback = nullptr;
  oci::OCIPing_fn Ping = nullptr;
  oci::OCIBreak_fn Break = nullptr;
  oci::OCIServerVersion_fn ServerVersion = nullptr;
  oci::OCIDescriptorAlloc_fn DescriptorAlloc = nullptr;
  oci::OCIDefineDynamic_fn DefineDynamic = nullptr;
  oci::OCILobGetLength2_fn LobGetLength2 = nullptr;
  oci::OCILobRead2_fn LobRead2 = nullptr;
  oci::OCIDateTimeGetDate_fn DateTimeGetDate = nullptr;
  oci::OCIDateTimeGetTime_fn DateTimeGetTime = nullptr;
  oci::OCIDateTimeGetTimeZoneOffset_fn DateTimeGetTimeZoneOffset = nullptr;
  oci::OCIClientVersion_fn ClientVersion = nullptr;
  // The signatures of these two are spelled out here instead of coming from oci_api.h, so they
  // have to be kept equal to the library's definitions by hand.
  int (*OpenHandles)(unsigned) = nullptr;  // standin_open_handles
  int (*WaitingCalls)() = nullptr;         // standin_waiting_calls
};
// NOLINTEND(readability-identifier-naming)

template <class T>
bool Sym(void* lib, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(lib, name));
  // A name the library lacks gives null, and the false returned here ends the chain of lookups in
  // `Oci`.
  return *out != nullptr;
}

inline const Api& Oci() {
  // Runs once, on the first call; threads arriving meanwhile wait for it. A failed load is kept as
  // well, so later calls don't try again.
  static Api api = [] {
    Api a;
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test; RTLD_LOCAL
    // keeps the library's OCI names from satisfying lookups of libraries loaded later.
    a.lib = dlopen(STANDIN_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    // Going on with a null handle would be wrong: glibc takes it as RTLD_DEFAULT and searches the
    // whole program.
    if (!a.lib) return a;
    // Stops at the first miss: without OCIPing, `TransRollback` is set, but `Ping` and everything
    // looked up after it stay null. A new member needs a lookup here too, or it stays null while
    // `lib` reports success.
    bool ok =
        Sym(a.lib, "OCIEnvNlsCreate", &a.EnvNlsCreate) &&
        Sym(a.lib, "OCIHandleAlloc", &a.HandleAlloc) &&
        Sym(a.lib, "OCIHandleFree", &a.HandleFree) && Sym(a.lib, "OCIAttrSet", &a.AttrSet) &&
        Sym(a.lib, "OCIAttrGet", &a.AttrGet) && Sym(a.lib, "OCIParamGet", &a.ParamGet) &&
        Sym(a.lib, "OCIDescriptorFree", &a.DescriptorFree) &&
        Sym(a.lib, "OCIErrorGet", &a.ErrorGet) && Sym(a.lib, "OCIServerAttach", &a.ServerAttach) &&
        Sym(a.lib, "OCIServerDetach", &a.ServerDetach) &&
        Sym(a.lib, "OCISessionBegin", &a.SessionBegin) &&
        Sym(a.lib, "OCISessionEnd", &a.SessionEnd) &&
        Sym(a.lib, "OCIStmtPrepare2", &a.StmtPrepare2) &&
        Sym(a.lib, "OCIStmtRelease", &a.StmtRelease) &&
        Sym(a.lib, "OCIStmtExecute", &a.StmtExecute) &&
        Sym(a.lib, "OCIStmtFetch2", &a.StmtFetch2) && Sym(a.lib, "OCIBindByPos", &a.BindByPos) &&
        Sym(a.lib, "OCIDefineByPos", &a.DefineByPos) &&
        Sym(a.lib, "OCITransStart", &a.TransStart) &&
        Sym(a.lib, "OCITransCommit", &a.TransCommit) &&
        Sym(a.lib, "OCITransRollback", &a.TransRollback) && Sym(a.lib, "OCIPing", &a.Ping) &&
        Sym(a.lib, "OCIBreak", &a.Break) && Sym(a.lib, "OCIServerVersion", &a.ServerVersion) &&
        Sym(a.lib, "OCIDescriptorAlloc", &a.DescriptorAlloc) &&
        Sym(a.lib, "OCIDefineDynamic", &a.DefineDynamic) &&
        Sym(a.lib, "OCILobGetLength2", &a.LobGetLength2) &&
        Sym(a.lib, "OCILobRead2", &a.LobRead2) &&
        Sym(a.lib, "OCIDateTimeGetDate", &a.DateTimeGetDate) &&
        Sym(a.lib, "OCIDateTimeGetTime", &a.DateTimeGetTime) &&
        Sym(a.lib, "OCIDateTimeGetTimeZoneOffset", &a.DateTimeGetTimeZoneOffset) &&
        Sym(a.lib, "OCIClientVersion", &a.ClientVersion) &&
        Sym(a.lib, "standin_open_handles", &a.OpenHandles) &&
        Sym(a.lib, "standin_waiting_calls", &a.WaitingCalls);
    // Pointers found before the miss are left as they are; only `lib` tells of the failure.
    if (!ok) a.lib = nullptr;
    return a;
  }();
  return api;
}

}  // namespace standin::testing

// Owners of C library handles: a unique_ptr whose deleter is the library's
// own free function.
//
//   using Stmt = CHandle<sqlite3_stmt, sqlite3_finalize>;
//   Stmt st(raw);            // sqlite3_finalize(raw) when st goes
#pragma once

#include <memory>

namespace velquin {

template <auto Fn>
struct FreeWith {
  void operator()(auto* p) const { Fn(p); }
};

template <class T, auto Fn>
using CHandle = std::unique_ptr<T, FreeWith<Fn>>;

}  // namespace velquin

// The pool of connections behind a DB: lends one connection to each call
// and takes it back when the call ends. Internal to pc/index.
//
// Safe for use from any number of threads; a Lease and the connection it
// holds belong to the one call that took it and must not outlive the pool.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/timefmt.hpp"
#include "pc/index/conn.hpp"
#include "pc/index/index.hpp"

namespace tw::index {

struct DB::Pool {
  Pool(std::string p, Clock c) : Path(std::move(p)), Clock(std::move(c)) {}

  const std::string Path;
  const tw::Clock Clock;

  std::mutex Mu;
  std::condition_variable Freed;
  std::vector<std::unique_ptr<detail::Conn>> Idle;
  std::size_t Open = 0;  // idle and lent out
  bool Closed = false;

  // A connection lent to one call and given back to the pool when it ends.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<detail::Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;  // the moved-from lease gives nothing back
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_ != nullptr) pool_->Release(std::move(conn_));
    }
    detail::Conn& Conn() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<detail::Conn> conn_;
  };

  // Lends a connection for one call: an idle one, else a new one while fewer
  // than kMaxConnections are open, else the next one given back. Fails with
  // ErrClosed once the pool is closed, or with SQLite's error when a new
  // connection cannot be opened.
  Result<Lease> Borrow() {
    std::unique_lock lock(Mu);
    Freed.wait(lock, [&] { return Closed || !Idle.empty() || Open < kMaxConnections; });
    if (Closed) return Fail(ErrClosed);
    if (!Idle.empty()) {
      auto conn = std::move(Idle.back());
      Idle.pop_back();
      return Lease(*this, std::move(conn));
    }
    ++Open;
    lock.unlock();
    auto conn = detail::openConn(Path);
    if (!conn) {
      lock.lock();
      --Open;
      Freed.notify_one();
      return Fail(conn.error());
    }
    return Lease(*this, std::move(*conn));
  }

  void Release(std::unique_ptr<detail::Conn> conn) {
    // A connection left inside a transaction is not lent out again.
    if (sqlite3_get_autocommit(conn->DB) == 0) {
      detail::rollback(*conn);
      if (sqlite3_get_autocommit(conn->DB) == 0) conn.reset();
    }
    std::lock_guard lock(Mu);
    if (Closed || conn == nullptr) {
      --Open;
      conn.reset();  // closes it
    } else {
      Idle.push_back(std::move(conn));
    }
    Freed.notify_one();
  }

  std::string Now() const { return FormatRFC3339(Clock()); }
};

}  // namespace tw::index

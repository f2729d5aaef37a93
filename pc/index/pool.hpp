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
  Pool(std::string p, Clock c) : path(std::move(p)), clock(std::move(c)) {}

  const std::string path;
  const Clock clock;

  std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<detail::Conn>> idle;
  std::size_t open = 0;  // idle and lent out
  bool closed = false;

  // A connection lent to one call and given back to the pool when it ends.
  class Lease {
   public:
    Lease(Pool& pool, std::unique_ptr<detail::Conn> conn) : pool_(&pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;  // the moved-from lease gives nothing back
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_ != nullptr) pool_->release(std::move(conn_));
    }
    detail::Conn& conn() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<detail::Conn> conn_;
  };

  // Lends a connection for one call: an idle one, else a new one while fewer
  // than kMaxConnections are open, else the next one given back. Fails with
  // ErrClosed once the pool is closed, or with SQLite's error when a new
  // connection cannot be opened.
  Result<Lease> lease() {
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return closed || !idle.empty() || open < kMaxConnections; });
    if (closed) return fail(ErrClosed);
    if (!idle.empty()) {
      auto conn = std::move(idle.back());
      idle.pop_back();
      return Lease(*this, std::move(conn));
    }
    ++open;
    lock.unlock();
    auto conn = detail::openConn(path);
    if (!conn) {
      lock.lock();
      --open;
      freed.notify_one();
      return fail(conn.error());
    }
    return Lease(*this, std::move(*conn));
  }

  void release(std::unique_ptr<detail::Conn> conn) {
    // A connection left inside a transaction is not lent out again.
    if (sqlite3_get_autocommit(conn->db) == 0) {
      detail::rollback(*conn);
      if (sqlite3_get_autocommit(conn->db) == 0) conn.reset();
    }
    std::lock_guard lock(mu);
    if (closed || conn == nullptr) {
      --open;
      conn.reset();  // closes it
    } else {
      idle.push_back(std::move(conn));
    }
    freed.notify_one();
  }

  std::string now() const { return formatRFC3339(clock()); }
};

}  // namespace tw::index

#include "kv/db.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/text.h"
#include "kv/db_state.h"
#include "kv/open.h"
#include "kv/tx.h"

namespace orvidel::kv {

using base::Error;
using base::Result;
using base::Str;
using detail::DBState;
using detail::TxState;
using format::Meta;

namespace {

// Ends a read transaction also when its function throws.
struct ReaderGuard {
  DBState& db;
  uint64_t txid;
  ~ReaderGuard() {
    std::lock_guard lk(db.mu);
    db.readers.erase(db.readers.find(txid));
    if (db.readers.empty()) db.cv.notify_all();
  }
};

}  // namespace

DB::DB(std::shared_ptr<DBState> s) : s_(std::move(s)) {}

DB::~DB() {
  // Every commit is on disk already; a caller that wants a failure of the close closes first.
  (void)Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& opts) {
  auto f = OpenOSFile(path, opts.mode);
  if (!f.ok()) return f.error();
  return Open(std::move(*f), opts);
}

Result<std::unique_ptr<DB>> DB::Open(std::unique_ptr<File> file, const Options& opts) {
  auto s = std::make_shared<DBState>();
  s->path = file->Path();
  s->file = std::move(file);
  if (auto err = detail::LockFile(*s->file, opts)) {
    // The lock's failure is the one to report; nothing was written that a failed close could lose.
    (void)s->file->Close();
    return err;
  }
  if (auto err = detail::LoadFile(*s)) {
    // The load's failure is the one to report; nothing was written that the clean-up could lose.
    (void)s->file->Unlock();
    (void)s->file->Close();
    return err;
  }
  s->open = true;
  std::unique_ptr<DB> db(new DB(s));
  if (s->meta.freelist == format::kNoFreelist) {
    // Store the rebuilt list at once, so the next open need not walk the file again.
    if (auto err = db->Update([](Tx&) { return Error(); })) {
      // The update's failure is the one to report; nothing it began was committed.
      (void)db->Close();
      return err;
    }
  }
  return db;
}

Error DB::Close() {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return {};
    s_->open = false;
  }
  std::lock_guard w(s_->writer);
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->readers.empty(); });
  }
  Error err = s_->file->Unlock();
  Error cerr = s_->file->Close();
  return err ? err : cerr;
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  Meta meta;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return Error("database not open");
    meta = s_->meta;
    s_->readers.insert(meta.txid);
  }
  ReaderGuard guard{*s_, meta.txid};
  TxState tx(s_.get(), false, meta);
  return fn(tx.handle);
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  std::lock_guard w(s_->writer);
  Meta meta;
  uint64_t oldest;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return Error("database not open");
    meta = s_->meta;
    oldest = s_->readers.empty() ? std::numeric_limits<uint64_t>::max() : *s_->readers.begin();
  }
  // The next commit's id must be higher than both metas' ids, or the next open would pick the other meta
  // and lose the commit; only a damaged meta holds the highest id.
  if (meta.txid == std::numeric_limits<uint64_t>::max()) {
    return Error(Str("damaged meta page: transaction id ", meta.txid, " cannot grow"));
  }
  // Pages freed by a commit are reused once no reader of an older commit remains.
  s_->freelist.Release(oldest);
  meta.txid += 1;
  meta.pgid = std::max(meta.pgid, s_->quarantineHwm);
  TxState tx(s_.get(), true, meta);
  tx.freelist = s_->freelist;
  for (uint64_t id : s_->quarantine) tx.freelist.Reserve(meta.txid, id);

  if (auto err = fn(tx.handle)) return err;
  Error err;
  try {
    err = tx.Commit();
  } catch (const std::bad_alloc&) {
    // The commit fails like any other: in memory nothing of it is visible.
    err = Error("cannot allocate memory");
  }
  if (err && tx.metaWriteStarted) s_->Quarantine(tx.allocated, tx.meta.pgid);
  return err;
}

const std::string& DB::Path() const {
  return s_->path;
}

bool DB::SetUpAgain() const {
  return s_->setUpAgain;
}

std::string DB::String() const {
  return "DB<" + base::Quote(s_->path) + ">";
}

}  // namespace orvidel::kv

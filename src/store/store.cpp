/*
 * Keeps the program's persistent values (the agent and secure tokens and the OpenVPN process's id
 * and name) as keys in a single bucket of a kv database file. OpenFile opens the file, waits up to
 * a timeout for its lock, makes sure the bucket exists in one committed write, and wraps the
 * database in a Store. OpenOrExit turns any failure into a logged line and a process exit. Each
 * getter and setter then runs its own read or write transaction on that bucket.
 */
#include "store/store.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/exit.h"
#include "base/text.h"
#include "kv/db.h"
#include "kv/file.h"

namespace orvidel::store {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kBucket = "store";
constexpr std::string_view kAgentToken = "AgentToken";
constexpr std::string_view kSecureToken = "SecureToken";
constexpr std::string_view kOpenVPNProcessPid = "OpenVPNProcessPid";
constexpr std::string_view kOpenVPNProcessName = "OpenVPNProcessName";

// Callers only test whether a failure is present, so one value serves every missing key.
const Error& NotFound() {
  static const Error err("not found");
  return err;
}

std::string Itob(int64_t v) {
  std::string b(8, '\0');
  const auto u = static_cast<uint64_t>(v);
  // Big-endian two's complement: 258 gives bytes 00 00 00 00 00 00 01 02, and -1 gives eight 0xff
  // bytes.
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>(u >> (56 - 8 * i));
  return b;
}

int64_t Btoi(std::string_view b) {
  uint64_t u = 0;
  // Reads the first eight bytes back in the same order; GetInteger makes sure there are at least
  // eight, and any beyond are ignored.
  for (int i = 0; i < 8; i++) u = (u << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(u);
}

}  // namespace

std::string Store::OpenError::Line(const std::string& path) const {
  // A lock not released within the timeout (one second from OpenOrExit) is read as a second
  // instance holding the file.
  if (LockTimedOut()) return "Could not open store file '" + path + "', is another instance running?";
  // A bucket failure's message already begins with "ERROR create bucket: ".
  if (createBucket) return err.message();
  return "Error opening store: " + err.String() + " <nil>";
}

Store::Store(const base::Logger& logger, std::unique_ptr<kv::DB> db) : logger_(logger), db_(std::move(db)) {}

Store::~Store() = default;

std::shared_ptr<Store> Store::OpenFile(const std::string& path, const base::Logger& logger,
                                       std::chrono::milliseconds lockTimeout, OpenError* failure) {
  auto file = kv::OpenOSFile(path, 0600);
  if (!file.ok()) {
    if (failure) failure->err = file.error();
    return nullptr;
  }
  return OpenFile(std::move(*file), logger, lockTimeout, failure);
}

std::shared_ptr<Store> Store::OpenFile(std::unique_ptr<kv::File> file, const base::Logger& logger,
                                       std::chrono::milliseconds lockTimeout, OpenError* failure) {
  kv::Options opts;
  opts.timeout = lockTimeout;
  auto db = kv::DB::Open(std::move(file), opts);
  if (!db.ok()) {
    if (failure) failure->err = db.error();
    return nullptr;
  }
  if ((*db)->SetUpAgain()) {
    logger.Print(
        "[store] Store file held no commit, only part of an interrupted first set-up: set it up again");
  }
  // Every start commits once, also when the bucket is there already.
  Error err = (*db)->Update([](kv::Tx& tx) -> Error {
    // CreateBucketIfNotExists lets the write succeed whether or not the bucket is already there,
    // so a first start and later ones take the same path.
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b.ok()) return Error("ERROR create bucket: " + b.error().message());
    return {};
  });
  if (err) {
    // The bucket's failure is the one to report; the close only lets go of the file.
    (void)(*db)->Close();
    if (failure) {
      failure->err = err;
      failure->createBucket = true;
    }
    return nullptr;
  }
  logger.Print("[store] Opened store " + (*db)->String());
  return std::make_shared<Store>(logger, std::move(*db));
}

std::shared_ptr<Store> Store::OpenOrExit(const std::string& path, const base::Logger& logger) {
  // An empty path ends the process at once, without trying to open anything.
  if (path.empty()) {
    logger.Print("Store file is not set");
    base::ExitProcess(1);
  }
  OpenError failure;
  auto store = OpenFile(path, logger, std::chrono::seconds(1), &failure);
  if (!store) {
    logger.Print(failure.Line(path));
    base::ExitProcess(1);
  }
  return store;
}

void Store::Close() {
  if (!db_) return;
  // A close failure is only logged; the caller gets nothing back.
  if (Error err = db_->Close()) logger_.Print("[store] ERROR: " + err.message());
}

namespace {

Error NotOpen() {
  return Error("database not open");
}

Result<std::string> GetBytes(kv::DB* db, std::string_view key) {
  if (!db) return NotOpen();
  std::optional<std::string> value;
  Error err = db->View([&](kv::Tx& tx) -> Error {
    auto b = tx.Child(kBucket);
    if (!b.ok()) return b.error();
    // A missing bucket is no failure here: value stays empty, and the caller sees the same
    // not-found failure as for a missing key.
    if (!*b) return {};
    auto v = (*b)->Get(key);
    if (!v.ok()) return v.error();
    value = std::move(*v);
    return {};
  });
  if (err) return err;
  if (!value) return NotFound();
  return std::move(*value);
}

Error Change(kv::DB* db, const std::function<Error(kv::Bucket&)>& fn) {
  if (!db) return NotOpen();
  return db->Update([&](kv::Tx& tx) -> Error {
    auto b = tx.Child(kBucket);
    if (!b.ok()) return b.error();
    // Writes, unlike reads, fail when the bucket is missing.
    if (!*b) return Error("bucket not found");
    return fn(**b);
  });
}

Error PutBytes(kv::DB* db, std::string_view key, std::string_view value) {
  return Change(db, [&](kv::Bucket& b) { return b.Put(key, value); });
}

Error DeleteKey(kv::DB* db, std::string_view key) {
  return Change(db, [&](kv::Bucket& b) { return b.Delete(key); });
}

std::string GetStringOrDefault(kv::DB* db, std::string_view key, const std::string& def) {
  auto v = GetBytes(db, key);
  // Any failure, whether a missing key, a database not open or a read error, yields def, so the
  // token getters return "" for all of them.
  return v.ok() ? std::move(*v) : def;
}

Result<int64_t> GetInteger(kv::DB* db, std::string_view key) {
  auto v = GetBytes(db, key);
  if (!v.ok()) return v.error();
  // e.g. a 3-byte value fails with "invalid integer value: 3 bytes, 8 needed"; a longer one is
  // read from its first eight bytes.
  if (v->size() < 8) {
    return Error(base::Str("invalid integer value: ", v->size(), " bytes, 8 needed"));
  }
  return Btoi(*v);
}

}  // namespace

std::string Store::GetAgentToken() {
  return GetStringOrDefault(db_.get(), kAgentToken, "");
}
Error Store::SetAgentToken(const std::string& token) {
  return PutBytes(db_.get(), kAgentToken, token);
}
std::string Store::GetSecureToken() {
  return GetStringOrDefault(db_.get(), kSecureToken, "");
}
Error Store::SetSecureToken(const std::string& token) {
  return PutBytes(db_.get(), kSecureToken, token);
}

Error Store::SetOpenVPNProcessPid(int64_t pid) {
  // Stored as Itob's eight bytes, which GetOpenVPNProcessPid reads back through Btoi.
  return PutBytes(db_.get(), kOpenVPNProcessPid, Itob(pid));
}
Result<int64_t> Store::GetOpenVPNProcessPid() {
  auto v = GetInteger(db_.get(), kOpenVPNProcessPid);
  if (!v.ok()) return v.error();
  return *v;
}
Error Store::DeleteOpenVPNProcessPid() {
  return DeleteKey(db_.get(), kOpenVPNProcessPid);
}

Error Store::SetOpenVPNProcessName(const std::string& name) {
  return PutBytes(db_.get(), kOpenVPNProcessName, name);
}
Result<std::string> Store::GetOpenVPNProcessName() {
  auto v = GetBytes(db_.get(), kOpenVPNProcessName);
  if (!v.ok()) return v.error();
  return std::move(*v);
}
Error Store::DeleteOpenVPNProcessName() {
  return DeleteKey(db_.get(), kOpenVPNProcessName);
}

}  // namespace orvidel::store

#include "update/file_syncer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/oserror.h"
#include "base/spawn.h"

namespace orvidel::update {

namespace {
constexpr std::size_t kMaxWaiting = 64;
// Syncs that run at the same time share the file system's journal commits and the disk's cache flushes.
constexpr int kWorkers = 4;
}  // namespace

struct FileSyncer::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> queue;  // under mu
  int busy = 0;                                   // under mu: files the tasks hold
  bool closing = false;                           // under mu: no more files come
  base::Error failure;                            // under mu
  int workers = 0;                                // the tasks that run; only the adding thread reads it

  // Syncs (unless an earlier file failed) and closes one file, with mu taken by lk on entry and on return.
  void SyncAndClose(std::unique_lock<std::mutex>& lk, int fd, const std::string& path) {
    ++busy;
    bool sync = !failure;
    lk.unlock();
    base::Error err;
    if (sync && ::fsync(fd) != 0) err = base::Error(base::PathErrorText("sync", path, errno));
    if (::close(fd) != 0 && !err && sync) err = base::Error(base::PathErrorText("close", path, errno));
    lk.lock();
    --busy;
    if (err && !failure) failure = err;
    cv.notify_all();
  }

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || closing; });
      if (queue.empty()) break;
      auto [fd, path] = std::move(queue.front());
      queue.pop_front();
      SyncAndClose(lk, fd, path);
    }
  }
};

FileSyncer::FileSyncer() : s_(std::make_shared<Shared>()) {
  // Fewer tasks only make the installation slower, and with none it syncs each file itself: a machine
  // short of threads fails no update for it.
  for (int i = 0; i < kWorkers; ++i) {
    if (!base::Spawn("update sync", [s = s_] { s->Run(); }).ok()) break;
    ++s_->workers;
  }
}

FileSyncer::~FileSyncer() {
  std::lock_guard g(s_->mu);
  s_->closing = true;
  s_->cv.notify_all();
}

void FileSyncer::Add(int fd, std::string path) {
  std::unique_lock lk(s_->mu);
  if (s_->workers == 0) {
    s_->SyncAndClose(lk, fd, path);
    return;
  }
  s_->cv.wait(lk, [&] { return s_->queue.size() < kMaxWaiting; });
  s_->queue.emplace_back(fd, std::move(path));
  s_->cv.notify_all();
}

base::Error FileSyncer::Failure() const {
  std::lock_guard g(s_->mu);
  return s_->failure;
}

base::Error FileSyncer::Finish() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->queue.empty() && s_->busy == 0; });
  return s_->failure;
}

}  // namespace orvidel::update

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

  void Run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !queue.empty() || closing; });
      if (queue.empty()) break;
      auto [fd, path] = std::move(queue.front());
      queue.pop_front();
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
  }
};

FileSyncer::FileSyncer() : s_(std::make_shared<Shared>()) {
  for (int i = 0; i < kWorkers; ++i) base::Spawn([s = s_] { s->Run(); });
}

FileSyncer::~FileSyncer() {
  std::lock_guard g(s_->mu);
  s_->closing = true;
  s_->cv.notify_all();
}

void FileSyncer::Add(int fd, std::string path) {
  std::unique_lock lk(s_->mu);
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

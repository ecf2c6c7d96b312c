#include "dbplugin/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/testutil/threads.h"

namespace plugindb {
namespace {

using testutil::ProcessThreads;

// The threads before a test's pool: after one thread has come and gone, so that a runtime's own
// helper thread started with the first one (ThreadSanitizer's) is already there.
int BaselineThreads() {
  std::thread([] {}).join();
  return ProcessThreads();
}

// A joined thread may still be listed for a moment while the kernel reaps it; nothing signals
// that, so this looks again for a while. Returns the last count.
int ProcessThreadsOnceReaped(int want) {
  int n = ProcessThreads();
  for (int i = 0; i < 10000 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ProcessThreads();
  }
  return n;
}

// Items block until the gate opens; the gate counts the items running and the most at once,
// and keeps the order in which they started.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass(int id) {
    std::unique_lock<std::mutex> lock(mu_);
    started_.push_back(id);
    ++running_;
    most_ = std::max(most_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
    ++finished_;
    cv_.notify_all();
  }
  void WaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return running_ == n; });
  }
  void WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_ == n; });
  }
  int Most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;         // guarded by mu_
  int running_ = 0;           // guarded by mu_
  int most_ = 0;              // guarded by mu_
  int finished_ = 0;          // guarded by mu_
  std::vector<int> started_;  // guarded by mu_
};

class Item final : public WorkItem {
 public:
  explicit Item(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() noexcept override { fn_(); }

 private:
  std::function<void()> fn_;
};

std::vector<std::unique_ptr<Item>> GatedItems(Gate& gate, int n) {
  std::vector<std::unique_ptr<Item>> items;
  for (int i = 0; i < n; ++i) items.push_back(std::make_unique<Item>([&gate, i] { gate.Pass(i); }));
  return items;
}

TEST(WorkerPoolTest, RunsEveryItemOnAtMostSizeThreads) {
  const int before = BaselineThreads();
  Gate gate;
  auto items = GatedItems(gate, 500);
  {
    WorkerPool pool(3, 1000);
    EXPECT_EQ(pool.Threads(), 0u);  // started with the work, not before
    for (auto& item : items) ASSERT_TRUE(pool.Submit(item.get()));
    gate.WaitRunning(3);
    EXPECT_EQ(pool.Threads(), 3u);
    EXPECT_EQ(pool.Queued(), 497u);
    EXPECT_LE(ProcessThreads(), before + 3);
    gate.Open();
    gate.WaitFinished(500);
  }
  EXPECT_EQ(gate.Most(), 3);
  EXPECT_LE(ProcessThreadsOnceReaped(before), before);  // every worker joined
}

// Waits, without a deadline of its own (the test's timeout is one), until `pred` holds.
void WaitUntil(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(WorkerPoolTest, AnItemWakesTheWorkerThatWentIdleLast) {
  WorkerPool pool(3, 10);
  std::mutex mu;
  std::condition_variable cv;
  int released = -1;                     // guarded by mu: items up to this one may end
  std::vector<std::thread::id> threads;  // guarded by mu: the thread of each item, by number
  auto item = [&](int id) {
    return std::make_unique<Item>([&, id] {
      std::unique_lock<std::mutex> lock(mu);
      threads[id] = std::this_thread::get_id();
      cv.wait(lock, [&] { return released >= id; });
    });
  };
  threads.resize(5);
  std::vector<std::unique_ptr<Item>> items;
  for (int id = 0; id < 5; ++id) items.push_back(item(id));
  for (int id = 0; id < 3; ++id) ASSERT_TRUE(pool.Submit(items[id].get()));
  WaitUntil([&] { return pool.Idle() == 0 && pool.Queued() == 0 && pool.Threads() == 3; });
  // The three end one after the other, so the third one's thread goes idle last.
  for (int id = 0; id < 3; ++id) {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = id;
    }
    cv.notify_all();
    WaitUntil([&] { return pool.Idle() == static_cast<size_t>(id) + 1; });
  }
  for (int id = 3; id < 5; ++id) {
    ASSERT_TRUE(pool.Submit(items[id].get()));
    {
      std::lock_guard<std::mutex> lock(mu);
      released = id;
    }
    cv.notify_all();
    WaitUntil([&] { return pool.Idle() == 3; });
  }
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(threads[3], threads[2]);
  EXPECT_EQ(threads[4], threads[2]);
  EXPECT_NE(threads[2], threads[1]);
}

// Short items handed over from many threads at once, while workers go from running an item to
// looking for the next one and to sleep: none is lost, none runs twice, and once they are done
// every worker sleeps.
TEST(WorkerPoolTest, ShortItemsFromManyThreadsAllRunAndTheWorkersThenSleep) {
  struct Case {
    size_t size;
    int submitters;
    int items_each;
  } cases[] = {{1, 1, 20000}, {1, 4, 5000}, {2, 4, 5000}, {4, 8, 2500}, {8, 2, 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " workers, " << c.submitters << " submitters");
    const int total = c.submitters * c.items_each;
    std::vector<std::atomic<int>> runs(total);
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < total; ++i)
      items.push_back(std::make_unique<Item>([&runs, i] { runs[i].fetch_add(1); }));
    std::atomic<int> refused{0};
    WorkerPool pool(c.size, total);
    std::vector<std::thread> submitters;
    for (int t = 0; t < c.submitters; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = t * c.items_each; i < (t + 1) * c.items_each; ++i) {
          if (!pool.Submit(items[i].get())) refused.fetch_add(1);
          // Now and then a pause, so that workers run dry and look or sleep in between.
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : submitters) t.join();
    EXPECT_EQ(refused.load(), 0);
    WaitUntil([&] {
      return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() != 0; });
    });
    WaitUntil([&] { return pool.Idle() == pool.Threads(); });
    EXPECT_LE(pool.Threads(), c.size);
    EXPECT_EQ(pool.Queued(), 0u);
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; }));
  }
}

TEST(WorkerPoolTest, BoundedQueueRefusesAndRemoveMakesRoom) {
  Gate gate;
  auto items = GatedItems(gate, 5);
  WorkerPool pool(1, 2);
  ASSERT_TRUE(pool.Submit(items[0].get()));
  gate.WaitRunning(1);
  ASSERT_TRUE(pool.Submit(items[1].get()));
  ASSERT_TRUE(pool.Submit(items[2].get()));
  EXPECT_FALSE(pool.Submit(items[3].get()));  // two already wait

  EXPECT_TRUE(pool.Remove(items[1].get()));
  EXPECT_FALSE(pool.Remove(items[1].get()));
  EXPECT_FALSE(pool.Remove(items[0].get()));  // running, not waiting
  EXPECT_EQ(pool.Queued(), 1u);
  ASSERT_TRUE(pool.Submit(items[3].get()));
  gate.Open();
  gate.WaitFinished(3);
  EXPECT_EQ(gate.Started(), (std::vector<int>{0, 2, 3}));  // the removed item never ran
}

TEST(WorkerPoolTest, ItemsForWorkersYetToStartDoNotCountAsWaiting) {
  Gate gate;
  auto items = GatedItems(gate, 4);
  WorkerPool pool(2, 1);
  // Submitted at once, before any worker has taken one: two go to workers, one waits.
  EXPECT_TRUE(pool.Submit(items[0].get()));
  EXPECT_TRUE(pool.Submit(items[1].get()));
  EXPECT_TRUE(pool.Submit(items[2].get()));
  EXPECT_FALSE(pool.Submit(items[3].get()));
  gate.Open();
  gate.WaitFinished(3);
}

TEST(WorkerPoolTest, ResizeTakesEffectForWaitingItems) {
  Gate first;
  auto items = GatedItems(first, 4);
  WorkerPool pool(1, 10);
  for (auto& item : items) ASSERT_TRUE(pool.Submit(item.get()));
  first.WaitRunning(1);
  pool.Resize(3);  // no new item needed: the waiting ones get the room
  first.WaitRunning(3);
  EXPECT_EQ(pool.Queued(), 1u);

  pool.Resize(1);
  first.Open();
  first.WaitFinished(4);
  // Surplus workers end after their item and never take another one.
  Gate second;
  auto more = GatedItems(second, 3);
  for (auto& item : more) ASSERT_TRUE(pool.Submit(item.get()));
  second.WaitRunning(1);
  EXPECT_EQ(pool.Queued(), 2u);
  second.Open();
  second.WaitFinished(3);
  EXPECT_EQ(second.Most(), 1);
  EXPECT_EQ(pool.Size(), 1u);
}

TEST(WorkerPoolTest, DestructionRunsWhatIsQueuedAndJoins) {
  const int before = BaselineThreads();
  Gate gate;
  auto items = GatedItems(gate, 10);
  auto pool = std::make_unique<WorkerPool>(2, 10);
  for (auto& item : items) ASSERT_TRUE(pool->Submit(item.get()));
  gate.WaitRunning(2);
  std::thread destroyer([&] { pool.reset(); });
  gate.Open();
  destroyer.join();
  EXPECT_EQ(gate.Started().size(), 10u);
  EXPECT_LE(ProcessThreadsOnceReaped(before), before);
}

TEST(WorkerPoolTest, AnItemMaySubmitAndResize) {
  WorkerPool pool(1, 10);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;  // guarded by mu
  auto record = [&](int id) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(id);
    cv.notify_all();
  };
  Item second([&] { record(2); });
  Item first([&] {
    pool.Resize(2);
    EXPECT_TRUE(pool.Submit(&second));
    record(1);
  });
  ASSERT_TRUE(pool.Submit(&first));
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return ran.size() == 2; });
  EXPECT_EQ(pool.Size(), 2u);
}

}  // namespace
}  // namespace plugindb

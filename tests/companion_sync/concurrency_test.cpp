// A sync run, a connection check, a consent grant and many overview reads at
// once on a small pool: nothing starves, nothing deadlocks, at most one run
// at a time, and every run that starts also ends with its event.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "companion_sync/fake_interpreter.h"
#include "companion_sync/sync_fixture.h"
#include "support/rfc3339.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Concurrency, RunsChecksGrantsAndReadsTogether) {
  sync_test::SyncApp sync(support::system_clock());
  sync.set_ready("client-a");
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  std::atomic<int> runs{0};
  // The run waits on blocking steps of its own, as the real driver does.
  sync.supervisor.driver = [&](const core::App& app, const fs::path& home, bool) {
    const int now_active = ++active;
    int seen = most_active.load();
    while (now_active > seen && !most_active.compare_exchange_weak(seen, now_active)) {
    }
    ++runs;
    for (int step = 0; step < 3; ++step) {
      app.tasks->run_blocking([] { std::this_thread::sleep_for(2ms); }).get();
    }
    sync_test::write_file(
        home / ".corvane/client/last-run.json",
        R"({"status":"succeeded","version":1,"clientId":"client-a","completedAt":")" +
            support::format_rfc3339(std::chrono::system_clock::now()) + R"("})");
    --active;
    return std::optional<sync_status::CompanionFailure>();
  };
  const core::App& app = sync.app;

  auto on_pool = [&](std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    app.tasks->spawn([body = std::move(body), done] {
      body();
      done->set_value();
    });
    return future;
  };

  std::vector<std::future<void>> work;
  for (int round = 0; round < 20; ++round) {
    // The window's "sync now".
    work.push_back(on_pool([&] { (void)companion_sync::sync_now(app); }));
    // A connection check: refuses during a run, else waits on its own
    // blocking step (the client process) and reads the overview.
    work.push_back(on_pool([&] {
      if (sync.supervisor.running.load()) return;
      app.tasks->run_blocking([] { std::this_thread::sleep_for(1ms); }).get();
      (void)companion_sync::get_sync_overview(app);
    }));
    // A consent grant: a blocking write, then an explicit run.
    work.push_back(on_pool([&] {
      app.tasks->run_blocking([] { std::this_thread::sleep_for(1ms); }).get();
      (void)companion_sync::start_sync_with(app, app.supervisor, true);
    }));
  }
  // The window keeps reading the overview from several threads meanwhile.
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto overview = companion_sync::get_sync_overview(app);
        ASSERT_TRUE(overview);
        ++reads;
      }
    });
  }
  for (auto& f : work) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  for (auto& t : readers) t.join();
  ASSERT_TRUE(sync.wait_idle());
  // Every start has its end event.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sync.shell.json_payloads("sync-overview").size() !=
         2u * static_cast<unsigned>(runs.load())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(most_active.load(), 1);
  EXPECT_GE(runs.load(), 1);
  EXPECT_EQ(reads.load(), 300);
  EXPECT_EQ(sync.shell.json_payloads("sync-overview").back()["state"], "succeeded");
}

}  // namespace

// The journal writer used from several threads at once (also run under ThreadSanitizer).
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "operationfixture/operation.h"
#include "operationfixture/tempdir.h"
#include "ravelon/diagnostics.h"

namespace ravelon {
namespace {

// Checks that locking keeps lines whole, gives each a unique number and preserves each thread's
// own order, while leaving the interleaving between threads open.
TEST(OperationDiagnosticsConcurrencyTest, ConcurrentRecordsStayWholeAndNumberedOnce) {
  operationfixture::TempDir dir;
  operationfixture::PreparedOperation op = operationfixture::PrepareOperation(dir.path());
  auto store = operation::Open(op.userDataPath, op.operationId, op.requestDigest);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto d = operationDiagnostics::newOperationDiagnostics(std::shared_ptr<operation::Store>(std::move(*store)), op.operationId);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the rest can be captured
    // by reference since the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        d->record("coordinator", "tick", {{"thread", int64_t{t}}, {"index", int64_t{i}}});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  d->close();

  const std::string text = operationfixture::ReadFile(op.Path("coordinator.jsonl"));
  std::set<int64_t> sequences;
  std::map<int64_t, int64_t> next_index;  // per thread: entries keep each thread's order
  size_t start = 0;
  int count = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    const auto entry = nlohmann::json::parse(text.substr(start, end - start));
    sequences.insert(entry["sequence"].get<int64_t>());
    const int64_t thread = entry["details"]["thread"].get<int64_t>();
    // A missing key starts at 0, so each thread's entries must read 0, 1, 2 and so on.
    EXPECT_EQ(entry["details"]["index"].get<int64_t>(), next_index[thread]++);
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, kThreads * kEach);
  // A repeated number would shrink the set. With 200 distinct values, a lowest of 1 and a highest
  // of 200, there can be no gap either.
  ASSERT_EQ(sequences.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*sequences.begin(), 1);
  EXPECT_EQ(*sequences.rbegin(), kThreads * kEach);
}

}  // namespace
}  // namespace ravelon

// Counting the background writers' commits apart (benchmarks).
#pragma once

namespace bracken::store {

// The background writers, for counting their commits apart. A thread's commits count for the
// writer it last named with count_commits_as (Writer::other until then).
enum class Writer { other, reindex, sync, import };
inline constexpr int WRITER_COUNT = 4;
// Names the writer of the calling thread's later commits. One thread-local store; thread-safe.
void count_commits_as(Writer writer) noexcept;
// Restores the calling thread's earlier writer when it ends (a pool thread that runs one job).
class CountCommitsAs {
 public:
  explicit CountCommitsAs(Writer writer) noexcept;
  ~CountCommitsAs();
  CountCommitsAs(const CountCommitsAs&) = delete;
  CountCommitsAs& operator=(const CountCommitsAs&) = delete;

 private:
  Writer previous_;
};
// Builds made with the tests (benchmarks): with BRACKEN_TEST_COMMIT_COUNTS naming a file when
// the first connection opens, every commit, and every row its transaction inserted or updated in
// `pages`, `remote_pages` and `chunks`, is counted for its thread's writer, and a background
// thread rewrites that file about four times a second (whole: written aside, then renamed), one
// line per writer: "{name} {commits} {pages rows} {remote_pages rows} {chunks rows}". Other
// builds count nothing. A commit that then fails on a busy database is counted all the same.

}  // namespace bracken::store

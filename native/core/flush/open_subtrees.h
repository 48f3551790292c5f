// Open sub-trees and candidate runs of segment flushing.
//
// A sub-tree is the contiguous range of one thread's records from a frame's
// entry record to its exit record. Each frame still running on a thread has
// an `OpenSubtree`; its *candidate run* is the latest maximal sequence of its
// closed children that follow each other without a gap in the record
// indexes. Runs, not single calls, are cut out, so a loop making many small
// calls leaves as one segment.
//
// `OpenSubtreeStacks` keeps one stack per thread key; a stack starts with a
// root sentinel ("<root>") that is never popped, so the closed top-level
// calls of a thread form runs too.
//
// Thread safety: none; the tracer keeps the stacks behind one lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::flush {

struct CandidateRun {
  std::string co_name;  // of the run's first sub-tree
  uint64_t first = 0;   // record index of its first record
  uint64_t end = 0;     // record index after its last record
  uint64_t bytes = 0;
  uint64_t count = 0;  // sub-trees in the run

  friend bool operator==(const CandidateRun&, const CandidateRun&) = default;
};

struct OpenSubtree {
  std::string co_name;
  std::optional<CandidateRun> run;
  std::optional<uint64_t> entry_index;  // none for the root sentinel
  uint64_t bytes_at_entry = 0;          // the thread's byte count when entered
};

// The run chosen for flushing and where its owner sits in the stack.
struct ChosenRun {
  size_t stack_index = 0;
  CandidateRun run;
};

inline constexpr std::string_view kRootName = "<root>";

class OpenSubtreeStacks {
 public:
  void push_open_subtree(const std::string& thread_key, OpenSubtree subtree);
  // The thread's top open sub-tree; none when only the sentinel is left or
  // the thread has no stack.
  std::optional<OpenSubtree> pop_open_subtree(const std::string& thread_key);
  // A sub-tree [first, end) of `bytes` closed under the thread's top open
  // sub-tree: it extends that parent's run when it follows it without a
  // gap, otherwise it starts a new run. Nothing happens for 0 bytes.
  void record_closed_segment(const std::string& thread_key, uint64_t first, uint64_t end, uint64_t bytes,
                             std::string_view co_name);
  // The open sub-tree whose run has the most bytes (nearer the root on a
  // tie); none when no open sub-tree has a run.
  std::optional<ChosenRun> choose(const std::string& thread_key) const;
  // Clears the run of the open sub-tree at `stack_index` (an index no longer
  // in the stack is ignored).
  void clear_flush_candidate(size_t stack_index, const std::string& thread_key);
  void clear() { stacks_.clear(); }
  // After a run ending at `end` was replaced by one marker record: what was
  // entered or closed after it moves down by `removed_records` (the run's
  // records less the marker) and the byte counts taken since by
  // `removed_bytes` (the run's bytes less the marker's), so that sub-trees
  // still open measure what they hold now.
  void after_flush(const std::string& thread_key, uint64_t end, uint64_t removed_records, int64_t removed_bytes);

  // The thread's stack, created with the sentinel when missing.
  std::vector<OpenSubtree>& stack_for_thread(const std::string& thread_key);
  size_t depth(const std::string& thread_key) const;

 private:
  std::unordered_map<std::string, std::vector<OpenSubtree>> stacks_;
};

}  // namespace vexa::flush

/*
 * Keeps one stack of open sub-trees per thread key, each holding the candidate run of its closed
 * children. Callers push on entry, report each closed child to the top through
 * record_closed_segment, pop on exit and take the largest run from choose; after cutting it they
 * call clear_flush_candidate and after_flush so indexes and byte counts match the shortened store.
 */
#include "core/flush/open_subtrees.h"

#include <utility>

namespace vexa::flush {

std::vector<OpenSubtree>& OpenSubtreeStacks::stack_for_thread(const std::string& thread_key) {
  // try_emplace makes a stack only for a new key; the sentinel gets no entry index, so after_flush
  // never moves it.
  auto [it, created] = stacks_.try_emplace(thread_key);
  if (created) it->second.push_back(OpenSubtree{std::string(kRootName), std::nullopt, std::nullopt, 0});
  return it->second;
}

size_t OpenSubtreeStacks::depth(const std::string& thread_key) const {
  auto found = stacks_.find(thread_key);
  return found == stacks_.end() ? 0 : found->second.size();
}

void OpenSubtreeStacks::push_open_subtree(const std::string& thread_key, OpenSubtree subtree) {
  stack_for_thread(thread_key).push_back(std::move(subtree));
}

std::optional<OpenSubtree> OpenSubtreeStacks::pop_open_subtree(const std::string& thread_key) {
  auto found = stacks_.find(thread_key);
  // A size of one means only the sentinel is left.
  if (found == stacks_.end() || found->second.size() <= 1) return std::nullopt;
  OpenSubtree top = std::move(found->second.back());
  found->second.pop_back();
  return top;
}

void OpenSubtreeStacks::record_closed_segment(const std::string& thread_key, uint64_t first, uint64_t end,
                                              uint64_t bytes, std::string_view co_name) {
  if (bytes == 0) return;
  OpenSubtree& parent = stack_for_thread(thread_key).back();
  // Example: a run [1, 3) of 100 bytes and a child [3, 5) of 100 give [1, 5), 200 bytes, count 2;
  // a child starting at 6 replaces the run instead, dropping the old one as a candidate.
  if (parent.run && parent.run->end == first) {
    parent.run->end = end;
    parent.run->bytes += bytes;
    parent.run->count += 1;
    return;
  }
  parent.run = CandidateRun{std::string(co_name), first, end, bytes, 1};
}

std::optional<ChosenRun> OpenSubtreeStacks::choose(const std::string& thread_key) const {
  auto found = stacks_.find(thread_key);
  if (found == stacks_.end()) return std::nullopt;
  std::optional<ChosenRun> chosen;
  const auto& stack = found->second;
  for (size_t i = 0; i < stack.size(); ++i) {
    const auto& run = stack[i].run;
    // The strict comparison keeps the earlier, root-nearer entry on a tie.
    if (run && (!chosen || run->bytes > chosen->run.bytes)) chosen = ChosenRun{i, *run};
  }
  return chosen;
}

void OpenSubtreeStacks::clear_flush_candidate(size_t stack_index, const std::string& thread_key) {
  auto found = stacks_.find(thread_key);
  if (found == stacks_.end() || stack_index >= found->second.size()) return;
  found->second[stack_index].run.reset();
}

void OpenSubtreeStacks::after_flush(const std::string& thread_key, uint64_t end, uint64_t removed_records,
                                    int64_t removed_bytes) {
  auto found = stacks_.find(thread_key);
  if (found == stacks_.end()) return;
  for (OpenSubtree& subtree : found->second) {
    // Only what was entered at or after the cut moves: entry 100 with end 100, 99 records and 4960
    // bytes removed becomes entry 1, and 5000 bytes become 40. Byte counts stop at zero rather
    // than wrap.
    if (subtree.entry_index && *subtree.entry_index >= end) {
      *subtree.entry_index -= removed_records;
      if (removed_bytes >= 0) {
        const auto bytes = uint64_t(removed_bytes);
        subtree.bytes_at_entry = subtree.bytes_at_entry > bytes ? subtree.bytes_at_entry - bytes : 0;
      } else {
        // A negative amount means the marker outweighed the run, so the count grows.
        subtree.bytes_at_entry += uint64_t(-removed_bytes);
      }
    }
    if (subtree.run && subtree.run->first >= end) {
      subtree.run->first -= removed_records;
      subtree.run->end -= removed_records;
    }
  }
}

}  // namespace vexa::flush

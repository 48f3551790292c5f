/*
 * Memoises repr() for objects whose type's `tp_repr` is the canonical Python-level slot. Entries
 * are keyed by object address. `repr_inner` gates each call, `lookup` finds and validates an
 * entry, and `record_and_repr` records guards with `rec_`, calls repr, rechecks the guards and
 * stores the text. An entry answers only once confirmed, meaning a later recording at the same
 * address produced the same text. Shared state: `borrowed_` marks the tables as in use so nested
 * reprs bypass them, `graveyard_` holds dropped entries until the tables are free, a changed
 * `generation_` resets every table, and `total_words_` tracks entry sizes for eviction.
 */
#include "repr_reuse/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/repr_reuse/eviction.h"
#include "core/text/utf8.h"
#include "python/args.h"
#include "python/errors.h"
#include "repr_reuse/canon.h"
#include "repr_reuse/verdicts.h"

namespace vexa::repr_reuse {
namespace {

// When the table reaches this size it is emptied whole, not trimmed.
constexpr size_t kMaxNegativeTypes = 16384;
constexpr size_t kQuotedBytes = 400;

// `text` cut to `limit` bytes at a character boundary, in double quotes,
// with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  size_t end = std::min(text.size(), kQuotedBytes);
  while (end > 0 && end < text.size() && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  std::string out = "\"";
  for (char ch : text.substr(0, end)) {
    const auto byte = uint8_t(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become `\xNN`; for example, 0x1B becomes "\x1b".
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string utf8_or_placeholder(PyObject* text) {
  std::string_view view;
  // A non-str, a null pointer or text without a UTF-8 view all give the placeholder.
  if (text != nullptr && PyUnicode_Check(text) && py::utf8_view(text, view)) return std::string(view);
  return "<not UTF-8>";
}

// "vexa repr reuse MISMATCH " + message on standard error and, when
// VEXA_REPR_REUSE_VERIFY_LOG names a file, appended to it.
void report_mismatch(PyTypeObject* type, PyObject* cached, PyObject* real) {
  std::string message = type->tp_name != nullptr ? type->tp_name : "?";
  message += ": cached " + quoted(utf8_or_placeholder(cached)) + " != real ";
  if (real != nullptr) {
    message += PyUnicode_Check(real) ? quoted(utf8_or_placeholder(real)) : "not a str";
  } else {
    // The repr's own exception is read for its text and then restored, so the caller's null result
    // still carries it.
    py::Ref error = py::fetch_exception();
    py::Ref text = py::Ref::steal(error ? PyObject_Str(error.get()) : nullptr);
    if (!text) PyErr_Clear();
    message += "raised " + (text ? utf8_or_placeholder(text.get()) : std::string("?"));
    py::restore_exception(error);
  }
  const std::string line = "vexa repr reuse MISMATCH " + message + "\n";
  {
    // Any pending exception is set aside around the write and restored afterwards.
    py::Ref error = py::fetch_exception();
    PySys_FormatStderr("%s", line.c_str());
    py::restore_exception(error);
  }
  if (const char* path = std::getenv("VEXA_REPR_REUSE_VERIFY_LOG"); path != nullptr && path[0] != '\0') {
    // The file is opened, appended to and closed for each mismatch; a failed open or a short write
    // is ignored.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  keep_mismatch(std::move(message));
}

bool same_text(PyObject* a, PyObject* b) {
  // Only exact str objects can match; subclasses never do.
  if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  const int compared = PyUnicode_Compare(a, b);
  if (compared == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return compared == 0;
}

// How long `body` took, added to `counter`, when timings are on.
template <typename Body>
auto timed(bool stats, Counter counter, Body&& body) {
  const uint64_t start = stats ? now_ns() : 0;
  auto result = body();
  if (stats) count(counter, now_ns() - start);
  return result;
}

}  // namespace

PyObject* Cache::repr_timed(PyObject* object) {
  // Per-type timing is keyed by the outcome that `repr_inner` fills in.
  const bool stats = STATS.load(std::memory_order_relaxed);
  const uint64_t start = stats ? now_ns() : 0;
  Outcome outcome;
  PyObject* text = repr_inner(object, outcome);
  if (stats) add_per_type(Py_TYPE(object), outcome, now_ns() - start);
  return text;
}

PyObject* Cache::repr_inner(PyObject* object, Outcome& outcome) {
  const Canon* c = canon();
  PyTypeObject* type = Py_TYPE(object);
  // The cache applies only when a canon exists, the type's repr is the canonical Python slot, and
  // `trusted_eval_frame()` returns true.
  if (c == nullptr || type->tp_repr != c->python_repr_slot || !trusted_eval_frame()) {
    return PyObject_Repr(object);
  }
  count(kPythonReprs);
  outcome.code = OutcomeCode::kPlain;
  // A nested repr during a lookup, such as a container's elements, must not touch the tables in
  // use.
  if (borrowed_) return PyObject_Repr(object);
  borrowed_ = true;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  // A generation bump from elsewhere takes effect here, on the next use.
  if (generation != seen_generation_) {
    reset_tables();
    seen_generation_ = generation;
  }
  PyObject* result = lookup(object, outcome);
  borrowed_ = false;
  // Entries dropped during the lookup are released only after `borrowed_` is cleared, so
  // finalisers that re-enter repr find the cache free.
  if (!graveyard_.empty()) {
    // Dropping may run finalisers (Python code): only now that the cache is free.
    std::vector<Entry> dropped = std::move(graveyard_);
    graveyard_.clear();
    py::Ref error = py::fetch_exception();
    dropped.clear();
    py::restore_exception(error);
  }
  return result;
}

PyObject* Cache::lookup(PyObject* object, Outcome& outcome) {
  const Canon& c = *canon();
  const bool stats = STATS.load(std::memory_order_relaxed);
  PyTypeObject* type = Py_TYPE(object);
  const auto key = reinterpret_cast<uintptr_t>(object);
  auto found = entries_.find(key);
  // An address can be reused, so `holds_object` confirms the entry belongs to this live object.
  if (found != entries_.end() && !holds_object(found->second, object)) {
    // Another object at the address of one that died.
    total_words_ -= std::min(total_words_, found->second.words);
    drop(std::move(found->second));
    entries_.erase(found);
    found = entries_.end();
  }
  if (found == entries_.end()) {
    // Address and type pairs struck earlier are skipped for a while.
    if (backoff_.skip({key, reinterpret_cast<uintptr_t>(type)})) return PyObject_Repr(object);
    if (auto negative = negative_types_.find(reinterpret_cast<uintptr_t>(type)); negative != negative_types_.end()) {
      // A negative entry holds only while the type's version tag is unchanged; a changed tag, or a
      // stored tag of zero, removes it so the type is examined again.
      if (negative->second.version != 0 && version_tag(type) == negative->second.version) {
        count(kNegativeSkips);
        return PyObject_Repr(object);
      }
      negative_types_.erase(negative);
    }
    PyObject* method = _PyType_Lookup(type, c.name_repr.get());
    if (method != nullptr && Py_TYPE(method) == &PyFunction_Type) {
      // A repr function whose code has a known negative verdict can never be cached, so its type
      // is remembered under a version tag that changes when the type does.
      const VerdictLookup known = find_verdict(reinterpret_cast<PyFunctionObject*>(method)->func_code);
      if (known.known && !known.verdict && PyUnstable_Type_AssignVersionTag(type) && version_tag(type) != 0) {
        if (negative_types_.size() >= kMaxNegativeTypes) negative_types_.clear();
        negative_types_[reinterpret_cast<uintptr_t>(type)] = NegativeType{version_tag(type)};
        count(kNegativeSkips);
        return PyObject_Repr(object);
      }
    }
    count(kMisses);
    outcome.code = OutcomeCode::kRecorded;
    return record_and_repr(object, outcome);
  }

  Entry& entry = found->second;
  // A refusal leaves the entry in place for later calls.
  if (!context_ok(entry.depth)) {
    count(kContextRefusals);
    return PyObject_Repr(object);
  }
  const uint64_t start = stats ? now_ns() : 0;
  bool held = false;
  {
    GcPause pause;
    held = all_hold(entry.guards, object);
  }
  const uint64_t validated = stats ? now_ns() - start : 0;
  // Failed guards drop the entry and record the object afresh as a deopt.
  if (!held) {
    count(kDeopts);
    if (stats) count(kDeoptValidateNs, validated);
    total_words_ -= std::min(total_words_, entry.words);
    drop(std::move(entry));
    entries_.erase(found);
    outcome.code = OutcomeCode::kDeopt;
    return record_and_repr(object, outcome);
  }
  // A first recording answers nothing: for example, the first call records, the second re-records
  // and confirms, and the third is a hit.
  if (!entry.confirmed) {
    count(kConfirmations);
    outcome.code = OutcomeCode::kRecorded;
    return record_and_repr(object, outcome);
  }
  count(kHits);
  if (stats) {
    count(kHitValidateNs, validated);
    count(kAvoidedNs, entry.cost_ns);
  }
  // The stamp orders entries for eviction.
  entry.stamp = ++clock_;
  outcome.code = OutcomeCode::kHit;
  outcome.saved_ns = entry.cost_ns;
  if (VERIFY.load(std::memory_order_relaxed)) return verify(object, found);
  return entry.text.new_reference();
}

PyObject* Cache::verify(PyObject* object, std::unordered_map<uintptr_t, Entry>::iterator found) {
  count(kVerifyChecks);
  // This copy keeps the cached text alive after the entry is erased below.
  py::Ref cached = found->second.text;
  PyObject* real = timed(STATS.load(std::memory_order_relaxed), kVerifyReprNs, [&] { return PyObject_Repr(object); });
  // The real repr is always returned; a mismatch or an error drops the entry, and a null result
  // keeps the repr's exception.
  if (real != nullptr && same_text(real, cached.get())) return real;
  count(kVerifyMismatches);
  report_mismatch(Py_TYPE(object), cached.get(), real);
  total_words_ -= std::min(total_words_, found->second.words);
  drop(std::move(found->second));
  entries_.erase(found);
  return real;
}

PyObject* Cache::record_and_repr(PyObject* object, Outcome& outcome) {
  const bool stats = STATS.load(std::memory_order_relaxed);
  if (!context_ok(0)) {
    count(kContextRefusals);
    outcome.code = OutcomeCode::kPlain;
    return PyObject_Repr(object);
  }
  // Guards are recorded before repr runs and rechecked after, so changes made during repr are
  // caught.
  const RecStatus status = timed(stats, kRecordNs, [&] {
    GcPause pause;
    return rec_.record(object);
  });
  const uint64_t start = stats ? now_ns() : 0;
  py::Ref text = py::Ref::steal(PyObject_Repr(object));
  const uint64_t cost = stats ? now_ns() - start : 0;
  if (stats) count(status == RecStatus::kRefused ? kUncertReprNs : kMissReprNs, cost);

  // Only a kGuards recording can be cached; a refusal also strikes the object.
  if (status != RecStatus::kGuards) {
    outcome.code = OutcomeCode::kPlain;
    if (status == RecStatus::kRefused) {
      count(kUncertifiable);
      count_reason(rec_.reason());
      strike(object);
    } else {
      count(kPendingAudits);
    }
    if (!rec_.pending().empty()) {
      // The audit runs Python code; the repr's own exception waits meanwhile.
      py::Ref error = py::fetch_exception();
      // If the audit fails, its exception replaces the stashed one and the repr text is discarded.
      if (!audit(canon()->classify.get(), rec_.pending())) return nullptr;
      py::restore_exception(error);
    }
    return text.release();
  }
  if (!text) return nullptr;
  if (!PyUnicode_CheckExact(text.get())) {
    count(kCheapSkips);
    strike(object);
    return text.release();
  }
  bool still = false;
  {
    GcPause pause;
    still = all_hold(rec_.guards(), object);
  }
  if (!still) {
    count(kChangedDuringRepr);
    strike(object);
    return text.release();
  }

  Entry entry;
  PyObject* source = text.get();
  // The stored text is built from the returned string's kind and data; if that fails, the repr is
  // returned uncached.
  entry.text = py::Ref::steal(
      PyUnicode_FromKindAndData(PyUnicode_KIND(source), PyUnicode_DATA(source), PyUnicode_GET_LENGTH(source)));
  if (!entry.text) {
    PyErr_Clear();
    return text.release();
  }
  entry.guards = std::move(rec_.guards());
  rec_.guards().clear();
  entry.depth = rec_.max_depth();
  entry.cost_ns = cost;
  // Size estimate: half the character count plus each guard's words; for example, a 40-character
  // repr with no guards is 20 words.
  entry.words = uint64_t(PyUnicode_GET_LENGTH(source)) / 2;
  for (const Guard& guard : entry.guards) entry.words += guard_words(guard);
  if (entry.words > kMaxEntryWords) {
    count(kOversized);
    strike(object);
    drop(std::move(entry));
    return text.release();
  }
  // A weak reference lets the object die while cached. Otherwise the holder refers to the object
  // directly and `holds_object` compares pointers.
  if (PyType_SUPPORTS_WEAKREFS(Py_TYPE(object))) {
    entry.holder = py::Ref::steal(PyWeakref_NewRef(object, nullptr));
    entry.weak = bool(entry.holder);
    if (!entry.holder) PyErr_Clear();
  }
  if (!entry.holder) entry.holder = py::Ref::borrow(object);

  const auto key = reinterpret_cast<uintptr_t>(object);
  if (auto previous = entries_.find(key); previous != entries_.end()) {
    // Re-recording at the same address confirms the new entry only when its text equals the
    // previous one.
    entry.confirmed = same_text(previous->second.text.get(), entry.text.get());
    total_words_ -= std::min(total_words_, previous->second.words);
    drop(std::move(previous->second));
    entries_.erase(previous);
  }
  entry.stamp = ++clock_;
  total_words_ += entry.words;
  entries_.emplace(key, std::move(entry));
  count(kInserted);
  // Eviction runs after the insert, so the new entry counts toward the bounds.
  evict();
  return text.release();
}

bool Cache::holds_object(const Entry& entry, PyObject* object) const {
  if (!entry.weak) return entry.holder.get() == object;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  if (PyWeakref_GetRef(entry.holder.get(), &target) < 0) PyErr_Clear();
  // Only the address is compared, so the new reference is released at once.
  Py_XDECREF(target);  // `object` is alive: the address alone tells
#else
  PyObject* target = PyWeakref_GetObject(entry.holder.get());
#endif
  return target == object;
}

void Cache::strike(PyObject* object) {
  backoff_.strike({reinterpret_cast<uintptr_t>(object), reinterpret_cast<uintptr_t>(Py_TYPE(object))});
}

void Cache::evict() {
  // Candidates carry key, stamp and words; `select_evictions` picks which keys to drop.
  if (!over_bounds(entries_.size(), total_words_)) return;
  std::vector<EvictionCandidate> candidates;
  candidates.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) candidates.push_back({key, entry.stamp, entry.words});
  for (uintptr_t key : select_evictions(candidates, total_words_)) {
    auto found = entries_.find(key);
    total_words_ -= std::min(total_words_, found->second.words);
    drop(std::move(found->second));
    entries_.erase(found);
    count(kEvicted);
  }
}

void Cache::reset_tables() {
  for (auto& [key, entry] : entries_) drop(std::move(entry));
  entries_.clear();
  total_words_ = 0;
  backoff_.clear();
  negative_types_.clear();
}

void Cache::clear() {
  // The tables are in use by a lookup, so the request is ignored.
  if (borrowed_) return;
  // Recording the current generation stops the next `repr_inner` from resetting the tables again.
  seen_generation_ = generation_.load(std::memory_order_acquire);
  reset_tables();
  std::vector<Entry> dropped = std::move(graveyard_);
  graveyard_.clear();
  py::Ref error = py::fetch_exception();
  dropped.clear();
  py::restore_exception(error);
}

}  // namespace vexa::repr_reuse

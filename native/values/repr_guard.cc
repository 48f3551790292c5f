#include "values/repr_guard.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "python/compat.h"
#include "python/ref.h"

namespace vexa::repr_guard {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_budget_ns{2'000'000'000};

// One per thread that ran a user repr. `deadline` is 0 outside a repr;
// `epoch` tells one repr from the next, `fired` names the repr the
// watchdog raised into.
struct Watch {
  std::atomic<int64_t> deadline{0};
  std::atomic<uint64_t> epoch{0};
  std::atomic<uint64_t> fired{0};
  unsigned long thread_id = 0;
};

// The watchdog thread runs only while reprs do: it ends after a second
// without any, and is stopped before the process forks (os.fork warns about
// every extra thread), so that the program does not see it. `started` is read without the lock by a repr that
// has just armed its deadline; the thread clears it, under the lock, only
// after finding no armed deadline once it is cleared (so either the thread
// sees the deadline or the repr sees the flag down and starts a new one).
struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Watch>> watches;
  std::atomic<bool> started{false};
  std::thread thread;   // the current or last watchdog thread
  bool stop = false;    // asked to end (before a fork)
  bool firing = false;  // waiting for the interpreter lock: cannot be stopped
};

constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int kIdleTicks = 10;

Watchdog& watchdog() {
  static Watchdog* const instance = new Watchdog();  // never freed: the thread may outlive statics
  return *instance;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Raises the timeout in the repr `epoch` of `watch` if it is still running.
void fire(Watch& watch, uint64_t epoch) {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE state = PyGILState_Ensure();
  if (!py::compat::is_finalizing() && watch.epoch.load() == epoch && watch.deadline.load() != 0) {
    if (PyObject* type = timeout_type()) {
      if (PyThreadState_SetAsyncExc(watch.thread_id, type) == 1) watch.fired.store(epoch);
    }
    PyErr_Clear();
  }
  PyGILState_Release(state);
}

bool any_armed(const Watchdog& dog) {
  for (const auto& watch : dog.watches) {
    if (watch->deadline.load() != 0) return true;
  }
  return false;
}

void run_watchdog() {
  Watchdog& dog = watchdog();
  std::unique_lock lock(dog.mutex);
  int idle = 0;
  for (;;) {
    dog.wake.wait_for(lock, kTick);
    if (dog.stop) {
      dog.started.store(false);
      dog.wake.notify_all();
      return;
    }
    std::erase_if(dog.watches, [](const auto& watch) { return watch.use_count() == 1; });
    if (any_armed(dog)) {
      idle = 0;
    } else if (++idle >= kIdleTicks) {
      dog.started.store(false);
      if (!any_armed(dog)) return;
      dog.started.store(true);
      idle = 0;
    }
    std::vector<std::pair<std::shared_ptr<Watch>, uint64_t>> due;
    const int64_t now = now_ns();
    for (const auto& watch : dog.watches) {
      const int64_t deadline = watch->deadline.load();
      const uint64_t epoch = watch->epoch.load();
      if (deadline != 0 && now >= deadline && watch->fired.load() != epoch) due.emplace_back(watch, epoch);
    }
    if (due.empty()) continue;
    dog.firing = true;
    lock.unlock();  // never hold the watchdog's lock while waiting for the interpreter's
    for (auto& [watch, epoch] : due) fire(*watch, epoch);
    lock.lock();
    dog.firing = false;
  }
}

// Before a fork, on the forking thread: the watchdog ends (unless it waits
// for the interpreter lock, which the forking thread may hold).
void stop_before_fork() {
  Watchdog& dog = watchdog();
  std::unique_lock lock(dog.mutex);
  if (dog.firing) return;
  if (dog.started.load()) {
    dog.stop = true;
    dog.wake.notify_all();
    dog.wake.wait(lock, [&] { return !dog.started.load(); });
    dog.stop = false;
  }
  std::thread ended = std::move(dog.thread);
  lock.unlock();
  if (ended.joinable()) ended.join();
}

void forget_after_fork() {
  // The child has no watchdog thread; the next repr starts one. The parent's
  // thread object is forgotten, not destroyed.
  new (&watchdog()) Watchdog();
}

// Called after arming a deadline.
void ensure_watchdog() {
  Watchdog& dog = watchdog();
  if (dog.started.load()) [[likely]] return;
  std::lock_guard lock(dog.mutex);
  if (dog.started.load()) return;
  static std::once_flag fork_handler;
  std::call_once(fork_handler, [] { pthread_atfork(stop_before_fork, nullptr, forget_after_fork); });
  // The previous thread has ended (or is returning, without the lock).
  if (dog.thread.joinable()) dog.thread.join();
  try {
    dog.thread = std::thread(run_watchdog);
    dog.started.store(true);
  } catch (const std::system_error&) {
    // No thread to be had: reprs run without a time budget.
  }
}

Watch& this_thread_watch() {
  thread_local std::shared_ptr<Watch> watch;
  if (!watch) {
    watch = std::make_shared<Watch>();
    watch->thread_id = PyThread_get_thread_ident();
    Watchdog& dog = watchdog();
    std::lock_guard lock(dog.mutex);
    dog.watches.push_back(watch);
  }
  return *watch;
}

// Types whose repr overran, held weakly (a type must not be kept alive by
// the tracer). Guarded by the interpreter lock.
std::vector<std::pair<PyTypeObject*, py::Ref>>& slow_types() {
  static auto* const types = new std::vector<std::pair<PyTypeObject*, py::Ref>>();
  return *types;
}

// The repr slot of classes that define __repr__ in Python, taken from a
// probe class once; null when the probe cannot be built.
reprfunc python_repr_slot() {
  static reprfunc slot = [] {
    py::Ref builtins = py::Ref::steal(PyImport_ImportModule("builtins"));
    py::Ref function = builtins ? py::Ref::steal(PyObject_GetAttrString(builtins.get(), "repr")) : py::Ref();
    py::Ref probe = function ? py::Ref::steal(PyObject_CallFunction(
                                   reinterpret_cast<PyObject*>(&PyType_Type), "s(O){sO}", "VexaReprProbe",
                                   reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__repr__", function.get()))
                             : py::Ref();
    if (!probe || !PyType_Check(probe.get())) {
      PyErr_Clear();
      return reprfunc(nullptr);
    }
    return reinterpret_cast<PyTypeObject*>(probe.get())->tp_repr;
  }();
  return slot;
}

}  // namespace

bool repr_opted_out(PyTypeObject* type) {
  static PyObject* const key = PyUnicode_InternFromString("__vexa_repr__");  // kept for the process
  PyObject* mro = type->tp_mro;
  if (key == nullptr || mro == nullptr || !PyTuple_Check(mro)) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    PyObject* dict = PyType_Check(base) ? reinterpret_cast<PyTypeObject*>(base)->tp_dict : nullptr;
    if (dict == nullptr) continue;
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
    if (found == nullptr) {
      PyErr_Clear();
      continue;
    }
    return found == Py_False;
  }
  return false;
}

bool runs_python_repr(PyTypeObject* type) {
  const reprfunc slot = python_repr_slot();
  return slot == nullptr || type->tp_repr == slot;
}

ReprGuard::ReprGuard() {
  Watch& watch = this_thread_watch();
  nested_ = watch.deadline.load() != 0;
  if (nested_) return;
  pending_interrupt_ = PyOS_InterruptOccurred() != 0;  // only ever true on the main thread
  epoch_ = watch.epoch.fetch_add(1) + 1;
  start_ns_ = now_ns();
  watch.deadline.store(start_ns_ + g_budget_ns.load(std::memory_order_relaxed));
  ensure_watchdog();
}

ReprGuard::~ReprGuard() { (void)finish(); }

bool ReprGuard::finish() {
  if (finished_) return timed_out_;
  finished_ = true;
  if (nested_) return false;
  Watch& watch = this_thread_watch();
  watch.deadline.store(0);
  elapsed_ns_ = now_ns() - start_ns_;
  if (watch.fired.load() == epoch_) {
    timed_out_ = true;
    // Raised but perhaps not delivered: it must never reach the program.
    PyThreadState_SetAsyncExc(watch.thread_id, nullptr);
  }
  if (pending_interrupt_) PyErr_SetInterruptEx(SIGINT);
  return timed_out_;
}

PyObject* timeout_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("vexa._vexa.ReprTimeout",
                                     "A __repr__ run by Vexa overran its time budget.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

bool is_slow(PyTypeObject* type) {
  for (const auto& [known, weak] : slow_types()) {
    if (known != type) continue;
    py::Ref target = py::Ref::steal(PyObject_CallNoArgs(weak.get()));
    if (!target) PyErr_Clear();
    return target && target.get() == reinterpret_cast<PyObject*>(type);
  }
  return false;
}

void remember_slow(PyTypeObject* type) {
  auto& types = slow_types();
  std::erase_if(types, [&](const auto& entry) {
    py::Ref target = py::Ref::steal(PyObject_CallNoArgs(entry.second.get()));
    if (!target) PyErr_Clear();
    return entry.first == type || !target || target.is_none();
  });
  py::Ref weak = py::Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(type), nullptr));
  if (!weak) {
    PyErr_Clear();
    return;
  }
  types.emplace_back(type, std::move(weak));
}

std::chrono::nanoseconds repr_time_budget() { return std::chrono::nanoseconds(g_budget_ns.load()); }

void set_repr_time_budget(std::chrono::nanoseconds budget) { g_budget_ns.store(budget.count()); }

}  // namespace vexa::repr_guard

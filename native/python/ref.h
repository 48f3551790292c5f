// Owned and borrowed references to Python objects.
//
// Contract:
// - `Ref` owns one strong reference (or nothing). Its destructor releases it.
//   Create, copy, assign and destroy a `Ref` only with the interpreter lock
//   held; the one exception is `Ref::release_deferred`, below.
// - `Borrowed` is a plain non-owning view: it never touches the count, so it
//   is valid only while somebody else keeps the object alive.
// - An empty `Ref` returned from a function that can fail means "a Python
//   exception is set" unless that function documents otherwise.
#pragma once

#include <Python.h>

#include <utility>

namespace vexa::py {

class Ref;

// A reference that somebody else owns.
class Borrowed {
 public:
  constexpr Borrowed() = default;
  constexpr Borrowed(PyObject* object) : object_(object) {}  // NOLINT: implicit by design

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool is(Borrowed other) const { return object_ == other.object_; }
  bool is_none() const { return object_ == Py_None; }
  PyTypeObject* type() const { return Py_TYPE(object_); }

 private:
  PyObject* object_ = nullptr;
};

// A strong reference that this object owns.
class Ref {
 public:
  Ref() = default;
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (the result of most API calls). Null stays null.
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to an object that somebody else owns.
  static Ref borrow(Borrowed object) {
    Py_XINCREF(object.get());
    return Ref(object.get());
  }
  static Ref none() { return borrow(Py_None); }
  static Ref boolean(bool value) { return borrow(value ? Py_True : Py_False); }

  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(const Ref& other) {
    Ref copy(other);
    swap(copy);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref moved(std::move(other));
    swap(moved);
    return *this;
  }

  PyObject* get() const { return object_; }
  Borrowed borrowed() const { return object_; }
  operator Borrowed() const { return object_; }  // NOLINT: a Ref can always be lent
  explicit operator bool() const { return object_ != nullptr; }
  bool is_none() const { return object_ == Py_None; }

  // Gives the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  // A new reference for the caller, this one kept.
  [[nodiscard]] PyObject* new_reference() const {
    Py_XINCREF(object_);
    return object_;
  }
  void reset() { Ref().swap(*this); }
  void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  // Drops the reference from a thread that may not hold the interpreter lock
  // (a writer thread, a destructor run after the interpreter has finalised).
  // The object is released at once when the lock can be taken safely, and
  // leaked when the interpreter is gone.
  void release_deferred();

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference to None, as a callback returns it.
inline PyObject* new_none() { Py_RETURN_NONE; }

// `import name`, or null with the error set.
inline Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

// `object.name`, or null with the error set.
inline Ref attr(Borrowed object, const char* name) {
  return Ref::steal(PyObject_GetAttrString(object.get(), name));
}

}  // namespace vexa::py

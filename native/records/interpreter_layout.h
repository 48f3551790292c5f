// Raw reads of interpreter structures on the 64-bit layouts that the
// line-table check accepts, one layout per supported interpreter version.
// Used only after that check has confirmed the layout on the running
// interpreter (or, inside the check, after the code type's size matched).
//
// Contract: the caller guarantees that `object` is at least `offset + 8`
// bytes long; needs the interpreter lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexa::layout {

inline constexpr size_t kFrameLinenoOffset = 40;           // PyFrameObject::f_lineno (int)
inline constexpr size_t kFrameInterpreterFrame = 24;       // PyFrameObject::f_frame
inline constexpr size_t kFrameExtraLocals = 48;            // PyFrameObject::f_extra_locals (3.13)

// `_PyInterpreterFrame` (3.12 and 3.13 share these offsets).
inline constexpr size_t kInterpreterCode = 0;         // f_code (3.12), f_executable (3.13)
inline constexpr size_t kInterpreterPrevious = 8;
inline constexpr size_t kInterpreterGlobals = 24;     // f_globals (borrowed)
inline constexpr size_t kInterpreterLocals = 40;      // f_locals
inline constexpr size_t kInterpreterFrameObject = 48;  // frame_obj
inline constexpr size_t kInterpreterInstruction = 56;  // prev_instr (3.12), instr_ptr (3.13)
inline constexpr size_t kInterpreterStacktop = 64;    // stacktop (int)
inline constexpr size_t kInterpreterOwner = 70;       // owner (char)
inline constexpr size_t kInterpreterLocalsplus = 72;
// Owners of an interpreter frame.
inline constexpr uint8_t kOwnedByGenerator = 1;
inline constexpr uint8_t kOwnedByCStack = 3;
inline constexpr size_t kCodeFilenameOffset = 112;         // then co_name, co_qualname, co_linetable
inline constexpr size_t kCodeWeakreflistOffset = 144;

// Where the code object keeps what the fast line lookup reads.
struct CodeLayout {
  Py_ssize_t basic_size;              // the code type's __basicsize__
  size_t monitoring;                  // the code's monitoring data (a pointer)
  size_t monitoring_lines;            // the monitoring data's line table (a pointer)
  size_t zero_words_after_weakreflist;  // words after the weak-reference list that start as zero
  // Whether `PyCode_Addr2Line` answers from the line instrumentation once a
  // tool switches LINE events on (else it keeps reading the location table).
  bool addr2line_follows_instrumentation;
};

#if PY_VERSION_HEX >= 0x030E0000
inline constexpr CodeLayout kCode{208, 176, 96, 4, true};
#elif PY_VERSION_HEX >= 0x030D0000
inline constexpr CodeLayout kCode{200, 176, 32, 0, false};
#else
inline constexpr CodeLayout kCode{192, 168, 40, 0, false};
#endif

#if PY_VERSION_HEX < 0x030E0000 && SIZEOF_VOID_P == 8
// On these versions the code object's layout is in the public headers: tie
// the constants to it (the start-up check then confirms the running build).
static_assert(offsetof(PyCodeObject, co_filename) == kCodeFilenameOffset);
static_assert(offsetof(PyCodeObject, co_linetable) == kCodeFilenameOffset + 24);
static_assert(offsetof(PyCodeObject, co_weakreflist) == kCodeWeakreflistOffset);
static_assert(offsetof(PyCodeObject, _co_monitoring) == kCode.monitoring);
static_assert(offsetof(_PyCoMonitoringData, lines) == kCode.monitoring_lines);
static_assert(offsetof(PyCodeObject, co_code_adaptive) == size_t(kCode.basic_size));
#endif

inline uint64_t word_at(const void* base, size_t offset) {
  uint64_t word;
  std::memcpy(&word, static_cast<const char*>(base) + offset, sizeof word);
  return word;
}

inline int32_t int_at(const void* base, size_t offset) {
  int32_t value;
  std::memcpy(&value, static_cast<const char*>(base) + offset, sizeof value);
  return value;
}

inline uint8_t byte_at(const void* base, size_t offset) {
  return static_cast<const uint8_t*>(base)[offset];
}

}  // namespace vexa::layout

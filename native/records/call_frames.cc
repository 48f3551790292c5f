#include "records/call_frames.h"

namespace vexa {
namespace {

#if VEXA_INTERPRETER_FRAMES
// Whether `entry` is a frame running below `frame` on this thread's stack.
bool runs_below(const InterpreterFrame* frame, const InterpreterFrame* entry) {
  if (frame == nullptr) return false;
  for (const InterpreterFrame* below = interpreter_frames::first_complete(interpreter_frames::previous(frame));
       below != nullptr; below = interpreter_frames::first_complete(interpreter_frames::previous(below))) {
    if (below == entry) return true;
  }
  return false;
}
#endif

}  // namespace

std::optional<size_t> CallFrames::find_from_top(const FrameId& id) const {
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].id == id) return i;
  }
  return std::nullopt;
}

bool CallFrames::get_user_code_call_site(const EventFrame& frame, EventKind kind, const FrameId& id,
                                         CodeLines* lines, std::optional<UserCodeCallSite>& out) {
  out.reset();
  const Entry* caller = nullptr;
  const Entry* own = nullptr;  // the frame's own entry, pushed below the caller's line
  if (!entries_.empty()) {
    const Entry& top = entries_.back();
    if (top.id != id) {
      caller = &top;
    } else if (entries_.size() >= 2 && entries_[entries_.size() - 2].id != id) {
      caller = &entries_[entries_.size() - 2];
      own = &top;
    }
  }
  bool caller_read = false;
  int caller_lasti = 0;
  int32_t caller_lineno_field = 0;
  if (caller != nullptr) {
    EventFrame caller_frame;
#if VEXA_INTERPRETER_FRAMES
    if (caller->interpreter != nullptr) {
      if (runs_below(frame.interpreter(), caller->interpreter)) {
        caller_frame = EventFrame::of_interpreter(caller->interpreter);
        caller_lasti = interpreter_frames::lasti(caller->interpreter);
      }
    } else
#endif
    {
      PyObject* object = caller->frame.get();
      if (!PyFrame_Check(object) || Py_TYPE(object) != &PyFrame_Type) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyFrame'", Py_TYPE(object)->tp_name);
        return false;
      }
      caller_frame = EventFrame::of_object(object);
      caller_lasti = PyFrame_GetLasti(reinterpret_cast<PyFrameObject*>(object));
    }
    std::optional<int32_t> line;
    if (caller_frame) {
      caller_read = true;
      caller_lineno_field = stored_frame_lineno(caller_frame);
      if (own != nullptr && own->has_caller && own->caller_lasti == caller_lasti &&
          own->caller_lineno_field == caller_lineno_field) {
        line = own->caller_line;  // the caller has not moved since this frame's entry
      } else if (!frame_line_number_i32_with(caller_frame, caller->lines, line)) {
        return false;
      }
    }
    // A caller that ended unseen has no line to give. The site is written in
    // place, and a line's value apart from its flag: the line was just
    // written by separate stores, and a temporary, or the line, copied as a
    // whole would be read back with wider loads that must wait for them.
    UserCodeCallSite& site = out.emplace();
    site.caller = caller->id;
    if (line) site.line = *line;
  }
  if (is_exit(kind)) {
    pop_through(id);
  } else {
    // Built in place: `caller` and `own` are not used past this point.
    Entry& entry = entries_.emplace_back();
    entry.id = id;
    entry.lines = lines;
    entry.has_caller = caller_read;
    entry.caller_lasti = caller_lasti;
    entry.caller_lineno_field = caller_lineno_field;
    if (out && out->line) entry.caller_line = *out->line;  // value and flag apart, as above
    if (frame.interpreter() != nullptr) {
      entry.interpreter = frame.interpreter();
    } else {
      entry.frame = py::Ref::borrow(frame.object());
    }
  }
  return true;
}

void CallFrames::pop_through(const FrameId& id) {
  // The frame's own entry is nearly always the top one.
  if (!entries_.empty() && entries_.back().id == id) {
    entries_.pop_back();
  } else if (const auto index = find_from_top(id)) {
    entries_.resize(*index);
  }
}

void CallFrames::abandon(const FrameId& id) { pop_through(id); }

py::Ref CallFrames::get_bound() const {
  py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(entries_.size())));
  if (!list) return {};
  for (size_t i = 0; i < entries_.size(); ++i) {
    PyObject* frame = entries_[i].frame.get();
#if VEXA_INTERPRETER_FRAMES
    if (entries_[i].interpreter != nullptr) {
      // Made only for the processors that ask for the stack.
      frame = interpreter_frames::materialise(entries_[i].interpreter);
      if (frame == nullptr) {
        if (PyErr_Occurred()) return {};
        frame = Py_None;
      }
    }
#endif
    const auto text = entries_[i].id.view();
    PyObject* pair = Py_BuildValue("(Os#)", frame, text.data(), Py_ssize_t(text.size()));
    if (pair == nullptr) return {};
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair);
  }
  return list;
}

}  // namespace vexa

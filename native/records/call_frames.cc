#include "records/call_frames.h"

namespace vexa {

std::optional<size_t> CallFrames::find_from_top(const FrameId& id) const {
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].id == id) return i;
  }
  return std::nullopt;
}

bool CallFrames::get_user_code_call_site(PyObject* frame, EventKind kind, const FrameId& id, CodeLines* lines,
                                         std::optional<UserCodeCallSite>& out) {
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
  int caller_lasti = 0;
  int32_t caller_lineno_field = 0;
  if (caller != nullptr) {
    PyObject* caller_frame = caller->frame.get();
    if (!PyFrame_Check(caller_frame) || Py_TYPE(caller_frame) != &PyFrame_Type) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyFrame'",
                   Py_TYPE(caller_frame)->tp_name);
      return false;
    }
    auto* typed = reinterpret_cast<PyFrameObject*>(caller_frame);
    caller_lasti = PyFrame_GetLasti(typed);
    caller_lineno_field = stored_frame_lineno(typed);
    std::optional<int32_t> line;
    if (own != nullptr && own->has_caller && own->caller_lasti == caller_lasti &&
        own->caller_lineno_field == caller_lineno_field) {
      line = own->caller_line;  // the caller has not moved since this frame's entry
    } else if (!frame_line_number_i32_with(typed, caller->lines, line)) {
      return false;
    }
    out = UserCodeCallSite{caller->id, line};
  }
  if (is_exit(kind)) {
    if (const auto index = find_from_top(id)) entries_.resize(*index);
  } else {
    entries_.push_back({py::Ref::borrow(frame), id, lines, caller != nullptr, caller_lasti, caller_lineno_field,
                        out ? out->line : std::nullopt});
  }
  return true;
}

void CallFrames::abandon(const FrameId& id) {
  if (const auto index = find_from_top(id)) entries_.resize(*index);
}

py::Ref CallFrames::get_bound() const {
  py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(entries_.size())));
  if (!list) return {};
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto text = entries_[i].id.view();
    PyObject* pair = Py_BuildValue("(Os#)", entries_[i].frame.get(), text.data(),
                                   Py_ssize_t(text.size()));
    if (pair == nullptr) return {};
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), pair);
  }
  return list;
}

}  // namespace vexa

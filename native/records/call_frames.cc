#include "records/call_frames.h"

namespace vexa {

std::optional<size_t> CallFrames::find_from_top(const FrameId& id) const {
  for (size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].id == id) return i;
  }
  return std::nullopt;
}

bool CallFrames::get_user_code_call_site(PyObject* frame, EventKind kind, const FrameId& id,
                                         std::shared_ptr<CodeLines> lines,
                                         std::optional<UserCodeCallSite>& out) {
  out.reset();
  const Entry* caller = nullptr;
  if (!entries_.empty()) {
    const Entry& top = entries_.back();
    if (top.id != id) {
      caller = &top;
    } else if (entries_.size() >= 2 && entries_[entries_.size() - 2].id != id) {
      caller = &entries_[entries_.size() - 2];
    }
  }
  if (caller != nullptr) {
    PyObject* caller_frame = caller->frame.get();
    if (!PyFrame_Check(caller_frame) || Py_TYPE(caller_frame) != &PyFrame_Type) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyFrame'",
                   Py_TYPE(caller_frame)->tp_name);
      return false;
    }
    std::optional<int32_t> line;
    if (!frame_line_number_i32_with(reinterpret_cast<PyFrameObject*>(caller_frame),
                                    caller->lines.get(), line)) {
      return false;
    }
    out = UserCodeCallSite{caller->id, line};
  }
  if (is_exit(kind)) {
    if (const auto index = find_from_top(id)) entries_.resize(*index);
  } else {
    entries_.push_back({py::Ref::borrow(frame), id, std::move(lines)});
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

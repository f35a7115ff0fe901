#pragma once
// What the module's call frames share: argument conversion, the functions a run calls back into,
// how a call looks for Ctrl-C, and what a native call ended with. Include <Python.h> first.
#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "sdk/operations.hpp"

namespace velmora::python {

using velmora::sdk::OpResult;

// True once the interpreter has begun to shut down: a thread that asks for the lock then is ended.
inline bool interpreter_finishing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Internal faults surface as this BaseException subclass; it is created once per process
// and is deliberately not a module attribute.
inline PyObject* internal_fault_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "velmora.InternalFault", "An internal failure of the native engine (not an input error).",
      PyExc_BaseException, nullptr);
  return type;
}

inline PyObject* to_python(OpResult&& result) {
  if (result) return PyUnicode_FromStringAndSize(result->data(), static_cast<Py_ssize_t>(result->size()));
  PyObject* message =
      PyUnicode_DecodeUTF8(result.error().data(), static_cast<Py_ssize_t>(result.error().size()), "replace");
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_ValueError, message);
  Py_DECREF(message);
  return nullptr;
}

// Converts one bound argument; a None optional argument stays absent.
inline bool convert(PyObject* obj, const char* fname, const char* pname, bool optional,
             std::optional<std::string_view>& out) {
  if (obj == nullptr || (optional && obj == Py_None)) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str%s, not %.100s", fname, pname,
                 optional ? " or None" : "", Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) {
    // A lone surrogate cannot be encoded; report it as a bad value, naming the parameter.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* text = value ? PyObject_Str(value) : nullptr;
    const char* detail = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (!detail) PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' is not valid Unicode text: %s", fname, pname,
                 detail ? detail : "unencodable characters");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return false;
  }
  out.emplace(data, static_cast<std::size_t>(size));
  return true;
}

// The functions given to one call of run_graph or resume_graph, as the engine calls them. Holds a
// reference to each callable for the whole call (released with the lock held, afterwards); every
// other member is touched only with the interpreter lock held.
class PyFunctions {
 public:
  PyFunctions() = default;
  PyFunctions(const PyFunctions&) = delete;
  PyFunctions& operator=(const PyFunctions&) = delete;
  ~PyFunctions() {
    for (PyObject* f : held_) Py_DECREF(f);
    Py_XDECREF(cancel_type_);
    Py_XDECREF(cancel_value_);
    Py_XDECREF(cancel_tb_);
  }

  // Reads the `functions` argument; false with a TypeError set when it is not a mapping from str
  // to callables.
  bool read(PyObject* mapping, const char* fname) {
    if (mapping == nullptr || mapping == Py_None) return true;
    if (!PyMapping_Check(mapping) || PyUnicode_Check(mapping) || (PySequence_Check(mapping) && !PyDict_Check(mapping))) {
      PyErr_Format(PyExc_TypeError,
                   "%s() argument 'functions' must be a mapping from name to callable or None, not %.100s", fname,
                   Py_TYPE(mapping)->tp_name);
      return false;
    }
    PyObject* items = PyMapping_Items(mapping);
    if (!items) return false;
    PyObject* inspect = PyImport_ImportModule("inspect");
    PyObject* is_coroutine = inspect ? PyObject_GetAttrString(inspect, "iscoroutinefunction") : nullptr;
    Py_XDECREF(inspect);
    bool ok = is_coroutine != nullptr;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
      PyObject* pair = PyList_GET_ITEM(items, i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      PyObject* fn = PyTuple_GET_ITEM(pair, 1);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'functions' must have str keys, not %.100s", fname,
                     Py_TYPE(key)->tp_name);
        ok = false;
        break;
      }
      Py_ssize_t size = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &size);
      if (!name) {
        ok = false;
        break;
      }
      if (!PyCallable_Check(fn)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'functions': '%s' is not callable (%.100s)", fname, name,
                     Py_TYPE(fn)->tp_name);
        ok = false;
        break;
      }
      PyObject* coroutine = PyObject_CallOneArg(is_coroutine, fn);
      if (!coroutine) {
        ok = false;
        break;
      }
      const bool is_async = PyObject_IsTrue(coroutine) == 1;
      Py_DECREF(coroutine);
      Py_INCREF(fn);
      held_.push_back(fn);
      velmora::sdk::GivenFunction given;
      given.coroutine = is_async;
      given.call = [this, fn](std::string_view argument) { return call(fn, argument); };
      table_.insert_or_assign(std::string(name, static_cast<std::size_t>(size)), std::move(given));
    }
    Py_XDECREF(is_coroutine);
    Py_DECREF(items);
    return ok;
  }

  const velmora::sdk::Functions* table() const { return held_.empty() ? nullptr : &table_; }

  // For the collector: the callables held.
  int visit_held(visitproc visit, void* arg) const {
    for (PyObject* f : held_) Py_VISIT(f);
    return 0;
  }

  // Raises what a function raised to stop the run; false when none did. Needs the lock.
  bool raise_cancel() {
    if (!cancel_type_) return false;
    PyErr_Restore(std::exchange(cancel_type_, nullptr), std::exchange(cancel_value_, nullptr),
                  std::exchange(cancel_tb_, nullptr));
    return true;
  }

  // The run is being abandoned: functions running on other threads are interrupted at their next
  // line of Python. Needs the lock.
  void interrupt_running() {
    interrupted_ = true;
    for (unsigned long id : running_)
      if (id != PyThread_get_thread_ident()) PyThreadState_SetAsyncExc(id, PyExc_KeyboardInterrupt);
  }

 private:
  velmora::sdk::FunctionReply call(PyObject* fn, std::string_view argument) {
    using velmora::sdk::FunctionReply;
    // An interpreter that is shutting down ends a thread that asks for its lock; the run stops
    // instead. (Streams are stopped before shutdown; this covers calls on threads nobody joined.)
    if (interpreter_finishing()) throw velmora::async::Interrupted{};
    PyGILState_STATE gil = PyGILState_Ensure();
    struct Release {
      PyGILState_STATE gil;
      ~Release() { PyGILState_Release(gil); }
    } release{gil};
    // Once a function has stopped the run, or the run is being abandoned, no function starts.
    if (cancel_type_ || interrupted_) throw velmora::async::Interrupted{};
    PyObject* text = PyUnicode_DecodeUTF8(argument.data(), static_cast<Py_ssize_t>(argument.size()), "replace");
    if (!text) return raised_reply();
    const unsigned long self = PyThread_get_thread_ident();
    running_.push_back(self);
    PyObject* result = PyObject_CallOneArg(fn, text);
    std::erase(running_, self);
    Py_DECREF(text);
    if (!result) {
      // A BaseException that is not an Exception (KeyboardInterrupt, SystemExit) stops the run and
      // is raised again by the call; an ordinary exception is data for the binding.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Fetch(&cancel_type_, &cancel_value_, &cancel_tb_);
        throw velmora::async::Interrupted{};
      }
      return raised_reply();
    }
    FunctionReply reply;
    if (result == Py_None) {
      reply.kind = FunctionReply::Kind::Nothing;
    } else if (PyBool_Check(result)) {
      reply.kind = FunctionReply::Kind::Truth;
      reply.truth = result == Py_True;
    } else if (PyUnicode_Check(result)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(result, &size);
      if (data) {
        reply.kind = FunctionReply::Kind::Text;
        reply.text.assign(data, static_cast<std::size_t>(size));
      } else {
        PyErr_Clear();
        reply.kind = FunctionReply::Kind::Other;
        reply.text = "a str that is not valid Unicode text";
      }
    } else {
      reply.kind = FunctionReply::Kind::Other;
      reply.text = Py_TYPE(result)->tp_name;
    }
    Py_DECREF(result);
    return reply;
  }

  // The pending exception as "<Type>: <message> (<file>:<line>)", cleared.
  static velmora::sdk::FunctionReply raised_reply() {
    velmora::sdk::FunctionReply reply;
    reply.kind = velmora::sdk::FunctionReply::Kind::Raised;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    reply.text = text_of(type ? PyObject_GetAttrString(type, "__name__") : nullptr, "Exception");
    std::string message = text_of(value ? PyObject_Str(value) : nullptr, "");
    if (!message.empty()) reply.text += ": " + message;
    // The innermost frame: where the exception was raised.
    PyObject* last = tb;
    Py_XINCREF(last);
    while (last) {
      PyObject* next = PyObject_GetAttrString(last, "tb_next");
      if (!next || next == Py_None) {
        Py_XDECREF(next);
        break;
      }
      Py_DECREF(last);
      last = next;
    }
    if (last) {
      PyObject* frame = PyObject_GetAttrString(last, "tb_frame");
      PyObject* code = frame ? PyObject_GetAttrString(frame, "f_code") : nullptr;
      std::string file = text_of(code ? PyObject_GetAttrString(code, "co_filename") : nullptr, "?");
      std::string line = text_of(PyObject_GetAttrString(last, "tb_lineno"), "?");
      reply.text += " (" + file + ":" + line + ")";
      Py_XDECREF(code);
      Py_XDECREF(frame);
      Py_DECREF(last);
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return reply;
  }

  // str(obj) as UTF-8, taking the reference; `fallback` when there is none.
  static std::string text_of(PyObject* obj, const char* fallback) {
    std::string out = fallback;
    if (obj) {
      PyObject* str = PyObject_Str(obj);
      Py_ssize_t size = 0;
      const char* data = str ? PyUnicode_AsUTF8AndSize(str, &size) : nullptr;
      if (data) out.assign(data, static_cast<std::size_t>(size));
      Py_XDECREF(str);
      Py_DECREF(obj);
    }
    PyErr_Clear();
    return out;
  }

  std::vector<PyObject*> held_;
  velmora::sdk::Functions table_;
  PyObject* cancel_type_ = nullptr;
  PyObject* cancel_value_ = nullptr;
  PyObject* cancel_tb_ = nullptr;
  std::vector<unsigned long> running_;
  bool interrupted_ = false;
};

// How often a waiting call looks for a pending signal (Ctrl-C).
inline constexpr std::chrono::milliseconds kSignalCheckPeriod{100};

// True when this is the thread that runs Python's signal handlers; needs the lock. When in
// doubt, answers true (the check then simply keeps running).
inline bool on_signal_thread() {
  PyObject* name = PyUnicode_FromString("threading");
  PyObject* threading = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  Py_XDECREF(threading);
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  Py_XDECREF(main);
  const unsigned long id = ident ? PyLong_AsUnsignedLong(ident) : 0;
  Py_XDECREF(ident);
  if (!ident || PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  return id == PyThread_get_thread_ident();
}

// What the native operation ended with, held without any Python object.
struct Outcome {
  enum class Kind { Result, Error, Fault, Interrupted, NoMemory };

  Kind kind = Kind::Fault;
  std::string text;
};

// Runs `op`, which returns an OpResult, and keeps what it returned or threw
// as an Outcome. A thread being ended (the interpreter ending it as it takes the lock back, say)
// unwinds through. An interruption that some inner layer swallowed still ends the call as
// interrupted: `check` is the call's interrupt check.
template <typename Op>
Outcome capture_outcome(Op&& op, const velmora::async::InterruptCheck& check) {
  Outcome out;
  try {
    OpResult result = op();
    if (result) {
      out = {Outcome::Kind::Result, std::move(*result)};
    } else {
      out = {Outcome::Kind::Error, std::move(result.error())};
    }
  } catch (const velmora::async::Interrupted&) {
    out.kind = Outcome::Kind::Interrupted;
  } catch (const std::bad_alloc&) {
    // Unwinding has released what the call held; the process goes on.
    out = {Outcome::Kind::NoMemory, {}};
  } catch (const std::exception& e) {
    out = {Outcome::Kind::Fault, e.what()};
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    out = {Outcome::Kind::Fault, "unknown internal failure"};
  }
  if (check.tripped()) out.kind = Outcome::Kind::Interrupted;
  return out;
}

// The str of a result, or the exception of everything else: an operation error is a ValueError;
// an interruption raises what a function raised to stop the run, else the pending exception of the
// signal handler (KeyboardInterrupt when there is none). Needs the lock.
inline PyObject* to_python(Outcome&& out, PyFunctions* functions) {
  switch (out.kind) {
    case Outcome::Kind::Result:
      return to_python(OpResult(std::move(out.text)));
    case Outcome::Kind::Error:
      return to_python(OpResult(std::unexpect, std::move(out.text)));
    case Outcome::Kind::Interrupted:
      if (functions && functions->raise_cancel()) return nullptr;
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
      return nullptr;
    case Outcome::Kind::NoMemory:
      return PyErr_NoMemory();
    case Outcome::Kind::Fault:
      break;
  }
  PyErr_SetString(internal_fault_type(), out.text.c_str());
  return nullptr;
}

}  // namespace velmora::python

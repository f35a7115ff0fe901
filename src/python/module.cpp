// The `velmora` extension module: binds Python arguments to text, calls the SDK
// operation of the same name and turns its result into a str or a ValueError.
//
// The operation itself runs without the interpreter lock: it sees its arguments as views of
// the UTF-8 text the str objects keep (which never changes, and which the caller's references
// keep alive for the whole call), and its outcome (result, error text, fault text) is kept natively until
// the lock is back. Other Python threads run meanwhile, and several calls can run at once.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <array>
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

namespace {

using velmora::sdk::OpResult;
// The bound arguments as views of their UTF-8 text. A struct of its own rather than a
// std::array, so that calls of the helpers below never find std::invoke by argument-dependent
// lookup.
struct Args {
  std::array<std::optional<std::string_view>, 3> items;
  std::optional<std::string_view>& operator[](std::size_t i) { return items[i]; }
  const std::optional<std::string_view>& operator[](std::size_t i) const { return items[i]; }
};

// Internal faults surface as this BaseException subclass; it is created once per process
// and is deliberately not a module attribute.
PyObject* internal_fault_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "velmora.InternalFault", "An internal failure of the native engine (not an input error).",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* to_python(OpResult&& result) {
  if (result) return PyUnicode_FromStringAndSize(result->data(), static_cast<Py_ssize_t>(result->size()));
  PyObject* message =
      PyUnicode_DecodeUTF8(result.error().data(), static_cast<Py_ssize_t>(result.error().size()), "replace");
  if (!message) return nullptr;
  PyErr_SetObject(PyExc_ValueError, message);
  Py_DECREF(message);
  return nullptr;
}

// Converts one bound argument; a None optional argument stays absent.
bool convert(PyObject* obj, const char* fname, const char* pname, bool optional,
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
constexpr std::chrono::milliseconds kSignalCheckPeriod{100};

// True when this is the thread that runs Python's signal handlers; needs the lock. When in
// doubt, answers true (the check then simply keeps running).
bool on_signal_thread() {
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

// The check the executor runs while a call waits: takes the lock just long enough to let
// Python run its pending signal handlers. A handler that raised (KeyboardInterrupt) leaves
// its exception set on this thread, and the call is abandoned to raise it.
class SignalCheck {
 public:
  SignalCheck(PyThreadState* saved, PyFunctions* functions) : saved_(saved), functions_(functions) {}
  bool operator()() {
    if (!signal_thread_) return false;
    PyEval_RestoreThread(saved_);
    const bool raised = PyErr_CheckSignals() != 0;
    // Functions still running on workers get the interrupt too, at their next Python line.
    if (raised && functions_) functions_->interrupt_running();
    // Only one thread ever runs the handlers; other threads stop asking after one look.
    if (!raised) signal_thread_ = on_signal_thread();
    PyEval_SaveThread();
    return raised;
  }

 private:
  PyThreadState* saved_;
  PyFunctions* functions_;
  bool signal_thread_ = true;
};

// What the native operation ended with, held without any Python object.
struct Outcome {
  enum class Kind { Result, Error, Fault, Interrupted, NoMemory };
  Kind kind = Kind::Fault;
  std::string text;
};

template <typename Op>
Outcome run_native(Op& op, const Args& args, PyThreadState* saved, PyFunctions* functions) {
  Outcome out;
  velmora::async::InterruptCheck check(SignalCheck(saved, functions), kSignalCheckPeriod);
  try {
    OpResult result = op(args);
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
    throw;  // the interpreter ends this thread while it takes the lock back; let it
  } catch (...) {
    out = {Outcome::Kind::Fault, "unknown internal failure"};
  }
  // An interruption that some inner layer swallowed still ends the call as interrupted.
  if (check.tripped()) out.kind = Outcome::Kind::Interrupted;
  return out;
}

// Runs the operation with the interpreter lock released, then builds the str or raises.
template <typename Op>
PyObject* invoke(Op&& op, const Args& args, PyFunctions* functions = nullptr) {
  PyThreadState* saved = PyEval_SaveThread();
  Outcome out = run_native(op, args, saved, functions);
  PyEval_RestoreThread(saved);
  switch (out.kind) {
    case Outcome::Kind::Result:
      return to_python(OpResult(std::move(out.text)));
    case Outcome::Kind::Error:
      return to_python(OpResult(std::unexpect, std::move(out.text)));
    case Outcome::Kind::Interrupted:
      // What a function raised to stop the run goes on unchanged; else the signal handler's
      // exception is already set on this thread.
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

// Binds positional and keyword arguments to `names`, the first `required` of them required.
template <typename Op>
PyObject* bind_and_call(PyObject* args, PyObject* kwargs, const char* fname,
                        std::initializer_list<const char*> names, std::size_t required, Op&& op) {
  std::string format;
  std::array<char*, 4> kwlist{};
  std::size_t i = 0;
  for (const char* n : names) {
    if (i == required) format.push_back('|');
    format.push_back('O');
    kwlist[i++] = const_cast<char*>(n);
  }
  format.push_back(':');
  format.append(fname);
  std::array<PyObject*, 3> objs{};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &objs[0], &objs[1], &objs[2]))
    return nullptr;
  Args converted;
  for (std::size_t k = 0; k < names.size(); ++k)
    if (!convert(objs[k], fname, kwlist[k], k >= required, converted[k])) return nullptr;
  return invoke(std::forward<Op>(op), converted);
}

PyObject* py_engine_version(PyObject*, PyObject*) {
  return invoke([](const Args&) -> OpResult { return velmora::sdk::engine_version(); }, Args{});
}

PyObject* py_validate_graph_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return bind_and_call(args, kwargs, "validate_graph_json", {"definition_json"}, 1,
                       [](const Args& a) { return velmora::sdk::validate_graph_json(*a[0]); });
}

PyObject* py_compile_graph_yaml(PyObject*, PyObject* args, PyObject* kwargs) {
  return bind_and_call(args, kwargs, "compile_graph_yaml", {"yaml"}, 1,
                       [](const Args& a) { return velmora::sdk::compile_graph_yaml(*a[0]); });
}

PyObject* py_resolve_model(PyObject*, PyObject* args, PyObject* kwargs) {
  return bind_and_call(
      args, kwargs, "resolve_model", {"tier", "available_json", "override_json"}, 1,
      [](const Args& a) { return velmora::sdk::resolve_model(*a[0], a[1], a[2]); });
}

PyObject* py_available_providers(PyObject*, PyObject*) {
  return invoke([](const Args&) { return velmora::sdk::available_providers(); }, Args{});
}

PyObject* py_list_components(PyObject*, PyObject*) {
  return invoke([](const Args&) -> OpResult { return velmora::sdk::list_components(); }, Args{});
}

PyObject* py_run_component(PyObject*, PyObject* args, PyObject* kwargs) {
  return bind_and_call(args, kwargs, "run_component", {"kind", "params_json", "channels_json"}, 3,
                       [](const Args& a) { return velmora::sdk::run_component(*a[0], *a[1], *a[2]); });
}

PyObject* py_list_prebuilt(PyObject*, PyObject*) {
  return invoke([](const Args&) -> OpResult { return velmora::sdk::list_prebuilt(); }, Args{});
}

PyObject* py_run_prebuilt(PyObject*, PyObject* args, PyObject* kwargs) {
  return bind_and_call(args, kwargs, "run_prebuilt", {"name", "input_json", "options_json"}, 2,
                       [](const Args& a) { return velmora::sdk::run_prebuilt(*a[0], *a[1], a[2]); });
}

// run_graph and resume_graph: two texts, an optional options text and the keyword-only
// `functions`.
template <typename Op>
PyObject* call_with_functions(PyObject* args, PyObject* kwargs, const char* fname, const char* second, Op&& op) {
  std::string format = std::string("OO|O$O:") + fname;
  std::array<char*, 5> kwlist{const_cast<char*>("definition_json"), const_cast<char*>(second),
                              const_cast<char*>("options_json"), const_cast<char*>("functions"), nullptr};
  std::array<PyObject*, 4> objs{};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &objs[0], &objs[1], &objs[2],
                                   &objs[3]))
    return nullptr;
  Args converted;
  for (std::size_t k = 0; k < 3; ++k)
    if (!convert(objs[k], fname, kwlist[k], k >= 2, converted[k])) return nullptr;
  PyFunctions functions;
  if (!functions.read(objs[3], fname)) return nullptr;
  const velmora::sdk::Functions* table = functions.table();
  return invoke([&op, table](const Args& a) { return op(a, table); }, converted, &functions);
}

PyObject* py_run_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_functions(args, kwargs, "run_graph", "input_json",
                             [](const Args& a, const velmora::sdk::Functions* f) {
                               return velmora::sdk::run_graph(*a[0], *a[1], a[2], f);
                             });
}

PyObject* py_resume_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_with_functions(args, kwargs, "resume_graph", "state_json",
                             [](const Args& a, const velmora::sdk::Functions* f) {
                               return velmora::sdk::resume_graph(*a[0], *a[1], a[2], f);
                             });
}

#define VARARGS_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// In the order the module adds them.
PyMethodDef kFunctions[] = {
    {"engine_version", py_engine_version, METH_NOARGS,
     "engine_version()\n--\n\nThe version of the bound native engine."},
    {"validate_graph_json", VARARGS_KW(py_validate_graph_json), METH_VARARGS | METH_KEYWORDS,
     "validate_graph_json(definition_json)\n--\n\n"
     "Validate a graph definition (JSON string). Returns a JSON array of validation\n"
     "errors \xE2\x80\x94 empty (`[]`) when the graph is structurally sound. Raises `ValueError`\n"
     "on malformed JSON."},
    {"compile_graph_yaml", VARARGS_KW(py_compile_graph_yaml), METH_VARARGS | METH_KEYWORDS,
     "compile_graph_yaml(yaml)\n--\n\n"
     "Compile graph DSL YAML into a validated `GraphDefinition` (JSON string).\n"
     "Raises `ValueError` on parse, DSL, or structural validation failure."},
    {"resolve_model", VARARGS_KW(py_resolve_model), METH_VARARGS | METH_KEYWORDS,
     "resolve_model(tier, available_json=None, override_json=None)\n--\n\n"
     "Resolve a capability tier to a concrete `{ provider, model, recommended }`\n"
     "(the `ModelChoice` JSON)."},
    {"available_providers", py_available_providers, METH_NOARGS,
     "available_providers()\n--\n\n"
     "The providers usable in the current process env (a JSON array of provider\nstrings)."},
    {"list_components", py_list_components, METH_NOARGS,
     "list_components()\n--\n\n"
     "The component kinds the registry knows how to build (JSON array of strings)."},
    {"list_prebuilt", py_list_prebuilt, METH_NOARGS,
     "list_prebuilt()\n--\n\n"
     "Every prebuilt micro-agent definition (JSON array, camelCase)."},
    {"run_component", VARARGS_KW(py_run_component), METH_VARARGS | METH_KEYWORDS,
     "run_component(kind, params_json, channels_json)\n--\n\n"
     "Run a single component handler entirely inside the native engine."},
    {"run_prebuilt", VARARGS_KW(py_run_prebuilt), METH_VARARGS | METH_KEYWORDS,
     "run_prebuilt(name, input_json, options_json=None)\n--\n\n"
     "Run a prebuilt micro-agent entirely inside the native engine."},
    {"run_graph", VARARGS_KW(py_run_graph), METH_VARARGS | METH_KEYWORDS,
     "run_graph(definition_json, input_json, options_json=None, *, functions=None)\n--\n\n"
     "Run a whole graph definition from its entry node. Returns JSON\n"
     "`{channels, state, status}` (and `events` when asked for); a suspended run's\n"
     "`state` can be passed to `resume_graph` later."},
    {"resume_graph", VARARGS_KW(py_resume_graph), METH_VARARGS | METH_KEYWORDS,
     "resume_graph(definition_json, state_json, options_json=None, *, functions=None)\n--\n\n"
     "Continue a suspended run from the `state` of an earlier result, after granting\n"
     "approvals, answering caller-run tools or writing channels given in the options."},
};

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "velmora: module execution needs a module object");
    return -1;
  }
  if (!internal_fault_type()) return -1;
  PyObject* name = PyModule_GetNameObject(module);
  if (!name) return -1;
  for (auto& def : kFunctions) {
    PyObject* fn = PyCFunction_NewEx(&def, nullptr, name);
    if (!fn) {
      Py_DECREF(name);
      return -1;
    }
    int rc = PyModule_AddObject(module, def.ml_name, fn);
    if (rc < 0) {
      Py_DECREF(fn);
      Py_DECREF(name);
      return -1;
    }
  }
  Py_DECREF(name);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "velmora",
    "The native velmora extension module: an engine for LLM agents and agent graphs.\n\n"
    "The module's name must equal the name under which the built library is imported.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_velmora() {
  return PyModuleDef_Init(&kModule);
}

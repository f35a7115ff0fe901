// The `velmora` extension module: binds Python arguments to text, calls the SDK
// operation of the same name and turns its result into a str or a ValueError.
//
// The operation itself runs without the interpreter lock: it sees its arguments as views of
// the UTF-8 text the str objects keep (which never changes, and which the caller's references
// keep alive for the whole call), and its outcome (result, error text, fault text) is kept natively until
// the lock is back. Other Python threads run meanwhile, and several calls can run at once.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
#include "python/frame.hpp"
#include "python/stream.hpp"
#include "sdk/operations.hpp"

namespace {

using namespace velmora::python;
using velmora::sdk::OpResult;
// The bound arguments as views of their UTF-8 text. A struct of its own rather than a
// std::array, so that calls of the helpers below never find std::invoke by argument-dependent
// lookup.
struct Args {
  std::array<std::optional<std::string_view>, 3> items;
  std::optional<std::string_view>& operator[](std::size_t i) { return items[i]; }
  const std::optional<std::string_view>& operator[](std::size_t i) const { return items[i]; }
};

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

template <typename Op>
Outcome run_native(Op& op, const Args& args, PyThreadState* saved, PyFunctions* functions) {
  // The check lives here; the installed callable refers to it, small enough to be stored without
  // an allocation on every call.
  SignalCheck signals(saved, functions);
  velmora::async::InterruptCheck check([&signals] { return signals(); }, kSignalCheckPeriod);
  return capture_outcome([&] { return op(args); }, check);
}

// Runs the operation with the interpreter lock released, then builds the str or raises.
template <typename Op>
PyObject* invoke(Op&& op, const Args& args, PyFunctions* functions = nullptr) {
  PyThreadState* saved = PyEval_SaveThread();
  Outcome out = run_native(op, args, saved, functions);
  PyEval_RestoreThread(saved);
  return to_python(std::move(out), functions);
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

// The arguments of run_graph, resume_graph and their stream forms: two texts, an optional options
// text and the keyword-only `functions`. False with the exception set when they do not bind.
bool bind_graph_call(PyObject* args, PyObject* kwargs, const char* fname, const char* second, Args& converted,
                     PyFunctions& functions) {
  std::string format = std::string("OO|O$O:") + fname;
  std::array<char*, 5> kwlist{const_cast<char*>("definition_json"), const_cast<char*>(second),
                              const_cast<char*>("options_json"), const_cast<char*>("functions"), nullptr};
  std::array<PyObject*, 4> objs{};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &objs[0], &objs[1], &objs[2],
                                   &objs[3]))
    return false;
  for (std::size_t k = 0; k < 3; ++k)
    if (!convert(objs[k], fname, kwlist[k], k >= 2, converted[k])) return false;
  return functions.read(objs[3], fname);
}

template <typename Op>
PyObject* call_with_functions(PyObject* args, PyObject* kwargs, const char* fname, const char* second, Op&& op) {
  Args converted;
  PyFunctions functions;
  if (!bind_graph_call(args, kwargs, fname, second, converted, functions)) return nullptr;
  const velmora::sdk::Functions* table = functions.table();
  return invoke([&op, table](const Args& a) { return op(a, table); }, converted, &functions);
}

// stream_graph and stream_resume: the run is prepared here (argument and binding errors raise from
// this call) and goes on in the stream.
template <typename Prepare>
PyObject* stream_with_functions(PyObject* args, PyObject* kwargs, const char* fname, const char* second,
                                Prepare&& prepare) {
  Args converted;
  auto functions = std::make_unique<PyFunctions>();
  if (!bind_graph_call(args, kwargs, fname, second, converted, *functions)) return nullptr;
  const velmora::sdk::Functions* table = functions->table();
  std::optional<velmora::sdk::PreparedRun> prepared;
  PyObject* failed = invoke(
      [&](const Args& a) -> OpResult {
        auto ready = prepare(a, table);
        if (!ready) return std::unexpected(std::move(ready.error()));
        prepared.emplace(std::move(*ready));
        return std::string();
      },
      converted, functions.get());
  if (!failed) return nullptr;
  Py_DECREF(failed);
  return start_stream(std::move(*prepared), std::move(functions));
}

PyObject* py_stream_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  return stream_with_functions(args, kwargs, "stream_graph", "input_json",
                               [](const Args& a, const velmora::sdk::Functions* f) {
                                 return velmora::sdk::prepare_run_graph(*a[0], *a[1], a[2], f);
                               });
}

PyObject* py_stream_resume(PyObject*, PyObject* args, PyObject* kwargs) {
  return stream_with_functions(args, kwargs, "stream_resume", "state_json",
                               [](const Args& a, const velmora::sdk::Functions* f) {
                                 return velmora::sdk::prepare_resume_graph(*a[0], *a[1], a[2], f);
                               });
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
    {"stream_graph", VARARGS_KW(py_stream_graph), METH_VARARGS | METH_KEYWORDS,
     "stream_graph(definition_json, input_json, options_json=None, *, functions=None)\n--\n\n"
     "Run a graph as run_graph does, returning at once a stream of its events (JSON str),\n"
     "for `for` and `async for`; the last event is {\"kind\": \"RunResult\", \"result\": ...}."},
    {"stream_resume", VARARGS_KW(py_stream_resume), METH_VARARGS | METH_KEYWORDS,
     "stream_resume(definition_json, state_json, options_json=None, *, functions=None)\n--\n\n"
     "Continue a suspended run as resume_graph does, returning a stream of its events."},
};

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "velmora: module execution needs a module object");
    return -1;
  }
  if (!internal_fault_type()) return -1;
  if (!init_stream_type(module)) return -1;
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
